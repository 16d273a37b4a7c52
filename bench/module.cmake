# Benchmarks: never ctest tests.  `cmake --build <dir> --target bench` runs
# them against loopback servers that the fixtures' runner starts and stops.

# Starts one command and reports its wall time and peak resident memory.
add_executable(bench_measure EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/measure.c)

# Extra options of bench/netadapter_bench.py as a CMake list, e.g.
# -DBENCH_ARGS="--size;256;--runs;5".
set(BENCH_ARGS "" CACHE STRING "Extra options of bench/netadapter_bench.py (a CMake list)")
add_custom_target(bench
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/with_servers.py --nginx --
          /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/netadapter_bench.py
          --vorlaine $<TARGET_FILE:vorlaine> --plugin $<TARGET_FILE:quib>
          --measure $<TARGET_FILE:bench_measure> ${BENCH_ARGS}
  DEPENDS quib vorlaine bench_measure
  USES_TERMINAL
  COMMENT "Network adapter benchmark: host transfers against the curl command line")

# MIME uploads from a script against curl -F (bench/mime_bench.py); options
# through BENCH_MIME_ARGS, e.g. -DBENCH_MIME_ARGS="--size;256;--runs;5".
set(BENCH_MIME_ARGS "" CACHE STRING "Extra options of bench/mime_bench.py (a CMake list)")
add_custom_target(bench_mime
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/with_servers.py --nginx --
          /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/mime_bench.py
          --vorlaine $<TARGET_FILE:vorlaine> --plugin $<TARGET_FILE:quib>
          --measure $<TARGET_FILE:bench_measure> ${BENCH_MIME_ARGS}
  DEPENDS quib vorlaine bench_measure
  USES_TERMINAL
  COMMENT "MIME upload benchmark: a script's MIME parts against curl -F")
