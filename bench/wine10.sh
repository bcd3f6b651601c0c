#!/usr/bin/env bash
# Debian 13's Wine 10 (tools/wine10_root.sh) against this machine's Debian 12 Wine 8: the probe's
# run time and the watcher's release latency under each, as ratios; and, under Wine 10, the probe
# called through the npm client in node.exe, bun.exe and deno.exe against the Windows parent
# starting it directly. Prints figures only.
#   bash bench/wine10.sh [runs] [presses]
set -uo pipefail
inside=
[ "${1:-}" = --inside ] && { inside=1; shift; }
runs=${1:-30}
presses=${2:-100}

# measure: this Wine's figures, one per line: "probe <median_us>" and "release <p50_ms> <p95_ms>".
measure() {
  local work=build/bench/wine10
  mkdir -p "$work"
  cp "$WINEPREFIX/drive_c/windows/system32/notepad.exe" "$work/ÄPFEL.EXE"
  timeout 600 wine build/win/e2e/probe_parent.exe --window "$work/ÄPFEL.EXE" bench "$runs" dist/tarvel_foreground.exe \
    build/win/bench/empty_win.exe >"$work/probe" 2>&1
  echo "probe $(sed -n 's/^tarvel_foreground.exe .*median_us=\([0-9]*\).*/\1/p' "$work/probe")"
  timeout 600 wine build/win/e2e/ptt_parent.exe latency dist/zol_ptt_hook.exe "$(hex '"{exe}" 65')" 65 "$presses" \
    >"$work/latency" 2>&1
  echo "release $(sed -n 's/.*p50_ms=\([0-9.]*\) p95_ms=\([0-9.]*\).*/\1 \2/p' "$work/latency")"
}

if [ -n "$inside" ]; then
  source tools/wine_env.sh
  wine_env_start x
  measure
  work=build/bench/js
  mkdir -p "$work"
  win() { winepath -w "$1" 2>/dev/null; }
  wine notepad </dev/null >/dev/null 2>&1 &
  sleep 2
  for runtime in node bun deno; do
    cmd=(wine "/t/rt/$runtime.exe")
    # A Deno directory of this run's own: see tests/js_runtimes.sh.
    [ $runtime = deno ] && cmd+=(run --allow-all --unstable-detect-cjs) && export DENO_DIR='Z:\t\deno' && mkdir -p /t/deno
    HELPERS_PACKAGE=$(win "$work/node_modules/desktop-native-helpers") timeout 600 "${cmd[@]}" \
      packages/node/test/support/bench_probe.js "$runs" </dev/null >"$work/$runtime" 2>&1
    tr -d '\r' <"$work/$runtime" | sed -n "s/^\(client\|direct\) /$runtime \1 /p"
  done
  exit 0
fi

cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh
source tools/wine10_root.sh
tgz=dist/desktop-native-helpers-$(cat VERSION).tgz
for f in dist/tarvel_foreground.exe dist/zol_ptt_hook.exe build/win/e2e/probe_parent.exe build/win/e2e/ptt_parent.exe \
  build/win/bench/empty_win.exe "$tgz"; do
  [ -f "$f" ] || make -s "$f" || exit 1
done
work=build/bench/js
rm -rf "$work"
mkdir -p "$work"
echo '{ "name": "bench", "version": "1.0.0", "private": true }' >"$work/package.json"
install_tarball "$work" "$tgz" || { echo "npm install of $tgz failed: $(tail -n 3 "$work/install.log")"; exit 1; }

wine8=$( (wine_env_start x; measure) )
debian_root_ready WINE10 || { echo "wine10: cannot run Wine 10 here: $WINE10_WHY"; exit 1; }
wine10_stage dist/tarvel_foreground.exe dist/zol_ptt_hook.exe build/win/e2e/probe_parent.exe build/win/e2e/ptt_parent.exe \
  build/win/bench/empty_win.exe tools/wine_env.sh tools/test_lib.sh bench/wine10.sh packages/node "$work"
wine10_runtimes node bun deno || { echo "wine10: $WINE10_WHY"; exit 1; }
wine10=$(wine10_inside 3600 env WINE_ENV_PREFIX=/root/suites/prefix bash bench/wine10.sh --inside "$runs" "$presses" 2>&1)
wine10_unstage

field() { sed -n "s/^$2 //p" <<<"$1" | cut -d' ' -f"$3"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else printf "-" }'; }
p8=$(field "$wine8" probe 1) p10=$(field "$wine10" probe 1)
r8=$(field "$wine8" release 1) r10=$(field "$wine10" release 1)
q8=$(field "$wine8" release 2) q10=$(field "$wine10" release 2)
echo "Wine 10.0 (Debian 13, in its root) against Wine 8.0 (this machine), each with an X display of its own:"
echo "  probe run time ($runs runs, Windows parent, median): Wine 8 ${p8:-?} us, Wine 10 ${p10:-?} us, ratio Wine 10/Wine 8 $(ratio "$p10" "$p8")"
echo "  watcher release latency ($presses presses, Windows parent): p50 Wine 8 ${r8:-?} ms, Wine 10 ${r10:-?} ms, ratio $(ratio "$r10" "$r8");" \
  "p95 ${q8:-?} ms, ${q10:-?} ms, ratio $(ratio "$q10" "$q8")"
echo
echo "The probe under Wine 10, $runs calls one at a time, from the call to its answer (median ms), through the"
echo "client and by the runtime alone (child_process; in Deno, Deno.Command), against the Windows parent starting it"
echo "(${p10:-?} us):"
for runtime in node bun deno; do
  c=$(field "$wine10" "$runtime client" 2) d=$(field "$wine10" "$runtime direct" 2)
  c=${c#median_ms=} d=${d#median_ms=}
  printf '  %-9s client %7s ms   runtime alone %7s ms   ratio client/parent %s\n' "$runtime.exe" "${c:-?}" "${d:-?}" \
    "$(ratio "$c" "$(awk -v u="$p10" 'BEGIN { print u / 1000 }')")"
done
