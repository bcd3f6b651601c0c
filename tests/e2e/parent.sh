#!/usr/bin/env bash
# parent.hpp's stop under Wine (tests/e2e/parent_check.cpp): what a parent's console handler relies on, that once it has run no child is left, none starts and no key is pressed.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

check_exe=build/win/e2e/parent_check.exe
require parent-check-setup "$check_exe"

wine_env_start x
work=build/e2e/parent
rm -rf "$work"
mkdir -p "$work"
# A file, not a pipe: Wine's services, if this is the server's first program, keep its output open.
timeout 120 wine "$check_exe" </dev/null >"$work/out" 2>"$work/err"
rc=$?
tr -d '\r' <"$work/out" | grep -E '^(PASS|FAIL) '
tr -d '\r' <"$work/out" | grep -qx parent-check-done ||
  echo "FAIL parent-check-run: ended early with status $rc: $(grep -v '^wine: ' "$work/err" | head -3 | tr '\n' ' ')"
