#!/usr/bin/env bash
# make test-metrics: the alerting rules and scrape configuration of packaging/prometheus under
# promtool (check config, check rules, the rules' unit tests), then the relay's counters read
# back through a real Prometheus (metrics_test.py), in a network namespace of its own (root).
# Installs Debian's prometheus (which brings promtool) and iptables when missing. Usage: tests/metrics/metrics_test.sh [--rules-only] BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prom_dir=$here/../../packaging/prometheus
source "$here/../support/skip.sh"

rules_only=0
if [ "${1:-}" = "--rules-only" ]; then rules_only=1; shift; fi
build=${1:-}
[ $rules_only -eq 1 ] || [ -n "$build" ] || { echo "usage: metrics_test.sh [--rules-only] BUILD_DIR" >&2; exit 2; }

need=()
command -v prometheus >/dev/null && command -v promtool >/dev/null || need+=(prometheus)
if [ $rules_only -eq 0 ]; then
  command -v iptables >/dev/null || need+=(iptables)
  command -v unshare >/dev/null || need+=(util-linux)
  command -v ip >/dev/null || need+=(iproute2)
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    skip "metrics_test needs ${need[*]} (apt-get install -y --no-install-recommends, as root)"
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null 2>&1 || {
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  }
fi

# promtool works in the rules' folder: rule_files and the tests name the rules relatively.
(
  cd "$prom_dir"
  promtool check config prometheus.yml
  promtool check rules relay_alerts.yml
  promtool test rules relay_alerts_test.yml
)
echo "ok   packaging/prometheus: promtool check config, check rules, test rules"
[ $rules_only -eq 1 ] && exit 0

# A network namespace of the test's own: the relay, the clients and Prometheus talk over its
# loopback, and the firewall rule of the send_failed case ends with it.
if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
  skip "metrics_test needs root for a network namespace of its own (unshare --net)"
fi
build=$(cd "$build" && pwd)
METRICS_TEST_OUTER_NETNS=$(readlink /proc/self/ns/net)
export METRICS_TEST_OUTER_NETNS
exec unshare --net -- sh -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$1"' \
  "$here/metrics_test.py" "$build"
