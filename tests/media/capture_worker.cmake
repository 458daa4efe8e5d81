krv_add_test(test_capture_worker SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_capture_worker.cpp
             LIBS korvane_media korvane_fakes LABELS media THREADS)
