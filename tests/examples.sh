#!/usr/bin/env bash
# The example clients for parent applications, against the real .exe files under Wine: the Node.js client's own tests (node --test) and the C++ parent that keeps the watcher in a kill-on-close job.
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

if ! command -v node >/dev/null; then
  if ! { apt-get update && apt-get install -y nodejs; } >"$work/nodejs-install.log" 2>&1; then
    echo "FAIL examples-node-install: apt-get install nodejs failed (see $work/nodejs-install.log)"
  fi
fi

wine_env_start x
# With the wineserver started on its own, the first Windows program of the session brings up Wine's
# background processes, which keep that program's pipes open: a test's pipe would never reach its end.
wine "$probe" </dev/null >/dev/null 2>&1

# node --test as PASS/FAIL lines, from its TAP output: a failure's reason is its "error:" entry.
tap_to_lines() {
  awk '
    function name_of(s) { s = tolower(s); gsub(/[^a-z0-9]+/, "-", s); gsub(/^-|-$/, "", s); return "node-" s }
    function flush() {
      if (failing != "") print "FAIL " name_of(failing) ": " (why != "" ? why : "no reason given; see the TAP output")
      failing = ""; why = ""; more = 0
    }
    /^[ \t]*ok [0-9]+ - / {
      flush(); t = $0; sub(/^[ \t]*ok [0-9]+ - /, "", t)
      if (t ~ / # SKIP/) { sub(/ # SKIP.*/, "", t); print "SKIP " name_of(t); next }
      if (t !~ /\.test\.js$/) print "PASS " name_of(t)
      next
    }
    /^[ \t]*not ok [0-9]+ - / { flush(); failing = $0; sub(/^[ \t]*not ok [0-9]+ - /, "", failing); next }
    failing == "" { next }
    /failureType: .subtestsFailed/ { failing = ""; next }
    more {
      if ($0 ~ /^[ \t]*$/) next
      match($0, /^[ \t]*/)
      if (RLENGTH > indent) {
        t = $0; gsub(/^[ \t]+/, "", t)
        if (length(why) < 200) why = why (why != "" ? " " : "") t
        next
      }
      more = 0
    }
    /^[ \t]*error: / {
      match($0, /^[ \t]*/); indent = RLENGTH
      t = $0; sub(/^[ \t]*error: /, "", t)
      if (t ~ /^[|>]-?$/) more = 1; else { gsub(/^["'\'']|["'\'']$/, "", t); why = t }
      next
    }
    /^[ \t]*\.\.\.$/ { flush() }
    END { flush() }
  '
}

if command -v node >/dev/null; then
  major=$(node -p 'process.versions.node.split(".")[0]')
  if [ "$major" -lt 18 ]; then
    echo "FAIL examples-node-version: node $(node --version) is older than 18"
  else
    dist=$PWD/dist
    (cd examples/node &&
      HELPERS_LAUNCHER=wine HELPERS_DIST="$dist" timeout 300 \
        node --test --test-reporter=tap test/*.test.js) >"$work/node-tap.txt" 2>&1
    rc=$?
    tap_to_lines <"$work/node-tap.txt"
    [ $rc -eq 0 ] || grep -Eq '^[[:space:]]*not ok' "$work/node-tap.txt" ||
      echo "FAIL examples-node-test-run: node --test exited with status $rc (see $work/node-tap.txt)"
  fi
fi

# The C++ parent: the probe's answer, then the watcher's lines for a press as they arrive, and the
# watcher gone once the job is closed.
out=$(timeout 60 wine "$job_parent" --press "$probe" "$watcher" 135 300 2>&1 | tr -d '\r')
rc=$?
why=
[ $rc -eq 0 ] || why+=" exit status $rc;"
grep -Eq '^probe exit=0 answer="[^"A-Z/\\]*"$' <<<"$out" || why+=" no well-formed probe answer;"
[ "$(sed -n 's/^line +[0-9]*ms //p' <<<"$out" | tr '\n' ' ')" = "DOWN UP " ] || why+=" lines were not DOWN then UP;"
[[ $(tail -n 1 <<<"$out") == "job closed: the watcher is gone"* ]] || why+=" the watcher was not gone after the job was closed;"
if [ -z "$why" ]; then echo "PASS job-parent-reads-lines-and-ends-watcher-by-closing-job"; else echo "FAIL job-parent-reads-lines-and-ends-watcher-by-closing-job:$why output: $out"; fi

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
