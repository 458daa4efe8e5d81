krv_add_test(test_inner_tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_inner_tls.cpp
             ${CMAKE_CURRENT_LIST_DIR}/inner_tls_pair.h LIBS korvane_security LABELS security)
krv_add_fuzz(fuzz_inner_tls_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_inner_tls_records.cpp
             LIBS korvane_security LABELS security CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_inner_tls_records)
