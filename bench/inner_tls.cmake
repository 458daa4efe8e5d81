krv_add_bench(bench_inner_tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_inner_tls.cpp LIBS korvane_security)
