#!/usr/bin/env bash
# The Rust crate: its unit tests natively, its Windows suite under Wine (cargo's target runner, keys through SendInput under Xvfb), the packaged .crate (contents, same bytes again, a scratch app built from it offline), every Rust block of its README and of the guide run against the real programs, and dist/tauri/.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

version=$(cat VERSION)
crate=dist/desktop-native-helpers-$version.crate
press_key=build/win/node/press_key.exe
manifest=packages/rust/Cargo.toml
require rust-setup "$crate" dist/tarvel_foreground.exe dist/zol_ptt_hook.exe build/rust/tests.stamp "$press_key"
require_tool rust-setup /usr/bin/cargo /usr/bin/rustc x86_64-w64-mingw32-gcc node tar cmp
work=build/rust/suite
rm -rf "$work"
mkdir -p "$work"
triples=(x86_64-pc-windows-msvc x86_64-pc-windows-gnu aarch64-pc-windows-msvc)

# --- the platform-free parts, natively ---
tools/cargo.sh test --manifest-path "$manifest" --lib >"$work/native.log" 2>&1
rc=$?
sed -n -e 's/^test \(.*::\)*\([a-z0-9_]*\) \.\.\. ok$/PASS rust-native-\2/p' \
  -e "s|^test \(.*::\)*\([a-z0-9_]*\) \.\.\. FAILED\$|FAIL rust-native-\2: see $work/native.log|p" "$work/native.log" | tr _ -
[ $rc -eq 0 ] || grep -q '\.\.\. FAILED$' "$work/native.log" || echo "FAIL rust-native-run: cargo test exited with status $rc: $(tail -n 5 "$work/native.log" | tr '\n' ' ')"

# --- the packaged crate ---
list=$(tar -tzf "$crate" 2>&1 | sort | tr '\n' ' ')
want=$( { printf '%s\n' Cargo.toml Cargo.toml.orig LICENSE README.md; (cd packages/rust && find src tests benches -type f); } |
  sed "s|^|desktop-native-helpers-$version/|" | sort | tr '\n' ' ')
check rust-crate-holds-the-sources-license-and-readme "$list" "$want"
mkdir -p "$work/app/vendor"
tar -xzf "$crate" -C "$work/app/vendor"
toml=$work/app/vendor/desktop-native-helpers-$version/Cargo.toml
why=
grep -qx "version = \"$version\"" "$toml" || why+=" version is not $version;"
grep -qx 'license = "MIT"' "$toml" || why+=" license is not MIT;"
grep -qx 'rust-version = "1.63"' "$toml" || why+=" rust-version is not 1.63;"
deps=$(awk '/^\[/ { in_deps = ($0 ~ /dependencies/) } in_deps && /=/' "$toml")
[ -z "$deps" ] || why+=" it has dependencies: $deps;"
grep -q '^publish' "$toml" && why+=" it is marked publish = false;"
if [ -z "$why" ]; then echo "PASS rust-crate-manifest-version-license-no-dependencies"; else echo "FAIL rust-crate-manifest-version-license-no-dependencies:$why"; fi
why=
packed_again "$work" rust "$crate"
if [ -z "$why" ]; then echo "PASS rust-crate-same-bytes-again-and-outside-git-in-sha256sums"; else echo "FAIL rust-crate-same-bytes-again-and-outside-git-in-sha256sums:$why"; fi

# --- dist/tauri/: the release programs under the bundler's names, in SHA256SUMS ---
why=
for p in tarvel_foreground zol_ptt_hook; do
  for t in "${triples[@]}"; do
    from=dist/$p.exe
    [[ $t == aarch64-* ]] && from=dist/arm64/$p.exe
    cmp -s "dist/tauri/$p-$t.exe" "$from" || why+=" dist/tauri/$p-$t.exe is not $from;"
    grep -q "  tauri/$p-$t.exe\$" dist/SHA256SUMS || why+=" SHA256SUMS lacks tauri/$p-$t.exe;"
  done
