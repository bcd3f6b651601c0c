#!/usr/bin/env bash
# What the console host costs: the probe started with CREATE_NO_WINDOW, DETACHED_PROCESS and neither,
# by a Windows parent (bench/start_flags_win.cpp) and by node.exe under Wine 8, and by node.exe,
# bun.exe and deno.exe under Wine 10 (tools/wine10_root.sh) with windowsHide, detached and neither
# (in Deno also Deno.Command, which the client uses there), side by side with the npm client, each
# against the Windows parent's recipe under the same Wine, and the client against the fastest raw
# start of its own runtime. Prints figures only.
#   bash bench/node_start_flags.sh [runs]
set -uo pipefail
inside=
[ "${1:-}" = --inside ] && { inside=1; shift; }
runs=${1:-30}
work=build/bench/node_start_flags
parent=build/win/bench/start_flags_win.exe

# measure runtime...: the Windows parent's lines as "parent ...", then "<runtime> way=..." lines,
# with a window in the foreground, so that every run goes the whole way.
measure() {
  local runtime notepad cmd extra
  wine "$WINEPREFIX/drive_c/windows/system32/notepad.exe" </dev/null >/dev/null 2>&1 &
  notepad=$!
  sleep 2
  timeout 600 wine "$parent" "$runs" dist/tarvel_foreground.exe </dev/null >"$work/parent" 2>&1
  tr -d '\r' <"$work/parent" | sed 's/^/parent /'
  for runtime in "$@"; do
    extra=
    case $runtime in
      node-wine8) cmd=(wine "$node_exe") ;;
      # A Deno directory of this run's own: see tests/js_runtimes.sh. deno-spawn times Deno's
      # node:child_process, in a run of its own: its pipes may fail and end that run.
      deno | deno-spawn)
        cmd=(wine /t/rt/deno.exe run --allow-all --unstable-detect-cjs) && export DENO_DIR='Z:\t\deno' && mkdir -p /t/deno
        [ "$runtime" = deno ] || extra=spawn ;;
      *) cmd=(wine "/t/rt/$runtime.exe") ;;
    esac
    # Output to a file: a Windows runtime's standard output may fail on a Unix pipe.
    HELPERS_PACKAGE=$(winepath -w "$work/node_modules/desktop-native-helpers" 2>/dev/null) \
    START_FLAGS_EXE=$(winepath -w "$parent" 2>/dev/null) \
      timeout 600 "${cmd[@]}" bench/node_start_flags.js "$runs" $extra </dev/null >"$work/$runtime" 2>&1
    # The last figures of each way.
    tr -d '\r' <"$work/$runtime" | sed -n "s/^way=/$runtime way=/p" | tac | awk '!seen[$2]++' | tac
    grep -q '^way=' "$work/$runtime" || echo "$runtime failed $(tr -d '\r' <"$work/$runtime" | grep -v '^ *$' | tail -n 1 | cut -c1-160)"
  done
  kill "$notepad" 2>/dev/null
  wait "$notepad" 2>/dev/null
}

if [ -n "$inside" ]; then
  source tools/wine_env.sh
  wine_env_start x
  measure node bun deno deno-spawn
  exit 0
fi

cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh
source tools/wine10_root.sh
tgz=dist/desktop-native-helpers-$(cat VERSION).tgz
[ -f dist/tarvel_foreground.exe ] && [ -f "$tgz" ] || make -s dist/tarvel_foreground.exe "$tgz" || exit 1
require node-start-flags "$parent"
node_exe=$(tools/node_win.sh) || exit 1
rm -rf "$work"
mkdir -p "$work"
echo '{ "name": "bench", "version": "1.0.0", "private": true }' >"$work/package.json"
install_tarball "$work" "$tgz" || { echo "npm install of $tgz failed: $(tail -n 3 "$work/install.log")"; exit 1; }

wine8=$(
  wine_env_start x
  wine reg add 'HKCU\Software\Wine\AppDefaults\node.exe' /v Version /d win10 /f </dev/null >/dev/null 2>&1
  measure node-wine8
)
wine10=
if debian_root_ready WINE10; then
  wine10_stage dist/tarvel_foreground.exe "$parent" tools/wine_env.sh tools/test_lib.sh bench/node_start_flags.sh \
    bench/node_start_flags.js packages/node "$work"
  if wine10_runtimes node bun deno; then
    wine10=$(wine10_inside 3600 env WINE_ENV_PREFIX=/root/suites/prefix bash bench/node_start_flags.sh --inside "$runs" 2>&1)
  fi
  wine10_unstage
fi

# field "lines" "prefix" key: the value of key= on the line that starts with prefix.
field() { sed -n "s/^$2 .*[ ]$3=\([^ ]*\).*/\1/p" <<<"$1" | head -n 1; }
console_of() { echo "$(field "$1" "$2" console)/$(field "$1" "$2" window)/$(field "$1" "$2" visible)"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else printf "-" }'; }
ways="flags-0 CREATE_NO_WINDOW CREATE_NO_WINDOW+job DETACHED_PROCESS DETACHED_PROCESS+job"

