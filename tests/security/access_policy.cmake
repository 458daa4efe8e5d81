krv_add_test(test_access_policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_access_policy.cpp
             LIBS korvane_security korvane_fakes LABELS security)
krv_add_fuzz(fuzz_stored_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_stored_settings.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/fuzz_input.h LIBS korvane_security korvane_fakes
             LABELS security CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_stored_settings)
