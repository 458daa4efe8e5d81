krv_add_test(test_relay_protocol SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_relay_protocol.cpp
             ${CMAKE_CURRENT_LIST_DIR}/relay_test_client.h LIBS korvane_relay korvane_raw_websocket Qt6::WebSockets
             LABELS relay)
krv_add_test(test_relay_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_relay_program.cpp
             ${CMAKE_CURRENT_LIST_DIR}/relay_test_client.h LIBS Qt6::WebSockets LABELS relay e2e)
add_dependencies(test_relay_program KorvaneRelay)
krv_add_fuzz(fuzz_relay_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_messages.cpp
             LIBS korvane_relay LABELS relay CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_relay_messages)
krv_add_test(test_relay_hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_relay_hostile.cpp
             ${CMAKE_CURRENT_LIST_DIR}/relay_process.h ${CMAKE_CURRENT_LIST_DIR}/relay_test_client.h
             LIBS korvane_raw_websocket Qt6::WebSockets LABELS relay e2e TIMEOUT 240)
add_dependencies(test_relay_hostile KorvaneRelay)
