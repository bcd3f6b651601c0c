#!/usr/bin/env bash
# The Go module, with each pinned Go release it is tested with (the oldest it supports and a
# current one, tools/go.sh): go vet and gofmt, its platform-free tests natively (where every call
# says "not on Windows"), builds for other systems, and dist/goproxy/ packed again to the same bytes;
# a scratch app that takes the module offline from dist/goproxy/ as the README says and builds for
# both Windows architectures; the Go blocks of the README and the guide, the Wails ones against
# Wails v2 and v3 from the Go module proxy, pinned by the go.sum files in tests/go_wails/. Then the
# module's Windows suite (go test -c) against the real programs with keys from SendInput: in the
# Wine 10 root (tools/wine10_root.sh), and under Debian 12's Wine 8 in a copy of the prefix with
# the stand-in bcryptprimitives.dll (tests/fixtures/process_prng.cpp) in its system32, both at once.
#   --inside: the Wine 10 half, run in that root.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
versions=(1.26.0 1.26.12)

# report label log status: go test -v's results as our lines, go-<label>-<test>[-<subtest>], a FAIL
# line with the messages its case logged. A parent whose subtests are reported is not reported again.
report() {
  tr -d '\r' <"$2" | awk -v label="$1" '
    function slug(s) { s = tolower(s); gsub(/[^a-z0-9]+/, "-", s); sub(/^-/, "", s); sub(/-$/, "", s); return s }
    /^=== (RUN|NAME|CONT|PAUSE) / { cur = $3; next }
    /^ +[^ ]+\.go:[0-9]+: / { line = $0; sub(/^ +/, "", line); msg[cur] = msg[cur] (msg[cur] == "" ? "" : "; ") line; next }
    /^ *--- (PASS|FAIL|SKIP): / { order[++n] = $3; result[$3] = $2; next }
    END {
      for (i = 1; i <= n; i++) {
        name = order[i]; parent = 0; sub_failed = 0
        for (j = 1; j <= n; j++) if (index(order[j], name "/") == 1) { parent = 1; if (result[order[j]] == "FAIL:") sub_failed = 1 }
        # A parent stands for its subtests, unless it failed on its own.
        if (parent && (result[name] != "FAIL:" || sub_failed)) continue
        if (result[name] == "PASS:") print "PASS go-" label "-" slug(name)
        else if (result[name] == "SKIP:") print "FAIL go-" label "-" slug(name) ": skipped: " msg[name]
        else print "FAIL go-" label "-" slug(name) ": " msg[name]
      }
      if (!n) print "FAIL go-" label "-run: no test ran"
    }'
  [ "$3" -eq 0 ] || grep -q '^--- FAIL' "$2" ||
    echo "FAIL go-$1-run: ended with status $3: $(tr -d '\r' <"$2" | grep -v '^=== ' | tail -n 4 | tr '\n' ' ')"
}

# windows_suite label exe scratch: the module's Windows suite under the Wine of this shell.
windows_suite() {
  local log=$3.log
  mkdir -p "$3"
  DNH_GO_SCRATCH=$(winepath -w "$3" 2>/dev/null) DNH_END_CASES=$(winepath -w tests/fixtures/end_cases.tsv 2>/dev/null) \
    timeout 300 wine "$2" -test.v -test.count=1 -test.timeout=240s \
    </dev/null >"$log" 2>&1
  report "$1" "$log" $?
}

if [ "${1:-}" = --inside ]; then
  source tools/wine_env.sh
  wine_env_start x
  for v in "${versions[@]}"; do
    windows_suite "wine10-go$v" "build/go/go$v/nativehelpers.test.exe" "/t/scratch/go$v"
  done
  echo go-cases-done
  exit 0
fi

source tools/wine_env.sh
source tools/wine10_root.sh
version=$(cat VERSION)
module=$(sed -n 's/^module //p' packages/go/go.mod)
proxy=dist/goproxy/$module/@v
prng=build/win/fixtures/process_prng/bcryptprimitives.dll
proxy_files=("$proxy/list" "$proxy/v$version.info" "$proxy/v$version.mod" "$proxy/v$version.zip")
require go-setup "${proxy_files[@]}" dist/SHA256SUMS build/go/module/go.mod "$prng" \
  build/go/go${versions[0]}/nativehelpers.test.exe build/go/go${versions[1]}/nativehelpers.test.exe
