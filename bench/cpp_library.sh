#!/usr/bin/env bash
# The C++ library under Wine with no X display: the probe through foreground() against the best raw CreateProcessW start (flags 0 or DETACHED_PROCESS, read to the end or waited for then drained), and the watcher's release latency through the library against a raw watcher's pipe on the same presses, from one Windows parent. Prints figures only.
#   bash bench/cpp_library.sh [runs] [presses]   (after make dist build/win/bench/cpp_library.exe)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

bench=build/win/bench/cpp_library.exe
require cpp_library dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$bench"
# As in ptt_latency.sh: with a display, every GetAsyncKeyState under Wine also services the X connection.
unset DISPLAY
wine_env_start
work=build/bench/cpp
mkdir -p "$work"
echo "(packages/cpp's header, MinGW-w64 g++ -O2, C++17)"
timeout 600 wine "$bench" "$(winepath -w dist 2>/dev/null)" "${1:-80}" "${2:-300}" </dev/null >"$work/out" 2>"$work/stderr"
rc=$?
tr -d '\r' <"$work/out" | sed 's/^./  &/'
[ "$rc" -eq 0 ] || echo "  (the benchmark ended with status $rc: $(grep -v '^wine: ' "$work/stderr" | tail -n 5 | tr '\n' ' '))"
