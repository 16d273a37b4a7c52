# The network adapter's sources join the plugin through the top-level glob.
# With QUIB_FUZZ, a libFuzzer target for its two parsers of host text (the
# URL conversion and the header splitting), and a bounded fuzz run as a test.
if(QUIB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUIB_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(QUIB_FUZZ_SECONDS 60 CACHE STRING "Seconds each bounded fuzz run lasts")
  # The fuzz run is a ctest test even in a build made for nothing else
  # (-DQUIB_TESTS=OFF).
  enable_testing()
  add_executable(netadapter_fuzz
    ${CMAKE_SOURCE_DIR}/netadapter/fuzz/url_headers_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/netadapter/url_conversion.cpp
    ${CMAKE_SOURCE_DIR}/netadapter/header_split.cpp)
  target_include_directories(netadapter_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(netadapter_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(netadapter_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(netadapter_fuzz PRIVATE CURL::libcurl)
  # New inputs go to the build tree's corpus; the seeds stay untouched.
  set(_corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/netadapter)
  file(MAKE_DIRECTORY ${_corpus})
  # A finding is written to fuzz-artifacts/ of the build tree.
  set(_artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  file(MAKE_DIRECTORY ${_artifacts})
  add_test(NAME fuzz.netadapter_url_headers
           COMMAND netadapter_fuzz -max_total_time=${QUIB_FUZZ_SECONDS} -timeout=10
                   -rss_limit_mb=2048 -artifact_prefix=${_artifacts}/
                   ${_corpus} ${CMAKE_SOURCE_DIR}/netadapter/fuzz/seeds)
  set_tests_properties(fuzz.netadapter_url_headers PROPERTIES TIMEOUT 600 LABELS fuzz)
endif()
