krv_add_test(test_client_style SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_style.cpp
             LIBS korvane_app LABELS app)
krv_add_test(test_client_entry SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_entry.cpp
             LIBS korvane_app LABELS app TIMEOUT 180)
add_dependencies(test_client_entry Korvane)
krv_add_test(test_local_mode_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_local_mode_e2e.cpp
             LIBS korvane_app korvane_relay korvane_tcp_low_delay LABELS app e2e TIMEOUT 120)
add_dependencies(test_local_mode_e2e Korvane KorvaneRelay)
krv_add_test(test_local_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_local_window.cpp
             LIBS korvane_app korvane_fakes LABELS app TIMEOUT 180)
krv_add_test(test_central_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_window.cpp
             LIBS korvane_app korvane_central_testsupport korvane_fakes LABELS app TIMEOUT 180)
krv_add_test(test_central_window_notice SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_window_notice.cpp
             ${PROJECT_SOURCE_DIR}/tests/input/input_trace.cpp ${PROJECT_SOURCE_DIR}/tests/input/x11_observer.cpp
             LIBS korvane_app korvane_central_testsupport korvane_fakes LABELS app TIMEOUT 120)
krv_add_test(test_central_window_dialogs SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_window_dialogs.cpp
             LIBS korvane_app korvane_central_testsupport korvane_fakes LABELS app TIMEOUT 240)
krv_add_test(test_dialog_secrets SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dialog_secrets.cpp
             LIBS korvane_app korvane_central_testsupport korvane_fakes korvane_freed_copies LABELS app TIMEOUT 300)
krv_add_test(test_settings_identity_check SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_identity_check.cpp
             LIBS korvane_app korvane_central_testsupport korvane_fakes LABELS app TIMEOUT 120 THREADS)
krv_add_test(test_central_window_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_window_e2e.cpp
             LIBS korvane_app korvane_central_testsupport korvane_devcentral_process korvane_fakes LABELS app e2e
             TIMEOUT 300)
krv_add_fuzz(fuzz_local_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_local_window.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/fuzz_input.h LIBS korvane_app korvane_fakes
             LABELS app CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_local_window REPLAY_MUTATIONS 60)
