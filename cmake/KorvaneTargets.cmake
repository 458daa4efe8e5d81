# Helpers that every folder uses to declare its library, tests, fuzz targets and benchmarks.

set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic)
if(KORVANE_WERROR)
  list(APPEND KORVANE_WARNINGS -Werror)
endif()

if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVANE_TSAN)
  # Only the tests marked THREADS are built in a ThreadSanitizer tree (target korvane_tsan_tests).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KORVANE_FUZZ)
  # Coverage feedback from all our code, not only the fuzz targets' own files.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
add_compile_definitions(QT_NO_KEYWORDS QT_NO_CAST_FROM_BYTEARRAY)

add_custom_target(korvane_tsan_tests)

function(krv_warnings target)
  target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS})
endfunction()

# krv_library(NAME folder-library [DEPS ...]): a static library of every .cpp in the calling
# folder except main.cpp files, which belong to programs.
function(krv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(compiled)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    krv_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# krv_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENVIRONMENT ...] [THREADS]):
# one Qt Test executable registered with CTest. Tests labelled "e2e" run whole programs and
# are left out of the sanitizer pass. THREADS marks a test of threaded code: it also runs in
# the ThreadSanitizer tree (label "tsan", built by the target korvane_tsan_tests).
function(krv_add_test name)
  cmake_parse_arguments(ARG "THREADS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE korvane_testsupport Qt6::Test ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE KRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             KRV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  krv_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(labels ${ARG_LABELS})
  if(NOT "e2e" IN_LIST labels)
    list(APPEND labels unit)
  endif()
  if(ARG_THREADS)
    list(APPEND labels tsan)
    add_dependencies(korvane_tsan_tests ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENVIRONMENT}")
endfunction()

# The fuzz targets of this tree, listed anew at each configure (see krv_add_fuzz).
set(KRV_FUZZ_TARGET_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.tsv)
file(WRITE ${KRV_FUZZ_TARGET_LIST} "")

# krv_add_fuzz(NAME SOURCES ... [LIBS ...] [LABELS ...] [CORPUS dir] [REPLAY_MUTATIONS n]): a
# fuzz target that defines LLVMFuzzerTestOneInput. With KORVANE_FUZZ it links libFuzzer and runs
# for a short time as a test; otherwise a small driver replays the corpus and deterministic
# mutations of it (n per seed, 2000 unless a target's inputs are slow).
function(krv_add_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;REPLAY_MUTATIONS" "SOURCES;LIBS;LABELS" ${ARGN})
  set(corpus_args)
  if(ARG_CORPUS)
    set(corpus_args ${ARG_CORPUS})
  endif()
  if(KORVANE_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(run_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${run_dir})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=4 -seed=1 -rss_limit_mb=4096
             -print_final_stats=1 ${run_dir} ${corpus_args})
    # One line per target for scripts/fuzz: name, program, seed corpus (may be empty).
    file(APPEND ${KRV_FUZZ_TARGET_LIST} "${name}\t${CMAKE_CURRENT_BINARY_DIR}/${name}\t${ARG_CORPUS}\n")
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_driver.cpp)
    if(ARG_REPLAY_MUTATIONS)
      list(APPEND corpus_args -mutations=${ARG_REPLAY_MUTATIONS})
    endif()
    add_test(NAME ${name} COMMAND ${name} ${corpus_args})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  krv_warnings(${name})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;unit;${ARG_LABELS}" TIMEOUT 300
                       ENVIRONMENT "QT_QPA_PLATFORM=minimal")
endfunction()

# krv_add_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark program; never a test.
function(krv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  krv_warnings(${name})
endfunction()

# Includes every *.cmake file below the calling folder, sorted, so that each area declares its
# own targets in a file of its own.
macro(krv_include_area_files)
  file(GLOB_RECURSE _krv_area_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _krv_area_files)
  foreach(_krv_file IN LISTS _krv_area_files)
    include(${_krv_file})
  endforeach()
endmacro()
