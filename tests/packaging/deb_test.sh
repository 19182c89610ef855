#!/usr/bin/env bash
# Installs the Debian package built by `make package` into a scratch root (dpkg --root), checks
# that its files are where the systemd unit expects them, that its postinst made the service's
# system user in that root and handed it the configuration (root:relay-server 0640), removes and
# purges it, and removes everything it made. Usage: tests/packaging/deb_test.sh BUILD_DIR
# Exits 77 with a "SKIPPED:" line where dpkg is missing, or where every check passed but lintian
# is not installed to inspect the package.
set -euo pipefail

source "$(dirname "$0")/../support/skip.sh"
command -v dpkg >/dev/null || skip "deb_test: no dpkg on this machine"
# The postinst makes the user with systemd-sysusers, here into the scratch root (--root).
command -v systemd-sysusers >/dev/null ||
  skip "deb_test: no systemd-sysusers on this machine (package systemd)"

build=${1:?usage: deb_test.sh BUILD_DIR}
shopt -s nullglob
debs=("$build"/relay-server_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "deb_test: expected one relay-server_*.deb in $build" >&2; exit 1; }
deb=${debs[0]}

root=$(mktemp -d /tmp/relay-deb-root.XXXXXX)
trap 'rm -rf "$root"' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what" >&2
    failures=$((failures + 1))
  fi
}
mode_of() { stat -c %a "$1"; }
# The values of a unit's setting, one a line: "Key=/path/prog args" -> "/path/prog args"
unit_value() { sed -n "s/^$1=//p" "$unit"; }

# An empty dpkg database in the scratch root. The postinst runs outside a chroot with DPKG_ROOT
# set, and touches nothing outside it; the dependencies (libc, libstdc++, prometheus-cpp's core,
# systemd) live on the host, not in the scratch root.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-script-chrootless "$@"; }
if ! dpkg_root --force-depends -i "$deb" >"$root/dpkg.log" 2>&1; then
  cat "$root/dpkg.log" >&2
  exit 1
fi

check "the package is installed" \
  sh -c "dpkg --root='$root' -s relay-server | grep -q '^Status: install ok installed'"
# The libraries relay-server links, found by dpkg-shlibdeps, are the package's dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
echo "     Depends: $depends"
for lib in libprometheus-cpp-core1.0 libc6; do
  check "it depends on $lib" sh -c "printf '%s' \"\$0\" | grep -Eq '(^|, )$lib( |,|$)'" "$depends"
done

unit="$root/usr/lib/systemd/system/relay-server.service"
check "the unit is installed" test -f "$unit"

# Every path that the unit names exists in the package, executable or readable as it must be.
# The server and both checks read the live file: a reload reads it as it is then.
conf_file=/etc/relay-server/relay_conf.json
exec_start=$(unit_value ExecStart)
exec_pre=$(unit_value ExecStartPre)
exec_reload=$(unit_value ExecReload)
server=${exec_start%% *}
conf_tool=${exec_pre%% *}
check "ExecStart runs /usr/bin/relay-server on the live file" \
  test "$exec_start" = "/usr/bin/relay-server $conf_file"
check "ExecStartPre checks the live file" \
  test "$exec_pre" = "/usr/bin/relay-conf check $conf_file"
check "ExecReload checks the live file for a reload, then sends SIGHUP" \
  test "$exec_reload" = "/usr/bin/relay-conf check --reload $conf_file
/bin/kill -HUP \$MAINPID"
check "no copy made at start (LoadCredential=), no dynamic user" \
  sh -c "! grep -Eq '^(LoadCredential|DynamicUser)=' '$unit'"
check "runs as user and group relay-server" \
  test "$(unit_value User):$(unit_value Group)" = "relay-server:relay-server"
sysusers="$root/usr/lib/sysusers.d/relay-server.conf"
check "sysusers.d names the system user" grep -Eq '^u relay-server - ' "$sysusers"
check "the unit names the sysusers.d file" grep -q "/usr/lib/sysusers.d/relay-server.conf" "$unit"
for prog in "$server" "$conf_tool" /usr/bin/relay-client; do
  check "$prog is an executable" test -x "$root$prog"
  check "$prog is stripped" sh -c "! readelf -S '$root$prog' | grep -q -e '\\.symtab' -e '\\.debug_'"
done
# The postinst made the user and group in the scratch root, and handed the group the file.
uid=$(awk -F: '$1 == "relay-server" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "relay-server" { print $3 }' "$root/etc/group")
check "postinst: a system user relay-server with its own group" \
  sh -c "[ -n '$uid' ] && [ '$uid' -lt 1000 ] && [ -n '$gid' ] &&
         awk -F: '\$1 == \"relay-server\" { exit !(\$4 == \"$gid\") }' '$root/etc/passwd'"
