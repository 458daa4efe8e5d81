krv_add_test(test_special_keys SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_special_keys.cpp
             ${CMAKE_CURRENT_LIST_DIR}/input_trace.cpp ${CMAKE_CURRENT_LIST_DIR}/viewer_fixture.h
             LIBS korvane_input korvane_fakes LABELS input)
