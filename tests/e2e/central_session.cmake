# Two desktop programs in central mode on private X servers with KorvaneDevCentral on loopback:
# the viewer sees the host's screen and its input reaches the host's display. Each program is
# the central window under korvane_central_peer, which plays its user; the demo uses it too.
add_executable(korvane_central_peer ${CMAKE_CURRENT_LIST_DIR}/central_peer.cpp)
target_link_libraries(korvane_central_peer PRIVATE korvane_app Qt6::Test)
target_include_directories(korvane_central_peer PRIVATE ${PROJECT_SOURCE_DIR})
krv_warnings(korvane_central_peer)

# Starts a peer program with a HOME of its own on a private X server (tests and benchmarks).
add_library(korvane_peer_process STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_process.cpp ${CMAKE_CURRENT_LIST_DIR}/peer_process.h)
target_include_directories(korvane_peer_process PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(korvane_peer_process PUBLIC Qt6::Test korvane_testsupport)
target_compile_definitions(korvane_peer_process PRIVATE KRV_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(korvane_peer_process korvane_central_peer)
krv_warnings(korvane_peer_process)

krv_add_test(test_central_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_session.cpp
             LIBS korvane_devcentral_process korvane_peer_process LABELS app e2e TIMEOUT 300)
add_dependencies(test_central_session korvane_central_peer KorvaneDevCentral)
