#!/usr/bin/env bash
# Probe soak under Wine: many runs of dist/tarvel_foreground.exe while the foreground keeps moving between three programs of different names.
# tests/soak/probe_soak.sh [runs]   (2,000 by default; `make soak`); prints its figures and PASS/FAIL lines.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

runs=${1:-2000}
probe=dist/tarvel_foreground.exe
parent=build/win/e2e/probe_parent.exe
require probe-soak-setup "$probe" "$parent"

wine_env_start x
work=build/e2e/probe_soak
rm -rf "$work"
mkdir -p "$work"
notepad=$WINEPREFIX/drive_c/windows/system32/notepad.exe
# Window program file name | the name the probe must print for it.
programs=(
  'ALPHA.EXE|alpha.exe'
  'Beta Tool.exe|beta tool.exe'
  'ÄPFEL.EXE|äpfel.exe'
)
windows=()
# Keyed by "x" and the answer's bytes in hex: the empty answer is a key too.
declare -A expected=([x]='') seen=()
for row in "${programs[@]}"; do
  IFS='|' read -r file name <<<"$row"
  cp "$notepad" "$work/$file"
  windows+=("$work/$file")
  expected[x$(printf '%s' "$name" | od -An -v -tx1 | tr -d ' \n')]=$name
done

# A file, not a pipe: Wine's services, if this is the server's first program, keep its output open.
timeout $((60 + runs)) wine "$parent" soak "$runs" "$probe" "${windows[@]}" >"$work/report" 2>"$work/parent.err"
rc=$?
report=$(tr -d '\r' <"$work/report")
if [ $rc -ne 0 ] || [[ $report != runs=* ]]; then
  echo "FAIL probe-soak-$runs: the parent failed (status $rc): $(grep -v '^wine: ' "$work/parent.err" | head -3)"
  exit 0
fi

echo "# probe soak: $(head -n 1 <<<"$report")"
unexpected='' statuses=''
while read -r line; do
  case $line in
    status=*)
      echo "# exit status ${line#status=}"
      [[ $line == "status=0 "* ]] || statuses+=" ${line#status=};"
      ;;
    answer=*)
      answer=${line#answer=}
      answer=${answer%% *}
      count=${line##*count=}
      if [ -n "${expected[x$answer]+set}" ]; then
        echo "# answer '${expected[x$answer]:-(empty)}': $count"
        seen[x$answer]=1
      else
        echo "# unexpected answer $answer: $count"
        unexpected+=" $answer ($count runs);"
      fi
      ;;
  esac
done <<<"$report"

if [ -z "$unexpected" ]; then
  echo "PASS probe-soak-$runs-every-answer-expected-or-empty"
else
  echo "FAIL probe-soak-$runs-every-answer-expected-or-empty:$unexpected"
fi
stderr_runs=$(sed -n 's/.*stderr_runs=\([0-9]*\).*/\1/p' <<<"$report")
if [ -z "$statuses" ] && [ "$stderr_runs" = 0 ]; then
  echo "PASS probe-soak-$runs-always-status-0-nothing-on-stderr"
else
  echo "FAIL probe-soak-$runs-always-status-0-nothing-on-stderr: other statuses:${statuses:- none}; runs with standard error output: $stderr_runs"
fi
# A soak in which the foreground never reached one of the programs shows nothing about changes.
missing=
for key in "${!expected[@]}"; do
  [ "$key" = x ] || [ -n "${seen[$key]+set}" ] || missing+=" '${expected[$key]}'"
done
if [ -z "$missing" ]; then
  echo "PASS probe-soak-$runs-foreground-moved-between-all-programs"
else
  echo "FAIL probe-soak-$runs-foreground-moved-between-all-programs: never answered$missing"
fi
