# Checks that the README introduces Korvane as the Windows program that this tree builds and runs
# on Debian 12 ("cmake -DREADME=... -P readme_origin.cmake").
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${README}" text)
  string(REGEX REPLACE "[ \n]+" " " text "${text}")
  if(NOT text MATCHES "Korvane is a Windows remote-desktop system; this tree builds and runs it on Debian 12")
    message(FATAL_ERROR "README does not introduce Korvane as a Windows program built here on Debian 12")
  endif()
  return()
endif()
add_test(NAME readme_origin COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
         -P ${CMAKE_CURRENT_LIST_FILE})
set_tests_properties(readme_origin PROPERTIES LABELS "docs;unit")
