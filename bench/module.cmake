# Benchmarks: never ctest tests.  `cmake --build <dir> --target bench` runs
# them against loopback servers that the fixtures' runner starts and stops.

# Starts one command and reports its wall time and peak resident memory.
add_executable(bench_measure EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/measure.c)
# The multi benchmark's work in plain C on libcurl.
add_executable(bench_multi_fetch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/multi_fetch.c)
target_link_libraries(bench_multi_fetch PRIVATE CURL::libcurl)

# One target per benchmark script: it runs under the fixtures' loopback
# servers (compare.py starts its own) with the built programs, and takes
# extra options from a cache variable holding a CMake list, e.g.
# -DBENCH_ARGS="--size;256;--runs;5".  PROGRAMS names further targets the
# script runs, each passed as --OPTION PATH: PROGRAMS option target ...
function(quib_bench target script options comment)
  cmake_parse_arguments(BENCH "OWN_SERVERS" "TIMEOUT" "PROGRAMS" ${ARGN})
  set(${options} "" CACHE STRING "Extra options of bench/${script} (a CMake list)")
  set(runner /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/with_servers.py --nginx)
  if(BENCH_TIMEOUT)
    list(APPEND runner --timeout ${BENCH_TIMEOUT})
  endif()
  list(APPEND runner --)
  set(extra "")
  if(BENCH_OWN_SERVERS)
    set(runner "")
    set(extra --build ${CMAKE_BINARY_DIR})
  endif()
  set(programs "")
  set(program_targets "")
  while(BENCH_PROGRAMS)
    list(POP_FRONT BENCH_PROGRAMS option program)
    list(APPEND programs --${option} $<TARGET_FILE:${program}>)
    list(APPEND program_targets ${program})
  endwhile()
  add_custom_target(${target}
    COMMAND ${runner} /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/${script} ${extra}
            --vorlaine $<TARGET_FILE:vorlaine> --plugin $<TARGET_FILE:quib>
            --measure $<TARGET_FILE:bench_measure> ${programs} ${${options}}
    DEPENDS quib vorlaine bench_measure ${program_targets}
    USES_TERMINAL
    COMMENT "${comment}")
endfunction()

quib_bench(bench netadapter_bench.py BENCH_ARGS
           "Network adapter benchmark: host transfers against the curl command line")
# Many small transfers on one quib.Multi against curl --parallel and PycURL.
quib_bench(bench_multi multi_bench.py BENCH_MULTI_ARGS
           "Multi benchmark: many small transfers against curl --parallel and PycURL" TIMEOUT 1800
           PROGRAMS cfetch bench_multi_fetch)
# quib against the curl command line and PycURL, side by side.
quib_bench(bench_compare compare.py BENCH_COMPARE_ARGS
           "quib against the curl command line and PycURL" OWN_SERVERS)
# compare.py runs multi_bench.py, which finds its C client beside bench_measure.
add_dependencies(bench_compare bench_multi_fetch)
# MIME uploads from a script against curl -F.
quib_bench(bench_mime mime_bench.py BENCH_MIME_ARGS
           "MIME upload benchmark: a script's MIME parts against curl -F")
# quib.http and its tasks against raw quib, Python requests and curl --parallel.
quib_bench(bench_http http_bench.py BENCH_HTTP_ARGS
           "quib.http benchmark: sessions, fetch_all and tasks against raw quib and their peers"
           TIMEOUT 3600)
# The module's Lua files must be beside the plugin.
add_dependencies(bench_http quib_http)
