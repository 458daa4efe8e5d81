krv_add_test(test_desktop_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_desktop_state.cpp
             LIBS korvane_media korvane_fakes LABELS media)
