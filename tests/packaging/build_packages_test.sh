#!/usr/bin/env bash
# The set-up step before CMake (packaging/build-packages.sh): which apt calls it makes, through
# stand-ins for apt-get, sudo, id and dpkg-query first on PATH that record every call.
#  - Everything present: no apt call, no sudo, for either group.
#  - Something missing: one `apt-get update`, then one install of exactly what is missing, as
#    root or through `sudo -n`; without either, no apt call, and one line with the command.
#  - make run, make build and make test reach it with their group before CMake.
#  - The real dpkg-query's answers are read right (dpkg is installed, a made-up name is not).
#
#   tests/packaging/build_packages_test.sh
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/tests/support/skip.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/relay-build-packages-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failed=0
passed=0
check() {  # check NAME CONDITION-STATUS DETAIL
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $1: $3"
  fi
}

# --- the stand-ins ----------------------------------------------------------------------------
# Each appends its call to $CALLS (dpkg-query to $QUERIES). FAKE_UID is what `id -u` says; FAKE_SUDO=yes lets `sudo -n`
# run its command; FAKE_MISSING names the packages that dpkg-query reports as removed.
shims="$work/shims"
mkdir -p "$shims"
cat >"$shims/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get[${DEBIAN_FRONTEND:-}] $*" >>"$CALLS"
EOF
cat >"$shims/sudo" <<'EOF'
#!/bin/sh
echo "sudo $*" >>"$CALLS"
[ "$FAKE_SUDO" = yes ] && [ "$1" = -n ] || exit 1
shift
exec "$@"
EOF
cat >"$shims/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && echo "$FAKE_UID"
EOF
cat >"$shims/dpkg-query" <<'EOF'
#!/bin/sh
echo dpkg-query >>"$QUERIES"
for a in "$@"; do
  case "$a" in -*) continue ;; esac
  case " $FAKE_MISSING " in
    *" $a "*) echo "config-files $a" ;;  # removed, not purged: dpkg still knows it
    *) echo "installed $a" ;;
  esac
