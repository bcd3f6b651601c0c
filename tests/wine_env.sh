#!/usr/bin/env bash
# tools/wine_env.sh makes, remakes or uses only prefixes of its own: a user's prefix named by
# WINE_ENV_PREFIX is refused by name and left as it was. Wine itself is stubbed: the stubs record
# what they were asked to do, so no real prefix is booted.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh

work=$PWD/build/wine-env-test
rm -rf "$work"
mkdir -p "$work/bin"
for tool in wine wineserver; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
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