parent_table() {  # lines wine-name
  local w
  echo "A Windows parent under $2, CreateProcessW with each way, $runs runs of each in turn (median ms; host: runs,"
  echo "of as many more, where a conhost.exe that the probe started was there after the probe's end; console: what the"
  echo "way gives a console program, console/window/visible, 1 for yes; the last run's answer):"
  printf '  %-22s %7s %13s %11s %6s %9s %5s %8s %18s  %s\n' way "end" "output after" "pipes' end" tail "tail max" \
    host console "pipes' end/recipe" answer
  for w in $ways; do
    printf '  %-22s %7s %13s %11s %6s %9s %5s %8s %18s  %s\n' "$w" "$(field "$1" "parent $w" exit_ms)" \
      "$(field "$1" "parent $w" answer_ms)" "$(field "$1" "parent $w" eof_ms)" "$(field "$1" "parent $w" tail_ms)" \
      "$(field "$1" "parent $w" tail_max_ms)" "$(field "$1" "parent $w" host_after_exit)" "$(console_of "$1" "parent $w")" \
      "$(ratio "$(field "$1" "parent $w" eof_ms)" "$(field "$1" "parent DETACHED_PROCESS+job" answer_ms)")" \
      "$(field "$1" "parent $w" out)"
  done
  echo "  (the recipe: DETACHED_PROCESS, suspended, in a kill-on-close job, resumed through its thread handle,"
  echo "  its output taken when it has ended: $(field "$1" "parent DETACHED_PROCESS+job" answer_ms) ms)"
}

runtime_rows() {  # lines runtime label way...
  local lines=$1 runtime=$2 label=$3 w recipe row=
  shift 3
  recipe=$(field "$lines" "parent DETACHED_PROCESS+job" answer_ms)
  for w in "$@"; do
    row+=$(printf ' %-22s' "$w $(field "$lines" "$runtime way=$w" close_ms) ($(field "$lines" "$runtime way=$w" exit_ms))")
  done
  printf '  %-18s%s\n' "$label" "$row"
  row=
  for w in "$@"; do
    row+=$(printf ' %-22s' "$(ratio "$(field "$lines" "$runtime way=$w" close_ms)" "$recipe")")
  done
  printf '  %-18s%s\n' "  /recipe" "$row"
  row=
  for w in "$@"; do
    [ "$w" = client ] || row+=$(printf ' %-22s' "$(console_of "$lines" "$runtime way=$w")")
  done
  printf '  %-18s%s\n' "  console" "$row"
}

# client_line lines runtime way...: the client over the fastest of the raw ways of the same runtime.
client_line() {
  local lines=$1 runtime=$2 w v best= best_way=
  shift 2
  for w in "$@"; do
    v=$(field "$lines" "$runtime way=$w" close_ms)
    [ -n "$v" ] || continue
    if [ -z "$best" ] || awk -v a="$v" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$v best_way=$w; fi
  done
  echo "  the client $(field "$lines" "$runtime way=client" close_ms) ms over the fastest raw start" \
    "($best_way, $best ms): $(ratio "$(field "$lines" "$runtime way=client" close_ms)" "$best");" \
    "round by round, the median of the client over each:$(for w in "$@"; do
      v=$(field "$lines" "$runtime way=client" "over_$w"); [ -z "$v" ] || printf ' %s %s' "$w" "$v"; done)"
}

parent_table "$wine8" "Wine 8"
echo
echo "The probe started by each runtime, $runs runs of each way in turn: median ms from the call to 'close' (both"
echo "pipes' end, which the client waits for), the process's 'exit' in brackets; then each over the recipe above,"
echo "and the console it gives a console program:"
runtime_rows "$wine8" node-wine8 "node.exe (Wine 8)" windowsHide detached neither client
client_line "$wine8" node-wine8 windowsHide detached neither
echo
if [ -z "$wine10" ]; then
  echo "Wine 10: not measured: ${WINE10_WHY:-no root}"
  exit 0
fi
parent_table "$wine10" "Wine 10"
echo
echo "Under Wine 10, as above:"
for runtime in node bun; do
  runtime_rows "$wine10" $runtime "$runtime.exe" windowsHide detached neither client
  client_line "$wine10" $runtime windowsHide detached neither
done
# The client in Deno uses Deno.Command, which has no windowsHide; node:child_process's spawn is
# timed in a run of its own, as its pipes may fail under Wine and end that run.
runtime_rows "$wine10" deno "deno.exe" Deno.Command Deno.Command-detached client
if grep -q '^deno-spawn way=' <<<"$wine10"; then
  runtime_rows "$wine10" deno-spawn "deno.exe spawn" windowsHide detached neither
  echo "    (runs of each: $(sed -n 's/^deno-spawn way=neither runs=\([0-9]*\) .*/\1/p' <<<"$wine10"))"
else
  echo "  deno.exe spawn: $(sed -n 's/^deno-spawn failed //p' <<<"$wine10")"
fi
fastest=$(printf '%s\n' "$wine10" | sed -n 's/^deno-spawn way=/deno way=spawn-/p')
client_line "$wine10"$'\n'"$fastest" deno Deno.Command Deno.Command-detached spawn-windowsHide spawn-detached spawn-neither
