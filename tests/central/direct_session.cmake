# Two central clients through KorvaneDevCentral on the direct route, in a private network
# namespace the test makes for itself (skipped where none can be made).
krv_add_test(test_direct_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_direct_session.cpp
             LIBS korvane_session_pair korvane_delay_proxy LABELS central e2e TIMEOUT 600)
# Shown as skipped, not passed, where no namespace can be made.
set_tests_properties(test_direct_session PROPERTIES SKIP_REGULAR_EXPRESSION "no private network namespace")
