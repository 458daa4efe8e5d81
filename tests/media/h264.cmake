krv_add_test(test_video_access_unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_video_access_unit.cpp
             ${CMAKE_CURRENT_LIST_DIR}/h264_test_support.h LIBS korvane_media LABELS media)
