#!/usr/bin/env bash
# Sets up, builds and runs the whole suite: a normal build, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, then a
# bounded libFuzzer run (clang) of the network adapter's text parsers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 900)
}
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUIB_SANITIZE=ON
# Only the fuzz target is built here; its run lasts QUIB_FUZZ_SECONDS.
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUIB_FUZZ=ON -DQUIB_TESTS=OFF \
  -DQUIB_FUZZ_SECONDS=60
cmake --build build-fuzz -j "$JOBS" --target netadapter_fuzz
(cd build-fuzz && ctest --output-on-failure -L fuzz --timeout 900)
