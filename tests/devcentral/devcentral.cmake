add_library(korvane_devcentral_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_device.cpp
            ${CMAKE_CURRENT_LIST_DIR}/scripted_device.h)
target_include_directories(korvane_devcentral_testing PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(korvane_devcentral_testing PUBLIC Qt6::Core Qt6::Network Qt6::WebSockets Qt6::Test
                      MbedTLS::mbedcrypto)
krv_warnings(korvane_devcentral_testing)

krv_add_test(test_devcentral_enrollment SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devcentral_enrollment.cpp
             LIBS korvane_devcentral_testing korvane_devcentral_process LABELS devcentral e2e TIMEOUT 120)

krv_add_test(test_devcentral_sessions SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devcentral_sessions.cpp
             ${CMAKE_CURRENT_LIST_DIR}/session_fixture.h LIBS korvane_devcentral_testing korvane_devcentral_process
             korvane_raw_websocket korvane_security LABELS devcentral e2e TIMEOUT 180)

krv_add_test(test_devcentral_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devcentral_rules.cpp
             LIBS korvane_devcentral korvane_devcentral_testing LABELS devcentral)
krv_add_fuzz(fuzz_devcentral_control SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_devcentral_control.cpp
             LIBS korvane_devcentral LABELS devcentral CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_control)

krv_add_test(test_devcentral_hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devcentral_hostile.cpp
             ${CMAKE_CURRENT_LIST_DIR}/session_fixture.h LIBS korvane_devcentral_testing korvane_devcentral_process
             korvane_raw_websocket korvane_security LABELS devcentral e2e TIMEOUT 480)
krv_add_fuzz(fuzz_device_proof SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_device_proof.cpp
             LIBS korvane_devcentral LABELS devcentral CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_device_proof)
krv_add_fuzz(fuzz_session_broker SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_session_broker.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/fuzz_input.h LIBS korvane_devcentral korvane_security
             LABELS devcentral CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_session_broker)
krv_add_fuzz(fuzz_control_connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_control_connection.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/fuzz_input.h LIBS korvane_devcentral korvane_devcentral_testing
             LABELS devcentral CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_control_connection REPLAY_MUTATIONS 200)
