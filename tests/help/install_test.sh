#!/bin/bash
# cmake --install lays quib.vlx and its help folder side by side, and the
# help file the plugin names is there, relative to the plugin.
#   install_test.sh BUILD_DIR VORLAINE
set -euo pipefail
build=$1
vorlaine=$2
prefix=$(mktemp -d "${QUIB_TEST_TMP:-/tmp}/quib-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > "$prefix.log"
fail() { echo "install_test: $*" >&2; exit 1; }
[ -f "$prefix/quib.vlx" ] || fail "no quib.vlx in $prefix"
versions=$("$vorlaine" --plugin "$prefix/quib.vlx" --version)
help_file=$(printf '%s\n' "$versions" | sed -n 's/.*, help file \(.*\)$/\1/p')
[ "$help_file" = "qUIB/index.html" ] || fail "the plugin names the help file '$help_file'"
for file in "$help_file" qUIB/easy.html qUIB/constants.html qUIB/errors.html qUIB/guide.html \
            qUIB/recipes.html qUIB/host.html qUIB/deviations.html qUIB/examples/json_post.lua \
            qUIB/search.js qUIB/search-index.js qUIB/style.css qUIB/quib.lua; do
  [ -s "$prefix/$file" ] || fail "missing $file beside quib.vlx"
done
# Every recipe is installed with the help file, as the recipes page links it.
for recipe in "$(dirname "$0")"/../../examples/*.lua; do
  [ -s "$prefix/qUIB/examples/$(basename "$recipe")" ] || fail "recipe $(basename "$recipe") not installed"
done
echo "install_test: quib.vlx and qUIB/ installed side by side in $prefix"
