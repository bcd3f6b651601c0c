#!/usr/bin/env bash
# Run time of tarvel_foreground.exe under Wine against an empty CRT-free program (and one that only loads user32.dll), all started by the same Windows parent in turn. Prints figures only.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

runs=${1:-50}
probe=dist/tarvel_foreground.exe
empty=build/win/bench/empty_win.exe
user32_only=build/win/bench/user32_only.exe
parent=build/win/e2e/probe_parent.exe
for f in "$probe" "$empty" "$user32_only" "$parent"; do
  [ -f "$f" ] || make -s "$f" || exit 1
done

wine_env_start x
work=build/bench/probe_runtime
rm -rf "$work"
mkdir -p "$work"
window=$work/ÄPFEL.EXE
cp "$WINEPREFIX/drive_c/windows/system32/notepad.exe" "$window"

# The probe walks its whole chain: a window is in the foreground for every run. Output goes to a
# file, since Wine's service processes inherit the handles of the first program of a server.
timeout 600 wine "$parent" --window "$window" bench "$runs" "$probe" "$empty" "$user32_only" >"$work/report" 2>&1
sed -n '1p' "$work/report" | grep -q '^foreground=ok' || echo "note: the window was not in the foreground throughout: $(head -n 1 "$work/report")"
echo "Each run: CreateProcessW with standard output a pipe, read to its end, WaitForSingleObject;"
echo "timed in the parent with QueryPerformanceCounter; $runs runs of each, in turn, after one warm-up run each."
grep ' runs=' "$work/report" | while read -r name fields; do
  printf '  %-24s %s\n' "$name" "$fields"
done
sed -n 's/^ratio \([^ ]*\) median=\([0-9.]*\) mean=\([0-9.]*\)$/  ratio \1: \2 (medians), \3 (means)/p' "$work/report"
