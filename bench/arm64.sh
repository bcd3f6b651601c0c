#!/usr/bin/env bash
# The ARM64 programs: their sizes beside the x86-64 ones, and the probe's run time against an empty
# CRT-free ARM64 program (and one that only loads user32.dll), all under Debian's arm64 Wine
# (qemu-user, see tools/arm64_root.sh), started in turn by an ARM64 parent. Prints figures only.
#   bash bench/arm64.sh [runs]
set -uo pipefail

if [ "${1:-}" = --inside ]; then
  source /t/arm64_root.sh
  cd /t || exit 1
  arm64_inside_start
  mkdir -p /t/w
  cp /t/window.exe /t/w/ÄPFEL.EXE
  timeout 1800 wine64 /t/parent.exe bench "$2" 'Z:\t\w\ÄPFEL.EXE' 'Z:\t\tarvel_foreground.exe' 'Z:\t\empty.exe' \
    'Z:\t\user32_only.exe' </dev/null 2>&1 | tr -d '\r'
  exit 0
fi

cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh
source tools/arm64_root.sh
runs=${1:-30}
echo "sizes in bytes:"
for name in tarvel_foreground zol_ptt_hook; do
  printf '  %-22s x86-64 %6s   ARM64 %6s\n' "$name.exe" "$(stat -c %s "dist/$name.exe" 2>/dev/null || echo -)" \
    "$(stat -c %s "dist/arm64/$name.exe" 2>/dev/null || echo -)"
done
for f in dist/arm64/tarvel_foreground.exe build/arm64/bench/empty.exe build/arm64/bench/user32_only.exe \
  build/arm64/tests/parent.exe build/arm64/tests/window.exe; do
  [ -f "$f" ] || { echo "arm64: $f is missing (make dist arm64-bins)"; exit 1; }
done
arm64_root_ready || { echo "arm64: cannot run arm64 Wine here: $ARM64_WHY"; exit 1; }
arm64_stage dist/arm64/tarvel_foreground.exe build/arm64/bench/empty.exe build/arm64/bench/user32_only.exe \
  build/arm64/tests/parent.exe \
  build/arm64/tests/window.exe bench/arm64.sh
echo
echo "ARM64 probe run time under arm64 Wine (qemu-user emulating AArch64 on this machine: the ratio is the"
echo "figure to read, the times are the emulator's): CreateProcessW with standard output and error pipes read"
echo "to their ends, WaitForSingleObject; QueryPerformanceCounter in the parent; a window in the foreground;"
echo "$runs runs of each, in turn, after one warm-up run each."
report=$(arm64_inside 3600 arm64.sh --inside "$runs")
r=$(grep '^foreground=' <<<"$report") || { echo "  the run failed: $report"; exit 1; }
[[ $r == foreground=ok* ]] || echo "  note: the window was not in the foreground throughout: $r"
names=(tarvel_foreground.exe empty.exe user32_only.exe)
while read -r program median ratio; do
  k=${program#program=}
  printf '  %-24s %s\n' "${names[k]}" "$median"
  [ "$k" -gt 0 ] && ratios+="  ratio tarvel_foreground.exe/${names[k]}: ${ratio#first_to_this=} (medians)"$'\n'
done < <(grep '^program=' <<<"$report")
printf '%s' "${ratios:-}"
