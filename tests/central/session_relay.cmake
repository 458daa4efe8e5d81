# The relay binding of one client against a scripted server and a scripted relay endpoint.
krv_add_test(test_session_relay SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_relay.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 120)
