krv_add_test(test_identifiers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_identifiers.cpp
             LIBS korvane_core LABELS core)
krv_add_test(test_byte_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_byte_stream.cpp
             LIBS korvane_core LABELS core)
krv_add_test(test_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_status.cpp
             LIBS korvane_platform LABELS platform)
krv_add_test(test_private_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_private_files.cpp
             LIBS korvane_core LABELS core)
