krv_add_bench(bench_h264 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_h264.cpp
              LIBS korvane_media korvane_h264_test_stream PkgConfig::FFMPEG Qt6::Gui)
