#!/usr/bin/env bash
# End-to-end runs of dist/zol_ptt_hook.exe under Wine: a real parent starts it from raw command lines with its output on a pipe and injects keys and mouse buttons with SendInput.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

watcher=dist/zol_ptt_hook.exe
parent=build/win/e2e/ptt_parent.exe
require ptt-setup "$watcher" "$parent"

wine_env_start x
work=build/e2e/ptt
rm -rf "$work"
mkdir -p "$work/dir with spaces"
spaced="$work/dir with spaces/zol_ptt_hook.exe"
cp "$watcher" "$spaced"

# parent <subcommand> <exe> <raw command line> [args...]: the command line goes as hex, untouched.
# Lines that Wine itself prints on standard error begin "wine: " and are not ours.
parent() {
  local sub=$1 exe=$2 line=$3
  shift 3
  # A file, not a pipe: a process left behind could hold a pipe open and stall the read.
  timeout 30 wine "$parent" "$sub" "$exe" "$(printf '%s' "$line" | hex)" "$@" >"$work/report" 2>&1
  grep -v '^wine: ' "$work/report"
}
# The report of a watcher that exited with this status having written nothing anywhere.
ended() { printf 'exit=%s out= err=' "$1"; }
down=444f574e0a
up=55500a
pairs() { local s='' i; for ((i = 0; i < $1; i++)); do s+=$down$up; done; printf '%s' "$s"; }

# Program (dist, or spaced: a copy in "dir with spaces") | raw command line ({exe} is its full
# Windows path) | report: an exit status and nothing written, or still running a second after its
# first poll with nothing written while no key is pressed.
zeros40=$(printf '0%.0s' {1..40})
tab=$'\t'
statuses=(
  "no-argument|dist|\"{exe}\"|$(ended 2)"
  "empty-command-line|dist||$(ended 2)"
  "program-name-runs-on-past-its-quote|dist|\"{exe}\"65|$(ended 2)"
  "empty-argument|dist|\"{exe}\" \"\"|$(ended 3)"
  "empty-argument-then-65|dist|\"{exe}\" \"\" 65|$(ended 3)"
  "zero|dist|\"{exe}\" 0|$(ended 3)"
  "256|dist|\"{exe}\" 256|$(ended 3)"
  "minus-zero|dist|\"{exe}\" -0|$(ended 3)"
  "minus-one|dist|\"{exe}\" -1|$(ended 3)"
  "plus-alone|dist|\"{exe}\" +|$(ended 3)"
  "underscore|dist|\"{exe}\" 6_5|$(ended 3)"
  "hex-prefix|dist|\"{exe}\" 0x41|$(ended 3)"
  "trailing-letter|dist|\"{exe}\" 65a|$(ended 3)"
  "decimal-point|dist|\"{exe}\" 6.5|$(ended 3)"
  "quoted-leading-space|dist|\"{exe}\" \" 65\"|$(ended 3)"
  "quoted-inner-space|dist|\"{exe}\" \"6 5\"|$(ended 3)"
  "escaped-quote-is-literal|dist|\"{exe}\" \\\"65|$(ended 3)"
  "fullwidth-digits|dist|\"{exe}\" ６５|$(ended 3)"
  "two-to-the-64-plus-65|dist|\"{exe}\" 18446744073709551681|$(ended 3)"
  "unquoted-path-with-spaces|spaced|{exe} 65|$(ended 3)"
  "one|dist|\"{exe}\" 1|running out= err="
  "255|dist|\"{exe}\" 255|running out= err="
  "plus-65|dist|\"{exe}\" +65|running out= err="
  "leading-zeros|dist|\"{exe}\" 0065|running out= err="
  "plus-leading-zeros-255|dist|\"{exe}\" +0255|running out= err="
  "forty-zeros-then-65|dist|\"{exe}\" ${zeros40}65|running out= err="
  "extra-arguments-ignored|dist|\"{exe}\" 65 extra \"args\" 0 -1|running out= err="
  "quoted-argument|dist|\"{exe}\" \"65\"|running out= err="
  "quote-inside-argument|dist|\"{exe}\" 6\"5\"|running out= err="
  "tab-separated|dist|\"{exe}\"${tab}65${tab}|running out= err="
  "quoted-path-with-spaces|spaced|\"{exe}\" 65|running out= err="
)
for row in "${statuses[@]}"; do
  IFS='|' read -r name program line want <<<"$row"
  exe=$watcher
  [ "$program" = spaced ] && exe=$spaced
  check "status-$name" "$(parent status "$exe" "$line")" "$want"
done

# Raw command line | code pressed | presses | hold ms | gap ms | exact bytes written (hex).
# Holds and gaps stay well above the 50 ms for which Wine may keep reporting a key as still up.
presses=(
  "key-65-alternates|\"{exe}\" 65|65|4|90|90|$(pairs 4)"
  "long-hold-one-pair|\"{exe}\" 65|65|2|300|150|$(pairs 2)"
  "other-key-unreported|\"{exe}\" 65|66|2|90|90|"
  "leading-zeros-watch-65|\"{exe}\" 0065|65|2|90|90|$(pairs 2)"
  "mouse-left-button-1|\"{exe}\" 1|1|2|90|90|$(pairs 2)"
  "mouse-x-button-5|\"{exe}\" 5|5|2|90|90|$(pairs 2)"
  "code-255|\"{exe}\" +0255|255|2|90|90|$(pairs 2)"
)
for row in "${presses[@]}"; do
  IFS='|' read -r name line vk count hold gap want <<<"$row"
  check "presses-$name" "$(parent presses "$watcher" "$line" "$vk" "$count" "$hold" "$gap")" "running out=$want"
done

check held-before-start-reported-at-once "$(parent held "$watcher" '"{exe}" 65' 65)" "held=$down released=$up"
# Nothing of the watcher's may reach the parent's own standard handles either.
check no-standard-handles-keeps-running "$(parent nostdout "$watcher" '"{exe}" 65' 65 3)" "running"
check closed-pipe-keeps-running "$(parent closedpipe "$watcher" '"{exe}" 65' 65 3)" "before=$down$up running"

# user32.dll taken away in the Unix environment of the wine command, which the watcher inherits.
# The key argument is checked before user32.dll is needed, so only a good one meets the abnormal end.
# Wine's own services are up already (wine_env_start): had this been the server's first program,
# they would have started without user32.dll too and every later program of the session would hang.
nouser32() { WINEDLLOVERRIDES="user32=" parent status "$watcher" "$1"; }
r=$(nouser32 '"{exe}" 65')
err=$(printf '%s' "${r##*err=}" | unhex | grep -v '^wine: ')
if [[ $r == "exit=2 out= err="* ]] && [[ $err == *user32.dll* ]]; then
  echo "PASS no-user32-abnormal-end"
else
  echo "FAIL no-user32-abnormal-end: got '$r' (stderr '$err'), want exit 2, nothing on stdout, a diagnostic naming user32.dll"
fi
check no-user32-no-argument-silent "$(nouser32 '"{exe}"')" "$(ended 2)"
check no-user32-bad-argument-silent "$(nouser32 '"{exe}" 0')" "$(ended 3)"
