# The gate that closes a client connection at its first unmasked WebSocket frame.
krv_add_test(test_client_frame_gate SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_frame_gate.cpp
             LIBS korvane_core korvane_raw_websocket Qt6::WebSockets LABELS core)
krv_add_fuzz(fuzz_client_frame_scanner SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_client_frame_scanner.cpp
             LIBS korvane_core Qt6::Core LABELS core CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_client_frame_scanner)
