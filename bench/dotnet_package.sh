#!/usr/bin/env bash
# The .NET package in Windows dotnet.exe (.NET 8) under Wine with no X display: the probe through
# ForegroundProbe.Get() against the best raw start (the fastest of CreateProcessW with flags 0 and
# DETACHED_PROCESS, each read to the end or waited for then drained), and the watcher's release
# latency through KeyWatcher against a raw watcher's pipe on the same presses, with each event's
# hand-off from the read to its handler (the package's delivery thread against a work item of the
# thread pool, which does not scatter as the ratio of two pollers does), all in one dotnet.exe.
# Prints figures only.
#   bash bench/dotnet_package.sh [runs] [presses]   (after make dist)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

version=$(cat VERSION)
require dotnet_package dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "dist/DesktopNativeHelpers.$version.nupkg"
# As in ptt_latency.sh: with a display, every GetAsyncKeyState under Wine also services the X connection.
unset DISPLAY
work=build/bench/dotnet
dotnet=$(tools/win_runtime.sh dotnet8) || exit 0
rm -rf "$work"
mkdir -p "$work"
# The assembly as the .nupkg has it, beside the benchmark.
unzip -q -j "dist/DesktopNativeHelpers.$version.nupkg" lib/net6.0/DesktopNativeHelpers.dll -d "$work"
if ! mcs -target:exe -optimize+ -r:"$work/DesktopNativeHelpers.dll" -r:System.Core.dll -out:"$work/dotnet_package.dll" bench/dotnet_package.cs >"$work/mcs.log" 2>&1; then
  echo "  (mcs failed: $(tr '\n' ' ' <"$work/mcs.log"))"
  exit 0
fi
echo '{ "runtimeOptions": { "tfm": "net8.0", "framework": { "name": "Microsoft.NETCore.App", "version": "8.0.0" } } }' >"$work/dotnet_package.runtimeconfig.json"
wine_env_start
timeout 900 wine "$dotnet" "$(winepath -w "$work" 2>/dev/null)\\dotnet_package.dll" "$(winepath -w dist 2>/dev/null)" "${1:-50}" "${2:-300}" \
  </dev/null 2>&1 | tr -d '\r' | grep -v '^wine: ' | sed 's/^./  &/'
