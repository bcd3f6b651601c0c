#!/usr/bin/env bash
# Abnormal ends and planted libraries under Wine, for both programs: procedures missing from a user32.dll in the system directory, no user32.dll with no standard error, and a control showing that a user32.dll planted beside the exe or in the current directory would be taken (the programs' rows and winmm.dll's are the self-test's planted-*, run with the same overrides by tests/e2e/selftest.sh).
# Runs in a throw-away copy of the prefix, whose system directory and registry it is free to change.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
root=$PWD
source tools/wine_env.sh

probe=dist/tarvel_foreground.exe
watcher=dist/zol_ptt_hook.exe
parent=build/win/e2e/probe_parent.exe
control=build/win/e2e/probe_bare_load.exe
fx=build/win/fixtures
require faults-setup "$probe" "$watcher" "$parent" "$control" "$fx/user32.dll" \
  "$fx/stub_none/user32.dll" "$fx/stub_foreground/user32.dll"

wine_env_start x
work=$root/build/e2e/faults
fp=$WINEPREFIX-faults
trap 'prefix_copy_stop "$fp"; wine_env_stop' EXIT
prefix_copy_stop "$fp"
rm -rf "$work"
mkdir -p "$work"
prefix_copy faults "$WINEPREFIX" "$fp"
system32=$fp/drive_c/windows/system32

# Overrides for the programs under test only, by file name, so that Wine's own processes and the
# parent keep the system's libraries: native first where a library is planted or stubbed, none at
# all for the *_nouser32 copies. The current directory is searched before the system directory
# (SafeDllSearchMode 0), so that a bare-name load would take a library planted there.
prefix_native_first "$fp" tarvel_foreground zol_ptt_hook probe_bare_load
{
  for exe in tarvel_foreground zol_ptt_hook probe_bare_load; do
    printf '\n[Software\\\\Wine\\\\AppDefaults\\\\%s_nouser32.exe\\\\DllOverrides]\n"user32"=""\n' "$exe"
  done
  printf '\n[Software\\\\Wine\\\\AppDefaults\\\\probe_parent.exe\\\\DllOverrides]\n"user32"="builtin"\n"winmm"="builtin"\n'
} >>"$fp/user.reg"

prefix_copy_start "$fp"

zpath() { printf 'Z:%s' "$(realpath -m "$1")"; }
# fparent <dir> <parent arguments...>: the parent in the copy, started in <dir>; prints its report
# without the foreground field. Its own output goes to files, never to a pipe held open by Wine.
fparent() {
  local dir=$1
  shift
  (cd "$dir" && WINEPREFIX=$fp timeout 60 wine "$root/$parent" "$@") >"$work/report" 2>"$work/parent.err"
  local r
  r=$(tr -d '\r' <"$work/report")
  printf '%s' "${r#foreground=* }"
}
# The child's standard output from a report, as text.
stdout_of() { printf '%s' "$1" | sed -n 's/.*out=\([0-9a-f]*\) .*/\1/p' | unhex; }
# The child's standard error from a report, without Wine's own lines.
stderr_of() { printf '%s' "${1##*err=}" | unhex | tr -d '\r' | grep -v '^wine: '; }
# What the parent itself got on its standard error, Wine's own lines left out.
parent_stderr() { tr -d '\r' <"$work/parent.err" | grep -v '^wine: '; }
# An abnormal end: status 2, nothing on standard output, a diagnostic holding each of the words.
check_abnormal() {  # name report words...
  local name=$1 r=$2 why='' diag word
  shift 2
  diag=$(stderr_of "$r")
  [[ $r == "exit=2 out= err="* ]] || why+=" status and standard output '${r%% err=*}', want 'exit=2 out=';"
  for word in "$@"; do
    grep -qF -- "$word" <<<"$diag" || why+=" no '$word' in the diagnostic;"
  done
  if [ -z "$why" ]; then echo "PASS $name"; else echo "FAIL $name:$why diagnostic '$diag'"; fi
}
# The system's text for an error, as the control gives it after "none <code> " or "missing <code> ".
control_text() {  # report
  local out
  out=$(stdout_of "$1")
  printf '%s' "${out#* * }"
}

