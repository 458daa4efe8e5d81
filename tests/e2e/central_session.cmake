# Two desktop programs in central mode on private X servers with KorvaneDevCentral on loopback:
# the viewer sees the host's screen and its input reaches the host's display. Each program is
# the central window under korvane_central_peer, which plays its user; the demo uses it too.
add_executable(korvane_central_peer ${CMAKE_CURRENT_LIST_DIR}/central_peer.cpp)
target_link_libraries(korvane_central_peer PRIVATE korvane_app Qt6::Test)
target_include_directories(korvane_central_peer PRIVATE ${PROJECT_SOURCE_DIR})
krv_warnings(korvane_central_peer)

krv_add_test(test_central_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_session.cpp
             LIBS korvane_devcentral_process LABELS app e2e TIMEOUT 300)
add_dependencies(test_central_session korvane_central_peer KorvaneDevCentral)