done
grep -q "  $(basename "$crate")\$" dist/SHA256SUMS || why+=" SHA256SUMS lacks the crate;"
(cd dist && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 || why+=" sha256sum -c fails;"
if [ -z "$why" ]; then echo "PASS rust-tauri-files-are-the-release-programs"; else echo "FAIL rust-tauri-files-are-the-release-programs:$why"; fi

# --- the documents' blocks: ```rust <file>.rs (built and run), ```rust tauri-only <file> (needs the
# tauri crate: listed, not built), ```toml (the README's dependency line), ```jsonc tauri.conf.json ---
blocks=$work/blocks
mkdir -p "$blocks"
doc_blocks "$blocks" '
  BEGIN { dedent = 1 }
  function is_mark(x) { return mark == "" && x == "tauri-only" }
  function pick() {
    if (lang == "rust" && mark == "tauri-only") { print "tauri-only " where " " name; return "" }
    if (lang == "rust" && name == "") { print "unnamed " where; return "" }
    if (lang != "rust" && lang != "toml" && !(lang == "jsonc" && name == "tauri.conf.json")) return ""
    entry = lang " " where " " name
    return lang == "toml" ? "dependency.toml" : name
  }
' packages/rust/README.md docs/integration.md >"$blocks/index"
rust_blocks=$(awk '$1 == "rust" { print $3 }' "$blocks/index")
tauri_only=$(awk '$1 == "tauri-only" { print $2 " " $3 }' "$blocks/index" | tr '\n' ',' | sed 's/,$//')
if grep -Eq '^(unnamed|duplicate) ' "$blocks/index" || [ -z "$rust_blocks" ] || [ ! -f "$blocks/dependency.toml" ] ||
  [ ! -f "$blocks/tauri.conf.json" ]; then
  echo "FAIL rust-docs-blocks-name-their-files: $(tr '\n' ';' <"$blocks/index")"
else
  echo "PASS rust-docs-blocks-name-their-files"
fi

# The guide's externalBin names: each with every triple in dist/tauri/, and nothing there unnamed.
names=$(node -e 'for (const p of JSON.parse(require("fs").readFileSync(0, "utf8")).bundle.externalBin) console.log(p.replace(/.*\//, ""))' \
  <"$blocks/tauri.conf.json" 2>&1)
want=$(for n in $names; do for t in "${triples[@]}"; do echo "$n-$t.exe"; done; done | sort | tr '\n' ' ')
check rust-guide-tauri-conf-names-files-in-dist-tauri "$(ls dist/tauri | sort | tr '\n' ' ')" "${want:-no names: $names}"

# A scratch app that depends on the unpacked .crate as the README says, built offline.
app=$work/app
mkdir -p "$app/src" "$app/examples"
{
  printf '[package]\nname = "scratch-app"\nversion = "0.1.0"\nedition = "2021"\npublish = false\n\n'
  cat "$blocks/dependency.toml"
} >"$app/Cargo.toml"
: >"$app/src/lib.rs"
for b in $rust_blocks; do cp "$blocks/$b" "$app/examples/$b"; done
if CARGO_TARGET_DIR=$PWD/$app/target tools/cargo.sh build --offline --examples --target x86_64-pc-windows-gnu \
  --manifest-path "$app/Cargo.toml" >"$work/app-build.log" 2>&1; then
  echo "PASS rust-scratch-app-builds-offline-from-the-crate"
else
  echo "FAIL rust-scratch-app-builds-offline-from-the-crate: $(grep -E '^(error|warning: unused)' -A4 "$work/app-build.log" | head -n 20 | tr '\n' ' ')"
fi

wine_env_start x
export DESKTOP_NATIVE_HELPERS_DIST="$(winepath -w dist 2>/dev/null)"

# --- the crate's Windows suite: its own PASS and FAIL lines (the timeout only stops a hung run:
# every wait inside has its own bound, WAIT in tests/windows.rs) ---
CARGO_TARGET_X86_64_PC_WINDOWS_GNU_RUNNER=wine timeout 600 tools/cargo.sh test --manifest-path "$manifest" \
  --target x86_64-pc-windows-gnu --test windows </dev/null >"$work/windows.log" 2>&1
rc=$?
tr -d '\r' <"$work/windows.log" | grep -E '^(PASS|FAIL) '
[ $rc -eq 0 ] || tr -d '\r' <"$work/windows.log" | grep -q '^FAIL ' ||
  echo "FAIL rust-windows-suite-run: status $rc: $(tail -n 5 "$work/windows.log" | tr '\n' ' ')"

# Each block of the documents, run as an app runs it: the programs next to its executable, the user
# pressing V once it says it is watching and letting go once it has reported the press. One presser
# (press_key.exe reading commands) for all of them: a new Wine process per press would be one more
# program starting while the key is held.
examples=$app/target/x86_64-pc-windows-gnu/debug/examples
cp dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$examples/" 2>/dev/null
coproc presser { exec wine "$press_key" 2>/dev/null; }
# Bash forgets presser_PID as soon as the presser ends.
presser_pid=$presser_PID
# A press is answered once SendInput has put it into the Wine server: one call, when the presser
# gets a core (15 s, as the crate suite's event wait); the first one also waits for its start.
press() {
  local answer=
  [ -n "${presser[1]:-}" ] && echo "$1 86" >&"${presser[1]}" && read -r -t 45 answer <&"${presser[0]}"
  [ "$answer" = ok ] || why+=" the presser answered '$1 86' with '${answer:-nothing}';"
}
# An example's whole run: its start and the watcher's (two Wine programs, 30 s each on a busy
# machine), two key changes and its end, polled every 0.1 s.
example_polls=1200
why=
for b in $rust_blocks; do
  exe=$examples/${b%.rs}.exe
  [ -f "$exe" ] || { why+=" $b was not built;"; continue; }
  out=$work/run-${b%.rs}.out
  wine "$exe" </dev/null >"$out" 2>"$out.err" &
  pid=$!
  state=start
  for _ in $(seq $example_polls); do
    kill -0 "$pid" 2>/dev/null || break
    lines=$(tr -d '\r' <"$out")
    if [ $state = start ] && grep -q '^watching' <<<"$lines"; then press down; state=pressed
    elif [ $state = pressed ] && [ "$(grep -c . <<<"$lines")" -ge 2 ]; then press up; state=released
    fi
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then kill "$pid"; why+=" $b did not end within $((example_polls / 10)) s (state $state): $(tr '\n' ' ' <"$out");"; fi
  wait "$pid"
  status=$?
  [ $state = pressed ] && press up
  errors=$(grep -v '^wine: ' "$out.err" | tr -d '\r')
  [ $status -eq 0 ] && [ -z "$errors" ] || why+=" $b: status $status, output $(tr '\n' ' ' <"$out"), errors $errors;"
done
# Its input's end ends the presser.
[ -z "${presser[1]:-}" ] || eval "exec ${presser[1]}>&-"
wait "$presser_pid" 2>/dev/null
# The tauri-only blocks need the tauri crate, which is not installed here: they are only listed.
if [ -z "$why" ]; then echo "PASS rust-docs-blocks-compile-and-run ($(echo $rust_blocks); not built: ${tauri_only:-none})"
else echo "FAIL rust-docs-blocks-compile-and-run:$why"; fi
