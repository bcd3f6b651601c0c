#!/usr/bin/env bash
# The self-test (tests/selftest/) under this machine's Wine and Xvfb: the x86-64 build, run as a
# user runs it on Windows, beside the programs it checks. Its PASS and FAIL lines are this suite's.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

selftest=build/selftest/x64/selftest.exe
require selftest-setup "$selftest" build/selftest/x64/tarvel_foreground.exe build/selftest/x64/zol_ptt_hook.exe
wine_env_start x
mkdir -p build/e2e
out=build/e2e/selftest.out
# A file, not a pipe: a process left behind could hold a pipe open. Far above a whole run (under
# two minutes), so that a hang ends as a failure.
timeout 600 wine "$selftest" "$@" </dev/null >"$out" 2>&1
rc=$?
tr -d '\r' <"$out" | grep -E '^(PASS|FAIL|SKIP|#) '
summary=$(tr -d '\r' <"$out" | grep -E '^[0-9]+ passed, [0-9]+ failed$')
if [ -z "$summary" ]; then
  echo "FAIL selftest-run: ended with status $rc before its count: $(tr -d '\r' <"$out" | grep -vE '^(PASS|FAIL|SKIP|#) ' | tail -n 3 | tr '\n' ' ')"
elif [[ $summary == *" 0 failed" ]] && [ $rc -ne 0 ]; then
  echo "FAIL selftest-run: nothing failed, yet it exited with status $rc"
fi