done
EOF
chmod +x "$shims"/*

# run_step GROUP UID SUDO MISSING: runs the set-up step; its calls in $work/calls, its
# standard error in $work/err, its status in $rc.
# SCRIPT (default the repository's) and BUILD_DIR (default none) are taken from the environment.
export QUERIES="$work/queries"
run_step() {
  : >"$work/calls"
  : >"$QUERIES"
  CALLS="$work/calls" FAKE_UID="$2" FAKE_SUDO="$3" FAKE_MISSING="$4" PATH="$shims:$PATH" \
    "${SCRIPT:-$root/packaging/build-packages.sh}" "$1" ${BUILD_DIR:+"$BUILD_DIR"} \
    >/dev/null 2>"$work/err"
  rc=$?
}

# --- what it calls, case by case ----------------------------------------------------------------
# group | uid | sudo | missing | status | calls, one per line ("-" for none)
update="apt-get[noninteractive] update -qq"
install="apt-get[noninteractive] install -y -qq --no-install-recommends"
cases=(
  "build|0|no||0|-"
  "test|1000|no||0|-"
  "build|1000|no|libgtest-dev|0|-"
  "test|0|no|libgtest-dev|0|$update;$install libgtest-dev"
  "build|0|no|cmake prometheus-cpp-dev|0|$update;$install cmake prometheus-cpp-dev"
  "build|1000|yes|prometheus-cpp-dev|0|sudo -n true;sudo -n env DEBIAN_FRONTEND=noninteractive apt-get update -qq;$update;sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends prometheus-cpp-dev;$install prometheus-cpp-dev"
  "test|1000|no|g++ libgtest-dev|1|sudo -n true"
  "test|0|no|lintian libclang-rt-dev|0|-"
  "ci|0|no|lintian libgtest-dev|0|$update;$install libgtest-dev lintian"
)
for c in "${cases[@]}"; do
  IFS='|' read -r group uid sudo missing want_rc want_calls <<<"$c"
  run_step "$group" "$uid" "$sudo" "$missing"
  want="$work/want"
  if [ "$want_calls" = - ]; then : >"$want"; else tr ';' '\n' <<<"$want_calls" >"$want"; fi
  name="$group, uid $uid, sudo $sudo, missing '${missing}'"
  [ "$rc" -eq "$want_rc" ]
  check "$name" $? "status $rc, expected $want_rc ($(cat "$work/err"))"
  diff -u "$want" "$work/calls" >"$work/diff"
  check "$name" $? "calls differ: $(cat "$work/diff")"
done

# Stopped for want of root: one line, naming the exact command to run.
run_step test 1000 no "g++ libgtest-dev"
expected="build-packages: g++ libgtest-dev missing; as root, run: apt-get update && apt-get install -y --no-install-recommends g++ libgtest-dev"
[ "$(cat "$work/err")" = "$expected" ]
check "the line without root" $? "got: $(cat "$work/err")"

# --- the stamp in the build directory ------------------------------------------------------------
# A copy of the script and the list, and dpkg's database, whose times the cases set.
mkdir -p "$work/copy" "$work/dpkg" "$work/b"
cp "$root/packaging/build-packages.sh" "$root/packaging/build-packages.txt" "$work/copy/"
: >"$work/dpkg/status"
export SCRIPT="$work/copy/build-packages.sh" BUILD_DIR="$work/b" DPKG_ADMINDIR="$work/dpkg"
stamp="$work/b/.build-packages-build"
at() { touch -d "$1" "${@:2}"; }
stamp_case() {  # NAME MISSING QUERIES CALLS: queries and apt calls expected (counts)
  run_step build 0 no "$2"
  [ "$rc" -eq 0 ] && [ "$(wc -l <"$QUERIES")" -eq "$3" ] && [ "$(wc -l <"$work/calls")" -eq "$4" ] &&
    [ -e "$stamp" ]
  check "stamp: $1" $? "status $rc, $(wc -l <"$QUERIES") queries, calls: $(cat "$work/calls")"
}
stamp_case "no stamp yet: one query, then the stamp" "" 1 0
at '-1 hour' "$work/dpkg/status" "$work/copy/build-packages.txt"
# Nothing changed since: not even a query (the stand-in would now report cmake missing).
stamp_case "newer than dpkg's database and the list: no query" "cmake" 0 0
at '-3 hours' "$work/copy/build-packages.txt"
at '-2 hours' "$stamp"
stamp_case "dpkg's database changed since: checked again, cmake installed" "cmake" 1 2
stamp_case "renewed after the installation: no query" "cmake" 0 0
at '-3 hours' "$work/dpkg/status"
at '-1 hour' "$work/copy/build-packages.txt"
at '-2 hours' "$stamp"
stamp_case "the list changed since: checked again, cmake installed" "cmake" 1 2
run_step test 0 no "libgtest-dev"
[ "$(wc -l <"$work/calls")" -eq 2 ]
check "stamp: one group's stamp does not stand for the other's" $? "calls: $(cat "$work/calls")"
rm -rf "$work/b"
stamp_case_nodir() { run_step build 0 no ""; [ ! -e "$work/b" ]; }
stamp_case_nodir
check "stamp: no build directory is made for it" $? "$work/b exists"
unset SCRIPT BUILD_DIR DPKG_ADMINDIR

# --- the make targets reach it before CMake -----------------------------------------------------
for t in run:build build:build test:test; do
  first="$(make -n -C "$root" "${t%%:*}" BUILD="$work/build" 2>/dev/null | grep -m1 'cmake ')"
  case "$first" in
    "packaging/build-packages.sh ${t#*:} $work/build && cmake "*) status=0 ;;
    *) status=1 ;;
  esac
  check "make ${t%%:*}" "$status" "first CMake line is not after the set-up step: $first"
done

# --- the real dpkg-query ------------------------------------------------------------------------
# A copy of the script beside a list of its own: dpkg, present on every Debian system, and a
# name that no archive has.
if command -v dpkg-query >/dev/null 2>&1; then
  mkdir -p "$work/real"
  cp "$root/packaging/build-packages.sh" "$work/real/"
  printf '# test list\ndpkg\nrelay-no-such-package test\n' >"$work/real/build-packages.txt"
  : >"$work/calls"
  mv "$shims/dpkg-query" "$work/fake-dpkg-query"
  CALLS="$work/calls" FAKE_UID=0 PATH="$shims:$PATH" "$work/real/build-packages.sh" build \
    >/dev/null 2>&1
  [ $? -eq 0 ] && [ ! -s "$work/calls" ]
  check "real dpkg-query, dpkg only" $? "calls: $(cat "$work/calls")"
  CALLS="$work/calls" FAKE_UID=0 PATH="$shims:$PATH" "$work/real/build-packages.sh" test \
    >/dev/null 2>&1
  [ "$(tail -n 1 "$work/calls")" = "$install relay-no-such-package" ]
  check "real dpkg-query, a missing name" $? "calls: $(cat "$work/calls")"
  mv "$work/fake-dpkg-query" "$shims/dpkg-query"
else
  skip "build_packages_test: no dpkg-query (not a Debian system)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
