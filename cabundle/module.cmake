# The carried CA bundle: cacert.pem is packed at build time into one zlib
# stream in the plugin's constant data (quib::kCaBundleZ).
set(QUIB_CABUNDLE_PEM ${CMAKE_CURRENT_LIST_DIR}/cacert.pem)
set(QUIB_CABUNDLE_DATA ${CMAKE_BINARY_DIR}/generated/cabundle_data.cpp)

# The packer runs on the build machine during the build.
add_executable(quib_pack_cabundle ${CMAKE_SOURCE_DIR}/tools/pack_cabundle.cpp)
target_link_libraries(quib_pack_cabundle PRIVATE ZLIB::ZLIB)

add_custom_command(
  OUTPUT ${QUIB_CABUNDLE_DATA}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND quib_pack_cabundle ${QUIB_CABUNDLE_PEM} ${QUIB_CABUNDLE_DATA}
  DEPENDS quib_pack_cabundle ${QUIB_CABUNDLE_PEM}
  COMMENT "Packing the CA bundle cabundle/cacert.pem"
  VERBATIM)
# One target owns the generated source, so that the plugin and the unit
# test never run the packer twice at once.
add_custom_target(quib_cabundle_data DEPENDS ${QUIB_CABUNDLE_DATA})
target_sources(quib PRIVATE ${QUIB_CABUNDLE_DATA})
add_dependencies(quib quib_cabundle_data)

# The factory's unit test (tests/unit/cabundle_test.cpp) drives the factory
# directly against the stand-in host, so it links the factory and the
# packed bundle itself.  Its target is made later, by tests/module.cmake.
function(quib_cabundle_attach_test)
  if(TARGET cabundle_test)
    target_sources(cabundle_test PRIVATE
      ${CMAKE_SOURCE_DIR}/cabundle/cabundle.cpp ${QUIB_CABUNDLE_DATA})
    target_link_libraries(cabundle_test PRIVATE ZLIB::ZLIB)
    add_dependencies(cabundle_test quib_cabundle_data)
    target_compile_definitions(cabundle_test PRIVATE
      QUIB_CABUNDLE_PEM="${QUIB_CABUNDLE_PEM}")
  endif()
endfunction()
cmake_language(DEFER CALL quib_cabundle_attach_test)
