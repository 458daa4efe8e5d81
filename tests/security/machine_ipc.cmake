krv_add_test(test_machine_ipc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_machine_ipc.cpp
             LIBS korvane_security korvane_fakes LABELS security TIMEOUT 120)
