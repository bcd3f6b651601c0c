#!/usr/bin/env bash
# Key watcher soak under Wine: press and release cycles read as they come, with the watcher's memory, descriptors and handles sampled from start to end.
# tests/soak/ptt_soak.sh [cycles]   (20,000 by default; `make soak`); prints its figures and PASS/FAIL lines.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

cycles=${1:-20000}
watcher=dist/zol_ptt_hook.exe
parent=build/win/e2e/ptt_parent.exe
require ptt-soak-setup "$watcher" "$parent"

wine_env_start
work=build/soak/ptt-$cycles
rm -rf "$work"
mkdir -p "$work"
: >"$work/report"
tag="ptt-soak-$$-$RANDOM"  # the watcher ignores further arguments; this one finds its Linux process
name=ptt-soak-$cycles

# Holds and gaps of 60-70 ms, above the 50 ms for which Wine may keep reporting a key as still up.
# A file, not a pipe: Wine's services, if this is the server's first program, keep its output open.
started=$SECONDS
timeout $((120 + cycles / 4)) wine "$parent" soak "$watcher" "$(hex "\"{exe}\" 65 $tag")" 65 "$cycles" 60 60 \
  "$work/ack" >"$work/report" 2>"$work/parent.err" &
job=$!
# At each checkpoint the parent waits, the watcher running, until its ack file exists.
pid= next=0 samples=()
while :; do
  line=$(tr -d '\r' <"$work/report" | grep "^checkpoint=$next ")
  if [ -n "$line" ]; then
    [ -n "$pid" ] || pid=$(pgrep -f -o -- "$tag")
    status=$(cat "/proc/${pid:-none}/status" 2>/dev/null)
    rss=$(awk '/^VmRSS:/ { print $2 }' <<<"$status")
    anon=$(awk '/^RssAnon:/ { print $2 }' <<<"$status")
    threads=$(awk '/^Threads:/ { print $2 }' <<<"$status")
    fds=$(ls "/proc/${pid:-none}/fd" 2>/dev/null | wc -l)
    handles=${line##*handles=}
    cycle=${line#* cycles=}
    cycle=${cycle%% *}
    samples+=("${rss:-0} $fds ${threads:-0} $handles")
    echo "# sample $next: cycles=$cycle VmRSS=${rss:-?} kB RssAnon=${anon:-?} kB fds=$fds threads=${threads:-?} handles=$handles"
    touch "$work/ack$next"
    next=$((next + 1))
    continue
  fi
  kill -0 "$job" 2>/dev/null || break
  sleep 0.1
done
wait "$job"
rc=$?
done_line=$(tr -d '\r' <"$work/report" | grep '^done ')
echo "# $done_line"
echo "# $((SECONDS - started)) s for $cycles cycles"
if [ $rc -ne 0 ] || [ -z "$done_line" ]; then
  echo "FAIL $name: the parent failed (status $rc): $(grep -v '^wine: ' "$work/parent.err" | head -3)"
  exit 0
fi

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$done_line"; }
if [ "$(field cycles)/$(field down)/$(field up)/$(field order)" = "$cycles/$cycles/$cycles/ok" ] &&
  [[ $done_line != *" fault="* ]] && [ -z "$(field err)" ]; then
  echo "PASS $name-every-line-once-in-order"
else
  echo "FAIL $name-every-line-once-in-order: want cycles=down=up=$cycles, order=ok, no fault, nothing on stderr; got $done_line"
fi
if [[ $done_line == *" running" ]]; then
  echo "PASS $name-still-watching-at-the-end"
else
  echo "FAIL $name-still-watching-at-the-end: $done_line"
fi

# Samples: the start (after the first cycle), every tenth of the cycles; 11 when the run went through.
if [ ${#samples[@]} -ne 11 ] || [ -z "$pid" ]; then
  echo "FAIL $name-memory-flat: ${#samples[@]} samples of 11 (watcher's Linux process: ${pid:-not found})"
  echo "FAIL $name-descriptors-threads-handles-flat: ${#samples[@]} samples of 11"
  exit 0
fi
read -r rss0 fds0 threads0 handles0 <<<"${samples[0]}"
# Memory: 64 KiB (16 pages) above the start at most, at every sample. The loop allocates nothing,
# so this is room for a few pages that Wine touches late, and it is less than any leak of one
# heap block per poll (about 20 polls a cycle, 16 bytes a block or more: 96 KiB in 300 cycles)
# and, over 20,000 cycles, of 4 bytes per cycle.
rss_max=$rss0 grown=
for s in "${samples[@]}"; do
  read -r rss fds threads handles <<<"$s"
  [ "$rss" -gt "$rss_max" ] && rss_max=$rss
  # Counts: not one more at any sample. What Wine opens for the watcher is open by the end of the
  # first cycle, and nothing in its loop opens anything, so any growth is a leak.
  [ "$fds" -gt "$fds0" ] || [ "$threads" -gt "$threads0" ] || [ "$handles" -gt "$handles0" ] && grown+=" [$s]"
done
if [ $((rss_max - rss0)) -le 64 ]; then
  echo "PASS $name-memory-flat"
else
  echo "FAIL $name-memory-flat: VmRSS from $rss0 kB at the start to $rss_max kB; at most 64 kB more allowed"
fi
if [ -z "$grown" ] && [ "$handles0" -gt 0 ]; then
  echo "PASS $name-descriptors-threads-handles-flat"
else
  echo "FAIL $name-descriptors-threads-handles-flat: start fds=$fds0 threads=$threads0 handles=$handles0; more at (VmRSS fds threads handles):${grown:- handle count unreadable}"
fi
