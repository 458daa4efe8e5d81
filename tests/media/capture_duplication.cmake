krv_add_test(test_capture_duplication SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_capture_duplication.cpp
             LIBS korvane_media korvane_fakes LABELS media)
