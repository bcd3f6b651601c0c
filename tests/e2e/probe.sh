#!/usr/bin/env bash
# End-to-end runs of dist/tarvel_foreground.exe under Wine and Xvfb that only a script can set up: a pty console, a missing and a planted user32.dll.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

probe=dist/tarvel_foreground.exe
parent=build/win/e2e/probe_parent.exe
control=build/win/e2e/probe_bare_load.exe
fake=build/win/fixtures/user32.dll
require probe-setup "$probe" "$parent" "$control" "$fake"

wine_env_start x
notepad=$WINEPREFIX/drive_c/windows/system32/notepad.exe
work=build/e2e/probe
rm -rf "$work"
mkdir -p "$work"
# Wine's own service processes, started by the first program of a fresh server, inherit that
# program's standard handles and outlive it; so output is caught in files, never in a pipe that
# would then never reach its end, and the first program here writes nowhere.
timeout 60 wine "$control" >/dev/null 2>&1

# A copy of Wine's notepad under the given name inside $work; prints its path.
window() {
  mkdir -p "$(dirname "$work/$1")"
  cp "$notepad" "$work/$1"
  printf '%s' "$work/$1"
}
parent() {
  timeout 60 wine "$parent" "$@" >"$work/parent.out" 2>&1
  cat "$work/parent.out"
}
# The report the parent gives when the probe printed exactly these bytes (printf %b text) and nothing else.
clean_report() { printf 'foreground=%s exit=0 out=%s err=' "$1" "$(printf '%b' "$2" | hex)"; }

# The probe naming windows under non-ASCII names to a pipe, with extra arguments, with no
# foreground window and with Wine's desktop window in the foreground is the self-test's
# (tests/e2e/selftest.sh); here stays what needs the script: Wine's tty console, and a user32.dll
# taken away or preferred by a load-order override.
# The window programs the cases below put in the foreground.
for file in ÄPFEL.EXE ΟΔΟΣ.EXE "$(printf '\xe2\x84\xaaELVIN.EXE')" NOTEPAD.EXE; do window "$file" >/dev/null; done
apfel=$work/ÄPFEL.EXE

# Console path: the probe shares the parent's console on a pty (pty-console-*; the self-test's
# console-* write to a console screen buffer). Wine's tty console wraps the text in cursor escapes
# and writes a surrogate pair as two U+FFFD, so only BMP names are compared here.
ptys=(
  'latin-umlaut|ÄPFEL.EXE|\xc3\xa4pfel.exe|'
  'greek-small-sigma-not-final|ΟΔΟΣ.EXE|\xce\xbf\xce\xb4\xce\xbf\xcf\x83.exe|'
  'kelvin-sign-two-bytes-shorter|\xe2\x84\xaaELVIN.EXE|kelvin.exe|'
  'no-foreground-window|NOTEPAD.EXE||--close-window'
)
for row in "${ptys[@]}"; do
  IFS='|' read -r name file want extra <<<"$row"
  w=$work/$(printf '%b' "$file")
  rm -f "$work/pty.report"
  # shellcheck disable=SC2086  # $extra is one option or none
  cmd=$(printf '%q ' wine "$parent" --console --report "$work/pty.report" --window "$w" $extra run "$probe")
  LANG=C.UTF-8 LC_ALL=C.UTF-8 timeout 60 script -qc "$cmd" /dev/null </dev/null >"$work/pty.out"
  text=$(LC_ALL=C sed -e 's/\x1b\[[0-9;?]*[ -\/]*[@-~]//g' -e 's/\x1b\][^\x07]*\x07//g' "$work/pty.out" | tr -d '\r' | hex)
  report=$(cat "$work/pty.report" 2>/dev/null)
  state=ok
  [ -n "$extra" ] && state=none
  check "pty-console-$name" "$text $report" "$(printf '%b' "$want" | hex) foreground=$state exit=0 out= err="
done

# No user32.dll at all: an abnormal end with status 2 and a diagnostic naming the library and giving
# the system's text for the error. The control shows what the loader says under the same override.
WINEDLLOVERRIDES="user32=" timeout 60 wine "$control" >"$work/control.out" 2>/dev/null
control_says=$(cat "$work/control.out")
if [[ $control_says == "none "* ]]; then
  echo "PASS missing-user32-control-cannot-load"
else
  echo "FAIL missing-user32-control-cannot-load: bare-name load gave '$control_says'"
fi
system_text=${control_says#none * }
WINEDLLOVERRIDES="user32=" timeout 60 wine "$probe" >"$work/missing.out" 2>"$work/missing.err"
rc=$?
diag=$(tr -d '\r' <"$work/missing.err" | grep -v '^wine: ')
why=
[ $rc -eq 2 ] || why+=" exit status $rc;"
[ -s "$work/missing.out" ] && why+=" standard output '$(cat "$work/missing.out")';"
grep -qi 'user32\.dll' <<<"$diag" || why+=" no user32.dll in the diagnostic;"
[ -n "$system_text" ] && ! grep -qF "$system_text" <<<"$diag" && why+=" no '$system_text' in the diagnostic;"
# Wine's own lines are left out of the diagnostic, not out of the report of a failure.
if [ -z "$why" ]; then echo "PASS missing-user32-abnormal-end"; else echo "FAIL missing-user32-abnormal-end:$why standard error '$(tr -d '\r' <"$work/missing.err" | tr '\n' '|')'"; fi

# A user32.dll planted beside the program, preferred over the system's by the override. The control
# proves a bare-name load takes it; the probe must take the system's and still give the right answer.
plant=$work/plant
mkdir -p "$plant"
cp "$fake" "$control" "$probe" "$plant/"
markers() { find "$plant" -maxdepth 1 -iname '*.loaded' | wc -l; }
check planted-user32-control-loads-it \
  "$(WINEDLLOVERRIDES=user32=n,b parent --window "$apfel" run "$plant/$(basename "$control")") markers=$(markers)" \
  "$(clean_report ok planted) markers=1"
find "$plant" -maxdepth 1 -iname '*.loaded' -delete
check planted-user32-not-loaded-by-probe \
  "$(WINEDLLOVERRIDES=user32=n,b parent --window "$apfel" run "$plant/$(basename "$probe")") markers=$(markers)" \
  "$(clean_report ok '\xc3\xa4pfel.exe') markers=0"
