# shellcheck shell=bash
# Sourced by the scripts that run the ARM64 programs: Debian's arm64 Wine in an arm64 Debian
# root, run through qemu-user by the kernel's binfmt_misc (only the aarch64 ELF magic is
# registered, so no x86-64 program changes how it runs).
#
# The root is made once per machine (debootstrap and apt-get, about 9 minutes) and kept as a
# tarball in ARM64_CACHE; each clone unpacks it into build/arm64/root. Every run inside it is in
# mount, PID and network namespaces of its own: nothing is mounted outside them, nothing started
# inside outlives them, and an X server inside cannot clash with anyone's display.
#
# Needs tools/wine_env.sh (for test_lib.sh) sourced first.
ARM64_ROOT_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ARM64_CACHE="${ARM64_CACHE:-/var/tmp/desktop-native-arm64}"
ARM64_SUITE=bookworm
ARM64_MIRROR="${ARM64_MIRROR:-http://deb.debian.org/debian}"
ARM64_PACKAGES="wine wine64 xvfb xauth"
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

# unshare's --propagation for the namespaces: private; or, inside a chroot (whose "/" is no mount
# point, so that unshare cannot make it private), unchanged, but only where no mount is shared,
# so that nothing mounted in there can show up outside.
arm64_propagation() {
  if [ -z "${ARM64_PROPAGATION:-}" ]; then
    if unshare --mount --propagation private true 2>/dev/null; then ARM64_PROPAGATION=private
    elif ! grep -q ' shared:' /proc/self/mountinfo 2>/dev/null; then ARM64_PROPAGATION=unchanged
    else
      ARM64_WHY="cannot make a private mount namespace: / is no mount point and some mounts are shared"
      return 1
    fi
    export ARM64_PROPAGATION
  fi
}

# arm64_in_root root command...: runs command in root with a bare environment, in namespaces
# of its own. Anything still running in there when the command ends is killed with it.
arm64_in_root() {
  local root=$1
  shift
  unshare --mount --propagation "$ARM64_PROPAGATION" --pid --net --fork --kill-child --mount-proc="$root/proc" \
    /bin/sh -c '
      root=$1; shift
      mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mkdir -p "$root/dev/shm" &&
      mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" || exit 125
      exec chroot "$root" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 \
        PATH=/usr/lib/wine:/usr/sbin:/usr/bin:/sbin:/bin WINEPREFIX=/root/prefix WINEDEBUG=-all "$@"
    ' arm64-root "$root" "$@"
}

