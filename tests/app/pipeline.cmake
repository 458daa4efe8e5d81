# The session pipeline's classes on scripted sessions, captures, injectors and windows.
krv_add_test(test_pipeline_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pipeline_host.cpp
             ${CMAKE_CURRENT_LIST_DIR}/pipeline_fakes.h LIBS korvane_app LABELS app)
krv_add_test(test_pipeline_viewer SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pipeline_viewer.cpp
             ${CMAKE_CURRENT_LIST_DIR}/pipeline_fakes.h LIBS korvane_app LABELS app)
krv_add_test(test_pipeline_transitions SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pipeline_transitions.cpp
             ${CMAKE_CURRENT_LIST_DIR}/pipeline_fakes.h LIBS korvane_app LABELS app)
krv_add_test(test_pipeline_viewer_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pipeline_viewer_window.cpp
             LIBS korvane_app LABELS app)
