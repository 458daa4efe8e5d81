krv_add_test(test_capture_x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_capture_x11.cpp
             ${CMAKE_CURRENT_LIST_DIR}/capture_xvfb.cpp ${CMAKE_CURRENT_LIST_DIR}/capture_xvfb.h
             LIBS korvane_media PkgConfig::XCB LABELS media THREADS)
