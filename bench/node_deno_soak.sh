#!/usr/bin/env bash
# The npm client's probe soaked in Windows deno.exe under Wine 10 (tools/wine10_root.sh): bench/
# node_deno_soak.js's rounds of 20 runs one after another and of 40 at once (10 more given up),
# beside a watcher that the client started and the app's other children, from the packed tarball.
# Each configuration is probe:others:mode, with probe client (the client, which starts it with
# Deno.Command in Deno), client-spawn (a copy of the client that starts it with node:child_process's
# spawn in Deno too) or spawn (node:child_process's spawn, detached, its pipes read to their
# end), others spawn, command or none (how the app's other children start: node:child_process or
# Deno.Command), mode parallel or sequential. Prints figures only: the runs, the
# failures by message, and how each run of deno.exe ended.
#   bash bench/node_deno_soak.sh [runs [config...]]
set -uo pipefail
work=build/bench/node_deno_soak
if [ "${1:-}" = --inside ]; then
  runs=$2
  shift 2
  source tools/wine_env.sh
  wine_env_start x
  # A Deno directory of this run's own: see tests/js_runtimes.sh.
  export DENO_DIR='Z:\t\deno'
  mkdir -p /t/deno
  for config in "$@"; do
    IFS=: read -r probe others mode <<<"$config"
    package=$work/node_modules/desktop-native-helpers
    [ "$probe" != client-spawn ] || { package=$work/client-spawn probe=client; }
    HELPERS_PACKAGE=$(winepath -w "$package" 2>/dev/null) \
      timeout 3000 wine /t/rt/deno.exe run --allow-all --unstable-detect-cjs bench/node_deno_soak.js "$runs" "$others" "$mode" "$probe" \
      </dev/null >"$work/deno" 2>&1
    echo "soak $config deno.exe status=$?"
    tr -d '\r' <"$work/deno" | grep '^soak ' | grep -v '^soak round' || true
    tr -d '\r' <"$work/deno" | grep '^soak round' | tail -n 1
    tr -d '\r' <"$work/deno" | grep -v '^soak ' | grep -m1 'panicked at' | sed 's/^/soak other: /'
  done
  exit 0
fi
runs=${1:-1200}
shift
configs=("${@:-client:spawn:parallel}")
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh
source tools/wine10_root.sh
tgz=dist/desktop-native-helpers-$(cat VERSION).tgz
make -s "$tgz" || exit 1
rm -rf "$work"
mkdir -p "$work"
echo '{ "name": "soak", "version": "1.0.0", "private": true }' >"$work/package.json"
install_tarball "$work" "$tgz" || { echo "npm install of $tgz failed: $(tail -n 3 "$work/install.log")"; exit 1; }
# client-spawn: a copy of the client whose probe starts through node:child_process in Deno too.
cp -r "$work/node_modules/desktop-native-helpers" "$work/client-spawn"
sed -i 's/child = inDeno() ? denoSpawn/if (detached) spawnOptions.windowsHide = false;\n    child = inDeno() \&\& !detached ? denoSpawn/' "$work/client-spawn/index.js"
grep -q '!detached ? denoSpawn' "$work/client-spawn/index.js" || { echo "client-spawn: the client's start line has changed"; exit 1; }
debian_root_ready WINE10 || { echo "Wine 10: not measured: $WINE10_WHY"; exit 1; }
wine10_stage tools/wine_env.sh tools/test_lib.sh bench/node_deno_soak.sh bench/node_deno_soak.js packages/node "$work"
wine10_runtimes deno || { echo "deno.exe: $WINE10_WHY"; wine10_unstage; exit 1; }
wine10_inside 3600 env WINE_ENV_PREFIX=/root/suites/prefix bash bench/node_deno_soak.sh --inside "$runs" "${configs[@]}" 2>&1 |
  grep '^soak '
wine10_unstage
