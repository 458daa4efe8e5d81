# Ending a session from either side keeps both desktop programs on their control connections,
# over the relay and (in a private network namespace, skipped where none can be made) direct.
krv_add_test(test_session_end SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_end.cpp
             LIBS korvane_devcentral_process korvane_peer_process LABELS app e2e TIMEOUT 300)
add_dependencies(test_session_end korvane_central_peer KorvaneDevCentral)
