# Session negotiation of one client against a scripted server that plays the other side.
krv_add_test(test_session_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_messages.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 120)
