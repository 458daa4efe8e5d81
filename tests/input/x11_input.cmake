# A plain Xlib program that reads typed text, as the host's own programs would.
pkg_check_modules(X11LIB REQUIRED IMPORTED_TARGET x11)
add_executable(korvane_x11_text_reader ${CMAKE_CURRENT_LIST_DIR}/x11_text_reader.cpp)
target_link_libraries(korvane_x11_text_reader PRIVATE PkgConfig::X11LIB)
krv_warnings(korvane_x11_text_reader)

# An injector that is killed after typing, leaving its keycodes as they were.
add_executable(korvane_x11_injector_holder ${CMAKE_CURRENT_LIST_DIR}/x11_injector_holder.cpp)
target_link_libraries(korvane_x11_injector_holder PRIVATE korvane_platform)
krv_warnings(korvane_x11_injector_holder)

krv_add_test(test_x11_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_x11_input.cpp
             ${CMAKE_CURRENT_LIST_DIR}/input_trace.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_observer.cpp
             LIBS korvane_input LABELS input)
target_compile_definitions(test_x11_input PRIVATE KRV_X11_TEXT_READER="$<TARGET_FILE:korvane_x11_text_reader>"
                           KRV_X11_INJECTOR_HOLDER="$<TARGET_FILE:korvane_x11_injector_holder>")
target_link_libraries(test_x11_input PRIVATE PkgConfig::X11LIB)
add_dependencies(test_x11_input korvane_x11_text_reader korvane_x11_injector_holder)

krv_add_test(test_x11_injectors SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_x11_injectors.cpp
             ${CMAKE_CURRENT_LIST_DIR}/input_trace.cpp LIBS korvane_input LABELS input THREADS)
