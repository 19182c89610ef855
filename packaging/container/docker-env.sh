# Sourced by the container scripts: makes a Docker engine reachable for the caller's run,
# installing docker.io first when it is missing and the caller is root.
#
#   docker_up      0 when an engine answers (one already running, or one started here);
#                  1 with a reason in DOCKER_UP_REASON when none can run on this machine.
#   docker_down    stops the engine if, and only if, docker_up started it.
#   docker_up_or_skip NAME
#                  docker_up, or a test's skip: "SKIPPED: NAME: reason" and exit status 77.
#
# An engine started here gets no bridge and no iptables rules: the images are built without a
# network (the build stage has everything it needs) and the relay runs with --network host, so
# the host's own network is left exactly as it was.

DOCKER_STARTED_PID=""
DOCKER_UP_REASON=""
DOCKER_STATE_DIR="${DOCKER_STATE_DIR:-${TMPDIR:-/tmp}/relay-dockerd}"

# Installs Debian packages (root only), as .ci/run does for the rest of the tools.
apt_install() {
  [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1 || return 1
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >/dev/null; }
}

docker_up() {
  if ! command -v dockerd >/dev/null 2>&1 && ! docker info >/dev/null 2>&1; then
    apt_install docker.io || true
  fi
  if ! command -v docker >/dev/null 2>&1; then
    DOCKER_UP_REASON="no docker command (apt-get install -y --no-install-recommends docker.io)"
    return 1
  fi
  if docker info >/dev/null 2>&1; then
    return 0
  fi
  if ! command -v dockerd >/dev/null 2>&1; then
    DOCKER_UP_REASON="no engine answers and dockerd is not installed"
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    DOCKER_UP_REASON="no engine answers, and starting dockerd needs root"
    return 1
  fi
  mkdir -p "$DOCKER_STATE_DIR"
  dockerd --bridge=none --iptables=false --ip6tables=false \
    --pidfile "$DOCKER_STATE_DIR/dockerd.pid" \
    >"$DOCKER_STATE_DIR/dockerd.log" 2>&1 &
  DOCKER_STARTED_PID=$!
  # Bounded wait for the engine's socket to answer.
  local i
  for i in $(seq 1 60); do
    if docker info >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$DOCKER_STARTED_PID" 2>/dev/null; then
      DOCKER_UP_REASON="dockerd exited at start: $(tail -n 1 "$DOCKER_STATE_DIR/dockerd.log")"
      wait "$DOCKER_STARTED_PID" 2>/dev/null
      DOCKER_STARTED_PID=""
      return 1
    fi
    sleep 0.5
  done
  DOCKER_UP_REASON="dockerd did not answer within 30 s (log: $DOCKER_STATE_DIR/dockerd.log)"
  docker_down
  return 1
}

docker_up_or_skip() {
  docker_up && return 0
  echo "SKIPPED: $1: $DOCKER_UP_REASON"
  exit 77
}

docker_down() {
  [ -n "$DOCKER_STARTED_PID" ] || return 0
  kill -TERM "$DOCKER_STARTED_PID" 2>/dev/null
  local i
  for i in $(seq 1 40); do
    kill -0 "$DOCKER_STARTED_PID" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$DOCKER_STARTED_PID" 2>/dev/null
  wait "$DOCKER_STARTED_PID" 2>/dev/null
  DOCKER_STARTED_PID=""
}
