#!/usr/bin/env bash
# The Python package in Windows CPython 3.13 under Wine with no X display: the probe through
# foreground() against the best raw start (the fastest of Popen with flags 0 and DETACHED_PROCESS,
# each read to the end or waited for then drained), and the watcher's release latency through
# KeyWatcher against a raw watcher's pipe on the same presses, all in one python.exe. Prints
# figures only.
#   bash bench/python_package.sh [runs] [presses]   (after make dist)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

version=$(cat VERSION)
require python_package dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "dist/desktop_native_helpers-$version-py3-none-win_amd64.whl"
# As in ptt_latency.sh: with a display, every GetAsyncKeyState under Wine also services the X connection.
unset DISPLAY
work=build/bench/python
exe=$(tools/win_runtime.sh python313) || exit 0
rm -rf "$work"
mkdir -p "$work"
cp -r "$(dirname "$exe")" "$work/python"
if ! /usr/bin/python3 -m pip install --quiet --no-index --no-deps --only-binary :all: --platform win_amd64 --python-version 3.13 \
    --find-links dist "desktop-native-helpers==$version" --target "$work/python/site-packages" >"$work/install.log" 2>&1; then
  echo "  (pip install of the wheel failed: $(tail -n 3 "$work/install.log" | tr '\n' ' '))"
  exit 0
fi
echo site-packages >>"$(ls "$work"/python/python3*._pth)"
wine_env_start
# Through a pipe: under Wine 8, CPython cannot set up a standard stream that is a Unix file.
timeout 900 wine "$work/python/python.exe" bench/python_package.py "$(winepath -w dist 2>/dev/null)" "${1:-50}" "${2:-300}" \
  </dev/null 2>&1 | tr -d '\r' | grep -v '^wine: ' | sed 's/^./  &/'