# The tarball, made under a lock so that concurrent first runs make it once.
arm64_tarball() {
  [ -s "$ARM64_TARBALL" ] && return 0
  mkdir -p "$ARM64_CACHE" || { ARM64_WHY="cannot make $ARM64_CACHE"; return 1; }
  exec 8>"$ARM64_CACHE/lock"
  flock 8
  if [ ! -s "$ARM64_TARBALL" ]; then
    echo "arm64: making the arm64 Debian root with Wine, once per machine (about 10 minutes)" >&2
    rm -rf "$ARM64_CACHE"/make.*  # left by a run that was killed
    local work
    work=$(mktemp -d "$ARM64_CACHE/make.XXXXXX")
    local log="$work.log"
    # debootstrap mounts /proc and /sys in the new root: in namespaces of its own, they cannot
    # stay mounted, nor anything it started stay running, when it is killed. Each step has a
    # time limit far above what it takes, so that a stalled mirror ends as a failure.
    if timeout 2400 unshare --mount --propagation "$ARM64_PROPAGATION" --pid --fork --kill-child \
        debootstrap --arch=arm64 --variant=minbase "$ARM64_SUITE" "$work/root" "$ARM64_MIRROR" >"$log" 2>&1 &&
      cp /etc/resolv.conf "$work/root/etc/resolv.conf" &&
      # The network stays reachable for apt-get: no network namespace here.
      timeout 2400 unshare --mount --propagation "$ARM64_PROPAGATION" --pid --fork --kill-child --mount-proc="$work/root/proc" \
        chroot "$work/root" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -c "
          apt-get update -q && apt-get install -y -q --no-install-recommends $ARM64_PACKAGES &&
          apt-get clean && rm -rf /var/lib/apt/lists/*" >>"$log" 2>&1 &&
      # The Wine prefix is made here too: under emulation that takes minutes, once.
      timeout 1200 bash -c 'source "$1"; arm64_in_root "$2" /bin/sh -c \
        "WINEDLLOVERRIDES=\"mscoree,mshtml=\" wine64 wineboot -i; wineserver -w"' \
        arm64-prefix "$ARM64_ROOT_TOP/tools/arm64_root.sh" "$work/root" >>"$log" 2>&1 &&
      [ -f "$work/root/root/prefix/system.reg" ] &&
      tar -C "$work/root" --numeric-owner -cf - . | zstd -q -T0 -6 >"$ARM64_TARBALL.part" &&
      mv "$ARM64_TARBALL.part" "$ARM64_TARBALL"; then
      rm -rf "$work" "$log"
    else
      rm -f "$ARM64_TARBALL.part"
      ARM64_WHY="making the arm64 root failed, see $(tail -n 3 "$log" | tr '\n' ' ') (log: $log)"
      rm -rf "$work"
      flock -u 8
      return 1
    fi
  fi
  flock -u 8
}

# arm64_root_ready: binfmt, the tarball, and this clone's unpacked root, which this shell then
# holds (a lock until it exits) against another run in the same clone; ARM64_WHY on failure.
arm64_root_ready() {
  arm64_propagation || return 1
  arm64_binfmt || return 1
  arm64_tarball || return 1
  mkdir -p "$(dirname "$ARM64_ROOT")"
  exec 7>"$ARM64_ROOT.lock"
  flock 7
  local mark="$ARM64_ROOT.made"
  if [ "$(cat "$mark" 2>/dev/null)" != "$ARM64_TARBALL" ]; then
    rm -rf "$ARM64_ROOT" "$mark"
    mkdir -p "$ARM64_ROOT"
    if ! zstd -q -d -c "$ARM64_TARBALL" | tar -C "$ARM64_ROOT" --numeric-owner -xf -; then
      ARM64_WHY="unpacking $ARM64_TARBALL failed; it is removed, and the next run makes it again"
      (flock 8; rm -f "$ARM64_TARBALL") 8>"$ARM64_CACHE/lock"
      return 1
    fi
    echo "$ARM64_TARBALL" >"$mark"
  fi
}

# arm64_stage file...: a fresh /t in the root holding these files and the helpers.
arm64_stage() {
  rm -rf "$ARM64_ROOT/t"
  mkdir -p "$ARM64_ROOT/t"
  cp "$@" "$ARM64_ROOT_TOP/tools/test_lib.sh" "$ARM64_ROOT_TOP/tools/arm64_root.sh" "$ARM64_ROOT/t/"
}

# arm64_inside seconds script args...: runs /t/<script> with bash in the root, ended after that
# many seconds at the latest, with everything it started.
arm64_inside() {
  local seconds=$1
  shift
  local script=$1
  shift
  timeout "$seconds" bash -c 'source "$1"; shift; arm64_in_root "$ARM64_ROOT" /bin/bash "$@"' \
    arm64-inside "$ARM64_ROOT_TOP/tools/arm64_root.sh" "/t/$script" "$@"
}

# In the root: an X display of its own, a Wine server that stays up, and Wine's services started
# by a program whose output nobody waits for (they keep the standard handles of the first one).
arm64_inside_start() {
  local fifo=/tmp/xvfb.fifo num
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  read -r num <"$fifo"
  export DISPLAY=":$num"
  wineserver -p 120
  wine64 cmd /c exit </dev/null >/dev/null 2>&1
}
