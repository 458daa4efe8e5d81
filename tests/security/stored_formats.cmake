krv_add_fuzz(fuzz_stored_keys SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_stored_keys.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/fuzz_input.h LIBS korvane_platform MbedTLS::mbedcrypto
             LABELS security CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_stored_keys)
