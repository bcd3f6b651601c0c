#!/usr/bin/env bash
# Runs every suite and ends with one line: "N passed, N failed".
# GoogleTest suites are counted from their own summary; script suites print
# one "PASS name" or "FAIL name: why" line per case.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/wine_env.sh
mkdir -p build/logs
passed=0
failed=0

count_gtest() {  # log
  local p f
  p=$(tr -d '\r' <"$1" | sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' | tail -n 1)
  f=$(tr -d '\r' <"$1" | sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' | tail -n 1)
  if [ -z "$p$f" ]; then f=1; fi  # a suite that died before its summary counts as a failure
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
}

count_lines() {  # log
  local p f
  p=$(tr -d '\r' <"$1" | grep -c '^PASS ')
  f=$(tr -d '\r' <"$1" | grep -c '^FAIL ')
  passed=$((passed + p))
  failed=$((failed + f))
}

run_suite() {  # kind name command...
  local kind=$1 name=$2
  shift 2
  local log="build/logs/$name.log"
  echo "== $name"
  "$@" >"$log" 2>&1
  local rc=$?
  tr -d '\r' <"$log" | grep -E '^(FAIL |\[  FAILED  \])' || true
  local before=$failed before_passed=$passed
  "count_$kind" "$log"
  if [ $rc -ne 0 ] && [ $failed -eq $before ]; then
    echo "FAIL $name: exited with status $rc"
    failed=$((failed + 1))
  fi
  echo "   $name: $((passed - before_passed)) passed, $((failed - before)) failed (log: $log)"
}

wine_env_start x
first_server=$(wineserver_pid)

run_suite gtest unit-native build/native/unit_tests
run_suite gtest oracle-native build/native/native_tests
run_suite gtest unit-wine wine build/win/unit_tests.exe
for s in tests/*.sh tests/e2e/*.sh; do
  [ -f "$s" ] || continue
  run_suite lines "$(basename "$s" .sh)" bash "$s"
done

# Every suite ran against the one server started above: none saw Wine's services go down, or come
# up again under a test's own environment.
same_server() {
  local now
  now=$(wineserver_pid)
  check wine-server-kept-for-the-run "${now:-none}" "${first_server:-none at the start}"
}
run_suite lines wine_server same_server

wine_env_stop
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
