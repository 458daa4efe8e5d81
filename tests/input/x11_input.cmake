krv_add_test(test_x11_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_x11_input.cpp
             ${CMAKE_CURRENT_LIST_DIR}/input_trace.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_observer.cpp
             LIBS korvane_input LABELS input)
