#!/usr/bin/env bash
# Shows on demand what makes a held key read as up under Wine, by condition: the watcher on F24
# while the run's one presser holds the key, one condition applied, then the release. A trial
# "flickers" when the watcher writes anything after its DOWN before the release. A second presser
# of the same key does it every time, and so (Wine's own) does a window taking the X focus most of
# the time; the other conditions are the controls. Not a counted suite: it prints figures, and the
# focus is a matter of timing. Usage: tests/flicker/key_flicker.sh [trials per condition]
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
# A prefix of its own: the key state is the Wine server's, shared by everything on one prefix.
export WINE_ENV_PREFIX=${WINE_ENV_PREFIX:-$PWD/build/flicker/wineprefix}
source tools/wine_env.sh
trials=${1:-10}
watcher=dist/zol_ptt_hook.exe
press_key=build/win/node/press_key.exe
require flicker "$watcher" "$press_key" dist/tarvel_foreground.exe
require_tool flicker stress-ng
mkdir -p build/flicker
wine_env_start x
key=135  # VK_F24
# Bounds: a Wine program's start, 30 s on a busy machine; a change seen by a running watcher
# (6 ms polls) and written, 15 s. A held key is kept for QUIET s after the condition: hundreds of polls.
START_S=30 EVENT_S=15 QUIET=1

coproc presser { exec wine "$press_key" 2>/dev/null; }
# Bash forgets presser_PID as soon as the presser ends.
presser_pid=$presser_PID
press() {  # down|up [vk]
  local answer=
  [ -n "${presser[1]:-}" ] && echo "$1 ${2:-$key}" >&"${presser[1]}" && read -r -t $START_S answer <&"${presser[0]}"
  [ "$answer" = ok ] || { echo "flicker: the presser answered '$1' with '${answer:-nothing}'"; exit 1; }
}
lines_in() { grep -c . "$1" 2>/dev/null || true; }
wait_lines() {  # file count seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do [ "$(lines_in "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}

# The conditions, each applied once while the key is held.
another_presser() {  # a second presser of the same key: two test files side by side
  wine "$press_key" down $key </dev/null >/dev/null 2>&1
  wine "$press_key" up $key </dev/null >/dev/null 2>&1
}
new_wine_process() {  # a new Wine program that loads user32 and injects another key (F22)
  wine "$press_key" up 133 </dev/null >/dev/null 2>&1
}
window_takes_focus() {  # a window of a new program takes the X focus, then goes
  wine notepad </dev/null >/dev/null 2>&1 &
  local pid=$! i
  for ((i = 0; i < START_S * 10; i++)); do
    [ "$(wine dist/tarvel_foreground.exe </dev/null 2>/dev/null)" = notepad.exe ] && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
load() {  # every core busy for a few seconds
  stress-ng --cpu "$(nproc)" --timeout 3 --quiet >/dev/null 2>&1
}
idle() { sleep 3; }

for condition in idle load new_wine_process window_takes_focus another_presser; do
  flickers=0 first=
  for ((t = 1; t <= trials; t++)); do
    out=build/flicker/$condition.$t.out
    : >"$out"
    wine "$watcher" $key </dev/null >"$out" 2>/dev/null &
    w=$!
    press down
    if ! wait_lines "$out" 1 $((START_S + EVENT_S)); then echo "flicker: $condition: no DOWN"; kill $w; exit 1; fi
    $condition
    sleep $QUIET
    held=$(tr -d '\r' <"$out" | tr '\n' ' ')
    press up
    for ((i = 0; i < EVENT_S * 10; i++)); do [ "$(tail -n 1 "$out" | tr -d '\r')" = UP ] && break; sleep 0.1; done
    sleep $QUIET
    kill $w 2>/dev/null
    wait $w 2>/dev/null
    got=$(tr -d '\r' <"$out" | tr '\n' ' ')
    if [ "$held" != "DOWN " ]; then flickers=$((flickers + 1)); first=${first:-"while held: $held; in all: $got"}; fi
  done
  echo "$condition: $flickers of $trials trials reported the held key up${first:+ (first: $first)}"
done
[ -z "${presser[1]:-}" ] || eval "exec ${presser[1]}>&-"
wait "$presser_pid" 2>/dev/null
