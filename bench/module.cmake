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

# Many small transfers on one quib.Multi against curl --parallel and PycURL
# (bench/multi_bench.py); its options through BENCH_MULTI_ARGS.
set(BENCH_MULTI_ARGS "" CACHE STRING "Extra options of bench/multi_bench.py (a CMake list)")
add_custom_target(bench_multi
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/with_servers.py --nginx --timeout 1800 --
          /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/multi_bench.py
          --vorlaine $<TARGET_FILE:vorlaine> --plugin $<TARGET_FILE:quib>
          --measure $<TARGET_FILE:bench_measure> ${BENCH_MULTI_ARGS}
  DEPENDS quib vorlaine bench_measure
  USES_TERMINAL
  COMMENT "Multi benchmark: many small transfers against curl --parallel and PycURL")
# quib against the curl command line and PycURL, side by side
# (bench/compare.py; it starts and stops its own loopback servers).
# Extra options as a CMake list, e.g. -DBENCH_COMPARE_ARGS="--size;256".
set(BENCH_COMPARE_ARGS "" CACHE STRING "Extra options of bench/compare.py (a CMake list)")
add_custom_target(bench_compare
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/compare.py --build ${CMAKE_BINARY_DIR}
          --vorlaine $<TARGET_FILE:vorlaine> --plugin $<TARGET_FILE:quib>
          --measure $<TARGET_FILE:bench_measure> ${BENCH_COMPARE_ARGS}
  DEPENDS quib vorlaine bench_measure
  USES_TERMINAL
  COMMENT "quib against the curl command line and PycURL")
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
