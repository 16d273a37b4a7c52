# The help file qUIB/ (index.html and what it links) and the editor
# annotations qUIB/quib.lua, generated from the built plugin, its
# catalogues, the notes in docs/notes/, the Markdown pages in docs/ and the
# recipes in examples/, at every build (target quib_help).  `cmake
# --install` lays quib.vlx and qUIB/ (recipes included) side by side.
set(QUIB_MAN_DIR /usr/share/man/man3 CACHE PATH "libcurl's man pages (libcurl4-doc), for one-line summaries")

file(GLOB _reference_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/reference/*.cpp)
add_executable(quib_reference ${_reference_sources} ${CMAKE_SOURCE_DIR}/binding/error_names.cpp)
target_include_directories(quib_reference PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(quib_reference PRIVATE vorlaine_host CURL::libcurl ZLIB::ZLIB)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(CMARK QUIET IMPORTED_TARGET libcmark)
endif()
if(CMARK_FOUND)
  target_link_libraries(quib_reference PRIVATE PkgConfig::CMARK)
  target_compile_definitions(quib_reference PRIVATE QUIB_HAVE_CMARK)
else()
  message(STATUS "libcmark not found: the help file shows the guide as plain text")
endif()

set(QUIB_HELP_DIR ${CMAKE_BINARY_DIR}/qUIB)
file(GLOB _notes CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/notes/*.txt)
# The Markdown pages (guide.md, errors.md, deviations.md, and http.md once
# it exists) and the recipes, which the help file shows and carries.
file(GLOB _text_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
file(GLOB _examples CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.lua)
set(QUIB_REFERENCE_ARGS
  --plugin $<TARGET_FILE:quib> --notes ${CMAKE_SOURCE_DIR}/docs/notes
  --assets ${CMAKE_SOURCE_DIR}/docs/assets --docs ${CMAKE_SOURCE_DIR}/docs
  --examples ${CMAKE_SOURCE_DIR}/examples --man-dir ${QUIB_MAN_DIR})
add_custom_command(
  OUTPUT ${QUIB_HELP_DIR}/index.html ${QUIB_HELP_DIR}/quib.lua
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUIB_HELP_DIR}
  COMMAND $<TARGET_FILE:quib_reference> ${QUIB_REFERENCE_ARGS} --out ${QUIB_HELP_DIR}
  DEPENDS quib_reference quib ${_notes} ${_text_pages} ${_examples}
          ${CMAKE_SOURCE_DIR}/docs/assets/style.css ${CMAKE_SOURCE_DIR}/docs/assets/search.js
  COMMENT "Writing the help file qUIB/index.html"
  VERBATIM)
add_custom_target(quib_help ALL DEPENDS ${QUIB_HELP_DIR}/index.html)

install(TARGETS quib LIBRARY DESTINATION .)
install(DIRECTORY ${QUIB_HELP_DIR}/ DESTINATION qUIB)

if(QUIB_TESTS)
  # Every recipe in examples/ runs against the loopback servers, as a user
  # runs it with `vorlaine --servers`; each one checks its own results.
  file(GLOB _recipes CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.lua)
  foreach(_recipe ${_recipes})
    get_filename_component(_name ${_recipe} NAME_WE)
    quib_servers_of(${_recipe} _servers)
    add_test(NAME recipe.${_name}
             COMMAND ${QUIB_PYTHON} ${QUIB_RUNNER} ${_servers} --
                     $<TARGET_FILE:vorlaine> --plugin $<TARGET_FILE:quib> ${_recipe})
    set_tests_properties(recipe.${_name} PROPERTIES ENVIRONMENT "VORLAINE_LEAK_CHECK=1")
  endforeach()
endif()

if(TARGET reference_test)
  target_compile_definitions(reference_test PRIVATE QUIB_REFERENCE_EXE="$<TARGET_FILE:quib_reference>")
  add_dependencies(reference_test quib_reference)
endif()

if(QUIB_TESTS)
  # The help file in a real headless browser (Debian's chromium); the
  # screenshot of index.html stays in the build folder.
  add_test(NAME help.browser
           COMMAND ${QUIB_PYTHON} ${CMAKE_SOURCE_DIR}/tests/help/browser_test.py
                   ${QUIB_HELP_DIR} ${CMAKE_BINARY_DIR}/qUIB-index.png)
  set_tests_properties(help.browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()

if(QUIB_TESTS)
  add_test(NAME help.install
           COMMAND ${QUIB_PYTHON} ${QUIB_RUNNER} -- /bin/bash ${CMAKE_SOURCE_DIR}/tests/help/install_test.sh
                   ${CMAKE_BINARY_DIR} $<TARGET_FILE:vorlaine>)
endif()
