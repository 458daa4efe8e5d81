# The central client's tests: a scripted TLS server on loopback shared by the test programs.
add_library(korvane_central_testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_central.cpp
            ${CMAKE_CURRENT_LIST_DIR}/scripted_central.h ${CMAKE_CURRENT_LIST_DIR}/central_harness.cpp
            ${CMAKE_CURRENT_LIST_DIR}/central_harness.h)
target_link_libraries(korvane_central_testsupport PUBLIC korvane_central korvane_testsupport Qt6::Test
                      Qt6::WebSockets)
krv_warnings(korvane_central_testsupport)

krv_add_test(test_central_connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_connection.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 120)
krv_add_test(test_central_registration SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_registration.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 120)
krv_add_test(test_central_presence SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_presence.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 120)
krv_add_test(test_central_access SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_access.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 120)
krv_add_test(test_central_legacy_enrollment SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_legacy_enrollment.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 120)
