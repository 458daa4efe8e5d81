krv_add_test(test_agent_watchdog SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_agent_watchdog.cpp
             LIBS korvane_app korvane_fakes LABELS app)
krv_add_test(test_activation_channel SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_activation_channel.cpp
             LIBS korvane_app LABELS app TIMEOUT 120 THREADS)
krv_add_test(test_agent_roles SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_agent_roles.cpp
             LIBS korvane_app korvane_fakes korvane_central_testsupport LABELS app e2e TIMEOUT 300)
add_dependencies(test_agent_roles Korvane)
krv_add_test(test_agent_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_agent_files.cpp
             LIBS korvane_app LABELS app e2e TIMEOUT 300)
add_dependencies(test_agent_files Korvane)
