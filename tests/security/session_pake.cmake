krv_add_test(test_session_pake SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_pake.cpp
             LIBS korvane_security LABELS security)
