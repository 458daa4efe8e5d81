# libswscale is the reference the decoder's conversion is measured against; nothing else uses it.
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
krv_add_bench(bench_h264 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_h264.cpp
              LIBS korvane_media korvane_h264_test_stream PkgConfig::FFMPEG PkgConfig::SWSCALE Qt6::Gui)
