#!/usr/bin/env bash
# Installs the Debian packages that a step needs, only those that are missing.
# Usage: tools/deps.sh build|test|release
set -euo pipefail
# Every program that a build, demo, test or benchmark script runs comes from one of these (or from
# Debian's essential packages: coreutils, bsdutils for script, diffutils, findutils, grep, sed, tar).
# npm packs the Node package, and clang, lld and llvm build the ARM64 programs, so they are part of
# the build; qemu-user-static, binfmt-support, debootstrap and zstd make the arm64 Wine root.
build=(make g++-mingw-w64-x86-64-posix wine wine64 xvfb nodejs npm clang-14 lld-14 llvm-14)
# The Rust crate: Debian's rustc 1.63 and cargo, and the x86_64-pc-windows-gnu standard library.
build+=(rustc cargo libstd-rust-dev-windows)
# make sign and make release.
release=(osslsigncode openssl zip)
test=("${build[@]}" g++ libgtest-dev googletest libicu-dev unicode-data clang libclang-rt-14-dev node-typescript
  "${release[@]}" unzip qemu-user-static binfmt-support debootstrap zstd)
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
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
