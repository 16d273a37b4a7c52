#!/usr/bin/env bash
# Seeds small faults into the product, one at a time, and reports which
# tests catch each: a tool for reviewers (not part of the suite).
#
#   bash scripts/seeded_faults.sh [--quick] [--asan] [--keep] [--no-baseline]
#                                 [--jobs N] [--list] [FAULT...]
#
# The faults go into a copy of HEAD (git archive) in a temporary folder,
# built in a build folder of its own there; the working tree is never
# touched, and the copy goes when the script ends (--keep leaves it, with
# one ctest log per fault).  First the unchanged copy runs the tests (the
# baseline: a test failing there proves nothing), then each fault is
# applied, the copy rebuilt, the tests run and the faulty file restored.
#
#   --quick        run only the tests likely to catch each fault (its
#                  QUICK pattern below) instead of the whole normal suite
#   --asan         build with AddressSanitizer and UndefinedBehaviorSanitizer
#   --no-baseline  skip the run of the unchanged copy
#   --list         list the faults and exit
#
# A fault finds its site by a pattern; when the code has moved it reports
# "fault site not found" and the pattern needs adapting.  A fault that
# stops the build is reported as caught by the build, with the first
# compiler error (a static assertion, or a patch that needs adapting).  Exit status: 0
# when every fault applied was caught, 1 when one was not, 2 when a site
# was not found (and none went uncaught).
set -uo pipefail
# One compound command: bash reads all of it before it starts, so editing
# this file while it runs cannot change the run.
{
cd "$(dirname "$0")/.."
REPO=$PWD

quick=0 asan=0 keep=0 baseline=1 jobs=6 list=0
chosen=()
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --asan) asan=1 ;;
    --keep) keep=1 ;;
    --no-baseline) baseline=0 ;;
    --jobs) jobs=$2; shift ;;
    --list) list=1 ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "seeded_faults: unknown option $1" >&2; exit 64 ;;
    *) chosen+=("$1") ;;
  esac
  shift
done

# The faults: name, the file it changes (the first of those named that
# exists), what it does, the tests --quick runs (a ctest -R pattern).  Their patches are the functions of the same
# name in the Python helper below.
FAULTS=(
  "multi-options-swapped|multi/options.def|the option numbers of maxconnects and max_host_connections swapped|^script\.(multi_|object_types)"
  "multi-close-keeps-uservalue|multi/multi_object.cpp|the multi's close keeps its user value|^script\.(multi_|object_types)"
  "easy-close-keeps-uservalue|easy/easy_object.cpp|the easy's close keeps its user value|^script\.(easy_object|object_types)"
  "quiet-removal-not-quiet|multi/multi_object.cpp|the quiet removal of a collected easy object runs on the calling state|^(script\.(multi_|callback_states|object_types)|unit\.reference_leak)"
  "share-row-number|share/options.def share/share_object.cpp|the share row's option number is the unshare number|^script\.(share_|multi_share|object_types)"
  "inuse-free-early|binding/object_kit.cpp|InUseFree releases the handle while users remain|^(script\.(url_|form_|mime_|share_|multi_share|object_types)|unit\.reference_leak)"
)

