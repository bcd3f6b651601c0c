#!/usr/bin/env bash
# The C++ example parent, built on packages/cpp's header, against the real .exe files under Wine: the library keeps the watcher in a kill-on-close job (the library's own suite is tests/cpp.sh).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

probe=dist/tarvel_foreground.exe
watcher=dist/zol_ptt_hook.exe
job_parent=build/win/examples/job_parent.exe
for f in "$probe" "$watcher" "$job_parent"; do
  [ -f "$f" ] || { echo "FAIL examples-setup: $f is missing (make dist $job_parent)"; exit 1; }
done
work=build/examples
rm -rf "$work"
mkdir -p "$work"

wine_env_start x
# With the wineserver started on its own, the first Windows program of the session brings up Wine's
# background processes, which keep that program's pipes open: a test's pipe would never reach its end.
wine "$probe" </dev/null >/dev/null 2>&1

# The C++ parent: the probe's answer, then the watcher's events for a press as they arrive, and the
# watcher gone once it is stopped.
out=$(timeout 60 wine "$job_parent" --press "$probe" "$watcher" 135 300 2>&1 | tr -d '\r')
rc=$?
why=
[ $rc -eq 0 ] || why+=" exit status $rc;"
grep -Eq '^probe exit=0 answer="[^"A-Z/\\]*"$' <<<"$out" || why+=" no well-formed probe answer;"
[ "$(sed -n 's/^line +[0-9]*ms //p' <<<"$out" | tr '\n' ' ')" = "DOWN UP " ] || why+=" lines were not DOWN then UP;"
[[ $(tail -n 1 <<<"$out") == "stopped: the watcher is gone"* ]] || why+=" the watcher was not gone after stop();"
if [ -z "$why" ]; then echo "PASS job-parent-reads-events-and-stops-the-watcher"; else echo "FAIL job-parent-reads-events-and-stops-the-watcher:$why output: $out"; fi

# A parent that crashes closes nothing by hand; the system closes its last job handle for it.
out=$(timeout 60 wine "$job_parent" --crash "$probe" "$watcher" 135 2>&1 | tr -d '\r')
rc=$?
pid=$(sed -n 's/^watcher pid=\([0-9]*\) .*/\1/p' <<<"$out")
if [ $rc -ne 3 ] || [ -z "$pid" ]; then
  echo "FAIL job-parent-crash-takes-watcher-along: the crashing parent gave status $rc and output: $out"
else
  if gone=$(timeout 60 wine "$job_parent" --gone "$pid" 2>&1 | tr -d '\r'); then
    echo "PASS job-parent-crash-takes-watcher-along"
  else
    echo "FAIL job-parent-crash-takes-watcher-along: $gone"
  fi
fi
