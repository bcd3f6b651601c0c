#!/usr/bin/env bash
# Key watcher under Wine with no X display: release latency seen by a real parent, idle processor cost, and the period of its 6 ms pause. Prints figures only.
#   bash bench/ptt_latency.sh [presses] [idle seconds]   (after make dist e2e-bins build/win/bench/pause_period_win.exe)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

presses=${1:-200}
idle_s=${2:-10}
watcher=dist/zol_ptt_hook.exe
parent=build/win/e2e/ptt_parent.exe
pauses=build/win/bench/pause_period_win.exe
require ptt_latency "$watcher" "$parent" "$pauses"

# With a display, every GetAsyncKeyState under Wine also services the X connection (about 1 ms).
unset DISPLAY
wine_env_start
work=build/bench/ptt
mkdir -p "$work"

echo "release latency: SendInput of the key-up to the parent's read of \"UP\" (QueryPerformanceCounter in the parent)"
echo "  $presses presses of key 65, holds 60-140 ms and gaps 60-120 ms, varied so releases fall at every point of the poll cycle"
wine "$parent" latency "$watcher" "$(hex '"{exe}" 65')" 65 "$presses" 2>&1 | grep -v '^wine: ' | sed 's/^/  /'

# Processor time of every thread of a Linux process, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
switches() { awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }' /proc/"$1"/status; }
now_ns() { date +%s%N; }

echo
echo "idle cost: the watcher of key 65 left alone for $idle_s s, read from /proc of its Linux process"
tag="ptt-idle-$$-$RANDOM"  # the watcher ignores further arguments; this one finds its Linux process
report=$work/idle.out
: >"$report"  # emptied here, not in the background job, so no earlier run's line is read
wine "$parent" idle "$watcher" "$(hex "\"{exe}\" 65 $tag")" $((idle_s + 2)) >"$report" 2>&1 &
idle_job=$!
for _ in $(seq 200); do grep -q '^watching' "$report" && break; sleep 0.1; done
pid=$(pgrep -f -o -- "$tag")
server=$(wineserver_pid)
if [ -z "$pid" ]; then
  echo "  the watcher did not start: $(cat "$report")"
else
  sleep 1
  t0=$(now_ns) c0=$(cpu_ns "$pid") s0=$(switches "$pid") w0=${server:+$(cpu_ns "$server")}
  sleep "$idle_s"
  t1=$(now_ns) c1=$(cpu_ns "$pid") s1=$(switches "$pid") w1=${server:+$(cpu_ns "$server")}
  awk -v t=$((t1 - t0)) -v c=$((c1 - c0)) -v s=$((s1 - s0)) 'BEGIN {
    printf "  watcher: cpu_ms=%.1f over wall_ms=%.0f: %.3f%% of one core; %.0f context switches/s\n", c / 1e6, t / 1e6, 100 * c / t, s * 1e9 / t
  }'
  # Its timer, its waits and its key-state reads are requests to the Wine server.
  [ -n "$server" ] && awk -v t=$((t1 - t0)) -v w=$((w1 - w0)) 'BEGIN {
    printf "  wineserver of this session over the same interval: %.3f%% of one core\n", 100 * w / t
  }'
fi
wait "$idle_job"
grep -q '^running out=$' "$report" || echo "  (the watcher did not stay silent and running: $(tr '\n' ' ' <"$report"))"

echo
echo "poll period: the watcher's own pause code (watcher::Pause over the real system), 1000 times each"
wine "$pauses" 1000 2>&1 | grep -v '^wine: ' | sed 's/^/  /'
