#!/usr/bin/env bash
# The Go module under Wine with no X display: the probe through the module against the fastest raw
# start of it (flags 0 or DETACHED_PROCESS, its pipes read to their end or its process waited for
# and its pipes drained), and the watcher's release latency through the module against a raw
# watcher's pipe, all from one Windows Go program in one run. Prints figures only. Debian 12's
# Wine 8 lacks the bcryptprimitives.dll that Go programs need: the run takes a copy of the prefix
# with the tests' stand-in for it (tests/fixtures/process_prng.cpp) in its system32.
#   bash bench/go_module.sh [runs] [presses]   (after make dist build/go/bench/go_module.exe
#   build/win/fixtures/process_prng/bcryptprimitives.dll)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

exe=build/go/bench/go_module.exe
dll=build/win/fixtures/process_prng/bcryptprimitives.dll
require go_module dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$exe" "$dll"
# As in ptt_latency.sh: with a display, every GetAsyncKeyState under Wine also services the X connection.
unset DISPLAY
wine_env_start
mkdir -p build/bench
prefix=$PWD/build/bench/go-prefix
prefix_copy_stop "$prefix"
prefix_copy go_module "$WINEPREFIX" "$prefix"
cp "$dll" "$prefix/drive_c/windows/system32/"
prefix_copy_start "$prefix"
trap 'prefix_copy_stop "$prefix"; wine_env_stop' EXIT
echo "(bench/go_module.go, windows/amd64, Go $(sed -n 's/^go //p' packages/go/go.mod), under Wine 8 with the stand-in bcryptprimitives.dll)"
WINEPREFIX=$prefix DNH_DIST=$(winepath -w dist 2>/dev/null) DNH_BENCH_RUNS=${1:-100} DNH_BENCH_PRESSES=${2:-100} \
  timeout 900 wine "$exe" </dev/null 2>build/bench/go_module.stderr | tr -d '\r' | sed 's/^./  &/'
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || echo "  (the benchmark ended with status $rc: $(grep -v '^wine: ' build/bench/go_module.stderr | tail -n 5 | tr '\n' ' '))"
