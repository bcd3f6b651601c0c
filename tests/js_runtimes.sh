#!/usr/bin/env bash
# The npm package in the two other JavaScript runtimes of desktop apps: Windows bun.exe and
# deno.exe (pinned by tools/win_runtime.sh), under Wine 10 (tools/wine10_root.sh; neither starts
# under Debian 12's Wine 8, which has no bcryptprimitives.dll). In each: the tarball installed
# offline into the CommonJS, ESM and TypeScript consumer apps, the client's own test cases, and
# every code block of the package README, against the real programs, through
# packages/node/test/support/plain_runner.js (the runtimes' own runners are not Node's).
# The script runs twice: here, where it installs the apps and copies them into the root, and then
# as --inside in that root.
set -uo pipefail
runtimes=(bun deno)
work=build/js-runtimes

if [ "${1:-}" = --inside ]; then
  source tools/wine_env.sh
  wine_env_start x
  win() { winepath -w "$1" 2>/dev/null; }
  # Deno links or copies itself into its directory as node.exe at every start, and under Wine
  # leaves a 97 MB copy there each time: a directory of this run's own, removed with it.
  export DENO_DIR='Z:\t\deno'
  mkdir -p /t/deno
  for runtime in "${runtimes[@]}"; do
    # Deno runs a script only with `run`, starts programs and reads the environment only when
    # allowed to, and takes a .js file under a package.json without "type" for an ES module
    # unless told to look.
    case $runtime in
      bun) cmd=(wine /t/rt/bun.exe) ;;
      deno) cmd=(wine /t/rt/deno.exe run --allow-all --unstable-detect-cjs) ;;
    esac
    # Output to files: a Windows runtime's standard output may fail on a Unix pipe. The timeout only
    # stops a hung run: every wait inside has its own bound (packages/node/test/support/env.js).
    HELPERS_PACKAGE=$(win "$work/cjs/node_modules/desktop-native-helpers") \
    HELPERS_PRESS_KEY=$(win build/win/node/press_key.exe) \
    HELPERS_APPS=$(win "$work") \
    HELPERS_DOCS=$(win "$work/docs") \
      timeout 600 "${cmd[@]}" packages/node/test/support/plain_runner.js "$runtime" packages/node/test/client.test.js \
        packages/node/test/consumers.test.js packages/node/test/docs.test.js </dev/null >"/tmp/$runtime.out" 2>&1
    rc=$?
    tr -d '\r' <"/tmp/$runtime.out" | grep -E '^(PASS|FAIL) '
    grep -q '^PASS ' "/tmp/$runtime.out" || [ $rc -ne 0 ] ||
      echo "FAIL $runtime-run: no case ran: $(tr -d '\r' <"/tmp/$runtime.out" | tail -n 3 | tr '\n' ' ')"
    [ $rc -eq 0 ] || grep -q '^FAIL ' "/tmp/$runtime.out" ||
      echo "FAIL $runtime-run: exited with status $rc: $(tr -d '\r' <"/tmp/$runtime.out" | tail -n 3 | tr '\n' ' ')"
  done
  echo "js-runtimes-cases-done"
  exit 0
fi

cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh
source tools/wine10_root.sh
tgz=dist/desktop-native-helpers-$(cat VERSION).tgz
require js-runtimes-setup "$tgz" build/win/node/press_key.exe
require_tool js-runtimes-setup node npm tsc unshare chroot flock zstd debootstrap timeout
rm -rf "$work"
mkdir -p "$work"

# The apps install the tarball as users do, offline; the README's blocks get one too, and the
# TypeScript ones are compiled with the settings the README states.
for app in cjs esm ts; do cp -r "packages/node/test/consumers/$app" "$work/$app"; done
mkdir -p "$work/docs"
echo '{ "name": "docs-examples", "version": "1.0.0", "private": true }' >"$work/docs/package.json"
for app in cjs esm ts docs; do
  install_tarball "$work/$app" "$tgz" ||
    { echo "FAIL js-runtimes-install-$app: $(tail -n 3 "$work/$app/install.log" | tr '\n' ' ')"; exit 1; }
done
node packages/node/test/support/extract_blocks.js "$work/docs" packages/node/README.md >"$work/extract.log" 2>&1 ||
  { echo "FAIL js-runtimes-readme-blocks: $(cat "$work/extract.log")"; exit 1; }
for dir in "$work/ts" "$work"/docs/*/; do
  ls "$dir"/*.ts >/dev/null 2>&1 || continue
  if [ "$dir" != "$work/ts" ]; then
    cp packages/node/test/consumers/ts/tsconfig.json "$dir"
    sed -i "s/\"app.ts\"/\"$(basename "$dir"/*.ts)\"/" "$dir/tsconfig.json"
  fi
  out=$(cd "$dir" && tsc -p . 2>&1) || { echo "FAIL js-runtimes-tsc-$(basename "$dir"): $out"; exit 1; }
done

debian_root_ready WINE10 || { echo "FAIL js-runtimes-wine10: $WINE10_WHY"; exit 1; }
wine10_stage tools/wine_env.sh tools/test_lib.sh tests/js_runtimes.sh packages/node build/win/node/press_key.exe "$work"
wine10_runtimes "${runtimes[@]}" || { echo "FAIL js-runtimes-exe: $WINE10_WHY"; exit 1; }
out=$work/inside.out
wine10_inside 1500 env WINE_ENV_PREFIX=/root/suites/prefix bash tests/js_runtimes.sh --inside >"$out" 2>&1
rc=$?
wine10_unstage
grep -E '^(PASS|FAIL) ' "$out"
grep -qx js-runtimes-cases-done "$out" ||
  echo "FAIL js-runtimes-cases: ended early with status $rc: $(grep -vE '^(PASS|FAIL) ' "$out" | tail -n 3 | tr '\n' ' ')"
