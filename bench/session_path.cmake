krv_add_bench(bench_session_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_session_path.cpp LIBS korvane_session_pair)
