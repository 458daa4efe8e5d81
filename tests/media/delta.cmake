krv_add_test(test_delta_graphics SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_delta_graphics.cpp
             ${CMAKE_CURRENT_LIST_DIR}/delta_test_support.h LIBS korvane_media LABELS media)
krv_add_test(test_delta_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_delta_decoder.cpp
             ${CMAKE_CURRENT_LIST_DIR}/delta_test_support.h LIBS korvane_media LABELS media)
krv_add_test(test_delta_encoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_delta_encoder.cpp
             ${CMAKE_CURRENT_LIST_DIR}/delta_test_support.h LIBS korvane_media LABELS media)
krv_add_test(test_delta_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_delta_roundtrip.cpp
             ${CMAKE_CURRENT_LIST_DIR}/delta_test_support.h LIBS korvane_media LABELS media)
krv_add_fuzz(fuzz_delta_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_delta_decoder.cpp
             LIBS korvane_media Qt6::Gui LABELS media CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_delta_decoder)
krv_add_test(test_bgrx_jpeg SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bgrx_jpeg.cpp
             ${CMAKE_CURRENT_LIST_DIR}/delta_test_support.h LIBS korvane_media LABELS media)
krv_add_fuzz(fuzz_delta_sequence SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_delta_sequence.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/fuzz_input.h LIBS korvane_media Qt6::Gui LABELS media
             CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_delta_sequence)
