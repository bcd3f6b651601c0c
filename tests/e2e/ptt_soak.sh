#!/usr/bin/env bash
# The key watcher under Wine over many presses (the soak's short form; `make soak` runs the long one) and behind a small pipe that its parent stops reading and then reads again.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

watcher=dist/zol_ptt_hook.exe
parent=build/win/e2e/ptt_parent.exe
require ptt-soak-setup "$watcher" "$parent"
wine_env_start

bash tests/soak/ptt_soak.sh 300

work=build/e2e/ptt_full_pipe
rm -rf "$work"
mkdir -p "$work"
down=444f574e0a
up=55500a
pairs() { local s='' i; for ((i = 0; i < $1; i++)); do s+=$down$up; done; printf '%s' "$s"; }

# CreatePipe's nSize of 64: Wine completes writes while all that is queued fits in it; the write
# that does not fit waits, its bytes already queued. The parent measures that with a plain writer
# first, then leaves the watcher's output unread until a line stops coming, and presses 5 more times.
size=64
timeout 60 wine "$parent" fullpipe "$watcher" "$(hex '"{exe}" 65')" 65 $size 5 >"$work/report" 2>&1
report=$(grep -v '^wine: ' "$work/report" | tr -d '\r')
sed 's/^/# /' <<<"$report"
value() { sed -nE "s/^$1( .*)? $2=([^ ]*).*/\2/p" <<<"$report"; }
queued=$(value plain-writer queued)
unread=$(value watcher unread)
unread_after=$(value watcher unread_after)
drained=$(value resumed drained)
after=$(value resumed after)
if [ -z "$queued" ] || [ -z "$drained" ]; then
  echo "FAIL full-pipe-setup: the parent did not report: $(head -c 300 <<<"$report")"
  exit 0
fi
stream=$(pairs 100)

# Writes stop at the buffer: the watcher's unread bytes end where the plain writer's did and stay
# there while the key goes on being pressed; they are every line of the presses before, in order.
if [ "$unread" = "$queued" ] && [ "$unread_after" = "$unread" ] && [ "$drained" = "${stream:0:$((2 * queued))}" ]; then
  echo "PASS full-pipe-writes-stop-at-the-buffer"
else
  echo "FAIL full-pipe-writes-stop-at-the-buffer: plain writer queued $queued bytes; the watcher $unread, then $unread_after after 5 more presses; drained $drained"
fi
# Not polling while the write waits: the pressed-since bit, cleared by the watcher's poll after a
# press while the pipe had room, stays set through the presses made while it was full.
if [ "$(value watcher bit_after_first_press)/$(value watcher bit_while_full)" = 0/1 ]; then
  echo "PASS full-pipe-no-polls-while-blocked"
else
  echo "FAIL full-pipe-no-polls-while-blocked: pressed-since bit after a reported press $(value watcher bit_after_first_press) (want 0), after the presses into the full pipe $(value watcher bit_while_full) (want 1)"
fi
# Once read, the waiting line is followed by the UP of the release made meanwhile and by the lines
# of a fresh press, seen by a fresh poll; the whole output still alternates from DOWN.
want_after=$down$up
[[ $drained == *$down ]] && want_after=$up$down$up
if [ "$after" = "$want_after" ] && [ "$(value resumed bit_after_resume)" = 0 ] && [[ $report == *" err= running" ]] &&
  [ "$drained$after" = "${stream:0:$((${#drained} + ${#after}))}" ]; then
  echo "PASS full-pipe-resumes-polling-and-alternates"
else
  echo "FAIL full-pipe-resumes-polling-and-alternates: after the read got '$after', want '$want_after'; $(grep '^resumed' <<<"$report" | sed 's/drained=[^ ]* //')"
fi
