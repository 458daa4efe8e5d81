# Session negotiation of one client against a scripted server that plays the other side.
krv_add_test(test_session_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_messages.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 120)
krv_add_fuzz(fuzz_session_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_session_messages.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/fuzz_input.h LIBS korvane_central Qt6::WebSockets
             LABELS central CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_session_messages REPLAY_MUTATIONS 40)
