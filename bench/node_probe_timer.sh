#!/usr/bin/env bash
# The Node package's probe on a 20 ms timer, in the Windows node.exe under Wine, with a window in the
# foreground: calls made, probes started, most probes at once, and how long calls waited. Figures only.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

seconds=${1:-5}
tgz=dist/desktop-native-helpers-$(cat VERSION).tgz
[ -f "$tgz" ] || make -s "$tgz" || exit 1
node_exe=$(tools/node_win.sh) || exit 1
work=build/bench/node_probe_timer
rm -rf "$work"
mkdir -p "$work"
echo '{ "name": "bench", "version": "1.0.0", "private": true }' >"$work/package.json"
install_tarball "$work" "$tgz" || { echo "npm install of $tgz failed: $(tail -n 3 "$work/install.log")"; exit 1; }

wine_env_start x
wine reg add 'HKCU\Software\Wine\AppDefaults\node.exe' /v Version /d win10 /f </dev/null >/dev/null 2>&1
wine "$WINEPREFIX/drive_c/windows/system32/notepad.exe" </dev/null >/dev/null 2>&1 &
notepad=$!
sleep 2
HELPERS_PACKAGE=$(winepath -w "$work/node_modules/desktop-native-helpers" 2>/dev/null) \
  timeout 120 wine "$node_exe" packages/node/test/support/bench_timer.js "$seconds" </dev/null >"$work/report" 2>&1
echo "foreground() every 20 ms for $seconds s (each call waits at most for the run going on and the next):"
sed 's/^/  /' "$work/report"
kill "$notepad" 2>/dev/null
wait "$notepad" 2>/dev/null
