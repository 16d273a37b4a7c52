#!/usr/bin/env bash
# Runs the ctest suite of a build directory several times in a row beside
# one kind of load, to find tests that depend on timing, memory or disk
# headroom:
#
#   tests/load/suite_under_load.sh BUILD_DIR LOAD [ROUNDS]
#
# LOAD is one of
#   download  two endless bulk downloads over loopback (a local server
#             streaming zeros, a reader throwing them away)
#   memory    a process holding all but QUIB_LOAD_LEAVE_MIB (1536) MiB of the
#             memory available
#   disk      TMPDIR on a tmpfs of QUIB_LOAD_TMPFS_MIB (96) MiB with only
#             QUIB_LOAD_FREE_MIB (1) MiB left free
#   none      no load
# Every round's ctest log is kept in BUILD_DIR/load-LOAD-ROUND.log; the
# script ends with the round count and the failed tests of each round.
set -uo pipefail
build=$(cd "$1" && pwd); load=$2; rounds=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)
pids=()
mounted=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null; rmdir "$mounted" 2>/dev/null; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

case $load in
  download)
    python3 "$here/bulk_download.py" --seconds 3600 & pids+=($!)
    python3 "$here/bulk_download.py" --seconds 3600 & pids+=($!)
    ;;
  memory)
    python3 "$here/memory_hog.py" --leave-mib "${QUIB_LOAD_LEAVE_MIB:-1536}" --seconds 3600 & pids+=($!)
    sleep 20
    ;;
  disk)
    mounted=$(mktemp -d /tmp/quib-full-tmp-XXXXXX)
    mount -t tmpfs -o size=${QUIB_LOAD_TMPFS_MIB:-96}m tmpfs "$mounted" || { echo "cannot mount a tmpfs"; exit 2; }
    # Leave one MiB free.
    fallocate -l $(( (${QUIB_LOAD_TMPFS_MIB:-96} - ${QUIB_LOAD_FREE_MIB:-1}) * 1024 * 1024)) "$mounted/filler" 2>/dev/null ||
      dd if=/dev/zero of="$mounted/filler" bs=1M count=$(( ${QUIB_LOAD_TMPFS_MIB:-96} - ${QUIB_LOAD_FREE_MIB:-1} )) status=none
    export TMPDIR=$mounted
    ;;
  none) ;;
  *) echo "unknown load $load"; exit 2 ;;
esac

failed_rounds=0
for round in $(seq 1 "$rounds"); do
  log=$build/load-$load-$round.log
  (cd "$build" && ctest -j "$jobs" --timeout 900 --output-on-failure >"$log" 2>&1)
  status=$?
  failed=$(grep -E '^\s+[0-9]+ - ' "$log" | sed 's/^ *//' | tr '\n' ' ')
  for p in "${pids[@]}"; do
    kill -0 "$p" 2>/dev/null || { echo "round $round: the load process $p ended; the round does not count"; exit 3; }
  done
  echo "round $round: exit $status ${failed:+failed: $failed}"
  [ $status -ne 0 ] && failed_rounds=$((failed_rounds + 1))
done
echo "$load: $rounds rounds, $failed_rounds failed"
[ $failed_rounds -eq 0 ]