if [ $list -eq 1 ]; then
  for f in "${FAULTS[@]}"; do IFS='|' read -r name file what _ <<<"$f"; printf '%-28s %-26s %s\n' "$name" "$file" "$what"; done
  exit 0
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/seeded-faults.XXXXXX")
# Readable by all: a fixtures test runs the servers' runner as nobody.
chmod 755 "$WORK"
cleanup() {
  if [ $keep -eq 1 ]; then echo "seeded_faults: kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SRC=$WORK/src PRISTINE=$WORK/pristine BUILD=$WORK/build LOGS=$WORK/logs
mkdir -p "$SRC" "$PRISTINE" "$LOGS"
git -C "$REPO" archive HEAD | tar -x -C "$SRC"
git -C "$REPO" archive HEAD | tar -x -C "$PRISTINE"
echo "seeded_faults: HEAD $(git -C "$REPO" rev-parse --short HEAD) copied to $SRC"

# The patches.  Each takes the file's text and returns the faulty text,
# or raises SiteNotFound saying what it looked for.
cat >"$WORK/patch.py" <<'PY'
import re
import sys


class SiteNotFound(Exception):
    pass


def function_body(text, signature):
    """(start, end) of the body of the first function whose header matches
    the signature pattern: from its opening brace to the matching one."""
    m = re.search(signature + r"[^;{]*\{", text)
    if not m:
        raise SiteNotFound("no function matching /%s/" % signature)
    depth, i = 1, m.end()
    while depth and i < len(text):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        i += 1
    return m.end(), i - 1


def replace_in_body(text, signature, pattern, replacement):
    start, end = function_body(text, signature)
    body, n = re.subn(pattern, replacement, text[start:end], count=1)
    if n == 0:
        raise SiteNotFound("/%s/ not in the body of /%s/" % (pattern, signature))
    return text[:start] + body + text[end:]


def swap_tokens(text, a, b):
    for token in (a, b):
        if len(re.findall(r"\b%s\b" % token, text)) != 1:
            raise SiteNotFound("%s does not appear exactly once" % token)
    return re.sub(r"\b(%s|%s)\b" % (a, b), lambda m: b if m.group(1) == a else a, text)


def multi_options_swapped(text):
    return swap_tokens(text, "CURLMOPT_MAXCONNECTS", "CURLMOPT_MAX_HOST_CONNECTIONS")


def multi_close_keeps_uservalue(text):
    return replace_in_body(text, r"int32_t\s+MultiClose\s*\(", r"ForgetUservalue\s*\([^;]*\);", "")


def easy_close_keeps_uservalue(text):
    return replace_in_body(text, r"int32_t\s+CloseEasy\s*\(", r"ForgetUservalue\s*\([^;]*\);", "")


def quiet_removal_not_quiet(text):
    return replace_in_body(text, r"CURLMcode\s+RemoveEasyQuietly\s*\(", r"CallMode::kQuiet",
                           "CallMode::kNormal")


def share_row_number(text):
    # The catalogue row of setopt_share: a .def row naming share, or the
    # table of option numbers that starts with it.
    row = re.search(r"^\s*\w+\(\s*share\s*,[^\n]*\bCURLSHOPT_SHARE\b", text, re.M)
    if row:
        line = row.group(0)
        return text.replace(line, re.sub(r"\bCURLSHOPT_SHARE\b", "CURLSHOPT_UNSHARE", line), 1)
    table = re.search(r"\{\s*CURLSHOPT_SHARE\s*,\s*CURLSHOPT_UNSHARE\s*\}", text)
    if table:
        return text[:table.start()] + "{CURLSHOPT_UNSHARE, CURLSHOPT_UNSHARE}" + text[table.end():]
    raise SiteNotFound("no share row naming CURLSHOPT_SHARE")


def inuse_free_early(text):
    return replace_in_body(text, r"bool\s+InUseFree\s*\(", r"return\s+[^;]*;", "return true;")


name, path = sys.argv[1], sys.argv[2]
with open(path) as f:
    original = f.read()
try:
    faulty = globals()[name.replace("-", "_")](original)
except SiteNotFound as e:
    print("fault site not found in %s: %s" % (sys.argv[3], e))
    sys.exit(3)
if faulty == original:
    print("fault site not found in %s: the patch changed nothing" % sys.argv[3])
    sys.exit(3)
with open(path, "w") as f:
    f.write(faulty)
PY

config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ $asan -eq 1 ] && config=(-DCMAKE_BUILD_TYPE=Debug -DQUIB_SANITIZE=ON)
if ! cmake -S "$SRC" -B "$BUILD" "${config[@]}" >"$LOGS/configure.log" 2>&1; then
  echo "seeded_faults: configuring failed, see $LOGS/configure.log" >&2; keep=1; exit 1
fi

build() { cmake --build "$BUILD" -j "$jobs" >"$1" 2>&1; }