require_tool go-setup unzip cmp zstd
work=build/go/suite
rm -rf "$work"
mkdir -p "$work"

# --- the Wine 10 half, in the background while the rest runs here ---
wine10_suite go 600 go-cases-done "$work/wine10.out" tests/fixtures/end_cases.tsv \
  build/go/go${versions[0]}/nativehelpers.test.exe build/go/go${versions[1]}/nativehelpers.test.exe \
  >"$work/wine10.lines" 2>&1 &
wine10_job=$!

# --- natively ---
gofmt=$(dirname "$(tools/go_toolchain.sh "${versions[0]}")")/gofmt
check go-gofmt "$("$gofmt" -l packages/go bench/go_module.go 2>&1)" ""
for v in "${versions[@]}"; do
  why=
  for target in linux/amd64 windows/amd64 windows/arm64 windows/386 darwin/arm64; do
    out=$(cd build/go/module && GOOS=${target%/*} GOARCH=${target#*/} ../../../tools/go.sh "$v" vet . 2>&1) || why+=" $target: $out;"
  done
  if [ -z "$why" ]; then echo "PASS go-go$v-vet-and-build-for-linux-windows-amd64-arm64-386-darwin"; else echo "FAIL go-go$v-vet-and-build-for-linux-windows-amd64-arm64-386-darwin:$why"; fi
  # Natively with 8-byte and with 4-byte ints and pointers (386 binaries run on x86-64 Linux).
  for arch in amd64 386; do
    (cd build/go/module && GOARCH=$arch DNH_END_CASES=$OLDPWD/tests/fixtures/end_cases.tsv ../../../tools/go.sh "$v" test -v -count=1 .) \
      >"$work/native-$v-$arch.log" 2>&1
    report "native-$arch-go$v" "$work/native-$v-$arch.log" $?
  done
done
# Nothing of the module but the standard library: no require line, and no import outside it.
imports=$(cd build/go/module && GOOS=windows ../../../tools/go.sh "${versions[0]}" list -deps -f '{{if not .Standard}}{{.ImportPath}}{{end}}' . 2>&1 | grep .)
check go-module-needs-nothing-outside-the-standard-library "$(grep -c '^require' packages/go/go.mod):$imports" "0:$module"

# --- dist/goproxy/: the same bytes packed again and outside git, in SHA256SUMS, the zip as Go lays it out ---
why=
packed_again "$work" go "${proxy_files[@]}"
entries=$(unzip -Z1 "$proxy/v$version.zip")
grep -v "^$module@v$version/[^/]" <<<"$entries" | grep -q . && why+=" an entry outside $module@v$version/ (or a folder entry);"
[ "$(unzip -Z -T "$proxy/v$version.zip" | awk '/^[-?]/ { print $7 }' | sort -u)" = 19800101.000000 ] || why+=" time stamps vary;"
for a in amd64:dist arm64:dist/arm64; do
  for p in tarvel_foreground zol_ptt_hook; do
    unzip -p "$proxy/v$version.zip" "$module@v$version/programs/windows_${a%%:*}/$p.exe" | cmp -s - "${a#*:}/$p.exe" ||
      why+=" the zip's windows_${a%%:*}/$p.exe is not ${a#*:}/$p.exe;"
  done
done
grep -q "^$module@v$version/LICENSE\$" <<<"$entries" || why+=" no LICENSE;"
grep -q '_test\.go$' <<<"$entries" || why+=" no tests;"
if [ -z "$why" ]; then echo "PASS go-goproxy-same-bytes-again-and-outside-git-in-sha256sums-laid-out-as-go-wants"; else echo "FAIL go-goproxy-same-bytes-again-and-outside-git-in-sha256sums-laid-out-as-go-wants:$why"; fi

