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
