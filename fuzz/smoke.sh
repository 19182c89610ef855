#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, one after the other, and fails on the first crash,
# leak, timeout or sanitizer report. Usage: fuzz/smoke.sh BUILD_DIR (FUZZ_SECONDS, default 60).
#
# New inputs go to fuzz/corpus-work/NAME, crashes to fuzz/artifacts/ (both ignored by git); the
# seeds are fuzz/corpus/NAME plus, where it exists, the JSON conformance corpus
# (RELAY_JSON_SUITE_DIR, by default the one beside the repository: tests/json_suite_beside.txt). `make fuzz-smoke` skips
# (SKIPPED, 77) where clang is missing.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: smoke.sh BUILD_DIR}" && pwd)"
seconds="${FUZZ_SECONDS:-60}"
suite="${RELAY_JSON_SUITE_DIR:-$root/$(grep -v '^#' "$root/tests/json_suite_beside.txt")}"
mkdir -p "$root/fuzz/artifacts"

# ASan's leak check and UBSan's stack traces; every report aborts (no recovery).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
run() {
  local name="$1" max_len="$2" dict="$3"
  shift 3
  local work="$root/fuzz/corpus-work/$name" log="$build/fuzz/$name.log"
  mkdir -p "$work"
  local seeds=()
  for d in "$@"; do [ -d "$d" ] && seeds+=("$d"); done
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -dict="$root/fuzz/$dict" \
    -artifact_prefix="$root/fuzz/artifacts/$name-" "$work" "${seeds[@]}" >"$log" 2>&1
  local rc=$?
  local done_line execs
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)"
  execs="$(grep -E '^stat::average_exec_per_sec' "$log" | awk '{print $2}')"
  if [ $rc -ne 0 ]; then
    echo "fuzz_$name: FAILED (exit $rc); the end of $log:"
    tail -60 "$log"
    status=1
  else
    echo "fuzz_$name: ok, ${seconds} s, exec/s ${execs:-?}, $(echo "$done_line" |
      grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9A-Za-z]+')"
  fi
}

run json 4096 json.dict "$root/fuzz/corpus/json" "$suite"
run config 4096 json.dict "$root/fuzz/corpus/config" "$root/examples" "$suite"
run admission 8192 admission.dict "$root/fuzz/corpus/admission"
run client 2048 client.dict "$root/fuzz/corpus/client"
exit $status
