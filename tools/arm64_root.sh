# shellcheck shell=bash
# shellcheck disable=SC2034  # the settings are read by tools/debian_root.sh through namerefs
# Sourced by the scripts that run the ARM64 programs: Debian's arm64 Wine in an arm64 Debian
# root (tools/debian_root.sh), run through qemu-user by the kernel's binfmt_misc (only the aarch64
# ELF magic is registered, so no x86-64 program changes how it runs).
#
# The root is made once per machine (debootstrap and apt-get, about 9 minutes) and kept as a
# tarball in ARM64_CACHE; each clone unpacks it into build/arm64/root.
#
# Needs tools/wine_env.sh (for test_lib.sh) sourced first.
ARM64_ROOT_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/debian_root.sh"
ARM64_SOURCE=$ARM64_ROOT_TOP/tools/arm64_root.sh
ARM64_CACHE="${ARM64_CACHE:-/var/tmp/desktop-native-arm64}"
ARM64_ARCH=arm64
ARM64_SUITE=bookworm
# Empty: the archive that this machine's apt sources name (tools/debian_root.sh).
ARM64_MIRROR="${ARM64_MIRROR:-}"
ARM64_PACKAGES="wine wine64 xvfb xauth"
ARM64_MINUTES=10
# The Wine prefix is made with the root: under emulation that takes minutes, once.
ARM64_PREFIX='WINEDLLOVERRIDES="mscoree,mshtml=" wine64 wineboot -i; wineserver -w'
ARM64_PTS=
# Bump when the recipe below changes, so that an old tarball is not reused.
ARM64_RECIPE=1
ARM64_TARBALL="$ARM64_CACHE/$ARM64_SUITE-wine-r$ARM64_RECIPE.tar.zst"
ARM64_ROOT="$ARM64_ROOT_TOP/build/arm64/root"
ARM64_WHY=

# arm64_binfmt: registers the aarch64 interpreter; on refusal sets ARM64_WHY and fails.
arm64_binfmt() {
  local bm=${ARM64_BINFMT:-/proc/sys/fs/binfmt_misc}
  if [ ! -e "$bm/register" ]; then
    mount -t binfmt_misc binfmt_misc "$bm" 2>/dev/null || {
      ARM64_WHY="the kernel refuses to mount binfmt_misc at $bm (not root, or no binfmt_misc support)"
      return 1
    }
  fi
  grep -qx enabled "$bm/qemu-aarch64" 2>/dev/null || update-binfmts --enable qemu-aarch64 >/dev/null 2>&1
  if ! grep -qx enabled "$bm/qemu-aarch64" 2>/dev/null; then
    ARM64_WHY="the kernel refuses binfmt_misc registration of qemu-aarch64 (update-binfmts --enable qemu-aarch64)"
    return 1
  fi
}

arm64_propagation() { debian_root_propagation ARM64; }

# arm64_root_ready: binfmt, the tarball and this clone's unpacked root; ARM64_WHY on failure.
arm64_root_ready() {
  arm64_propagation || return 1
  arm64_binfmt || return 1
  debian_root_ready ARM64
}

# arm64_stage file...: a fresh /t in the root holding these files and the helpers.
arm64_stage() {
  rm -rf "$ARM64_ROOT/t"
  mkdir -p "$ARM64_ROOT/t"
  cp "$@" "$ARM64_ROOT_TOP/tools/test_lib.sh" "$ARM64_ROOT_TOP/tools/arm64_root.sh" \
    "$ARM64_ROOT_TOP/tools/debian_root.sh" "$ARM64_ROOT/t/"
}

# arm64_inside seconds script args...: runs /t/<script> with bash in the root, ended after that
# many seconds at the latest, with everything it started.
arm64_inside() {
  local seconds=$1 script=$2
  shift 2
  debian_root_inside ARM64 "$seconds" /bin/bash "/t/$script" "$@"
}

arm64_inside_start() { debian_root_inside_start wine64; }
