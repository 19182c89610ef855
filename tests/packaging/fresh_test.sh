#!/usr/bin/env bash
# The README's two commands on a fresh machine (make test-fresh). A Debian 12 root with nothing
# but git and make on top of debootstrap's minbase (made when missing, as the image's build base
# is: packaging/container/make-base.sh) runs in Docker with the host's network. In it, as a new
# user would: clone the repository (the committed HEAD), `make run` until the server lists its
# services, stop it, then `make test`. The set-up step of those two commands installs the
# build's packages on the way, from the Debian mirror that the base was made from (the one this
# machine's apt sources name). The JSON corpus, where this machine has one, is mounted
# read-only where `make test` looks for it by default, beside the clone.
#
#   tests/packaging/fresh_test.sh
#
# Removes the container and everything else it made, keeps the base image (the next run starts
# from it unchanged), and stops the Docker engine when it started it. Prints "SKIPPED: reason"
# and exits 77 where it cannot run: not root, or no Docker engine can be started.
set -uo pipefail
cd "$(dirname "$0")/../.."
source tests/support/skip.sh

TAG="${RELAY_FRESH_TAG:-relay-fresh-base:bookworm}"
# How long `make run` may take, package installation and build included, to list its services.
RUN_LIMIT="${RELAY_FRESH_RUN_LIMIT:-1200}"

say() { echo "fresh_test: $*"; }
fail() { say "FAILED: $*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  skip "fresh test: needs root (debootstrap, and Docker's engine when none runs)"
fi
source packaging/container/docker-env.sh
docker_up_or_skip "fresh test"

work="$(mktemp -d "${TMPDIR:-/tmp}/relay-fresh-test.XXXXXX")"
container="relay-fresh-test-$$"
cleanup() {
  docker rm -f "$container" >/dev/null 2>&1
  rm -rf "$work"
  docker_down
}
trap cleanup EXIT

SECONDS=0
RELAY_BASE_TAG="$TAG" RELAY_BASE_PACKAGES=git,make packaging/container/make-base.sh ||
  fail "the fresh base did not build"
t_base=$SECONDS

# What the container clones: the committed HEAD alone, never the working tree's changes.
git clone -q --bare --no-local --single-branch . "$work/relay-server.git" ||
  fail "could not clone the repository"
mounts=(-v "$work/relay-server.git:/srv/relay-server.git:ro")
# The JSON conformance corpus, where the host has it, where the clone's build looks by default.
beside="$(grep -v '^#' tests/json_suite_beside.txt)"
corpus="${RELAY_JSON_SUITE_DIR:-$beside}"
if [ -d "$corpus" ]; then
  clone_in_container=/root   # the container user's home, where the session below clones
  mounts+=(-v "$(realpath "$corpus"):$(realpath -m "$clone_in_container/relay-server/$beside"):ro")
fi

# Run in the container by bash: a new user's session, from the clone to the end of `make test`.
# `set -m` gives `make run` a process group of its own, so that stopping it stops the server too.
session=$(cat <<'EOF'
set -um
say() { echo "fresh_test (container): $*"; }
cd /root
git clone -q /srv/relay-server.git relay-server || exit 1
cd relay-server
present=()
for p in $(packaging/build-packages.sh test --list); do
  [ "$p" = make ] && continue
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed && present+=("$p")
done
[ ${#present[@]} -eq 0 ] || { say "not fresh: ${present[*]} already installed"; exit 1; }
say "$(. /etc/os-release && echo "$PRETTY_NAME"), git and make only; make run"

SECONDS=0
make run >/tmp/run.log 2>&1 &
run=$!
until grep -q '^Services:' /tmp/run.log; do
  if ! kill -0 "$run" 2>/dev/null || [ "$SECONDS" -ge "$RUN_LIMIT" ]; then
    cat /tmp/run.log
    say "make run did not list its services (exited, or more than $RUN_LIMIT s)"
    kill -INT -- "-$run" 2>/dev/null
    exit 1
  fi
  sleep 1
done
t_run=$SECONDS
# Ctrl-C, as at a terminal: make and the server both get it.
kill -INT -- "-$run"
for _ in $(seq 1 100); do kill -0 -- "-$run" 2>/dev/null || break; sleep 0.1; done
if kill -0 -- "-$run" 2>/dev/null; then
  cat /tmp/run.log
  say "make run did not stop within 10 s of Ctrl-C"
  kill -KILL -- "-$run"
  exit 1
fi
cat /tmp/run.log
say "make run listed its services after $t_run s; stopped; make test"

SECONDS=0
make test || { say "make test failed after $SECONDS s"; exit 1; }
say "make run $t_run s (packages, build, start), make test $SECONDS s"
EOF
)

say "$TAG: $(docker run --rm --network none "$TAG" sh -c '. /etc/os-release && echo "$PRETTY_NAME"')"
# With what root on a machine of its own has and the suite uses: it makes network namespaces and
# loads the fast path's program in them (CAP_SYS_ADMIN covers BPF and PERFMON, which not every
# engine knows by name), which Docker's default capabilities and seccomp refuse.
# (Not --privileged: that asks for every capability, and an engine that lacks one cannot start.)
docker run --name "$container" --network host -e RUN_LIMIT="$RUN_LIMIT" "${mounts[@]}" \
  --cap-add SYS_ADMIN --cap-add NET_ADMIN \
  --cap-add SYS_PTRACE --security-opt seccomp=unconfined --security-opt apparmor=unconfined \
  --security-opt systempaths=unconfined \
  "$TAG" bash -c "$session" || fail "the README's two commands failed on a fresh root"
say "passed: base $t_base s, whole run $SECONDS s"
echo "1 passed, 0 failed"
