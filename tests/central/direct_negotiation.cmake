# The direct path's route negotiation: address rules, and a host on a scripted server.
krv_add_test(test_direct_negotiation SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_direct_negotiation.cpp
             LIBS korvane_central_testsupport LABELS central TIMEOUT 180)
