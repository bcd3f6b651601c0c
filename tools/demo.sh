#!/usr/bin/env bash
# `make`'s last step: shows both programs at work under Wine, then says where they are.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
for demo in tools/demo_probe.sh tools/demo_ptt.sh; do
  [ -f "$demo" ] || continue
  bash "$demo" || status=1
done
echo
echo "== The programs"
for exe in dist/tarvel_foreground.exe dist/zol_ptt_hook.exe; do
  printf '  %-28s %6d bytes\n' "$exe" "$(stat -c %s "$exe")"
done
echo "  checksums (dist/SHA256SUMS):"
sed 's/^/    /' dist/SHA256SUMS
echo
echo "Next: 'make test' runs every test; 'make bench' prints the figures; README.md and docs/ say how a parent uses them."
exit $status