# --- Planted user32.dll beside the exe and in the current directory ---
# The fake leaves "<its path>.loaded" behind when a process loads it. A control loading by bare name
# shows that each plant would be taken under these overrides; that the programs take neither, nor a
# planted winmm.dll, is the self-test's planted-* group, which tests/e2e/selftest.sh runs with them.
mkdir -p "$work/beside" "$work/cwd" "$work/clean"
cp "$probe" "$watcher" "$control" "$work/clean/"
cp "$control" "$fx/user32.dll" "$work/beside/"
cp "$fx/user32.dll" "$work/cwd/"
markers() { (cd "$work" && find beside cwd -maxdepth 1 -name '*.loaded' | sort | paste -sd ' '); }
planted=$(printf planted | hex)
# Name | directory started in (under $work) | parent options | program | arguments | report | markers left.
plants=(
  "control-takes-user32-beside-the-exe|.||beside/probe_bare_load.exe|user32.dll|exit=0 out=$planted err=|beside/user32.dll.loaded"
  "control-takes-user32-in-the-current-directory|cwd||clean/probe_bare_load.exe|user32.dll|exit=0 out=$planted err=|cwd/user32.dll.loaded"
)
for row in "${plants[@]}"; do
  IFS='|' read -r name dir options program args want want_markers <<<"$row"
  find "$work/beside" "$work/cwd" -name '*.loaded' -delete
  # shellcheck disable=SC2086  # $options is zero or more words
  got=$(fparent "$work/$dir" $options run "$(zpath "$work/$program")" $args)
  check_got="$got markers=$(markers)"
  check_want="$want markers=$want_markers"
  if [ "$check_got" = "$check_want" ]; then echo "PASS planted-$name"; else echo "FAIL planted-$name: got '$check_got', want '$check_want'"; fi
done

# --- No user32.dll, and no standard error handle: status 2 and nothing else ---
for exe in tarvel_foreground zol_ptt_hook probe_bare_load; do
  cp "$work/clean/$exe.exe" "$work/clean/${exe}_nouser32.exe"
done
r=$(fparent "$work" run "$(zpath "$work/clean/probe_bare_load_nouser32.exe")")
cannot_load=$(control_text "$r")
if [[ $(stdout_of "$r") == "none "* ]]; then
  echo "PASS no-user32-control-cannot-load"
else
  echo "FAIL no-user32-control-cannot-load: got '$r'"
fi
# Program | arguments. A standard error pipe first: the diagnostic is there; then a null handle and
# INVALID_HANDLE_VALUE (which Wine hands the child as a null handle), and nothing may reach the
# parent's own handles either.
for row in 'tarvel_foreground|' 'zol_ptt_hook|65'; do
  IFS='|' read -r exe args <<<"$row"
  copy=$(zpath "$work/clean/${exe}_nouser32.exe")
  # shellcheck disable=SC2086  # $args is zero or one word
  check_abnormal "no-user32-$exe-diagnostic" "$(fparent "$work" run "$copy" $args)" "cannot load" user32.dll "$cannot_load"
  for handle in null invalid; do
    # shellcheck disable=SC2086
    got="$(fparent "$work" --stderr "$handle" run "$copy" $args) parent-stderr='$(parent_stderr)'"
    want="exit=2 out= err= parent-stderr=''"
    if [ "$got" = "$want" ]; then echo "PASS no-user32-$exe-stderr-$handle-status-only"; else echo "FAIL no-user32-$exe-stderr-$handle-status-only: got '$got', want '$want'"; fi
  done
done

# --- Procedures missing from the user32.dll of the system directory ---
# Stub | program | arguments | the procedure the run needs first that the stub lacks. The stub with
# GetForegroundWindow shows that the probe's diagnostic names the procedure that was missing, not
# the first of its table; and the system's own user32.dll lacks neither.
stubs=(
  'stub_none|probe_bare_load|user32.dll GetForegroundWindow|GetForegroundWindow'
  'stub_none|tarvel_foreground||GetForegroundWindow'
  'stub_none|zol_ptt_hook|65|GetAsyncKeyState'
  'stub_foreground|probe_bare_load|user32.dll GetWindowThreadProcessId|GetWindowThreadProcessId'
  'stub_foreground|tarvel_foreground||GetWindowThreadProcessId'
)
missing_text=
for row in "${stubs[@]}"; do
  IFS='|' read -r stub exe args procedure <<<"$row"
  cp "$fx/$stub/user32.dll" "$system32/user32.dll"
  # shellcheck disable=SC2086  # $args is zero or more words
  r=$(fparent "$work" run "$(zpath "$work/clean/$exe.exe")" $args)
  name=$stub-$exe-missing-$procedure
  if [ "$exe" = probe_bare_load ]; then
    # The control proves the stub is what the system directory gives, and tells the system's text.
    missing_text=$(control_text "$r")
    out=$(stdout_of "$r")
    if [[ $out == "missing "* ]]; then echo "PASS $name-control"; else echo "FAIL $name-control: got '$r' ('$out')"; fi
  else
    check_abnormal "$name" "$r" "$procedure" user32.dll "$missing_text"
  fi
done
