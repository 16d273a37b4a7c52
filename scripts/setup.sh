#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (as root or with sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PACKAGES=(build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev liblua5.1-0-dev libgtest-dev
  libcurl4-doc curl ca-certificates openssl
  python3 python3-pyftpdlib python3-pycurl python3-requests nginx-light openssh-server openssh-client
  clang libclang-rt-14-dev
  libcmark-dev chromium lua5.1 clang-format
  lua-cjson lua-dkjson python3-httpbin)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