# --- the documents' Go blocks: ```go <file>.go (an app of its own each), ```go wails-v2|wails-v3
# main.go (against that Wails), and the README's ```sh install line ---
blocks=$work/blocks
mkdir -p "$blocks"
doc_blocks "$blocks" '
  function is_mark(x) { return x ~ /^wails-v[23]$/ }
  function pick() {
    if (lang == "go" && name == "") { print "unnamed " where; return "" }
    if (lang != "go" && !(lang == "sh" && FILENAME ~ /packages\/go\/README.md$/)) return ""
    entry = lang " " where " " (mark != "" ? mark " " : "") name
    if (lang == "sh") return "install.sh"
    return (mark != "" ? mark : "app-" name) "/" name
  }
' packages/go/README.md docs/integration.md >"$blocks/index"
if grep -Eq '^(unnamed|duplicate) ' "$blocks/index" || [ ! -f "$blocks/install.sh" ] || [ ! -f "$blocks/wails-v2/main.go" ] ||
  [ ! -f "$blocks/wails-v3/main.go" ] || [ "$(ls -d "$blocks"/app-* 2>/dev/null | wc -l)" -lt 2 ]; then
  echo "FAIL go-docs-blocks-name-their-files: $(tr '\n' ';' <"$blocks/index")"
else
  echo "PASS go-docs-blocks-name-their-files"
fi

# The pinned Go on PATH as `go`, for the README's lines as a user runs them.
mkdir -p "$work/bin"
ln -sf "$(tools/go_toolchain.sh "${versions[0]}")" "$work/bin/go"
user_go() {  # dir command...: in dir, with a module cache of the app's own and nothing else set
  (cd "$1" && shift && env -u GOFLAGS PATH="$PWD/../bin:$PATH" GOTOOLCHAIN=local CGO_ENABLED=0 GOPATH="$PWD/gopath" \
    GOMODCACHE="$PWD/modcache" GOCACHE="$OLDPWD/build/go/cache" GOFLAGS=-modcacherw "$@")
}
app=$work/app
mkdir -p "$app"
cp -r dist/goproxy "$app/goproxy"
printf 'module example.com/scratch\n\ngo 1.26.0\n' >"$app/go.mod"
cp "$blocks"/app-probe.go/probe.go "$app/main.go" 2>/dev/null
why=
user_go "$app" bash -e "$PWD/$blocks/install.sh" >"$work/install.log" 2>&1 || why+=" the install line failed: $(tail -n 3 "$work/install.log" | tr '\n' ' ');"
grep -q "^$module v$version h1:" "$app/go.sum" 2>/dev/null || why+=" go.sum does not pin the module;"
out=$(user_go "$app" env GOPROXY=off go mod verify 2>&1) || why+=" go mod verify: $out;"
for arch in amd64 arm64; do
  out=$(user_go "$app" env GOPROXY=off GOOS=windows GOARCH=$arch go build -o "app-$arch.exe" . 2>&1) || why+=" windows/$arch: $out;"
done
if [ -z "$why" ]; then echo "PASS go-scratch-app-gets-the-module-offline-from-goproxy-and-builds-for-windows-amd64-and-arm64"
else echo "FAIL go-scratch-app-gets-the-module-offline-from-goproxy-and-builds-for-windows-amd64-and-arm64:$why"; fi
# The install line leaves the shell fetching every other module from the proxy it had: a module
# the app needs besides (pinned by the hashes of tests/go_wails/v2/go.sum) comes in the same shell.
grep '^github.com/pkg/errors v0.9.1' tests/go_wails/v2/go.sum >>"$app/go.sum"
more_after_install() {
  user_go "$app" bash -ec "source '$PWD/$blocks/install.sh' >/dev/null 2>&1; go get github.com/pkg/errors@v0.9.1" 2>&1
}
out=$(more_after_install)
if [ $? -ne 0 ] && grep -qE 'x509|certificate' <<<"$out"; then
  # Behind a TLS-inspecting proxy that Go cannot check: the shell's proxy is the relay.
  [ -n "${go_relay_port:-}" ] || { source tools/go_toolchain.sh; go_relay; }
  out=$(more_after_install)
fi
check go-readme-install-line-still-fetches-other-modules-from-the-shell-s-proxy \
  "$(grep -v '^go: \(downloading\|added\)' <<<"$out")$(grep -c 'github.com/pkg/errors v0.9.1' "$app/go.mod")" 1
