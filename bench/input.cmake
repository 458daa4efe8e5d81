krv_add_bench(bench_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_input.cpp
              ${PROJECT_SOURCE_DIR}/tests/input/input_trace.cpp
              ${PROJECT_SOURCE_DIR}/tests/input/x11_observer.cpp LIBS korvane_input korvane_testsupport)
