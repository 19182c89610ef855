#!/usr/bin/env bash
# The container image, end to end (make test-image): builds the image (and its base when
# missing), starts it as an operator would (host network, read-only root, no capabilities, the
# configuration mounted read-only), and runs the host-built relay-client against it: two nodes
# relay a text both ways, the liveness probe sees the relay alive, and the room still relays
# after the probe. Removes the container and everything else it made; stops the Docker engine
# when it started it.
#
#   tests/packaging/image_test.sh [RELAY_CLIENT]      default build/relay-client
#
# Prints "SKIPPED: reason" and exits 77 where Docker cannot run.
set -uo pipefail
cd "$(dirname "$0")/../.."

CLIENT="$(realpath "${1:-build/relay-client}")"
IMAGE="${IMAGE:-relay-server:latest}"
CONF_PATH=/etc/relay-server/relay_conf.json
IMAGE_UID=65532

say() { echo "image_test: $*"; }
fail() { say "FAILED: $*"; exit 1; }
ms() { echo $(( $(date +%s%N) / 1000000 )); }
secs() { printf '%d.%d s' $(( $1 / 1000 )) $(( $1 % 1000 / 100 )); }

[ -x "$CLIENT" ] || fail "no relay-client at $CLIENT (cmake --build build --target relay-client)"

source packaging/container/docker-env.sh
docker_up_or_skip "image test"

work="$(mktemp -d "${TMPDIR:-/tmp}/relay-image-test.XXXXXX")"
container=""
pids=()
cleanup() {
  local pid
  exec 3>&- 4>&-
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "$container" ]; then
    docker rm -f "$container" >/dev/null 2>&1
  fi
  rm -rf "$work"
  docker_down
}
trap cleanup EXIT

# Polls (up to $1 tenths of a second) until the command that follows succeeds.
wait_for() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

t_start=$(ms)
packaging/container/build-image.sh || fail "the image did not build"
t_built=$(ms)

# --- the relay, in its container ------------------------------------------------------------
# Two services on loopback ports picked at random; a port that is taken shows as a bind-failure
# line on the relay's standard output, and the test tries other ports.
key="test-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
start_relay() {
  port=$(( 20000 + RANDOM % 40000 ))
  probe_port=$(( port + 1 ))
  mkdir -p "$work/conf"
  printf '{"services": [\n  {"port": %d, "ip": "127.0.0.1", "key": "%s"},\n' \
    "$port" "$key" >"$work/conf/relay_conf.json"
  printf '  {"port": %d, "ip": "127.0.0.1", "key": "%s"}\n]}\n' \
    "$probe_port" "$key" >>"$work/conf/relay_conf.json"
  # Readable by the image's user alone, as a mounted Secret would be.
  chown "$IMAGE_UID" "$work/conf/relay_conf.json" && chmod 0400 "$work/conf/relay_conf.json"
  container=$(docker run -d --network host --read-only --cap-drop ALL \
    --security-opt no-new-privileges \
    -v "$work/conf/relay_conf.json:$CONF_PATH:ro" "$IMAGE") || fail "docker run failed"
  # Both workers started (each logs "enter  N relay core process" before it binds).
  workers() { [ "$(docker logs "$container" 2>&1 | grep -c 'relay core process')" -ge 2 ]; }
  wait_for 100 workers ||
    { docker logs "$container"; fail "the relay did not start its two workers within 10 s"; }
  if docker logs "$container" 2>/dev/null | grep -q '^listen udp4 '; then
    docker rm -f "$container" >/dev/null
    container=""
    return 1
  fi
}
for attempt in 1 2 3; do
  start_relay && break
  [ "$attempt" -lt 3 ] || fail "three random port pairs were all taken"
done
# Docker collects standard output and standard error apart, so the listing may show up after
# the workers' log lines: wait for it too.
listed() { docker logs "$container" 2>/dev/null | grep -qx "127.0.0.1 $port"; }
wait_for 50 listed ||
  { docker logs "$container"; fail "the relay did not list service 127.0.0.1 $port"; }
say "relay-server in container ${container:0:12} serves 127.0.0.1:$port and :$probe_port"

# --- two nodes through it ---------------------------------------------------------------------
# Each node reads its standard input from a FIFO that the test holds open (fd 3 and 4).
export RELAY_KEY="$key"
mkfifo "$work/in-a" "$work/in-b"
start_node() {  # ID
  "$CLIENT" --server "127.0.0.1:$port" --id "$1" --room image-test --stdio \
    --timeout 1 --retries 5 --keepalive 0 <"$work/in-$1" >"$work/out-$1" 2>"$work/err-$1" &
  pids+=($!)
}
admitted() { grep -q 'result 0, "success"' "$work/err-$1"; }
received() { grep -qxF "$2" "$work/out-$1"; }

start_node b
exec 4>"$work/in-b"
wait_for 100 admitted b || { cat "$work/err-b"; fail "node b was not admitted"; }
start_node a
exec 3>"$work/in-a"
wait_for 100 admitted a || { cat "$work/err-a"; fail "node a was not admitted"; }

echo "from a to b, through the container" >&3
wait_for 50 received b "from a to b, through the container" ||
  { cat "$work/err-b"; fail "b did not receive a's line"; }
echo "from b to a, through the container" >&4
wait_for 50 received a "from b to a, through the container" ||
  { cat "$work/err-a"; fail "a did not receive b's line"; }
say "two nodes relayed a text both ways"

# --- liveness probe ---------------------------------------------------------------------------
# The probe a Kubernetes liveness check runs (packaging/kubernetes), against the service that
# holds the room: it must answer, and the room must go on relaying afterwards.
probe_out=$(env -u RELAY_KEY "$CLIENT" --probe --server "127.0.0.1:$port" --timeout 2 2>&1) ||
  fail "relay-client --probe failed against 127.0.0.1:$port: $probe_out"
say "probe: $probe_out"
env -u RELAY_KEY "$CLIENT" --probe --server "127.0.0.1:$probe_port" --timeout 2 >/dev/null 2>&1 ||
  fail "relay-client --probe failed against 127.0.0.1:$probe_port"
# Nothing listens on the port below the service: the probe must report the relay dead.
if env -u RELAY_KEY "$CLIENT" --probe --server "127.0.0.1:$((port - 1))" --timeout 1 \
    >/dev/null 2>&1; then
  fail "relay-client --probe succeeded against 127.0.0.1:$((port - 1)), where no relay runs"
fi
echo "from a to b, after the probe" >&3
wait_for 50 received b "from a to b, after the probe" ||
  { cat "$work/err-b"; fail "the room stopped relaying after the probe"; }

# --- both nodes end on end of input -----------------------------------------------------------
exec 3>&- 4>&-
for pid in "${pids[@]}"; do
  wait_for 50 bash -c "! kill -0 $pid 2>/dev/null" || fail "a node did not stop on end of input"
done

t_end=$(ms)
size=$(docker image inspect -f '{{.Size}}' "$IMAGE")
say "image $IMAGE: $size bytes; build $(secs $((t_built - t_start))),\
 test $(secs $((t_end - t_built)))"
echo "1 passed, 0 failed"
