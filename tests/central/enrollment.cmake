# Device enrollment pieces that need no server: inventory, payload rules, decoder probe.
krv_add_test(test_device_enrollment SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_device_enrollment.cpp
             LIBS korvane_central LABELS central TIMEOUT 120)
