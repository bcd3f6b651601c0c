#!/usr/bin/env bash
# Installs the Debian packages that a step needs, only those that are missing.
# Usage: tools/deps.sh build|test|release
set -euo pipefail
# Every program that a build, demo, test or benchmark script runs comes from one of these (or from
# Debian's essential packages: coreutils, bsdutils for script, diffutils, findutils, grep, sed, tar).
# npm packs the Node package, and clang, lld and llvm build the ARM64 programs, so they are part of
# the build; qemu-user-static, binfmt-support, debootstrap and zstd make the arm64 Wine root.
build=(make g++-mingw-w64-x86-64-posix wine wine64 xvfb nodejs npm clang-14 lld-14 llvm-14)
# The C++ library's zip and the self-test archives.
build+=(zip)
# The Rust crate: Debian's rustc 1.63 and cargo, and the x86_64-pc-windows-gnu standard library.
build+=(rustc cargo libstd-rust-dev-windows)
# The Python wheels: Debian's python3 and `wheel pack`.
build+=(python3 python3-wheel)
# The .NET package: Debian's mcs (and the mono that runs it) builds its assembly.
build+=(mono-mcs)
# The Java library: Debian's javac (Java 17, --release 11) builds its jar; tools/maven_fetch.py fetches
# the pinned ecj and JNA from the registry that Debian's mvn names, and mvn builds the suite's consumer.
build+=(openjdk-17-jdk-headless maven)
# make sign and make release.
release=(osslsigncode openssl zip)
# xxd and procps (pgrep) serve the test scripts, clang-format the check of the C++ layout, and
# libfile-fcntllock-perl holds apt's locks in the test of the wait for them. pip fetches the pinned
# Windows CPython and pytest wheels and installs the package into them; pytest and mypy check the
# Python package natively, and PyInstaller freezes with the shared libpython. cmake, Qt 6 and
# pkg-config build the C++ library's scratch CMake projects and its README's Qt block. stress-ng
# loads the cores beside the suites in tools/flake_hunt.sh and tests/flicker/, whose clones git makes.
# Debian's go fetches the pinned Go releases (tools/go_toolchain.sh) that build the Go module's tests
# and actionlint, the linter of the hosted Windows workflow (tools/actionlint.sh).
# Debian's gradle (4.4.1, on its Java 17) builds the Java README's build.gradle in the Java suite.
test=("${build[@]}" g++ libgtest-dev googletest libicu-dev unicode-data clang libclang-rt-14-dev node-typescript
  "${release[@]}" unzip qemu-user-static binfmt-support debootstrap zstd xxd procps clang-format
  libfile-fcntllock-perl python3-pip python3-pytest mypy libpython3.11 cmake qt6-base-dev pkg-config stress-ng git
  golang-go gradle)
case "${1:-build}" in
  build) want=("${build[@]}") ;;
  test) want=("${test[@]}") ;;
  release) want=("${release[@]}") ;;
  *) echo "usage: $0 build|test|release" >&2; exit 2 ;;
esac
# A node and npm installed some other way (e.g. NodeSource, whose nodejs holds npm) serve as well.
provided() {
  case $1 in
    nodejs) command -v node ;;
    npm) command -v npm ;;
    *) false ;;
  esac >/dev/null 2>&1
}
missing=()
for p in "${want[@]}"; do
  provided "$p" && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
[ "$(id -u)" -eq 0 ] && sudo=() || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Another package manager (unattended-upgrades on a freshly booted machine, say) may hold apt's
# locks: wait for it rather than fail. DPkg::Lock::Timeout covers dpkg's locks; apt-get update
# takes the lock of its lists without waiting (apt 2.6), so update is tried again while it is held.
lock_wait=900
apt=("${sudo[@]}" apt-get -q -o DPkg::Lock::Timeout=$lock_wait)
# apt says "Waiting for cache lock" once a second while it waits: said once here instead.
said_once() {
  awk -v what="$1" -v wait="$lock_wait" '
    /^Waiting for cache lock/ { if (!said++) print "deps: waiting up to " wait " s for another package manager to release " what ": " $0; fflush(); next }
    { print; fflush() }'
}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
deadline=$((SECONDS + lock_wait))
said=
until "${apt[@]}" update 2>&1 | tee "$log"; do
  grep -q '^E: Could not get lock' "$log" && [ $SECONDS -lt $deadline ] || exit 100
  [ -n "$said" ] || echo "deps: waiting up to $lock_wait s for another package manager to release the lock of apt's lists: $(grep -m 1 '^E: Could not get lock' "$log")"
  said=1
  sleep 5
done
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" 2>&1 | said_once "the dpkg lock"
