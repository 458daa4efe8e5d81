krv_add_test(test_key_storage SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_key_storage.cpp
             LIBS korvane_platform korvane_fakes LABELS security)
krv_add_test(test_windows_identity SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_windows_identity.cpp
             LIBS korvane_security korvane_fakes LABELS security)
krv_add_test(test_challenge_proof SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_challenge_proof.cpp
             LIBS korvane_security korvane_fakes LABELS security)
krv_add_test(test_recovery_profile SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_recovery_profile.cpp
             LIBS korvane_security korvane_fakes LABELS security)
krv_add_fuzz(fuzz_challenge_statement SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_challenge_statement.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/fuzz_input.h LIBS korvane_security korvane_fakes
             LABELS security CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_challenge_statement)
