#!/bin/bash
# cmake --install lays quib.http beside quib.vlx, where the host's require
# finds it, and its annotations in qUIB/.
#   http_install_test.sh BUILD_DIR VORLAINE
set -euo pipefail
build=$1
vorlaine=$2
prefix=$(mktemp -d "${QUIB_TEST_TMP:-/tmp}/quib-http-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > "$prefix.log"
fail() { echo "http_install_test: $*" >&2; exit 1; }
for file in quib.vlx quib/http.lua quib/http/tasks.lua quib/http/curl_texts.lua qUIB/quib_http.lua; do
  [ -s "$prefix/$file" ] || fail "missing $file in $prefix"
done
# From another folder, so that nothing but the plugin's own folder can
# supply the module.
cd "$prefix/qUIB"
"$vorlaine" --plugin "$prefix/quib.vlx" -e "
  local http = require('quib.http')
  local where = debug.getinfo(http.get, 'S').source
  assert(where == '@$prefix/quib/http.lua', 'loaded from ' .. where)
  local r = assert(http.get('http://127.0.0.1:' .. os.getenv('QUIB_HTTP_PORT') .. '/bytes/10'))
  assert(r.status == 200 and r.size == 10)
  local _, err = http.get('http://127.0.0.1:1/')
  assert(err.message == \"Couldn't connect to server! (7)\", err.message)
  http.spawn(function() assert(http.get('http://127.0.0.1:' .. os.getenv('QUIB_HTTP_PORT') .. '/bytes/5')) end)
  assert(http.run() == 0)
" || fail "quib.http did not work from $prefix"
echo "http_install_test: quib.http installed beside quib.vlx in $prefix and found by require"
