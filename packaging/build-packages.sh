#!/usr/bin/env bash
# The set-up step that every make target which builds reaches before CMake: installs the Debian
# packages of packaging/build-packages.txt that GROUP needs and that are missing.
#
#   packaging/build-packages.sh GROUP [BUILD_DIR]   install what is missing (GROUP: build, test, ci)
#   packaging/build-packages.sh GROUP --list        print GROUP's packages, one a line
#
# "build" is what `make run` and `make build` need, "test" adds what `make test` needs, "ci"
# adds what the rest of CI needs (.ci/run).
# A missing package is installed (one `apt-get update`, then `apt-get install -y
# --no-install-recommends`) when this runs as root or where `sudo -n` works; otherwise it stops
# with the command to run as root. With everything present it calls no apt: one dpkg-query, and
# not even that while a stamp in BUILD_DIR, left by the last check that found everything, is
# newer than dpkg's database and the list (a dpkg-query reads that whole database: about 40 ms
# of CPU, where this script alone takes a few).
set -euo pipefail

# The script's folder without a dirname process: this runs before every build.
here="${BASH_SOURCE[0]%/*}"
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
list_file="$here/build-packages.txt"
group="${1:-}"
case "$group" in
  build|test|ci) ;;
  *) echo "usage: $0 build|test|ci [BUILD_DIR | --list]" >&2; exit 2 ;;
esac
build_dir=""
stamp=""
if [ -n "${2:-}" ] && [ "$2" != --list ]; then
  build_dir="$2"
  stamp="$build_dir/.build-packages-$group"
  if [ "$stamp" -nt "${DPKG_ADMINDIR:-/var/lib/dpkg}/status" ] && [ "$stamp" -nt "$list_file" ]
  then
    exit 0
  fi
fi
# Leaves the stamp where the build directory exists (CMake makes it after the first check).
everything_present() {
  if [ -n "$stamp" ] && [ -d "$build_dir" ]; then : >"$stamp"; fi
  exit 0
}

# The list's lines: a package, and its group after the ones that not every build needs ("test":
# the tests and CI; "ci": CI alone). Read by the shell itself: this runs before every build, and
# a fork costs more than the reading.
packages=()
while read -r name tag rest; do
  case "$name" in ''|'#'*) continue ;; esac
  case "$tag" in
    ''|'#'*) ;;
    test) [ "$group" != build ] || continue ;;
    ci) [ "$group" = ci ] || continue ;;
    *) echo "$list_file: unknown group '$tag' after $name" >&2; exit 2 ;;
  esac
  packages+=("$name")
done <"$list_file"

if [ "${2:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "build-packages: not a Debian system: install the equivalents of $list_file yourself" >&2
  exit 0
fi

# One query for the whole list; a package that dpkg has never seen prints nothing here.
declare -A installed=()
while read -r status name; do
  [ "$status" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && everything_present

install="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "build-packages: ${missing[*]} missing; as root, run: apt-get update && $install" >&2
  exit 1
fi
# dpkg's account of every package it unpacks goes; apt's and dpkg's errors stay.
echo "build-packages: installing ${missing[*]} (apt-get update && $install)"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends "${missing[@]}" >/dev/null
echo "build-packages: installed ${missing[*]}"
everything_present
