# A plain Xlib program that reads typed text, as the host's own programs would.
pkg_check_modules(X11LIB REQUIRED IMPORTED_TARGET x11)
add_executable(korvane_x11_text_reader ${CMAKE_CURRENT_LIST_DIR}/x11_text_reader.cpp)
target_link_libraries(korvane_x11_text_reader PRIVATE PkgConfig::X11LIB)
krv_warnings(korvane_x11_text_reader)

krv_add_test(test_x11_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_x11_input.cpp
             ${CMAKE_CURRENT_LIST_DIR}/input_trace.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_observer.cpp
             LIBS korvane_input LABELS input)
target_compile_definitions(test_x11_input PRIVATE KRV_X11_TEXT_READER="$<TARGET_FILE:korvane_x11_text_reader>")
target_link_libraries(test_x11_input PRIVATE PkgConfig::X11LIB)
add_dependencies(test_x11_input korvane_x11_text_reader)
