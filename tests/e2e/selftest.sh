#!/usr/bin/env bash
# The self-test (tests/selftest/) under this machine's Wine and Xvfb, as a user runs it on Windows:
# the x86-64 archive of make dist unpacked, and the guide's commands run in its folder as written.
# The full run's PASS and FAIL lines are this suite's; then its planted-* cases once more in a prefix
# copy where a planted library would be taken.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

version=$(cat VERSION)
name=desktop-native-helpers-$version-selftest-x64
archive=dist/$name.zip
wine_env_start x
work=build/e2e/selftest
rm -rf "$work"
mkdir -p "$work"
# SELFTEST_UNPACKED: the archive unpacked already, into that folder (a root without unzip).
if [ -n "${SELFTEST_UNPACKED:-}" ]; then
  dir=$SELFTEST_UNPACKED/$name
  require selftest-setup "$dir/selftest.exe"
else
  require selftest-setup "$archive"
  require_tool selftest-setup unzip
  unzip -q "$archive" -d "$work" || { echo "FAIL selftest-setup: cannot unpack $archive"; exit 1; }
  dir=$work/$name
fi

# The guide's commands: each line of its "bat selftest" blocks, in the order written.
mapfile -t commands < <(awk '/^## Checking on your own Windows machine$/ { in_section = 1; next }
  in_section && /^## / { exit }
  in_section && /^```bat selftest$/ { block = 1; next }
  block && /^```/ { block = 0; next }
  block { print }' docs/integration.md)
if [ "${#commands[@]}" -lt 1 ] || [ "${commands[0]}" != selftest.exe ]; then
  echo "FAIL selftest-guide-commands: the guide's first command is '${commands[0]:-}', want selftest.exe"
  exit 1
fi

# run <n> <command>: the command through cmd in the unpacked folder, its output in a file (a
# process left behind could hold a pipe open). Far above a whole run (under two minutes), so that
# a hang ends as a failure.
run() {
  (cd "$dir" && timeout 600 wine cmd /c "$2" </dev/null) >"$work/out.$1" 2>&1
  echo $? >"$work/status.$1"
  tr -d '\r' <"$work/out.$1" >"$work/text.$1"
}
cases() { grep -E '^(PASS|FAIL|SKIP) ' "$work/text.$1"; }
summary() { grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$work/text.$1"; }
# Under Wine every case can be set up: a skip here is a failure, with the self-test's reason.
skips_fail() { sed -nE 's/^SKIP ([^:]*): (.*)/FAIL \1: skipped under Wine, where it must run: \2/p' "$work/text.$1"; }

folders_before=$(selftest_work_folders)
run 0 "${commands[0]}"
grep -E '^(PASS|FAIL|#) ' "$work/text.0"
skips_fail 0
full=$(summary 0)
if [ -z "$full" ]; then
  # What cmd sees in that folder right after, for a start that did not find the program there.
  seen=$(cd "$dir" && timeout 60 wine cmd /c "cd & if exist selftest.exe (echo selftest.exe is there) else (echo no selftest.exe)" </dev/null 2>&1 | tr -d '\r' | tr '\n' ' ')
  echo "FAIL selftest-run: ended with status $(cat "$work/status.0") before its count: $(grep -vE '^(PASS|FAIL|SKIP|#) ' "$work/text.0" | tail -n 3 | tr '\n' ' ')(then cmd in $dir: $seen)"
elif [[ $full == *" 0 failed, "* ]] && [ "$(cat "$work/status.0")" != 0 ]; then
  echo "FAIL selftest-run: nothing failed, yet it exited with status $(cat "$work/status.0")"
fi

# Nothing but its own lines: a program it ran with no standard handles, or one that wrote where it
# should not, would show here.
check selftest-prints-only-its-own-lines "$(grep -vE '^(PASS|FAIL|SKIP|#) |^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$work/text.0")" ""

# It removes the folder it made, and ends every process it started.
check selftest-removes-its-work-folder "$(selftest_work_folders)" "$folders_before"
check selftest-leaves-no-process-running "$(selftest_left_running)" ""

# The other commands: --list names exactly the cases of the full run; a filter runs just the cases
# whose names hold one of its words, and counts them.
all=$(cases 0 | sed -E 's/^(PASS|FAIL|SKIP) //; s/: .*//')
for ((i = 1; i < ${#commands[@]}; i++)); do
  c=${commands[$i]}
  run "$i" "$c"
  read -r -a words <<<"$c"
  if [ "${words[1]:-}" = --list ]; then
    check "selftest-guide-list-names-every-case" "$(cat "$work/text.$i")" "$all"
    continue
  fi
  want=$(grep -iF "$(printf '%s\n' "${words[@]:1}")" <<<"$all")
  got=$(cases "$i" | sed -E 's/^(PASS|FAIL|SKIP) //; s/: .*//')
  n=$(grep -c . <<<"$want")
  check "selftest-guide-filter-$(printf '%s' "${words[*]:1}" | tr -c 'a-z0-9\n' '-')" "$got|$(summary "$i")|$(cat "$work/status.$i")" \
    "$want|$n passed, 0 failed, 0 skipped|0"
done

# Each group the guide names selects exactly its own cases: a prefix the names that start with it,
# a whole name only itself (the self-test matches a filter anywhere in a name, in either case of
# its letters, as grep -iF does); and every case is in one of them.
wrong= covered=
while read -r g; do
  picked=$(grep -iF -- "$g" <<<"$all")
  own=$(grep -E -- "^$g" <<<"$all")
  [[ $g == *- ]] || own=$(grep -xF -- "$g" <<<"$all")
  [ -n "$own" ] && [ "$picked" = "$own" ] || wrong+=" $g selects $(grep -c . <<<"$picked") cases, its own $(grep -c . <<<"$own");"
  covered+=$own$'\n'
done < <(tools/selftest_groups.sh)
uncovered=$(grep -vxF -f <(grep . <<<"$covered") <<<"$all" | tr '\n' ' ')
check selftest-guide-groups-select-their-cases "$wrong${uncovered:+ in no group: $uncovered}" ""

# A filter that matches nothing, beside one that matches: nothing runs, status 2, and its one line
# names every filter that matched nothing.
run typo "selftest.exe status-zero nosuch Other-Typo"
check selftest-unmatched-filter-refused "$(cat "$work/text.typo")|$(cat "$work/status.typo")" \
  'selftest.exe: no case name contains "nosuch", "Other-Typo"; nothing was run; selftest.exe --list names them all|2'

# The kit's README.txt: the file of the tree, with Windows line ends, and its commands the guide's.
readme=$dir/README.txt
check selftest-kit-has-its-readme "$(tr -d '\r' <"$readme" 2>&1 | cmp - tests/selftest/README.txt 2>&1 && grep -c $'\r$' <"$readme")" \
  "$(grep -c '' tests/selftest/README.txt)"
readme_commands=$(sed -n 's/^    \(selftest\.exe.*\)$/\1/p' tests/selftest/README.txt | tr -d '\r')
report=$(grep -o '(`selftest.exe > selftest.txt 2>&1`)' docs/integration.md | tr -d '()`')
check selftest-kit-readme-commands-are-the-guides "$readme_commands" "${commands[0]}
$report"

# Started in a console of its own, as by a double-click (`start` gives it a new one), it keeps
# that console open until a key is pressed: still running seconds after its --list, gone once a
# key (A) is pressed in it.
press_key=build/win/node/press_key.exe
require selftest-double-click-setup "$press_key"
exe=$(winepath -w "$dir/selftest.exe" 2>/dev/null)
waiting() { ps -eo pid=,args= | grep -F -- "$exe --list" | grep -v grep | awk '{ print $1 }'; }
(cd "$dir" && timeout 60 wine start /unix "$PWD/selftest.exe" --list </dev/null >/dev/null 2>&1)
sleep 4
before=$(waiting | grep -c .)
wine "$press_key" down 65 </dev/null >/dev/null 2>&1
wine "$press_key" up 65 </dev/null >/dev/null 2>&1
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -z "$(waiting)" ] && break; sleep 0.5; done
after=$(waiting | grep -c .)
for pid in $(waiting); do kill "$pid"; done
check selftest-in-its-own-console-waits-for-a-key "$before $after" "1 0"

# The planted group again in a copy of the prefix where a plant would be taken: Wine prefers its
# builtin libraries, so the programs and the control take native ones first, by file name, and the
# current directory is searched before the system directory (SafeDllSearchMode 0), as faults.sh
# does. The control imports user32.dll itself, so only its winmm.dll is native first.
fp=$WINEPREFIX-selftest-planted
trap 'prefix_copy_stop "$fp"; wine_env_stop' EXIT
prefix_copy_stop "$fp"
prefix_copy selftest-planted "$WINEPREFIX" "$fp"
prefix_native_first "$fp" tarvel_foreground zol_ptt_hook
printf '\n[Software\\\\Wine\\\\AppDefaults\\\\planted_control.exe\\\\DllOverrides]\n"winmm"="native,builtin"\n' >>"$fp/user.reg"
prefix_copy_start "$fp"
(cd "$dir" && WINEPREFIX=$fp timeout 600 wine cmd /c "selftest.exe planted" </dev/null) >"$work/out.planted" 2>&1
echo $? >"$work/status.planted"
tr -d '\r' <"$work/out.planted" >"$work/text.planted"
grep -E '^(PASS|FAIL|#) ' "$work/text.planted" | sed -E 's/^(PASS|FAIL) /\1 overrides-/'
skips_fail planted | sed 's/^FAIL /FAIL overrides-/'
want=$(grep '^planted-' <<<"$all")
check selftest-planted-with-overrides-all-pass "$(cases planted | sed -E 's/: .*//')|$(summary planted)|$(cat "$work/status.planted")" \
  "$(sed 's/^/PASS /' <<<"$want")|$(grep -c . <<<"$want") passed, 0 failed, 0 skipped|0"
# Here the control must show that each plant would be taken, or the rows above prove nothing.
check selftest-planted-control-takes-each-plant "$(grep '^# planted control' "$work/text.planted")" \
  "# planted control, winmm.dll beside the exe: taken
# planted control, winmm.dll in the current directory: taken"