for dir in "$blocks"/app-*; do
  name=$(basename "$dir")
  name=${name#app-}
  printf 'module example.com/%s\n\ngo 1.26.0\n\nrequire %s v%s\n\nreplace %s => %s\n' "${name%.go}" "$module" "$version" "$module" "$PWD/build/go/module" >"$dir/go.mod"
  out=$(cd "$dir" && GOOS=windows GOARCH=amd64 "$OLDPWD/tools/go.sh" "${versions[0]}" build -o app.exe . 2>&1)
  check "go-docs-block-$name-builds-for-windows" "$out" ""
done

# The Wails blocks, against the Wails of tests/go_wails/<v>/go.mod, every module checked against its
# pinned go.sum (no checksum database asked), fetched once into a module cache of their own.
export GO_WAILS_CACHE=${GO_WAILS_CACHE:-/var/tmp/native-helpers-go-modcache}
mkdir -p "$GO_WAILS_CACHE"
for v in v2 v3; do
  dir=$blocks/wails-$v
  cp "tests/go_wails/$v/go.mod" "tests/go_wails/$v/go.sum" "$dir/"
  mkdir -p "$dir/frontend/dist"
  echo '<!doctype html><title>ptt</title>' >"$dir/frontend/dist/index.html"
  wails() {
    (cd "$dir" && GOMODCACHE=$GO_WAILS_CACHE GOPROXY=$1 GOSUMDB=off GOFLAGS="-mod=readonly -modcacherw" GOOS=windows GOARCH=amd64 \
      "$OLDPWD/tools/go.sh" "${versions[0]}" "${@:2}")
  }
  wails off mod edit -replace "$module=$PWD/build/go/module"
  proxy_url=$(/usr/bin/go env GOPROXY)
  out=$(wails "$proxy_url" build -o app.exe . 2>&1)
  if [ $? -ne 0 ] && grep -qE 'x509|certificate' <<<"$out"; then
    # Behind a TLS-inspecting proxy that Go cannot check: through tools/go_proxy_relay.py, every
    # module still checked against the pinned go.sum.
    [ -n "${go_relay_port:-}" ] || { source tools/go_toolchain.sh; go_relay; }
    out=$(wails "$GOPROXY" build -o app.exe . 2>&1)
  fi
  check "go-guide-wails-$v-block-builds-against-pinned-wails-$(sed -n 's|^require github.com/wailsapp/wails/v[23] ||p' "tests/go_wails/$v/go.mod")" \
    "$(grep -v '^go: downloading' <<<"$out")" ""
done

[ -z "${go_relay_port:-}" ] || go_relay_stop

# --- the Windows suite under Wine 8, with the stand-in bcryptprimitives.dll ---
wine_env_start x
prefix=$PWD/build/go/wineprefix
prefix_copy_stop "$prefix"
prefix_copy go "$WINEPREFIX" "$prefix"
cp "$prng" "$prefix/drive_c/windows/system32/"
prefix_copy_start "$prefix"
# The documents' probe block, run on a fresh desktop: the shell's desktop window is in front.
out=$(WINEPREFIX=$prefix timeout 60 wine "$blocks/app-probe.go/app.exe" </dev/null 2>&1 | tr -d '\r')
check go-readme-probe-block-runs-under-wine-and-names-the-desktop-s-explorer-exe "$out" "in front: explorer.exe"
for v in "${versions[@]}"; do
  WINEPREFIX=$prefix windows_suite "wine8-go$v" "build/go/go$v/nativehelpers.test.exe" "$work/scratch8-go$v"
done
# Without the stand-in, a Go program cannot start under Wine 8: the control of the cases above.
rm "$prefix/drive_c/windows/system32/bcryptprimitives.dll"
WINEPREFIX=$prefix timeout 60 wine "build/go/go${versions[0]}/nativehelpers.test.exe" -test.run=NONE </dev/null >"$work/no-prng.log" 2>&1
rc=$?
check go-wine8-without-the-stand-in-go-programs-do-not-start "$rc $(grep -q 'bcryptprimitives.dll not found' "$work/no-prng.log" && echo for-want-of-bcryptprimitives)" "2 for-want-of-bcryptprimitives"
prefix_copy_stop "$prefix"

wait "$wine10_job"
cat "$work/wine10.lines"
