#!/usr/bin/env bash
# End-to-end runs of dist/zol_ptt_hook.exe under Wine that only Wine can set up: user32.dll taken away for the watcher alone.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

watcher=dist/zol_ptt_hook.exe
parent=build/win/e2e/ptt_parent.exe
require ptt-setup "$watcher" "$parent"

wine_env_start x
work=build/e2e/ptt
rm -rf "$work"
mkdir -p "$work"

# parent <subcommand> <exe> <raw command line> [args...]: the command line goes as hex, untouched.
# Lines that Wine itself prints on standard error begin "wine: " and are not ours.
parent() {
  local sub=$1 exe=$2 line=$3
  shift 3
  # A file, not a pipe: a process left behind could hold a pipe open and stall the read.
  timeout 30 wine "$parent" "$sub" "$exe" "$(printf '%s' "$line" | hex)" "$@" >"$work/report" 2>&1
  grep -v '^wine: ' "$work/report"
}
# The report of a watcher that exited with this status having written nothing anywhere.
ended() { printf 'exit=%s out= err=' "$1"; }

# The argument table, the presses and releases, a key held at start, no standard handles and a
# closed pipe are the self-test's (tests/e2e/selftest.sh); here stays what needs Wine's loader.

# user32.dll taken away in the Unix environment of the wine command, which the watcher inherits.
# The key argument is checked before user32.dll is needed, so only a good one meets the abnormal end.
# Wine's own services are up already (wine_env_start): had this been the server's first program,
# they would have started without user32.dll too and every later program of the session would hang.
nouser32() { WINEDLLOVERRIDES="user32=" parent status "$watcher" "$1"; }
r=$(nouser32 '"{exe}" 65')
err=$(printf '%s' "${r##*err=}" | unhex | grep -v '^wine: ')
if [[ $r == "exit=2 out= err="* ]] && [[ $err == *user32.dll* ]]; then
  echo "PASS no-user32-abnormal-end"
else
  echo "FAIL no-user32-abnormal-end: got '$r' (stderr '$err'), want exit 2, nothing on stdout, a diagnostic naming user32.dll"
fi
check no-user32-no-argument-silent "$(nouser32 '"{exe}"')" "$(ended 2)"
check no-user32-bad-argument-silent "$(nouser32 '"{exe}" 0')" "$(ended 3)"
