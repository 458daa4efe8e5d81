krv_add_bench(bench_direct_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_direct_path.cpp LIBS korvane_session_pair)
