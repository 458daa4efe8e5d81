krv_add_test(test_remote_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_remote_input.cpp
             LIBS korvane_input LABELS input)
krv_add_fuzz(fuzz_remote_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_remote_input.cpp
             LIBS korvane_input LABELS input CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_remote_input)
