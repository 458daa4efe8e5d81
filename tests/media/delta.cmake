krv_add_test(test_delta_graphics SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_delta_graphics.cpp
             ${CMAKE_CURRENT_LIST_DIR}/delta_test_support.h LIBS korvane_media LABELS media)
krv_add_test(test_delta_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_delta_decoder.cpp
             ${CMAKE_CURRENT_LIST_DIR}/delta_test_support.h LIBS korvane_media LABELS media)
krv_add_test(test_delta_encoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_delta_encoder.cpp
             ${CMAKE_CURRENT_LIST_DIR}/delta_test_support.h LIBS korvane_media LABELS media)
