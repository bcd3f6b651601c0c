#!/usr/bin/env bash
# The Node.js package as users get it: the tarball from `make dist`, installed offline into scratch
# apps (CommonJS, ESM, TypeScript checked with tsc --strict), the package's own tests and every
# code block of its README and of docs/integration.md, all in the official Windows node.exe under
# Wine against the real programs; then the package in Linux Node, where it cannot run them itself.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

version=$(cat VERSION)
tgz=dist/desktop-native-helpers-$version.tgz
press_key=build/win/node/press_key.exe
require node-setup "$tgz" "$press_key"
require_tool node-setup node npm tsc
work=build/node-test
rm -rf "$work"
mkdir -p "$work"
node_exe=$(tools/node_win.sh 2>"$work/node-win.log") ||
  { echo "FAIL node-windows-node-exe: tools/node_win.sh could not fetch it ($(tail -n 1 "$work/node-win.log"))"; exit 1; }

# node --test prints PASS/FAIL lines named <prefix>-<test> itself, through this reporter; it is not
# packed into the tarball.
reporter=./packages/node/test/support/lines_reporter.mjs

# The tarball: what a user installs.
listing=$(tar -tzf "$tgz" | sort | tr '\n' ' ')
want="package/LICENSE package/README.md package/bin/SHA256SUMS package/bin/arm64/tarvel_foreground.exe package/bin/arm64/zol_ptt_hook.exe package/bin/tarvel_foreground.exe package/bin/zol_ptt_hook.exe package/index.d.mts package/index.d.ts package/index.js package/index.mjs package/package.json "
check node-tarball-files "$listing" "$want"
manifest=$(tar -xzOf "$tgz" package/package.json | node -e '
  const p = JSON.parse(require("fs").readFileSync(0, "utf8"));
  console.log([p.version, p.license, Object.keys(p.scripts ?? {}).join(",") || "no scripts", p.os ?? "any os", p.cpu ?? "any cpu",
    p.private ? "private" : "publishable", Object.keys(p.dependencies ?? {}).length ? "dependencies" : "no dependencies"].join(" "));')
check node-tarball-manifest "$manifest" "$version MIT no scripts any os any cpu publishable no dependencies"
sums_ok=no
mkdir -p "$work/unpacked"
tar -xzf "$tgz" -C "$work/unpacked"
if (cd "$work/unpacked/package/bin" && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 &&
  cmp -s "$work/unpacked/package/bin/tarvel_foreground.exe" dist/tarvel_foreground.exe &&
  cmp -s "$work/unpacked/package/bin/zol_ptt_hook.exe" dist/zol_ptt_hook.exe &&
  cmp -s "$work/unpacked/package/bin/arm64/tarvel_foreground.exe" dist/arm64/tarvel_foreground.exe &&
  cmp -s "$work/unpacked/package/bin/arm64/zol_ptt_hook.exe" dist/arm64/zol_ptt_hook.exe; then sums_ok=yes; fi
check node-tarball-holds-the-dist-programs-and-their-sums "$sums_ok" yes
why=
packed_again "$work" node "$tgz"
if [ -z "$why" ]; then echo "PASS node-tarball-same-bytes-again-and-outside-git-in-sha256sums"; else echo "FAIL node-tarball-same-bytes-again-and-outside-git-in-sha256sums:$why"; fi

# Scratch apps install the tarball as users do, offline; the documentation's blocks get one too.
for app in cjs esm ts; do cp -r "packages/node/test/consumers/$app" "$work/$app"; done
mkdir -p "$work/docs"
echo '{ "name": "docs-examples", "version": "1.0.0", "private": true }' >"$work/docs/package.json"
installed=yes
for app in cjs esm ts docs; do
  if ! (cd "$work/$app" && npm install --offline --no-audit --no-fund --no-package-lock "$PWD/../../../$tgz") >"$work/$app-install.log" 2>&1; then
    installed=no
    echo "FAIL node-install-$app: npm install of the tarball failed: $(tail -n 3 "$work/$app-install.log" | tr '\n' ' ')"
  fi
done
[ $installed = yes ] && echo "PASS node-tarball-installs-offline"

if out=$(cd "$work/ts" && tsc -p . 2>&1); then echo "PASS node-typescript-app-checks-with-tsc-strict"
else echo "FAIL node-typescript-app-checks-with-tsc-strict: $out"; fi

if out=$(node packages/node/test/support/extract_blocks.js "$work/docs" packages/node/README.md docs/integration.md 2>&1); then
  echo "PASS node-docs-blocks-name-their-files"
else
  echo "FAIL node-docs-blocks-name-their-files: $out"
fi
ts_ok=yes
for dir in "$work"/docs/*/; do
  ls "$dir"*.ts >/dev/null 2>&1 || continue
  # The settings the package README states for TypeScript apps.
  cp packages/node/test/consumers/ts/tsconfig.json "$dir"
  sed -i "s/\"app.ts\"/\"$(basename "$dir"*.ts)\"/" "$dir/tsconfig.json"
  out=$(cd "$dir" && tsc -p . 2>&1) || { ts_ok=no; echo "FAIL node-docs-typescript-$(basename "$dir"): $out"; }
done
[ $ts_ok = yes ] && echo "PASS node-docs-typescript-blocks-check-with-tsc-strict"

# The reporter on a case of each kind: a skipped test is a FAIL, a failing subtest's parent is not
# a second one, and a failure says why.
got=$(TEST_LINES_PREFIX=x node --test --test-reporter="$reporter" packages/node/test/support/reporter_cases.js 2>/dev/null | tr '\n' '|')
check node-reporter-prints-one-line-per-test "$got" "PASS x-passes|FAIL x-fails: first line second line|FAIL x-is-skipped: skipped|\
PASS x-its-subtest-that-passes|FAIL x-its-subtest-that-fails: the subtest failed|PASS x-names-upper-case-symbols-quotes-1|"

wine_env_start x
# node.exe refuses anything older than Windows 8.1: Windows 10 for it alone, the prefix unchanged.
wine reg add 'HKCU\Software\Wine\AppDefaults\node.exe' /v Version /d win10 /f </dev/null >/dev/null 2>&1
winpath() { winepath -w "$1" 2>/dev/null; }
# node.exe's own standard output fails on a Unix pipe (EBADF): everything goes to files. The
# timeouts only stop a hung run: every wait inside has its own bound (support/env.js). The test
# files run one at a time: a window that takes the X focus makes Wine read every key from the X
# server, where an injected one was never down, and consumers.test.js and docs.test.js each start
# one while client.test.js would hold its key (tests/flicker/key_flicker.sh shows it).
HELPERS_PACKAGE=$(winpath "$work/cjs/node_modules/desktop-native-helpers") \
HELPERS_PRESS_KEY=$(winpath "$press_key") \
HELPERS_APPS=$(winpath "$work") \
HELPERS_DOCS=$(winpath "$work/docs") \
TEST_LINES_PREFIX=node \
  timeout 1200 wine "$node_exe" --test --test-concurrency=1 --test-timeout=600000 --test-reporter="$reporter" --test-reporter-destination="$work/windows.lines" \
    packages/node/test/client.test.js packages/node/test/probe.test.js packages/node/test/end_cases.test.js packages/node/test/consumers.test.js \
    packages/node/test/docs.test.js \
    </dev/null >"$work/windows.log" 2>&1
rc=$?
tr -d '\r' <"$work/windows.lines" 2>/dev/null
[ $rc -eq 0 ] || grep -q '^FAIL ' "$work/windows.lines" 2>/dev/null ||
  echo "FAIL node-windows-test-run: node.exe --test exited with status $rc (see $work/windows.log)"

HELPERS_PACKAGE=$PWD/$work/cjs/node_modules/desktop-native-helpers TEST_LINES_PREFIX=node-host \
  timeout 600 node --test --test-reporter="$reporter" --test-reporter-destination="$work/host.lines" \
    packages/node/test/host/host.test.js packages/node/test/probe.test.js packages/node/test/end_cases.test.js </dev/null >"$work/host.log" 2>&1
rc=$?
cat "$work/host.lines" 2>/dev/null
[ $rc -eq 0 ] || grep -q '^FAIL ' "$work/host.lines" 2>/dev/null ||
  echo "FAIL node-host-test-run: node --test exited with status $rc (see $work/host.log)"
