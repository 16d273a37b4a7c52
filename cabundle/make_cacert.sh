#!/bin/sh
# Rebuilds cacert.pem from the Mozilla root set that Debian's
# ca-certificates package installs.  Only the package's own Mozilla files
# are read, never /etc/ssl/certs, which also holds the local machine's
# additions.
#
#   sh cabundle/make_cacert.sh > cabundle/cacert.pem
set -eu

src=/usr/share/ca-certificates/mozilla
conf=/etc/ca-certificates.conf
version=$(dpkg-query -W -f '${Version}' ca-certificates)

# The files Debian's configuration selects (lines without a leading "!"),
# each after a line with its name.
certificates() {
  for f in $(ls "$src"/*.crt | LC_ALL=C sort); do
    rel=mozilla/$(basename "$f")
    if [ -r "$conf" ] && ! grep -qx "$rel" "$conf"; then
      continue
    fi
    name=$(basename "$f" .crt | tr '_' ' ')
    echo
    echo "$name"
    echo "$name" | sed 's/./=/g'
    # Normalise line ends and drop anything outside the PEM block.
    tr -d '\r' < "$f" | sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p'
  done
}

# The header counts the certificates actually written, not the files
# found: the configuration may leave some of them out.
body=$(certificates)
count=$(printf '%s\n' "$body" | grep -c -e '-----BEGIN CERTIFICATE-----' || true)

cat <<HEAD
##
## Public root certificates of the Mozilla CA store, as shipped by
## Debian's ca-certificates package, version $version
## (files $src/*.crt).
## Assembled on $(date -u +%Y-%m-%d): $count certificates in PEM form, each
## after a line with its name.
##
## quib.vlx carries this file, zlib-compressed, and hands it to libcurl
## as CURLOPT_CAINFO.  See cabundle/README.md for how to refresh it.
##
HEAD

printf '%s\n' "$body"
