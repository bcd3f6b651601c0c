#!/usr/bin/env bash
# The self-test stopped part-way, as a user stops it: Ctrl+C at many points of a run, each
# in a different group of cases, and a kill. Wine turns a SIGINT to the program's process into
# the console's CTRL_C_EVENT; Ctrl+Break and the console closing are not delivered by Wine 8's
# console at all, so they are not shown here. After each Ctrl+C: the run ends by itself with its
# one closing line, no FAIL line came of the stop, no program it started is left, no key or button
# it presses is down, the cursor is back, and its work folder is gone. After a kill: the folder is
# left, with its mark, and the next run removes it, but never a folder without that mark.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

kit=build/e2e/selftest-stop/kit
press_key=build/win/node/press_key.exe
require selftest-stop-setup dist/selftest/x64/selftest.exe dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$press_key"
rm -rf build/e2e/selftest-stop
mkdir -p "$kit"
cp dist/selftest/x64/selftest.exe dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$kit/"
log=build/e2e/selftest-stop
wine_env_start x

# The Linux process of the run itself (not its window programs, which are copies under other names).
run_pid() { prefix_processes -p "$WINEPREFIX" '(^|\\)selftest\.exe$' | cut -d' ' -f1 | head -n 1; }
held() { (cd "$kit" && timeout 60 wine selftest.exe --held-input </dev/null 2>/dev/null) | tr -d '\r'; }

# start <name> <filter...>: the run in the background, its output in a file; sets run and pid.
# It returns once the run has made its work folder, by when its Ctrl+C handler is in place.
start() {
  local name=$1 i
  shift
  (cd "$kit" && exec wine selftest.exe "$@" </dev/null >"../$name.out" 2>&1) &
  run=$!
  pid=
  for ((i = 0; i < 600; i++)); do
    [ -n "$pid" ] || pid=$(run_pid)
    [ -n "$pid" ] && [ "$(selftest_work_folders)" != "$folders_before" ] && break
    sleep 0.1
  done
}
# ended <seconds>: whether the run ended within that long; its exit status in run_status.
ended() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$run" 2>/dev/null || { wait "$run"; run_status=$?; return 0; }
    sleep 0.1
  done
  return 1
}

folders_before=$(selftest_work_folders)
cursor_before=$(held | sed -n 's/.*; //p')

# Each row: a name, seconds after the run made its folder, and the cases run, so that the Ctrl+C
# falls while that group holds what a stop must undo: a key or button down, the cursor moved, a
# window program up, a full pipe, a console, the planted stand-ins. The planted group, the last
# and a long one, comes after the short ones, so that on a fast machine the run is still going.
trials=(
  "status 1 status-"
  "key-presses 2.5 presses-key presses-long planted-"
  "mouse 3 presses-mouse planted-"
  "held-at-start 0.5 held-before-start planted-"
  "full-pipe 4 full-pipe planted-"
  "watcher-soak 3 watcher-soak"
  "release-latency 2 release-latency planted-"
  "probe-names 2 probe-pipe- planted-"
  "console 1 probe-console- planted-"
  "probe-soak 1.5 probe-soak planted-"
  "planted 2 planted-"
  "whole-run 25"
)
for row in "${trials[@]}"; do
  read -r name after filters <<<"$row"
  # shellcheck disable=SC2086
  start "$name" $filters
  sleep "$after"
  why=
  if [ -z "$pid" ] || ! kill -0 "$run" 2>/dev/null; then
    why="the run had ended before its Ctrl+C;"
  else
    kill -INT "$pid"
    ended 60 || { why+=" still running 60 s after its Ctrl+C;"; kill -KILL "$pid" 2>/dev/null; wait "$run"; }
  fi
  # STATUS_CONTROL_C_EXIT, 0xC000013A, which Wine gives a Linux parent as its low byte.
  [ -n "$why" ] || [ "$run_status" = $((0xC000013A & 0xFF)) ] || why+=" exit status $run_status, want 0xC000013A;"
  out=$(tr -d '\r' <"$log/$name.out")
  [[ $(tail -n 1 <<<"$out") == "stopped: "* ]] || why+=" its last line is '$(tail -n 1 <<<"$out")';"
  fails=$(grep '^FAIL ' <<<"$out" | head -n 3 | tr '\n' ' ')
  [ -z "$fails" ] || why+=" FAIL lines: $fails;"
  running=$(selftest_left_running)
  [ -z "$running" ] || why+=" left running: $running;"
  state=$(held)
  [ "$state" = "held: none; $cursor_before" ] || why+=" after it: '$state', want 'held: none; $cursor_before';"
  now=$(selftest_work_folders)
  [ "$now" = "$folders_before" ] || why+=" work folders left: $(comm -13 <(echo "$folders_before") <(echo "$now") | tr "\n" " ");"
  if [ -z "$why" ]; then echo "PASS selftest-ctrl-c-cleans-up-$name"; else echo "FAIL selftest-ctrl-c-cleans-up-$name:$why"; fi
done

# A kill in the planted cases: nothing of the run can clean up, but its job goes with it.
start killed planted-watcher planted-probe
sleep 3
kill -KILL "$pid" 2>/dev/null
ended 60
sleep 1
left=$(comm -13 <(echo "$folders_before") <(selftest_work_folders))
check selftest-kill-leaves-no-program-running "$(selftest_left_running)" ""
# The precondition of the next cases: a folder, with its mark and the stand-ins in it.
check selftest-kill-leaves-its-marked-folder "$(wc -l <<<"$left") $([ -f "$left/selftest-run.mark" ] && echo marked) $([ -f "$left/planted/beside/user32.dll" ] && echo planted)" \
  "1 marked planted"
# A kill can come between a press and its release: the key is let go here, for the suites after.
wine "$press_key" up 124 </dev/null >/dev/null 2>&1
# Folders of the same name that are not ours: one without a mark, one whose mark is not ours.
temp=$(dirname "$left")
decoys=("$temp/desktop-native-selftest-not-ours" "$temp/desktop-native-selftest-other-mark")
mkdir -p "${decoys[@]}"
echo keep >"${decoys[0]}/keep.txt"
echo "someone else's file" >"${decoys[1]}/selftest-run.mark"
(cd "$kit" && timeout 600 wine selftest.exe status-no-argument </dev/null 2>&1) | tr -d '\r' >"$log/next.out"
check selftest-next-run-removes-the-killed-runs-folder "$([ -e "$left" ] && echo left)|$(grep -c '^# removed the work folder of a run that was stopped: ' "$log/next.out")|$(grep -E '^(PASS|FAIL)' "$log/next.out")" \
  "|1|PASS status-no-argument"
check selftest-next-run-keeps-folders-without-its-mark "$(cat "${decoys[0]}/keep.txt" "${decoys[1]}/selftest-run.mark" 2>&1)" \
  "keep
someone else's file"
# The decoys are this script's: made above, under these exact names.
rm -rf "${decoys[@]}"
wine_env_stop
