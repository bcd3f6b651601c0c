#!/usr/bin/env bash
# tools/wine_env.sh makes, remakes or uses only prefixes of its own: a user's prefix named by
# WINE_ENV_PREFIX is refused by name and left as it was. Wine itself is stubbed: the stubs record
# what they were asked to do, so no real prefix is booted. Last, the real Wine runs its programs
# with the address space not randomised.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh

work=$PWD/build/wine-env-test
rm -rf "$work"
mkdir -p "$work/bin"
# Each stub records its name, its personality (Linux's, in hex) and its arguments, each in brackets.
for tool in wine wine-stable wineserver; do
  printf '#!/bin/sh\n{ printf "%%s %%s" "%s" "$(cat /proc/self/personality)"; printf " [%%s]" "$@"; echo; } >>"%s/calls"\n' \
    "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done

# name | what is at the prefix's path before | status | wineboot run (1) or not (0) | files after
cases=(
  "user-prefix-refused|user|1|0|system.reg user.reg"
  "new-prefix-made|none|0|1|.made"
  "empty-folder-used|empty|0|1|.made"
  "half-made-by-us-made-again|making|0|1|.made"
  "made-by-us-used-as-it-is|made|0|0|.made drive_c"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name before want_rc want_boot want_files <<<"$row"
  prefix=$work/$name
  case $before in
    user) mkdir -p "$prefix" && printf 'WINE REGISTRY Version 2\n' >"$prefix/system.reg" && : >"$prefix/user.reg" ;;
    empty) mkdir -p "$prefix" ;;
    making) mkdir -p "$prefix/drive_c" && : >"$prefix/.making" ;;
    made) mkdir -p "$prefix/drive_c" && : >"$prefix/.made" ;;
  esac
  rm -f "$work/calls"
  out=$(env -u WINE_ENV_ACTIVE -u DISPLAY PATH="$work/bin:$PATH" WINE_ENV_PREFIX="$prefix" \
    bash -c 'source tools/wine_env.sh && wine_env_start' 2>&1)
  rc=$?
  why=
  [ "$rc" = "$want_rc" ] || why+=" status $rc, want $want_rc;"
  boot=0
  grep -q 'wineboot' "$work/calls" 2>/dev/null && boot=1
  [ "$boot" = "$want_boot" ] || why+=" wineboot run: $boot, want $want_boot;"
  files=$(cd "$prefix" 2>/dev/null && ls -A | tr '\n' ' ')
  [ "$files" = "$want_files " ] || why+=" the prefix holds '$files', want '$want_files ';"
  if [ "$before" = user ]; then
    [ "$(cat "$prefix/system.reg" 2>/dev/null)" = 'WINE REGISTRY Version 2' ] || why+=" system.reg changed;"
    grep -qF "$prefix already exists and was not made by tools/wine_env.sh" <<<"$out" || why+=" the message does not name the prefix;"
    grep -qF "remove $prefix yourself" <<<"$out" || why+=" the message does not say what to do;"
    [ ! -s "$work/calls" ] || why+=" Wine was run: $(tr '\n' ' ' <"$work/calls");"
  fi
  if [ -z "$why" ]; then echo "PASS wine-env-$name"; else echo "FAIL wine-env-$name:$why $out"; fi
done

# Through wine_env_start, both of Wine's launchers (wine, and wine-stable, which winepath and
# wineboot call) run with the address space not randomised (personality ADDR_NO_RANDOMIZE,
# 0x0040000), and get their arguments as they were given, also where a stub comes first on PATH.
prefix=$work/launchers
mkdir -p "$prefix" && : >"$prefix/.made"
rm -f "$work/calls"
out=$(env -u WINE_ENV_ACTIVE -u DISPLAY PATH="$work/bin:$PATH" WINE_ENV_PREFIX="$prefix" \
  bash -c 'source tools/wine_env.sh && wine_env_start && wine x.exe "a b" "" "*" && wine-stable winepath.exe -w "c:d"' 2>&1)
check wine-env-launchers-run-wine-not-randomised-with-the-arguments-given \
  "$(grep -E '^wine(-stable)? ' "$work/calls" 2>/dev/null)$out" \
  "wine 00040000 [cmd] [/c] [exit]
wine 00040000 [x.exe] [a b] [] [*]
wine-stable 00040000 [winepath.exe] [-w] [c:d]"

# prefix_processes: only the processes whose WINEPREFIX is the prefix itself (not a longer name
# that begins with it, nor another variable), picked by their command line, with -i in any case,
# with -p by the program.
pp=$work/pp
sleepers=()
sleep_as() { (unset WINEPREFIX; export "$1"; exec -a "$2" sleep 60) & sleepers+=($!); }
sleep_as WINEPREFIX="$pp" 'Z:\apps\Zol_Ptt_Hook.exe'
sleep_as WINEPREFIX="$pp" tarvel_foreground.exe
sleep_as WINEPREFIX="$pp-x" zol_ptt_hook.exe
sleep_as WINE_ENV_PREFIX="$pp" other.exe
# Each one's command line is its own once it has started sleep.
for ((i = 0; i < 50; i++)); do
  n=0
  for p in "${sleepers[@]}"; do [[ $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) == *" 60 " ]] && n=$((n + 1)); done
  [ $n = ${#sleepers[@]} ] && break
  sleep 0.1
done
check wine-env-prefix-processes-picks-by-prefix-and-command-line \
  "$(prefix_processes "$pp" | sort)|$(prefix_processes -i "$pp" 'zol_ptt_hook')|$(prefix_processes "$pp" 'zol_ptt_hook')|$(prefix_processes -p "$pp" '60')|$(prefix_processes -p "$pp" '^tarvel')" \
  "$(printf '%s\n' "${sleepers[0]} Z:\apps\Zol_Ptt_Hook.exe 60" "${sleepers[1]} tarvel_foreground.exe 60" | sort)|${sleepers[0]} Z:\apps\Zol_Ptt_Hook.exe 60|||${sleepers[1]} tarvel_foreground.exe 60"
kill "${sleepers[@]}" 2>/dev/null
wait "${sleepers[@]}" 2>/dev/null

# The real Wine: a Windows program started by a script, and the program that it starts in turn,
# run not randomised. Under the watcher, which runs until it is ended; a start under Wine takes up
# to 30 s on a busy machine.
source tools/wine_env.sh
wine_env_start
watcher=dist/zol_ptt_hook.exe
if [ ! -e "$watcher" ]; then
  echo "FAIL wine-env-windows-programs-run-not-randomised: $watcher is missing (make test builds it)"
  exit 1
fi
wine cmd /c "$(winepath -w "$watcher") 135" </dev/null >/dev/null 2>&1 &
top=$!
# watcher_pid: the watcher's own process (a Wine program's command line begins with its program).
watcher_pid() {
  local pid cmd
  read -r pid cmd < <(prefix_processes -p "$WINEPREFIX" 'zol_ptt_hook\.exe$') && echo "$pid"
}
child=
for ((i = 0; i < 300; i++)); do
  sleep 0.1
  child=$(watcher_pid) && break
done
if [ -n "$child" ]; then
  got="cmd $(cat "/proc/$top/personality" 2>/dev/null), watcher $(cat "/proc/$child/personality" 2>/dev/null)"
  kill -KILL "$child" 2>/dev/null
else
  got="cmd $(cat "/proc/$top/personality" 2>/dev/null), watcher not seen within 30 s"
  kill -KILL "$top" 2>/dev/null
fi
wait "$top"
check wine-env-windows-programs-run-not-randomised "$got" "cmd 00040000, watcher 00040000"
