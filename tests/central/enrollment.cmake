# Device enrollment pieces that need no server: inventory, payload rules, decoder probe.
krv_add_test(test_device_enrollment SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_device_enrollment.cpp
             LIBS korvane_central LABELS central TIMEOUT 120)
krv_add_fuzz(fuzz_control_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_control_message.cpp
             LIBS korvane_central LABELS central CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_control_message)
krv_add_test(test_recovery_code_copies SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_recovery_code_copies.cpp
             LIBS korvane_central korvane_testsupport korvane_freed_copies LABELS central)
