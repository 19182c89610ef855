#!/usr/bin/env bash
# Validates packaging/kubernetes offline (make test-k8s): see k8s_manifests_test.py. Needs
# Debian's python3 with python3-yaml, python3-jsonschema and python3-kubernetes (the API's field
# tables), which it installs when missing and run as root; kubectl, where present, renders the
# kustomization as an operator's `kubectl apply -k` would. Without the modules and without the
# means to install them (not root, no apt-get), it prints "SKIPPED: ..." and exits 77.
set -euo pipefail
cd "$(dirname "$0")"
source ../support/skip.sh

PY=/usr/bin/python3
PKGS=(python3-yaml python3-jsonschema python3-kubernetes)
have_modules() { "$PY" -c 'import yaml, jsonschema, kubernetes.client' 2>/dev/null; }

if ! have_modules; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    skip "k8s_manifests_test: needs ${PKGS[*]}" \
      "(apt-get install -y --no-install-recommends ...)"
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${PKGS[@]}" >/dev/null 2>&1 || {
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${PKGS[@]}" >/dev/null
  }
fi
command -v kubectl >/dev/null ||
  echo "k8s_manifests_test: no kubectl: checking the files as written, without kustomize"
exec "$PY" k8s_manifests_test.py
