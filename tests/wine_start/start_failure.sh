#!/usr/bin/env bash
# Shows on demand why, under Debian 12's Wine 8, a Windows program now and then ends with status 1
# before its first instruction, or a parent's CreateProcessW fails with ERROR_INTERNAL_ERROR (1359;
# Node reports "spawn UNKNOWN"), and that starting Wine with the address space not randomised, as
# tools/wine_env.sh does, ends it. Wine's loader is a program at the fixed address 0x7d000000, and
# Debian's Wine has no preloader to hold Wine's own addresses before the kernel places the loader's
# heap: anywhere in the gigabyte above the loader. Where that heap covers 0x7ffe0000, Wine cannot
# map the shared user data there, and the new program ends. Not a counted suite: it prints figures.
# Usage: tests/wine_start/start_failure.sh [EXECS] [STARTS]
#   EXECS   loader starts that only show where its heap begins, each way (default 20000, about a minute)
#   STARTS  program starts from a Windows parent in 4 threads, each way (default 0; 48000 take about
#           twenty minutes on 4 cores)
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
# A prefix of its own, so that nothing here runs beside a suite's programs.
export WINE_ENV_PREFIX=${WINE_ENV_PREFIX:-$PWD/build/wine_start/wineprefix}
source tools/wine_env.sh
execs=${1:-20000}
starts=${2:-0}
[[ $execs =~ ^[1-9][0-9]*$ && $starts =~ ^[0-9]+$ ]] || { echo "usage: $0 [EXECS] [STARTS]" >&2; exit 2; }
loader=/usr/lib/wine/wine64
probe=dist/tarvel_foreground.exe
require wine-start "$probe" "$loader"
require_tool wine-start gcc x86_64-w64-mingw32-g++-posix setarch
work=$PWD/build/wine_start
mkdir -p "$work"
for lib in heap_start grow_heap; do
  gcc -shared -fPIC -O2 -Wall -Wextra -o "$work/$lib.so" "tests/wine_start/$lib.c" || exit 1
done
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -municode -static -o "$work/starts.exe" \
  tests/wine_start/starts.cpp || exit 1

# Where the loader's heap begins, EXECS times: randomised (as Wine runs by default), then not.
# The first heap that glibc takes is 132 KB, so one that begins in the 136 KB below 0x7ffe1000
# covers the shared user data's page.
heap_starts() {  # [setarch -R]
  local i
  for ((i = 0; i < execs; i++)); do LD_PRELOAD=$work/heap_start.so "$@" "$loader"; done
}
summary() {  # label file
  local lo=-1 hi=0 over=0 v
  while read -r v; do
    v=$((v))
    ((lo < 0 || v < lo)) && lo=$v
    ((v > hi)) && hi=$v
    ((v > 0x7ffe0000 - 0x21000 && v < 0x7ffe1000)) && over=$((over + 1))
  done <"$2"
  printf '%s: %d loader starts, the heap begins from 0x%x to 0x%x; %d over 0x7ffe0000 (%d distinct addresses)\n' \
    "$1" "$(grep -c . "$2")" "$lo" "$hi" "$over" "$(sort -u "$2" | grep -c .)"
}
heap_starts >"$work/heap.randomised"
heap_starts setarch -R >"$work/heap.fixed"
summary "randomised" "$work/heap.randomised"
summary "not randomised" "$work/heap.fixed"

# The same on demand: the heap grown over 0x7ffe0000 in the probe's loader alone. wine_env_start
# puts the launchers that do not randomise first on PATH; the randomised runs below take Wine's own.
wine_env_start
grown() { setarch -R env LD_PRELOAD="$work/grow_heap.so" GROW_HEAP_IN=tarvel_foreground WINEDEBUG=-all,err+virtual "$@"; }
own_wine() { PATH=${PATH//"$WINE_ENV_ROOT/tools/wine_fixed_layout:"/} wine "$@"; }
probe_win=$(winepath -w "$probe")
out=$(grown wine "$probe" </dev/null 2>&1)
echo "heap over 0x7ffe0000, the probe started by wine: status $?, output '$(tr -d '\r' <<<"$out" | tr '\n' ' ')'"
out=$(wine "$probe" </dev/null 2>&1)
echo "the same start, the heap where Linux put it: status $?, output '$(tr -d '\r' <<<"$out")'"
out=$(grown wine "$work/starts.exe" 1 3 "$probe_win" </dev/null 2>&1)
echo "heap over 0x7ffe0000, the probe started by a Windows parent: $(tr -d '\r' <<<"$out" | tr '\n' ' ')"

# STARTS program starts from a parent, in 4 threads: randomised, then not.
if [ "$starts" -gt 0 ]; then
  per=$(((starts + 3) / 4))
  out=$(own_wine "$work/starts.exe" 4 "$per" "$probe_win" </dev/null 2>&1 | tr -d '\r')
  echo "randomised: $(tail -n 1 <<<"$out") ($(grep -c 'error 1359' <<<"$out") with error 1359)"
  out=$(wine "$work/starts.exe" 4 "$per" "$probe_win" </dev/null 2>&1 | tr -d '\r')
  echo "not randomised: $(tail -n 1 <<<"$out")"
fi
