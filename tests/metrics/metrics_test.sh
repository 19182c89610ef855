#!/usr/bin/env bash
# make test-metrics: the alerting rules and scrape configuration of packaging/prometheus under
# promtool (check config, check rules, the rules' unit tests), then the relay's counters read
# back through a real Prometheus (metrics_test.py). Installs Debian's prometheus (which brings
# promtool) when missing. Usage: tests/metrics/metrics_test.sh [--rules-only] BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prom_dir=$here/../../packaging/prometheus

rules_only=0
if [ "${1:-}" = "--rules-only" ]; then rules_only=1; shift; fi
build=${1:-}
[ $rules_only -eq 1 ] || [ -n "$build" ] || { echo "usage: metrics_test.sh [--rules-only] BUILD_DIR" >&2; exit 2; }

if ! command -v prometheus >/dev/null || ! command -v promtool >/dev/null; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "SKIPPED: metrics_test needs Debian's prometheus (apt-get install -y --no-install-recommends prometheus, as root)"
    exit 77
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends prometheus >/dev/null 2>&1 || {
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends prometheus >/dev/null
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

exec /usr/bin/python3 "$here/metrics_test.py" "$build"
