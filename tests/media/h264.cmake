krv_add_test(test_video_access_unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_video_access_unit.cpp
             ${CMAKE_CURRENT_LIST_DIR}/h264_test_support.h LIBS korvane_media LABELS media)
# Real H.264 streams made with libx264 at run time, for the decoder tests and benchmarks.
add_library(korvane_h264_test_stream STATIC ${CMAKE_CURRENT_LIST_DIR}/h264_test_encoder.cpp
            ${CMAKE_CURRENT_LIST_DIR}/h264_test_encoder.h)
target_include_directories(korvane_h264_test_stream PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(korvane_h264_test_stream PUBLIC korvane_media PRIVATE PkgConfig::FFMPEG)
krv_warnings(korvane_h264_test_stream)
krv_add_test(test_mf_h264_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mf_h264_decoder.cpp
             ${CMAKE_CURRENT_LIST_DIR}/h264_test_support.h ${CMAKE_CURRENT_LIST_DIR}/reordered_streams.h
             LIBS korvane_media korvane_fakes korvane_h264_test_stream LABELS media)
krv_add_test(test_video_viewer SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_video_viewer.cpp
             ${CMAKE_CURRENT_LIST_DIR}/h264_test_support.h ${CMAKE_CURRENT_LIST_DIR}/observed_h264_platform.h
             ${CMAKE_CURRENT_LIST_DIR}/reordered_streams.h LIBS korvane_media korvane_fakes korvane_h264_test_stream
             LABELS media THREADS)
krv_add_fuzz(fuzz_h264_access_unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_h264_access_unit.cpp
             LIBS korvane_media LABELS media CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus_h264_access_unit)
krv_add_test(test_h264_avcodec_transform SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_h264_avcodec_transform.cpp
             LIBS korvane_platform korvane_h264_test_stream LABELS media platform)
krv_add_test(test_nv12_to_rgb SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nv12_to_rgb.cpp LIBS korvane_media LABELS media)
