# Sessions between two central clients through KorvaneDevCentral on loopback: negotiation,
# the relay with inner TLS, desktop packets and viewer records, and every way a session ends.
add_library(korvane_session_pair STATIC ${CMAKE_CURRENT_LIST_DIR}/session_pair.cpp
            ${CMAKE_CURRENT_LIST_DIR}/session_pair.h)
target_link_libraries(korvane_session_pair PUBLIC korvane_central_testsupport korvane_devcentral_process
                      korvane_platform)
krv_warnings(korvane_session_pair)

krv_add_test(test_session_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_path.cpp
             LIBS korvane_session_pair korvane_tcp_low_delay LABELS central e2e TIMEOUT 240)
