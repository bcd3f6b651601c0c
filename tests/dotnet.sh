#!/usr/bin/env bash
# The .NET package: the .nupkg's parts and bytes (again, outside git, in SHA256SUMS), the assembly's
# references, the "not on Windows" cases and the shared table of end cases natively with mono;
# then a test app built against the assembly taken out of the .nupkg, with the programs where a
# built app has them, run in the Windows .NET 8 runtime (pinned by tools/win_runtime.sh) under
# Wine 8 and Xvfb against the real programs, with keys pressed through SendInput; and every C#
# block of the package's README and of the guide compiled, the runnable ones run there too.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

version=$(cat VERSION)
nupkg=dist/DesktopNativeHelpers.$version.nupkg
standin=build/win/dotnet/standin.exe
frames=build/win/dotnet/wine8_frames.dll
require dotnet-setup "$nupkg" dist/SHA256SUMS "$standin" "$frames"
require_tool dotnet-setup mcs mono unzip cmp /usr/bin/python3
work=build/dotnet/suite
rm -rf "$work"
mkdir -p "$work"

# --- the package's parts ---
want='[Content_Types].xml _rels/.rels DesktopNativeHelpers.nuspec lib/net462/DesktopNativeHelpers.dll
lib/net462/DesktopNativeHelpers.xml lib/net6.0/DesktopNativeHelpers.dll lib/net6.0/DesktopNativeHelpers.xml
runtimes/win-x64/native/tarvel_foreground.exe runtimes/win-x64/native/zol_ptt_hook.exe
runtimes/win-arm64/native/tarvel_foreground.exe runtimes/win-arm64/native/zol_ptt_hook.exe
build/DesktopNativeHelpers.targets buildTransitive/DesktopNativeHelpers.targets README.md'
got=$(/usr/bin/python3 -c 'import sys, zipfile; print(" ".join(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()))' "$nupkg")
core=${got##* }
check dotnet-nupkg-parts-in-order-with-the-core-properties-last "${got% *} ${core%/*}" "$(echo $want) package/services/metadata/core-properties"
mkdir -p "$work/nupkg"
unzip -q "$nupkg" -d "$work/nupkg"
why=
for rid in win-x64:dist win-arm64:dist/arm64; do
  for p in tarvel_foreground zol_ptt_hook; do
    cmp -s "$work/nupkg/runtimes/${rid%%:*}/native/$p.exe" "${rid#*:}/$p.exe" || why+=" runtimes/${rid%%:*}/native/$p.exe is not ${rid#*:}/$p.exe;"
  done
done
cmp -s "$work/nupkg/lib/net462/DesktopNativeHelpers.dll" "$work/nupkg/lib/net6.0/DesktopNativeHelpers.dll" || why+=" the two lib folders differ;"
nuspec=$work/nupkg/DesktopNativeHelpers.nuspec
for line in "<id>DesktopNativeHelpers</id>" "<version>$version</version>" '<license type="expression">MIT</license>' \
  '<readme>README.md</readme>' '<group targetFramework=".NETFramework4.6.2" />' '<group targetFramework="net6.0" />'; do
  grep -qF "$line" "$nuspec" || why+=" the nuspec lacks $line;"
done
grep -q '<dependency ' "$nuspec" && why+=" the nuspec has a dependency;"
grep -q 'Target="/DesktopNativeHelpers.nuspec"' "$work/nupkg/_rels/.rels" || why+=" _rels/.rels does not name the nuspec;"
grep -q "<member name=\"T:DesktopNativeHelpers.KeyWatcher\">" "$work/nupkg/lib/net6.0/DesktopNativeHelpers.xml" || why+=" no XML documentation of KeyWatcher;"
if [ -z "$why" ]; then echo "PASS dotnet-nupkg-programs-nuspec-and-documentation"; else echo "FAIL dotnet-nupkg-programs-nuspec-and-documentation:$why"; fi

why=
packed_again "$work" dotnet "$nupkg"
if [ -z "$why" ]; then echo "PASS dotnet-nupkg-same-bytes-again-and-outside-git-in-sha256sums"; else echo "FAIL dotnet-nupkg-same-bytes-again-and-outside-git-in-sha256sums:$why"; fi

# --- the test app, as a framework-dependent app built against the package has it: the assembly of
# lib/net6.0/ beside it, the programs under runtimes/<rid>/native/ ---
app=$work/app
mkdir -p "$app"
cp "$work/nupkg/lib/net6.0/DesktopNativeHelpers.dll" "$app/"
cp -r "$work/nupkg/runtimes" "$app/"
runtimeconfig='{ "runtimeOptions": { "tfm": "net8.0", "framework": { "name": "Microsoft.NETCore.App", "version": "8.0.0" } } }'
if out=$(mcs -target:exe -optimize+ -warn:4 -warnaserror+ -r:"$app/DesktopNativeHelpers.dll" -r:System.Core.dll \
    -out:"$app/Suite.dll" packages/dotnet/tests/Suite.cs 2>&1); then
  echo "$runtimeconfig" >"$app/Suite.runtimeconfig.json"
  echo "PASS dotnet-test-app-compiles-against-the-packaged-assembly"
else
  echo "FAIL dotnet-test-app-compiles-against-the-packaged-assembly: $(tr '\n' ' ' <<<"$out")"
  exit 1
fi

# --- natively, with mono: what the assembly references, and the calls off Windows ---
refs=$(mono "$app/Suite.dll" references "$app/DesktopNativeHelpers.dll" 2>&1)
check dotnet-assembly-references-only-mscorlib-system-and-system-core-4 "$refs" \
  "System 4.0.0.0 b77a5c561934e089; System.Core 4.0.0.0 b77a5c561934e089; mscorlib 4.0.0.0 b77a5c561934e089"
# A failing case is a FAIL line of its own, not "no result": only grep's status counts here.
off_windows=$(cd "$app" && mono Suite.dll off-windows 2>&1 | tr -d '\r')
grep -E '^(PASS|FAIL) ' <<<"$off_windows" || echo "FAIL dotnet-off-windows: no result: $(tail -n 5 <<<"$off_windows" | tr '\n' ' ')"
# The reading of a run's end (status, standard error and output to kind, diagnostic, message, events
# and restart) against the shared table, built from the package's sources, whose parts for it are internal.
if out=$(mcs -target:exe -warn:4 -warnaserror+ -r:System.Core.dll -out:"$work/EndCases.exe" packages/dotnet/src/*.cs \
    packages/dotnet/tests/EndCases.cs 2>&1); then
  end_cases=$(mono "$work/EndCases.exe" tests/fixtures/end_cases.tsv 2>&1)
  grep -E '^(PASS|FAIL) ' <<<"$end_cases" || echo "FAIL dotnet-end-cases: no result: $(tail -n 5 <<<"$end_cases" | tr '\n' ' ')"
else
  echo "FAIL dotnet-end-cases-compile: $(tr '\n' ' ' <<<"$out")"
fi

# --- the documents' C# blocks: ```csharp <File>.cs runs, ```csharp <mark>-only <File>.cs (a UI
# toolkit's: wpf-only, winforms-only, avalonia-only) compiles against the stand-ins of
# packages/dotnet/tests/support/Toolkits.cs, and ```xml blocks that name a file are well-formed ---
blocks=$work/blocks
mkdir -p "$blocks/toolkit" "$app/docs"
doc_blocks "$blocks" '
  function is_mark(x) { return x ~ /-only$/ }
  function pick() {
    if (lang == "csharp" && name == "") { print "unnamed " where; return "" }
    if (lang != "csharp" && !(lang == "xml" && name != "")) return ""
    entry = lang " " where " " (mark != "" ? mark " " : "") name
    return (mark != "" ? "toolkit/" : "") name
  }
' packages/dotnet/README.md docs/integration.md >"$blocks/index"
if grep -Eq '^(unnamed|duplicate) ' "$blocks/index" || [ -z "$(ls "$blocks"/*.cs 2>/dev/null)" ] || [ -z "$(ls "$blocks"/toolkit/*.cs 2>/dev/null)" ]; then
  echo "FAIL dotnet-docs-blocks-name-their-files: $(tr '\n' ';' <"$blocks/index")"
else
  echo "PASS dotnet-docs-blocks-name-their-files"
fi
why=
runnable=()
for f in "$blocks"/*.cs; do
  name=$(basename "$f" .cs)
  out=$(mcs -target:exe -warn:4 -warnaserror+ -r:"$app/DesktopNativeHelpers.dll" -r:System.Core.dll -out:"$app/docs/$name.dll" "$f" 2>&1) ||
    { why+=" $name.cs: $(tr '\n' ' ' <<<"$out");"; continue; }
  runnable+=("$name")
done
mcs -target:library -out:"$blocks/toolkit/Toolkits.dll" packages/dotnet/tests/support/Toolkits.cs >"$blocks/toolkit.log" 2>&1 ||
  why+=" the toolkit stand-ins: $(tr '\n' ' ' <"$blocks/toolkit.log");"
for f in "$blocks"/toolkit/*.cs; do
  out=$(mcs -target:library -warn:4 -warnaserror+ -r:"$app/DesktopNativeHelpers.dll" -r:"$blocks/toolkit/Toolkits.dll" -r:System.Core.dll \
    -out:"$blocks/toolkit/$(basename "$f" .cs).dll" "$f" 2>&1) || why+=" $(basename "$f"): $(tr '\n' ' ' <<<"$out");"
done
xml=$(awk '$1 == "xml" { print $3 }' "$blocks/index")
[ -n "$xml" ] || why+=" no XML blocks;"
for name in $xml; do
  /usr/bin/python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$blocks/$name" 2>/dev/null || why+=" $name is not well-formed XML;"
done
if [ -z "$why" ]; then
  echo "PASS dotnet-docs-blocks-compile ($(cd "$blocks" && echo *.cs toolkit/*.cs) $(echo $xml))"
else
  echo "FAIL dotnet-docs-blocks-compile:$why"
fi

# --- in Windows dotnet.exe under Wine 8 ---
if ! dotnet=$(tools/win_runtime.sh dotnet8 2>"$work/fetch.log"); then
  echo "FAIL dotnet-windows-setup: $(tr '\n' ' ' <"$work/fetch.log")"
  exit 1
fi
cp "$standin" "$frames" "$app/"
wine_env_start x
app_win=$(winepath -w "$app" 2>/dev/null)
# Output through a pipe, as a parent reads it; a hang ends as a failure of its own.
timeout 600 wine "$dotnet" "$app_win\\Suite.dll" run "$app_win\\standin.exe" </dev/null 2>&1 | tr -d '\r' >"$work/windows.log"
status=${PIPESTATUS[0]}
grep -E '^(PASS|FAIL) ' "$work/windows.log"
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] ||
  echo "FAIL dotnet-windows-run: dotnet.exe exited with status $status: $(grep -vE '^(PASS|FAIL) ' "$work/windows.log" | tail -n 5 | tr '\n' ' ')"
if [ ${#runnable[@]} -gt 0 ]; then
  timeout 300 wine "$dotnet" "$app_win\\Suite.dll" docs "${runnable[@]}" </dev/null 2>&1 | tr -d '\r' >"$work/docs.log"
  grep -E '^(PASS|FAIL) ' "$work/docs.log" || echo "FAIL dotnet-docs-blocks-run: no result: $(tail -n 5 "$work/docs.log" | tr '\n' ' ')"
fi
wine_env_stop
