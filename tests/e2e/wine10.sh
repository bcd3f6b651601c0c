#!/usr/bin/env bash
# The x86-64 end-to-end suites (the self-test, probe, watcher, faults, parent.hpp's stop, the watcher's short soak) again under a second Win32:
# Debian 13's Wine 10, in a Debian root of its own (tools/wine10_root.sh), driven by the same
# Windows parents. Each case keeps its name, as wine10-<name>; a case whose answer differs between
# the two Wines says so in its suite, with the answer of each.
# The script runs twice: here, where it makes the root ready and copies the tree's files in, and
# then as --inside in that root, where it runs the suites one after another on one Wine server.
set -uo pipefail
suites=(selftest probe ptt faults parent ptt_soak)

if [ "${1:-}" = --inside ]; then
  source tools/wine_env.sh
  # The root's recipe names a suite, not a Wine version: a point release may move it.
  version=$(wine --version 2>/dev/null)
  [[ $version == wine-10.* ]] && echo "PASS wine10-is-wine-10" || echo "FAIL wine10-is-wine-10: wine --version says '$version'"
  wine_env_start x
  export SELFTEST_UNPACKED=build/e2e/selftest-unpacked
  for suite in "${suites[@]}"; do
    echo "== $suite"
    # Far above any suite's run, so that a hang ends as a failure and never stalls the others.
    timeout 900 bash "tests/e2e/$suite.sh" </dev/null >"/tmp/$suite.out" 2>&1
    rc=$?
    tr -d '\r' <"/tmp/$suite.out" | sed -E 's/^(PASS|FAIL) /\1 wine10-/'
    [ $rc -eq 0 ] || echo "FAIL wine10-$suite: exited with status $rc"
  done
  echo "wine10-cases-done"
  exit 0
fi

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh
source tools/wine10_root.sh
require_tool wine10-setup unshare chroot flock zstd debootstrap timeout unzip
require wine10-setup dist/tarvel_foreground.exe dist/zol_ptt_hook.exe build/win/e2e/probe_parent.exe \
  build/win/e2e/ptt_parent.exe build/win/e2e/probe_bare_load.exe build/win/fixtures/user32.dll \
  build/win/node/press_key.exe "dist/desktop-native-helpers-$(cat VERSION)-selftest-x64.zip"

# A step refused while the root is made: one FAIL line saying why, no mount left behind and no
# half-made root in the cache. A mirror that answers nothing refuses debootstrap's first step.
if [ -z "${WINE10_REFUSAL:-}" ]; then
  cache=build/wine10/refused-cache
  rm -rf "$cache"
  # A folder of the user's in the cache, named as the root's work folders are, is not ours to remove.
  mkdir -p "$cache/make.user" && printf 'notes\n' >"$cache/make.user/keep.txt"
  mounts_before=$(wc -l </proc/self/mountinfo)
  refused=$(WINE10_REFUSAL=1 WINE10_CACHE=$PWD/$cache WINE10_MIRROR=http://127.0.0.1:9/debian bash "$self" 2>/dev/null)
  left=$(cd "$cache" 2>/dev/null && find . -mindepth 1 -maxdepth 1 ! -name lock ! -name '*.log' ! -name make.user | tr '\n' ' ')
  if [[ $refused == "FAIL wine10-wine: making the wine10 root failed"* ]] && [ "$(wc -l <<<"$refused")" -eq 1 ] &&
    [ -z "$left" ] && [ -f "$cache/make.user/keep.txt" ] && [ "$(wc -l </proc/self/mountinfo)" = "$mounts_before" ]; then
    echo "PASS wine10-refused-step-one-fail-line-nothing-left"
  else
    echo "FAIL wine10-refused-step-one-fail-line-nothing-left: got '$refused'; left in the cache: '${left}'; the user's make.user/keep.txt $( [ -f "$cache/make.user/keep.txt" ] && echo kept || echo removed); mounts $mounts_before before, $(wc -l </proc/self/mountinfo) after"
  fi
  rm -rf "$cache"
fi
# One FAIL line when the machine cannot make or run the root, saying why.
debian_root_ready WINE10 || { echo "FAIL wine10-wine: $WINE10_WHY"; exit 1; }

# The self-test as its archive holds it, unpacked here (the root has no unzip), with the guide
# whose commands its suite runs.
rm -rf build/e2e/selftest-unpacked
unzip -q "dist/desktop-native-helpers-$(cat VERSION)-selftest-x64.zip" -d build/e2e/selftest-unpacked ||
  { echo "FAIL wine10-setup: cannot unpack the self-test archive"; exit 1; }
staged=(dist/tarvel_foreground.exe dist/zol_ptt_hook.exe build/win/e2e build/win/fixtures build/e2e/selftest-unpacked
  VERSION docs/integration.md tools/wine_env.sh tools/test_lib.sh tools/selftest_groups.sh tests/soak
  tests/e2e/wine10.sh tests/selftest/README.txt build/win/node/press_key.exe)
for suite in "${suites[@]}"; do staged+=("tests/e2e/$suite.sh"); done
wine10_stage "${staged[@]}"
mkdir -p build/e2e
out=build/e2e/wine10.out
# The suites' prefix lives in the root, outside /t, so that it is made once per unpacked root.
wine10_inside 3000 env WINE_ENV_PREFIX=/root/suites/prefix bash tests/e2e/wine10.sh --inside >"$out" 2>&1
rc=$?
grep -E '^(PASS|FAIL) ' "$out"
grep -qx wine10-cases-done "$out" ||
  echo "FAIL wine10-cases: ended early with status $rc: $(grep -vE '^(PASS|FAIL) ' "$out" | tail -n 3 | tr '\n' ' ')"
