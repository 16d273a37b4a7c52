# quib.http, the pure-Lua HTTP module shipped with the plugin.
#  - lua/quib/**.lua are copied beside the built plugin (build/quib/http.lua,
#    build/quib/http/tasks.lua), where the host's require finds them, and
#    `cmake --install` lays them beside DIR/quib.vlx;
#  - quib/http/curl_texts.lua (libcurl's code descriptions) is generated;
#  - docs/quib_http.lua (editor annotations) goes into the help folder qUIB/;
#  - every examples/http/*.lua recipe runs as a test (recipe.http_<name>).
file(GLOB_RECURSE _lua_sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/lua ${CMAKE_SOURCE_DIR}/lua/*.lua)
set(_lua_outputs "")
foreach(_rel ${_lua_sources})
  set(_out ${CMAKE_BINARY_DIR}/${_rel})
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/lua/${_rel} ${_out}
    DEPENDS ${CMAKE_SOURCE_DIR}/lua/${_rel}
    COMMENT "Copying lua/${_rel}" VERBATIM)
  list(APPEND _lua_outputs ${_out})
  get_filename_component(_dir ${_rel} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/lua/${_rel} DESTINATION ${_dir})
endforeach()

add_executable(quib_curl_texts ${CMAKE_SOURCE_DIR}/tools/curl_texts.c)
target_link_libraries(quib_curl_texts PRIVATE CURL::libcurl)
set(_curl_texts ${CMAKE_BINARY_DIR}/quib/http/curl_texts.lua)
add_custom_command(OUTPUT ${_curl_texts}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/quib/http
  COMMAND $<TARGET_FILE:quib_curl_texts> ${_curl_texts}
  DEPENDS quib_curl_texts
  COMMENT "Writing quib/http/curl_texts.lua" VERBATIM)
add_custom_target(quib_http ALL DEPENDS ${_lua_outputs} ${_curl_texts})
install(FILES ${_curl_texts} DESTINATION quib/http)

# The help folder is written anew whenever the help file is; the
# annotations of quib.http join it after every such run.
set(_http_annotations ${CMAKE_SOURCE_DIR}/docs/quib_http.lua)
if(TARGET quib_help AND EXISTS ${_http_annotations})
  add_custom_command(TARGET quib_help POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${_http_annotations} ${QUIB_HELP_DIR}/quib_http.lua VERBATIM)
  install(FILES ${_http_annotations} DESTINATION qUIB)
endif()

if(QUIB_TESTS)
  file(GLOB _http_recipes CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/http/*.lua)
  foreach(_recipe ${_http_recipes})
    get_filename_component(_name ${_recipe} NAME_WE)
    quib_servers_of(${_recipe} _servers)
    add_test(NAME recipe.http_${_name}
             COMMAND ${QUIB_PYTHON} ${QUIB_RUNNER} ${_servers} --
                     $<TARGET_FILE:vorlaine> --plugin $<TARGET_FILE:quib> ${_recipe})
    set_tests_properties(recipe.http_${_name} PROPERTIES ENVIRONMENT "VORLAINE_LEAK_CHECK=1")
  endforeach()
endif()

if(QUIB_TESTS)
  add_test(NAME help.http_install
           COMMAND ${QUIB_PYTHON} ${QUIB_RUNNER} -- /bin/bash ${CMAKE_SOURCE_DIR}/tests/help/http_install_test.sh
                   ${CMAKE_BINARY_DIR} $<TARGET_FILE:vorlaine>)
endif()
