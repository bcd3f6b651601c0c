# shellcheck shell=bash
# shellcheck disable=SC2016,SC2034  # the single-quoted scripts expand inside; KIND_WHY is set through a nameref
# Sourced by tools/arm64_root.sh and tools/wine10_root.sh: a Debian root with Wine, made once per
# machine (debootstrap and apt-get) and kept as a tarball in /var/tmp; each clone unpacks it into
# its build tree. Every run inside it is in mount, PID and network namespaces of its own: nothing
# is mounted outside them, nothing started inside outlives them, and an X server inside cannot
# clash with anyone's display.
#
# A root is named by a KIND whose settings are variables of that prefix: KIND_CACHE, KIND_ARCH,
# KIND_SUITE, KIND_MIRROR (empty: the archive of this machine's apt sources), KIND_PACKAGES, KIND_TARBALL, KIND_ROOT, KIND_MINUTES (what making it
# takes, for the notice), KIND_SOURCE (the file that defines them, sourced again by the helpers
# run under timeout), KIND_PREFIX (a command that makes /root/prefix in the root, or nothing),
# KIND_PTS (1: a pty device of the root's own), and KIND_WHY, set on every refusal.

# unshare's --propagation for the namespaces: private; or, inside a chroot (whose "/" is no mount
# point, so that unshare cannot make it private), unchanged, but only where no mount is shared,
# so that nothing mounted in there can show up outside.
debian_root_propagation() {  # KIND
  local -n why=$1_WHY
  if [ -z "${DEBIAN_ROOT_PROPAGATION:-}" ]; then
    if unshare --mount --propagation private true 2>/dev/null; then DEBIAN_ROOT_PROPAGATION=private
    elif ! grep -q ' shared:' /proc/self/mountinfo 2>/dev/null; then DEBIAN_ROOT_PROPAGATION=unchanged
    else
      why="cannot make a private mount namespace: / is no mount point and some mounts are shared"
      return 1
    fi
    export DEBIAN_ROOT_PROPAGATION
  fi
}

# debian_in_root KIND root command...: runs command in root with a bare environment, in namespaces
# of its own. Anything still running in there when the command ends is killed with it.
debian_in_root() {
  local -n pts=$1_PTS
  local root=$2
  shift 2
  unshare --mount --propagation "$DEBIAN_ROOT_PROPAGATION" --pid --net --fork --kill-child --mount-proc="$root/proc" \
    /bin/sh -c '
      pts=$1 root=$2; shift 2
      mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mkdir -p "$root/dev/shm" &&
      mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" || exit 125
      # The root'"'"'s /dev/ptmx opens the devpts mounted beside it, in pts: this one.
      if [ "$pts" = 1 ]; then
        mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts" || exit 125
      fi
      exec chroot "$root" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 \
        PATH=/usr/lib/wine:/usr/sbin:/usr/bin:/sbin:/bin WINEPREFIX=/root/prefix WINEDEBUG=-all "$@"
    ' debian-root "${pts:-}" "$root" "$@"
}

# debian_root_mirror: the archive that this machine's apt sources name for its own Debian release,
# read by apt itself (either format of sources, and whatever mirror or proxy the user set up), so
# that no address is built in. Debug::NoLocking: it only prints, and must not wait for a running apt.
debian_root_mirror() {
  local codename
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  apt-get -o Debug::NoLocking=1 --print-uris update 2>/dev/null |
    sed -n "s|^'\(.*\)/dists/$codename/InRelease'.*|\1|p" | head -n 1 | grep .
}

