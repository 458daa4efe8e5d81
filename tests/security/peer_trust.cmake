krv_add_test(test_peer_trust SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_peer_trust.cpp
             LIBS korvane_security LABELS security)
