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

# KorvaneDevCentral and two desktop programs, on loopback or split over two network namespaces
# (the server and the host on one, the viewer on the other).
add_library(korvane_desktop_deployment STATIC ${CMAKE_CURRENT_LIST_DIR}/desktop_deployment.cpp
            ${CMAKE_CURRENT_LIST_DIR}/desktop_deployment.h ${CMAKE_CURRENT_LIST_DIR}/split_network.cpp
            ${CMAKE_CURRENT_LIST_DIR}/split_network.h ${CMAKE_CURRENT_LIST_DIR}/target_screen.h)
target_link_libraries(korvane_desktop_deployment PUBLIC korvane_peer_process korvane_devcentral_process
                      korvane_delay_proxy)
krv_warnings(korvane_desktop_deployment)

krv_add_test(test_central_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_session.cpp
             LIBS korvane_desktop_deployment LABELS app e2e TIMEOUT 420)
add_dependencies(test_central_session korvane_central_peer KorvaneDevCentral)

# Two desktop programs on two hosts (network namespaces) on the direct route, the server farther
# from the viewer than from the host; shown as skipped, not passed, where no namespace can be made.
krv_add_test(test_direct_desktops SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_direct_desktops.cpp
             LIBS korvane_desktop_deployment LABELS app e2e TIMEOUT 420)
add_dependencies(test_direct_desktops korvane_central_peer KorvaneDevCentral)
set_tests_properties(test_direct_desktops PROPERTIES SKIP_REGULAR_EXPRESSION "no private network namespace")
