krv_add_test(test_windows_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_windows_input.cpp
             ${CMAKE_CURRENT_LIST_DIR}/input_trace.cpp LIBS korvane_input korvane_fakes LABELS input THREADS)
