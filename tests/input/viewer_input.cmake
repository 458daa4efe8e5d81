krv_add_test(test_viewer_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer_input.cpp
             ${CMAKE_CURRENT_LIST_DIR}/input_trace.cpp ${CMAKE_CURRENT_LIST_DIR}/viewer_fixture.h
             LIBS korvane_input LABELS input)
