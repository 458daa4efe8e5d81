# Session negotiation rules and desktop packet fragmentation, without a connection.
krv_add_test(test_session_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_rules.cpp LIBS korvane_central
             LABELS central)
