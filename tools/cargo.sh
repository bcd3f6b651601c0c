#!/usr/bin/env bash
# Runs Debian's cargo and rustc 1.63 (never rustup's, which may come first on PATH and has no Windows
# standard library) with a cargo home inside the build tree, offline: crates.io is not needed.
#   tools/cargo.sh <cargo arguments>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export RUSTC=/usr/bin/rustc RUSTDOC=/usr/bin/rustdoc
export CARGO_HOME="$root/build/cargo-home"
export CARGO_NET_OFFLINE=true
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-$root/build/rust/target}"
export CARGO_TARGET_X86_64_PC_WINDOWS_GNU_LINKER=x86_64-w64-mingw32-gcc
unset RUSTFLAGS RUSTUP_TOOLCHAIN CARGO_BUILD_TARGET
mkdir -p "$CARGO_HOME"
exec /usr/bin/cargo "$@"
