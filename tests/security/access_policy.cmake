krv_add_test(test_access_policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_access_policy.cpp
             LIBS korvane_security korvane_fakes LABELS security)