# Runs ctest (pattern: a -R pattern or empty for all); writes the names
# of the failed tests to $2, one a line.
run_tests() {
  local pattern=$1 failed=$2 log=$3 args=()
  [ -n "$pattern" ] && args=(-R "$pattern")
  (cd "$BUILD" && ctest -j "$jobs" --timeout 300 --output-on-failure "${args[@]}") >"$log" 2>&1
  sed -n 's/^[[:space:]]*[0-9]\{1,\} - \([^ ]*\) (.*)$/\1/p' "$log" | sort -u >"$failed"
}

echo "seeded_faults: building the unchanged copy"
if ! build "$LOGS/build-baseline.log"; then
  echo "seeded_faults: the unchanged copy does not build, see $LOGS/build-baseline.log" >&2
  keep=1; exit 1
fi
: >"$WORK/baseline-failed"
if [ $baseline -eq 1 ]; then
  pattern=""
  if [ $quick -eq 1 ]; then
    pattern=$(for f in "${FAULTS[@]}"; do IFS='|' read -r _ _ _ q <<<"$f"; printf '%s|' "$q"; done)
    pattern=${pattern%|}
  fi
  echo "seeded_faults: baseline run of the unchanged copy"
  run_tests "$pattern" "$WORK/baseline-failed" "$LOGS/baseline.log"
  if [ -s "$WORK/baseline-failed" ]; then
    echo "seeded_faults: failing without any fault (ignored below): $(tr '\n' ' ' <"$WORK/baseline-failed")"
  fi
fi

report=() uncaught=0 missing=0
for f in "${FAULTS[@]}"; do
  IFS='|' read -r name file what q <<<"$f"
  if [ ${#chosen[@]} -gt 0 ] && ! printf '%s\n' "${chosen[@]}" | grep -qx "$name"; then continue; fi
  echo "seeded_faults: $name: $what"
  candidates=$file file=""
  for c in $candidates; do [ -f "$SRC/$c" ] && { file=$c; break; }; done
  if [ -z "$file" ]; then
    report+=("$(printf '%-28s fault site not found: no %s' "$name" "$candidates")"); missing=$((missing + 1)); continue
  fi
  if ! note=$(python3 "$WORK/patch.py" "$name" "$SRC/$file" "$file"); then
    report+=("$(printf '%-28s %s' "$name" "$note")"); missing=$((missing + 1)); continue
  fi
  if ! build "$LOGS/build-$name.log"; then
    # A check at compile time (a static assertion) caught it; the first
    # error shows which, or that the patch itself is broken.
    first=$(grep -m1 -E 'error:' "$LOGS/build-$name.log" | sed "s|$SRC/||" | cut -c1-160)
    result="caught by the build: ${first:-see $LOGS/build-$name.log}"
  else
    run_tests "$([ $quick -eq 1 ] && echo "$q")" "$WORK/failed-$name" "$LOGS/ctest-$name.log"
    caught=$(comm -23 "$WORK/failed-$name" "$WORK/baseline-failed" | tr '\n' ' ')
    if [ -n "$caught" ]; then
      result="caught by: $caught"
    else
      result="NOT CAUGHT"; uncaught=$((uncaught + 1))
    fi
  fi
  # A new time stamp: the build must see the file change back.
  cp "$PRISTINE/$file" "$SRC/$file"
  report+=("$(printf '%-28s %s' "$name" "$result")")
done

if [ $keep -eq 1 ]; then
  echo "seeded_faults: rebuilding the restored copy"
  build "$LOGS/build-restored.log" || echo "seeded_faults: the restored copy does not build" >&2
fi

echo
echo "seeded faults ($([ $quick -eq 1 ] && echo "likely tests" || echo "whole suite"), $([ $asan -eq 1 ] && echo "sanitizer" || echo "normal") build):"
for line in "${report[@]}"; do echo "  $line"; done
if [ $uncaught -gt 0 ]; then exit 1; fi
if [ $missing -gt 0 ]; then exit 2; fi
exit 0
}
