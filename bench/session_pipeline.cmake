# A whole session on loopback from the host's screen to the viewer's paint (its own main, not
# Google Benchmark: it runs programs on private X servers and prints a table).
add_executable(bench_session_pipeline ${CMAKE_CURRENT_LIST_DIR}/bench_session_pipeline.cpp)
target_link_libraries(bench_session_pipeline PRIVATE korvane_devcentral_process korvane_peer_process Qt6::Widgets
                      Qt6::Test)
target_include_directories(bench_session_pipeline PRIVATE ${PROJECT_SOURCE_DIR})
krv_warnings(bench_session_pipeline)
