#!/usr/bin/env bash
# Makes the build stage's base image without a registry: a Debian bookworm root (minbase, plus
# the build's packages from packaging/build-packages.txt) made with debootstrap from the Debian
# mirror that this machine's own apt sources name, imported into Docker under the tag the
# Dockerfile builds FROM.
#
#   packaging/container/make-base.sh [--force]
#
# RELAY_BASE_TAG and RELAY_BASE_PACKAGES (comma-separated) make another base: the fresh-machine
# test (tests/packaging/fresh_test.sh) makes one with git and make alone.
#
# Keeps an existing image that has every package unless --force. Needs root, debootstrap and a
# running Docker engine (packaging/container/build-image.sh and tests/packaging/image_test.sh
# start one when needed).
set -euo pipefail
cd "$(dirname "$0")/../.."

TAG="${RELAY_BASE_TAG:-relay-build-base:bookworm}"
SUITE=bookworm
build_packages="$(packaging/build-packages.sh build --list)"
PACKAGES="${RELAY_BASE_PACKAGES:-${build_packages//$'\n'/,}}"

force=0
[ "${1:-}" = "--force" ] && force=1

if [ "$force" -eq 0 ] && docker image inspect "$TAG" >/dev/null 2>&1; then
  # A base made before a package joined the list is made again.
  if docker run --rm --network none "$TAG" dpkg-query -W ${PACKAGES//,/ } >/dev/null 2>&1; then
    echo "make-base: $TAG already exists (--force makes it again)"
    exit 0
  fi
  echo "make-base: $TAG lacks some of $PACKAGES: making it again"
fi
[ "$(id -u)" -eq 0 ] || { echo "make-base: debootstrap needs root" >&2; exit 1; }
if ! command -v debootstrap >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends debootstrap >/dev/null; }
fi

# The first enabled "deb" source of the suite in the machine's apt configuration, one-line
# (sources.list, *.list) or deb822 (*.sources) format.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$SUITE" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$SUITE" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") &&
            enabled != "no" && uri != "") { print uri; found = 1 }
        types = ""; suites = ""; uri = ""; enabled = ""
      }
      /^[ \t]*$/ { flush(); if (found) exit; next }
      /^#/ { next }
      tolower($1) == "types:"   { $1 = ""; types = substr($0, 2) }
      tolower($1) == "suites:"  { $1 = ""; suites = substr($0, 2) }
      tolower($1) == "uris:"    { uri = $2 }
      tolower($1) == "enabled:" { enabled = tolower($2) }
      END { if (!found) flush() }' "$f"
  done
}
MIRROR="$(apt_mirror | head -n 1)"
[ -n "$MIRROR" ] || { echo "make-base: no '$SUITE' source in the apt configuration" >&2; exit 1; }

keyring=()
[ -f /usr/share/keyrings/debian-archive-keyring.gpg ] &&
  keyring=(--keyring=/usr/share/keyrings/debian-archive-keyring.gpg)

root="$(mktemp -d "${TMPDIR:-/tmp}/relay-base.XXXXXX")"
trap 'rm -rf --one-file-system "$root"' EXIT

echo "make-base: debootstrap $SUITE (minbase + $PACKAGES) into $root"
debootstrap --variant=minbase --include="$PACKAGES" "${keyring[@]}" "$SUITE" "$root" "$MIRROR" \
  >"$root.log" 2>&1 || { tail -n 20 "$root.log" >&2; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
# Package caches and lists are of no use to a build stage.
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*

tar --numeric-owner -C "$root" -c . | docker import - "$TAG" >/dev/null
echo "make-base: imported $TAG ($(docker image inspect -f '{{.Size}}' "$TAG") bytes)"
