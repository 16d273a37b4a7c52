#!/usr/bin/env bash
# Runs every script test (or those named) under valgrind memcheck against
# the normal build, each with its own loopback servers:
#
#   bash scripts/valgrind_scripts.sh [BUILD_DIR] [NAME...]
#
# A run with any memcheck error or definite leak fails (exit 99 inside).
# The allocation walk runs bounded here (QUIB_WALK_LIMIT=40) and the
# fuzzer short (QUIB_FUZZ_STEPS=500): valgrind is some 30 times slower.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; shift || true
export LUA_PATH="$PWD/tests/scripts/lib/?.lua;;" VORLAINE_LEAK_CHECK=1
export QUIB_WALK_LIMIT=${QUIB_WALK_LIMIT:-40} QUIB_FUZZ_STEPS=${QUIB_FUZZ_STEPS:-500}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in tests/scripts/*.lua; do names+=("$(basename "$f" .lua)"); done
fi
failed=0
for name in "${names[@]}"; do
  script=tests/scripts/$name.lua
  servers=$(sed -n 's/^-- servers: *//p' "$script" | head -1)
  args=()
  for s in $servers; do args+=("--$s"); done
  log=$build/valgrind-$name.log
  python3 tests/fixtures/with_servers.py "${args[@]}" --timeout 1800 -- \
    valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --track-origins=no "$build/vorlaine" --plugin "$build/quib.vlx" "$script" >"$log" 2>&1
  status=$?
  echo "$name: exit $status"
  [ $status -ne 0 ] && failed=$((failed + 1))
done
echo "valgrind: ${#names[@]} scripts, $failed failed"
[ $failed -eq 0 ]
