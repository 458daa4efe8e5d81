pkg_check_modules(KRV_XCB_RENDER REQUIRED IMPORTED_TARGET xcb-render)
krv_add_test(test_capture_x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_capture_x11.cpp
             ${CMAKE_CURRENT_LIST_DIR}/capture_xvfb.cpp ${CMAKE_CURRENT_LIST_DIR}/capture_xvfb.h
             LIBS korvane_media PkgConfig::XCB PkgConfig::KRV_XCB_RENDER LABELS media THREADS)
