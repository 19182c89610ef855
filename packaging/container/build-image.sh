#!/usr/bin/env bash
# Builds the relay-server image (make image): relay-server:VERSION and relay-server:latest.
# Starts a Docker engine when none answers (and stops it again), makes the build stage's base
# when it is missing (make-base.sh), then builds packaging/container/Dockerfile without network.
#
#   packaging/container/build-image.sh          IMAGE=name:tag overrides the first tag
set -euo pipefail
cd "$(dirname "$0")/../.."

version="$(sed -n 's/^project(relay_server VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
IMAGE="${IMAGE:-relay-server:${version}}"

source packaging/container/docker-env.sh
trap docker_down EXIT
docker_up || { echo "build-image: $DOCKER_UP_REASON" >&2; exit 1; }

ms() { echo $(( $(date +%s%N) / 1000000 )); }
secs() { printf '%d.%d s' $(( $1 / 1000 )) $(( $1 % 1000 / 100 )); }

t0=$(ms)
packaging/container/make-base.sh
t1=$(ms)

# The classic builder where BuildKit's client (buildx) is missing; the Dockerfile suits both.
if [ -z "${DOCKER_BUILDKIT:-}" ] && ! docker buildx version >/dev/null 2>&1; then
  export DOCKER_BUILDKIT=0
fi
log="${TMPDIR:-/tmp}/relay-image-build.log"
docker build --network none -f packaging/container/Dockerfile \
  --label "org.opencontainers.image.version=${version}" \
  -t "$IMAGE" -t relay-server:latest . >"$log" 2>&1 ||
  { tail -n 40 "$log" >&2; echo "build-image: docker build failed (log: $log)" >&2; exit 1; }
t2=$(ms)

size=$(docker image inspect -f '{{.Size}}' "$IMAGE")
echo "build-image: $IMAGE, $size bytes; base $(secs $((t1 - t0))), image $(secs $((t2 - t1)))"
