#!/usr/bin/env bash
# The Java library under Wine 8 with no X display, in Windows java.exe 25 (FFM) and 11 (JNA): the
# probe through the library against the fastest raw start of it (flags 0 or DETACHED_PROCESS, its
# pipes read to their end or its process waited for and its pipes drained), and the watcher's
# release latency through the library against a raw watcher's pipe, with the hand-off from the
# library's read to its listener on those presses, each from one JVM in one run
# (bench/java_package.java). Prints figures only.
#   bash bench/java_package.sh [runs] [presses]   (after make dist build/win/node/press_key.exe)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh
version=$(cat VERSION)
jar=dist/maven/example/desktopnativehelpers/desktop-native-helpers/$version/desktop-native-helpers-$version.jar
require java_package dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$jar" build/win/node/press_key.exe
work=build/bench/java
rm -rf "$work"
mkdir -p "$work/classes"
jna=$(tools/java_deps.sh jna) || exit 0
javac -nowarn --release 11 -cp "$jar:$jna" -d "$work/classes" bench/java_package.java || exit 0
# As in ptt_latency.sh: with a display, every GetAsyncKeyState under Wine also services the X connection.
unset DISPLAY
wine_env_start
w() { winepath -w "$1" 2>/dev/null; }
for rt in java25 java11; do
  dir=$(tools/java_deps.sh "$rt") || continue
  flags=()
  [ "$rt" = java11 ] || flags=(--enable-native-access=ALL-UNNAMED)
  echo "($rt, $(sed -n 's/^JAVA_VERSION=//p' "$dir/release" | tr -d '"'), $([ "$rt" = java11 ] && echo JNA || echo FFM), under Wine 8)"
  timeout 900 wine "$dir/bin/java.exe" "${flags[@]}" -cp "$(w "$jar");$(w "$jna");$(w "$work/classes")" example.desktopnativehelpers.Bench \
    "$(w dist)" "$(w build/win/node/press_key.exe)" "${1:-100}" "${2:-100}" </dev/null 2>"$work/$rt.stderr" | tr -d '\r' | sed 's/^./  &/'
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || echo "  (the benchmark ended with status $rc: $(grep -v affinity "$work/$rt.stderr" | tail -n 5 | tr '\n' ' '))"
done
