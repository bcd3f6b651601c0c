#!/usr/bin/env bash
# Demonstration of the foreground probe: a window of a program with a non-ASCII file name in the foreground under Xvfb and Wine, and the probe's exact answer.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/wine_env.sh

probe=dist/tarvel_foreground.exe
parent=build/win/e2e/probe_parent.exe
[ -f "$probe" ] || make -s "$probe"
[ -f "$parent" ] || make -s "$parent"

echo "Foreground probe demo: starting Wine and Xvfb"
[ -f "$WINEPREFIX/.made" ] || echo "  (the first run makes a Wine prefix in $WINEPREFIX: about 10 s)"
wine_env_start x
work=build/demo/probe
rm -rf "$work"
mkdir -p "$work/Äußere Programme"
# Wine's notepad under a name that needs both Unicode lower-casing and trimming.
window="$work/Äußere Programme/ ΟΔΟΣ-ÄPFEL.EXE"
expected="οδοσ-äpfel.exe"
cp "$WINEPREFIX/drive_c/windows/system32/notepad.exe" "$window"

echo "Window program in the foreground: $window"
# Output goes to a file: Wine's service processes inherit the handles of the first program of a server.
timeout 60 wine "$parent" --window "$window" run "$probe" >"$work/report" 2>&1 || true
report=$(cat "$work/report")
out_hex=$(sed -n 's/.* out=\([0-9a-f]*\) .*/\1/p' <<<"$report")
status=$(sed -n 's/.* exit=\([0-9]*\) .*/\1/p' <<<"$report")
answer=$(unhex "$out_hex")
expected_hex=$(hex "$expected")

echo "tarvel_foreground.exe, started with its standard output a pipe, wrote $((${#out_hex} / 2)) bytes:"
echo "  bytes:       $(sed 's/../& /g; s/ $//' <<<"$out_hex")"
echo "  as text:     \"$answer\" (no line end), exit status ${status:-?}"
if [ "$out_hex" = "$expected_hex" ] && [ "$status" = 0 ]; then
  echo "  matches the expected \"$expected\""
else
  echo "  does NOT match the expected \"$expected\" ($expected_hex); parent said: $report"
  exit 1
fi
