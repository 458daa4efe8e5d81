krv_add_test(test_data_protection SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_data_protection.cpp
             LIBS korvane_platform korvane_fakes LABELS security)
