# Test layout (nothing here needs editing to add a test):
#  tests/unit/<name>_test.cpp   one GoogleTest executable each, linked with
#                               the stand-in host library.
#  tests/scripts/<name>.lua     one script test each, run by vorlaine.
# Every test runs under tests/fixtures/with_servers.py, which starts the
# loopback servers and exports their ports (see tests/fixtures/README.md).
# A file that needs more than the default servers names them in a line
#   -- servers: ftp ssh            (Lua)     // servers: ftp ssh   (C++)
find_package(GTest REQUIRED)
set(QUIB_PYTHON /usr/bin/python3)
set(QUIB_RUNNER ${CMAKE_SOURCE_DIR}/tests/fixtures/with_servers.py)

# A unit test that drives internal code directly links the kit and the
# object types with a line   // links: core
# or names the few other sources it compiles in:
#   // sources: netadapter/url_conversion.cpp
function(quib_sources_of file out)
  file(STRINGS ${file} _lines REGEX "^// sources:")
  set(_sources "")
  foreach(_line ${_lines})
    string(REGEX REPLACE ".*sources:[ ]*" "" _names "${_line}")
    string(REPLACE " " ";" _names "${_names}")
    foreach(_n ${_names})
      list(APPEND _sources ${CMAKE_SOURCE_DIR}/${_n})
    endforeach()
  endforeach()
  set(${out} ${_sources} PARENT_SCOPE)
endfunction()

function(quib_servers_of file out)
  file(STRINGS ${file} _lines REGEX "servers:")
  set(_servers "")
  foreach(_line ${_lines})
    string(REGEX REPLACE ".*servers:[ ]*" "" _names "${_line}")
    string(REPLACE " " ";" _names "${_names}")
    list(APPEND _servers ${_names})
  endforeach()
  set(_args "")
  foreach(_s ${_servers})
    list(APPEND _args "--${_s}")
  endforeach()
  set(${out} ${_args} PARENT_SCOPE)
endfunction()

file(GLOB _unit_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
foreach(_src ${_unit_tests})
  get_filename_component(_name ${_src} NAME_WE)
  quib_sources_of(${_src} _extra)
  add_executable(${_name} ${_src} ${_extra})
  file(STRINGS ${_src} _links REGEX "^// links: core")
  if(_links)
    target_link_libraries(${_name} PRIVATE quib_core)
  endif()
  target_include_directories(${_name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${_name} PRIVATE vorlaine_host GTest::gtest GTest::gtest_main
                        CURL::libcurl Threads::Threads)
  target_compile_definitions(${_name} PRIVATE
    QUIB_PLUGIN_PATH="$<TARGET_FILE:quib>"
    QUIB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${_name} quib)
  quib_servers_of(${_src} _servers)
  add_test(NAME unit.${_name}
           COMMAND ${QUIB_PYTHON} ${QUIB_RUNNER} ${_servers} -- $<TARGET_FILE:${_name}>)
endforeach()

file(GLOB _script_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/scripts/*.lua)
foreach(_src ${_script_tests})
  get_filename_component(_name ${_src} NAME_WE)
  quib_servers_of(${_src} _servers)
  add_test(NAME script.${_name}
           COMMAND ${QUIB_PYTHON} ${QUIB_RUNNER} ${_servers} --
                   $<TARGET_FILE:vorlaine> --plugin $<TARGET_FILE:quib> ${_src})
  set_tests_properties(script.${_name} PROPERTIES
    ENVIRONMENT "LUA_PATH=${CMAKE_SOURCE_DIR}/tests/scripts/lib/?.lua;;VORLAINE_LEAK_CHECK=1")
endforeach()
include(${CMAKE_SOURCE_DIR}/tests/fixtures/module.cmake)

# One code style: every C and C++ file of the tree is laid out as
# .clang-format says (scripts/setup.sh installs clang-format).
find_program(QUIB_CLANG_FORMAT NAMES clang-format-14 clang-format)
if(QUIB_CLANG_FORMAT)
  file(GLOB_RECURSE _styled CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/*.cpp ${CMAKE_SOURCE_DIR}/*.h ${CMAKE_SOURCE_DIR}/*.c)
  list(FILTER _styled EXCLUDE REGEX "^${CMAKE_BINARY_DIR}/")
  list(FILTER _styled EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/build[^/]*/")
  add_test(NAME style.clang_format
           COMMAND ${QUIB_CLANG_FORMAT} --dry-run --Werror ${_styled})
else()
  message(WARNING "clang-format not found: the style check is not run")
endif()
