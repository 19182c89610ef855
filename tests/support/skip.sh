# The one way a test script skips (sourced): `skip REASON...` prints "SKIPPED: REASON" on
# standard output and exits with 77, the status that ctest (SKIP_RETURN_CODE) and .ci/run take
# for a skip. `make test` shows SKIPPED lines after the run; CI fails on them.
skip() {
  echo "SKIPPED: $*"
  exit 77
}
