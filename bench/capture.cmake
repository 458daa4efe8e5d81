krv_add_bench(bench_capture SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_capture.cpp
              ${PROJECT_SOURCE_DIR}/tests/media/capture_xvfb.cpp LIBS korvane_media korvane_testsupport PkgConfig::XCB Qt6::Gui)
