krv_add_bench(bench_delta SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_delta.cpp LIBS korvane_media Qt6::Gui)
