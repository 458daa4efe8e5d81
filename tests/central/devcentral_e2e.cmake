# The central client against the stand-in central server, as whole programs.
krv_add_test(test_central_devcentral SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_central_devcentral.cpp
             LIBS korvane_central_testsupport korvane_devcentral_process LABELS central e2e TIMEOUT 180)
