#!/usr/bin/env bash
# Sets up, builds, starts a local HTTP server and runs a demo transfer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
/usr/bin/python3 tests/fixtures/with_servers.py -- \
  build/vorlaine --plugin build/quib.vlx examples/demo.lua
