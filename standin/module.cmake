# The stand-in Vorlaine host: the vorlaine_host library (for the vorlaine
# command, the tests and host script libraries) and the vorlaine command.
# Every standin/*.cpp except main.cpp belongs to the library.
file(GLOB _vorlaine_host_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/standin/*.cpp)
list(REMOVE_ITEM _vorlaine_host_sources ${CMAKE_SOURCE_DIR}/standin/main.cpp)

add_library(vorlaine_host STATIC ${_vorlaine_host_sources})
# Every engine call of a plugin is one or more calls into the Lua library:
# through its GOT entry directly rather than a PLT stub.
target_compile_options(vorlaine_host PRIVATE -fno-plt)
target_include_directories(vorlaine_host PUBLIC ${CMAKE_SOURCE_DIR} ${LUA_INCLUDE_DIR})
target_link_libraries(vorlaine_host PUBLIC ${LUA_LIBRARIES} ${CMAKE_DL_LIBS})
# Host libraries register themselves from static initializers: every
# consumer links the whole archive so that no such file is dropped.
target_link_options(vorlaine_host INTERFACE
  "LINKER:--whole-archive" "$<TARGET_FILE:vorlaine_host>" "LINKER:--no-whole-archive")

add_executable(vorlaine ${CMAKE_SOURCE_DIR}/standin/main.cpp)
target_link_libraries(vorlaine PRIVATE vorlaine_host)
set_target_properties(vorlaine PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(QUIB_TESTS)
  # A tiny plugin of the host's own tests, independent of quib.vlx.
  add_library(vorlaine_fake_plugin MODULE ${CMAKE_SOURCE_DIR}/tests/unit/fake_plugin/fake_plugin.cpp)
  set_target_properties(vorlaine_fake_plugin PROPERTIES
    PREFIX "" OUTPUT_NAME "fake_plugin" SUFFIX ".vlx"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_plugin
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(vorlaine_fake_plugin PRIVATE ${CMAKE_SOURCE_DIR})

  # The host's own tests (tests/unit/standin_*_test.cpp) are made by
  # tests/module.cmake later on; once they exist, tell them where the fake
  # plugin and the vorlaine command are.
  function(vorlaine_wire_standin_tests)
    file(GLOB _standin_tests ${CMAKE_SOURCE_DIR}/tests/unit/standin_*_test.cpp)
    foreach(_src ${_standin_tests})
      get_filename_component(_name ${_src} NAME_WE)
      if(TARGET ${_name})
        target_compile_definitions(${_name} PRIVATE
          VORLAINE_FAKE_PLUGIN="$<TARGET_FILE:vorlaine_fake_plugin>"
          VORLAINE_EXECUTABLE="$<TARGET_FILE:vorlaine>")
        add_dependencies(${_name} vorlaine_fake_plugin vorlaine)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL vorlaine_wire_standin_tests)
endif()

# vorlaine --servers runs a script under the test fixtures' servers, with
# the test scripts' helper modules on LUA_PATH, as ctest does.
target_compile_definitions(vorlaine PRIVATE
  VORLAINE_SERVERS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fixtures/with_servers.py"
  VORLAINE_SCRIPT_LIB="${CMAKE_SOURCE_DIR}/tests/scripts/lib")
