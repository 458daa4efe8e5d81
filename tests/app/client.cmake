krv_add_test(test_client_style SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_style.cpp
             LIBS korvane_app LABELS app)
krv_add_test(test_client_entry SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_entry.cpp
             LIBS korvane_app LABELS app)
krv_add_test(test_local_mode_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_local_mode_e2e.cpp
             LIBS korvane_app korvane_relay korvane_tcp_low_delay LABELS app e2e TIMEOUT 120)
add_dependencies(test_local_mode_e2e Korvane KorvaneRelay)
krv_add_test(test_local_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_local_window.cpp
             LIBS korvane_app korvane_fakes LABELS app TIMEOUT 180)
