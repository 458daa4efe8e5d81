# A viewer and a host central client on threads of their own in sessions through
# KorvaneDevCentral, and the three carriers that the session path benchmark times.
add_library(korvane_threaded_session STATIC ${CMAKE_CURRENT_LIST_DIR}/threaded_session_pair.cpp
            ${CMAKE_CURRENT_LIST_DIR}/threaded_session_pair.h)
target_link_libraries(korvane_threaded_session PUBLIC korvane_session_pair korvane_security)
krv_warnings(korvane_threaded_session)

# Not in the ThreadSanitizer tree: it starts KorvaneDevCentral, and every process start through
# QProcess stops ThreadSanitizer's clone interceptor with a failed check.
krv_add_test(test_threaded_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_threaded_session.cpp
             LIBS korvane_threaded_session LABELS central e2e TIMEOUT 240)
