#!/usr/bin/env bash
# Installs the Debian packages that a step needs, only those that are missing.
# Usage: tools/deps.sh build|test
set -euo pipefail
build=(make g++-mingw-w64-x86-64-posix wine wine64 xvfb clang-14 lld-14 llvm-14)
test=("${build[@]}" g++ libgtest-dev googletest libicu-dev unicode-data util-linux clang libclang-rt-14-dev
  qemu-user-static binfmt-support debootstrap zstd)
case "${1:-build}" in
  build) want=("${build[@]}") ;;
  test) want=("${test[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
[ "$(id -u)" -eq 0 ] && sudo=() || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