check "postinst: nothing else in the scratch root's user database" \
  test "$(cut -d: -f1 "$root/etc/passwd" | grep -vx root | tr '\n' ' ')" = "relay-server "
check "postinst: the configuration is root:relay-server" \
  test "$(stat -c %u:%g "$root$conf_file")" = "0:$gid"
check "postinst: its directory is root:relay-server" \
  test "$(stat -c %u:%g "$(dirname "$root$conf_file")")" = "0:$gid"
check "the configuration is a conffile" \
  sh -c "grep -qx '$conf_file' '$root/var/lib/dpkg/info/relay-server.conffiles'"
check "the configuration has mode 0640" test "$(mode_of "$root$conf_file")" = 640
check "its directory has mode 0750" test "$(mode_of "$(dirname "$root$conf_file")")" = 750
check "the example configuration is installed" \
  test -f "$root/usr/share/relay-server/examples/relay_conf.json"
for page in man8/relay-server.8 man1/relay-client.1 man1/relay-conf.1; do
  check "man page $page.gz is valid gzip" gzip -t "$root/usr/share/man/$page.gz"
done
check "copyright and changelog" \
  test -f "$root/usr/share/doc/relay-server/copyright" -a -f "$root/usr/share/doc/relay-server/changelog.gz"

# The installed tool runs, and refuses the shipped configuration (the example's placeholder
# key) as ExecStartPre would, without printing the key.
check "relay-conf --version" sh -c "'$root$conf_tool' --version | grep -q '^relay-conf '"
set +e
out=$("$root$conf_tool" check --name "$conf_file" "$root$conf_file" 2>&1)
status=$?
set -e
check "the shipped configuration fails the check (exit 1)" test "$status" = 1
check "the failure names the installed path and the placeholder" \
  sh -c "printf '%s' \"\$0\" | grep -q '^$conf_file:3:[0-9]*: problem: the key is the example' " "$out"
check "no key in the report" sh -c "! printf '%s' \"\$0\" | grep -q change-me-before-use" "$out"
# A reload of the shipped file is refused before any signal: without "reload" SIGHUP would end
# the server.
set +e
out=$("$root$conf_tool" check --reload --name "$conf_file" "$root$conf_file" 2>&1)
status=$?
set -e
check "ExecReload's check refuses a file without \"reload\" (exit 1)" test "$status" = 1
check "and says why" sh -c "printf '%s' \"\$0\" | grep -q '^$conf_file:1:1: problem: the file has no \"reload\"'" "$out"
# A second configure (an upgrade) leaves a file that the administrator gave a group of their
# own as it is.
chgrp 12345 "$root$conf_file"
chmod 0600 "$root$conf_file"
DPKG_ROOT=$root sh "$root/var/lib/dpkg/info/relay-server.postinst" configure 1.0 >/dev/null
check "postinst again: an administrator's group and mode stay" \
  test "$(stat -c %g:%a "$root$conf_file")" = "12345:600"
chgrp 0 "$root$conf_file"
DPKG_ROOT=$root sh "$root/var/lib/dpkg/info/relay-server.postinst" configure 1.0 >/dev/null
check "postinst again: a file still in root's group goes to relay-server, 0640" \
  test "$(stat -c %g:%a "$root$conf_file")" = "$gid:640"

# Removal keeps the administrator's configuration; purge removes it.
dpkg_root -r relay-server >/dev/null
check "remove: binaries gone" test ! -e "$root$server"
check "remove: configuration kept" test -f "$root$conf_file"
dpkg_root --purge relay-server >/dev/null
check "purge: configuration gone" test ! -e "$root$conf_file"

# Debian's own checker, where it is installed (.ci/run installs it): no error. Its two warnings
# are deliberate: the configuration holds keys, so it is 0640 in a 0750 directory.
lintian_missing=0
if command -v lintian >/dev/null; then
  check "lintian finds no error" lintian --fail-on error --suppress-tags non-standard-dir-perm,non-standard-file-perm "$deb"
else
  lintian_missing=1
fi

if [ "$failures" -ne 0 ]; then
  echo "deb_test: $failures check(s) failed" >&2
  exit 1
fi
if [ "$lintian_missing" -eq 1 ]; then
  skip "deb_test: the other checks passed; lintian is not installed" \
    "(apt-get install -y --no-install-recommends lintian)"
fi
echo "deb_test: all checks passed for $(basename "$deb")"