# debian_root_tarball KIND: the tarball, made under a lock so that concurrent first runs make it once.
debian_root_tarball() {
  local kind=$1
  local -n tarball=${kind}_TARBALL cache=${kind}_CACHE why=${kind}_WHY arch=${kind}_ARCH suite=${kind}_SUITE \
    mirror=${kind}_MIRROR packages=${kind}_PACKAGES minutes=${kind}_MINUTES src=${kind}_SOURCE prefix=${kind}_PREFIX
  local name=${kind,,}
  [ -s "$tarball" ] && return 0
  mkdir -p "$cache" || { why="cannot make $cache"; return 1; }
  exec 8>"$cache/lock"
  flock 8
  if [ ! -s "$tarball" ]; then
    if [ -z "$mirror" ] && ! mirror=$(debian_root_mirror); then
      why="no Debian archive for debootstrap: this machine's apt sources name none for its release; set ${kind}_MIRROR"
      flock -u 8
      return 1
    fi
    echo "$name: making the $suite $arch Debian root with Wine, once per machine (about $minutes minutes)" >&2
    # Left by a run that was killed: only folders that hold our mark, and their logs. KIND_CACHE
    # may name a folder of the user's, whose own files stay.
    local old
    for old in "$cache"/make.*/; do
      [ -f "$old.debian-root-work" ] && rm -rf "${old%/}" "${old%/}.log"
    done
    local work
    work=$(mktemp -d "$cache/make.XXXXXX")
    touch "$work/.debian-root-work"
    local log="$work.log" step=debootstrap
    # debootstrap mounts /proc and /sys in the new root: in namespaces of its own, they cannot
    # stay mounted, nor anything it started stay running, when it is killed. Each step has a
    # time limit far above what it takes, so that a stalled mirror ends as a failure.
    if timeout 2400 unshare --mount --propagation "$DEBIAN_ROOT_PROPAGATION" --pid --fork --kill-child \
        debootstrap --arch="$arch" --variant=minbase "$suite" "$work/root" "$mirror" >"$log" 2>&1 &&
      step=apt-get && cp /etc/resolv.conf "$work/root/etc/resolv.conf" &&
      # The network stays reachable for apt-get: no network namespace here. No pty either: apt
      # would give up on its log without one.
      timeout 2400 unshare --mount --propagation "$DEBIAN_ROOT_PROPAGATION" --pid --fork --kill-child --mount-proc="$work/root/proc" \
        chroot "$work/root" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -c "
          apt-get update -q && apt-get install -y -q -o Dpkg::Use-Pty=0 --no-install-recommends $packages &&
          apt-get clean && rm -rf /var/lib/apt/lists/*" >>"$log" 2>&1 &&
      step="the Wine prefix" && { [ -z "$prefix" ] || {
        timeout 1200 bash -c 'source "$1"; debian_in_root "$2" "$3" /bin/sh -c "$4"' \
          debian-prefix "$src" "$kind" "$work/root" "$prefix" >>"$log" 2>&1 &&
        [ -f "$work/root/root/prefix/system.reg" ]; }; } &&
      step="the tarball" && tar -C "$work/root" --numeric-owner -cf - . | zstd -q -T0 -6 >"$tarball.part" &&
      mv "$tarball.part" "$tarball"; then
      rm -rf "$work" "$log"
    else
      rm -f "$tarball.part"
      why="making the $name root failed at $step, see $(tail -n 3 "$log" | tr '\n' ' ') (log: $log)"
      rm -rf "$work"
      flock -u 8
      return 1
    fi
  fi
  flock -u 8
}

# debian_root_ready KIND: the namespaces, the tarball, and this clone's unpacked root, which this
# shell then holds (a lock until it exits) against another run in the same clone; KIND_WHY on failure.
debian_root_ready() {
  local kind=$1
  local -n root=${kind}_ROOT tarball=${kind}_TARBALL cache=${kind}_CACHE why=${kind}_WHY
  debian_root_propagation "$kind" || return 1
  debian_root_tarball "$kind" || return 1
  mkdir -p "$(dirname "$root")"
  exec 7>"$root.lock"
  flock 7
  local mark="$root.made"
  if [ "$(cat "$mark" 2>/dev/null)" != "$tarball" ]; then
    rm -rf "$root" "$mark"
    mkdir -p "$root"
    if ! zstd -q -d -c "$tarball" | tar -C "$root" --numeric-owner -xf -; then
      why="unpacking $tarball failed; it is removed, and the next run makes it again"
      (flock 8; rm -f "$tarball") 8>"$cache/lock"
      return 1
    fi
    echo "$tarball" >"$mark"
  fi
}

# debian_root_inside KIND seconds command...: runs command in the root, ended after that many
# seconds at the latest, with everything it started.
debian_root_inside() {
  local kind=$1 seconds=$2
  local -n src=${kind}_SOURCE root=${kind}_ROOT
  shift 2
  timeout "$seconds" bash -c 'source "$1"; debian_in_root "$2" "$3" "${@:4}"' \
    debian-inside "$src" "$kind" "$root" "$@"
}

# In the root: an X display of its own, a Wine server that stays up, and Wine's services started
# by a program whose output nobody waits for (they keep the standard handles of the first one).
debian_root_inside_start() {  # wine command
  local fifo=/tmp/xvfb.fifo num
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  read -r num <"$fifo"
  export DISPLAY=":$num"
  wineserver -p 120
  "$1" cmd /c exit </dev/null >/dev/null 2>&1
}
