#!/usr/bin/env bash
# The Rust crate under Wine with no X display: the probe called through the crate against the fastest raw start of it (flags 0 or DETACHED_PROCESS, its pipes read to their end or its process waited for and its pipes drained), and the watcher's release latency through the crate against a raw watcher's pipe, all from one Rust parent in one run. Prints figures only.
#   bash bench/rust_crate.sh [runs] [presses]   (after make dist build/rust/bench.stamp)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

require rust_crate dist/tarvel_foreground.exe dist/zol_ptt_hook.exe build/rust/bench.stamp
# As in ptt_latency.sh: with a display, every GetAsyncKeyState under Wine also services the X connection.
unset DISPLAY
wine_env_start
work=build/bench/rust
mkdir -p "$work"
echo "(release build of packages/rust/benches/windows.rs, x86_64-pc-windows-gnu, Debian's rustc 1.63)"
DESKTOP_NATIVE_HELPERS_DIST=$(winepath -w dist 2>/dev/null) DNH_BENCH_RUNS=${1:-100} DNH_BENCH_PRESSES=${2:-100} \
  CARGO_TARGET_X86_64_PC_WINDOWS_GNU_RUNNER=wine \
  timeout 900 tools/cargo.sh bench --manifest-path packages/rust/Cargo.toml --target x86_64-pc-windows-gnu --bench windows \
  </dev/null 2>"$work/stderr" | tr -d '\r' | sed 's/^./  &/'
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || echo "  (the benchmark ended with status $rc: $(grep -v '^wine: ' "$work/stderr" | tail -n 5 | tr '\n' ' '))"
