# shellcheck shell=bash
# shellcheck disable=SC2034  # the settings are read by tools/debian_root.sh through namerefs
# Sourced by the scripts that run the x86-64 programs under a second Wine: Debian 13's Wine 10 in
# an x86-64 Debian root (tools/debian_root.sh), beside Debian 12's Wine 8 of this machine.
#
# The root is made once per machine (debootstrap and apt-get, about 4 minutes) and kept as a
# tarball in WINE10_CACHE; each clone unpacks it into build/wine10/root. The suites' Wine prefix
# is made inside it by tools/wine_env.sh on the first run, and stays with the unpacked root.
WINE10_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/debian_root.sh"
WINE10_SOURCE=$WINE10_TOP/tools/wine10_root.sh
WINE10_CACHE="${WINE10_CACHE:-/var/tmp/desktop-native-wine10}"
WINE10_ARCH=amd64
WINE10_SUITE=trixie
WINE10_MIRROR="${WINE10_MIRROR:-${ARM64_MIRROR:-}}"
# procps and xxd: the suites' pgrep and xxd, as on this machine.
WINE10_PACKAGES="wine wine64 xvfb xauth procps xxd"
WINE10_MINUTES=4
WINE10_PREFIX=
# The probe's console cases run the parent on a pty.
WINE10_PTS=1
# Bump when the recipe above changes, so that an old tarball is not reused.
WINE10_RECIPE=2
WINE10_TARBALL="$WINE10_CACHE/$WINE10_SUITE-wine-r$WINE10_RECIPE.tar.zst"
WINE10_ROOT="$WINE10_TOP/build/wine10/root"
WINE10_WHY=

# wine10_stage file...: a fresh /t/src in the root holding these files of the tree, at the same
# paths, so that the suites run there as they do here.
wine10_stage() {
  rm -rf "$WINE10_ROOT/t"
  mkdir -p "$WINE10_ROOT/t/src"
  (cd "$WINE10_TOP" && cp -r --parents "$@" "$WINE10_ROOT/t/src/")
}

# wine10_inside seconds command...: runs command in the root, from /t/src.
wine10_inside() {
  local seconds=$1
  shift
  debian_root_inside WINE10 "$seconds" /bin/sh -c 'cd /t/src && exec "$@"' wine10 "$@"
}

# wine10_runtimes runtime...: the pinned Windows runtimes (tools/win_runtime.sh) in the staged root
# as /t/rt/<runtime>.exe; WINE10_WHY on failure. Copies, never links: deno.exe links its own file
# elsewhere, and the pinned ones stay as fetched.
wine10_runtimes() {
  local runtime exe
  mkdir -p "$WINE10_ROOT/t/rt"
  for runtime in "$@"; do
    exe=$("$WINE10_TOP/tools/win_runtime.sh" "$runtime" 2>"$WINE10_ROOT/t/rt/fetch.log") &&
      cp "$exe" "$WINE10_ROOT/t/rt/$runtime.exe" ||
      { WINE10_WHY="tools/win_runtime.sh $runtime: $(tail -n 1 "$WINE10_ROOT/t/rt/fetch.log")"; return 1; }
  done
}

# wine10_unstage: the staged files gone again, the runtimes' hundreds of megabytes with them.
wine10_unstage() { rm -rf "$WINE10_ROOT/t"; }

# wine10_suite suite seconds done-line out file...: a suite's Wine 10 half. Stages the suite and the
# files it needs beside the tree's Wine tools (then runs WINE10_AFTER_STAGE, if set, to add what is
# not a file of the tree), runs `bash tests/<suite>.sh --inside` there for at most seconds with its
# output in out, and prints its PASS and FAIL lines; one FAIL more when the root is not to be had or
# the run ended before printing done-line.
wine10_suite() {
  local suite=$1 seconds=$2 done_line=$3 out=$4 rc
  shift 4
  if ! debian_root_ready WINE10; then
    echo "FAIL $suite-wine10: $WINE10_WHY"
    return
  fi
  wine10_stage tools/wine_env.sh tools/test_lib.sh tools/wine_fixed_layout "tests/$suite.sh" "$@"
  [ -z "${WINE10_AFTER_STAGE:-}" ] || "$WINE10_AFTER_STAGE"
  wine10_inside "$seconds" env WINE_ENV_PREFIX=/root/suites/prefix bash "tests/$suite.sh" --inside >"$out" 2>&1
  rc=$?
  wine10_unstage
  grep -E '^(PASS|FAIL) ' "$out"
  grep -qx "$done_line" "$out" ||
    echo "FAIL $suite-wine10-cases: ended early with status $rc: $(grep -vE '^(PASS|FAIL) ' "$out" | tail -n 3 | tr '\n' ' ')"
}
