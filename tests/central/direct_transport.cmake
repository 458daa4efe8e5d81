# The direct carrier on its own: two carriers on loopback and raw sockets as hostile peers.
krv_add_test(test_direct_transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_direct_transport.cpp
             LIBS korvane_central LABELS central TIMEOUT 180)
