#!/usr/bin/env bash
# Static checks of the shipped executables, x86-64 and ARM64: PE32+, subsystem, KERNEL32.dll as the only import, size, ASLR and NX (ARM64), the version resource, and a byte-identical rebuild elsewhere.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh
require_tool binary-tools x86_64-w64-mingw32-objdump x86_64-w64-mingw32-strings llvm-readobj-14 sha256sum cmp tar

objdump=x86_64-w64-mingw32-objdump
# Program | subsystem line objdump prints for it.
programs=(
  'tarvel_foreground|00000003	(Windows CUI)'
  'zol_ptt_hook|00000002	(Windows GUI)'
)
built=()
for row in "${programs[@]}"; do
  IFS='|' read -r name subsystem <<<"$row"
  exe=dist/$name.exe
  [ -f "desktop/native/$name.cpp" ] || { echo "FAIL $name-builds: its source desktop/native/$name.cpp is missing"; continue; }
  if ! make -s "$exe" >/dev/null 2>&1 || [ ! -f "$exe" ]; then
    echo "FAIL $name-builds: make $exe failed"
    continue
  fi
  built+=("$exe")
  headers=$($objdump -p "$exe")
  format=$($objdump -f "$exe")

  if grep -q 'file format pei-x86-64' <<<"$format" && grep -q 'architecture: i386:x86-64' <<<"$format" &&
    grep -qE '^Magic[[:space:]]+020b' <<<"$headers"; then
    echo "PASS $name-pe32plus-x86-64"
  else
    echo "FAIL $name-pe32plus-x86-64: $(head -n 3 <<<"$format" | tr '\n' ' ')"
  fi

  got=$(sed -n 's/^Subsystem[[:space:]]*//p' <<<"$headers")
  if [ "$got" = "$subsystem" ]; then echo "PASS $name-subsystem"; else echo "FAIL $name-subsystem: '$got'"; fi

  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '\n' ' ')
  if [ "$imports" = "KERNEL32.dll " ]; then echo "PASS $name-imports-kernel32-only"; else echo "FAIL $name-imports-kernel32-only: $imports"; fi

  size=$(stat -c %s "$exe")
  if [ "$size" -lt 16384 ]; then echo "PASS $name-under-16-kib"; else echo "FAIL $name-under-16-kib: $size bytes"; fi

  # The build directory must leave no trace; the rebuild below shows the rest.
  if grep -qaF "$PWD" "$exe"; then echo "FAIL $name-no-build-path: $PWD is in the image"; else echo "PASS $name-no-build-path"; fi
done

# The ARM64 builds: PE32+ AArch64, the same subsystem, KERNEL32.dll alone, at most 16 KiB, ASLR
# (with the relocations it needs) and NX, and the same version resource as the x86-64 program.
readobj=llvm-readobj-14
for row in "${programs[@]}"; do
  IFS='|' read -r name subsystem <<<"$row"
  exe=dist/arm64/$name.exe
  [ -f "desktop/native/$name.cpp" ] || { echo "FAIL arm64-$name-builds: its source desktop/native/$name.cpp is missing"; continue; }
  if ! make -s "$exe" >/dev/null 2>&1 || [ ! -f "$exe" ]; then
    echo "FAIL arm64-$name-builds: make $exe failed"
    continue
  fi
  built+=("$exe")
  headers=$($readobj --file-headers --sections --coff-imports "$exe" 2>&1)
  if grep -q 'Machine: IMAGE_FILE_MACHINE_ARM64 ' <<<"$headers" && grep -q 'Magic: 0x20B' <<<"$headers"; then
    echo "PASS arm64-$name-pe32plus-aarch64"
  else
    echo "FAIL arm64-$name-pe32plus-aarch64: $(grep -E 'Machine|Magic: 0x' <<<"$headers" | tr -s ' \n' ' ')"
  fi
  want=IMAGE_SUBSYSTEM_WINDOWS_GUI
  [[ $subsystem == *CUI* ]] && want=IMAGE_SUBSYSTEM_WINDOWS_CUI
  got=$(sed -n 's/^ *Subsystem: \([A-Z_]*\).*/\1/p' <<<"$headers")
  check "arm64-$name-subsystem" "$got" "$want"
  check "arm64-$name-imports-kernel32-only" "$(sed -n 's/^ *Name: \(.*\.dll\)$/\1/Ip' <<<"$headers" | tr '\n' ' ')" "KERNEL32.dll "
  size=$(stat -c %s "$exe")
  if [ "$size" -le 16384 ]; then echo "PASS arm64-$name-at-most-16-kib"; else echo "FAIL arm64-$name-at-most-16-kib: $size bytes"; fi
  missing=
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    grep -q "IMAGE_DLL_CHARACTERISTICS_$flag " <<<"$headers" || missing+=" $flag"
  done
  grep -q 'Name: .reloc ' <<<"$headers" || missing+=" .reloc"
  if [ -z "$missing" ]; then echo "PASS arm64-$name-aslr-nx"; else echo "FAIL arm64-$name-aslr-nx: missing$missing"; fi
  if grep -qaF "$PWD" "$exe"; then echo "FAIL arm64-$name-no-build-path: $PWD is in the image"; else echo "PASS arm64-$name-no-build-path"; fi
  if [ -f "dist/$name.exe" ] && [ -n "$(x86_64-w64-mingw32-strings -e l "$exe")" ] &&
    [ "$(x86_64-w64-mingw32-strings -e l "$exe")" = "$(x86_64-w64-mingw32-strings -e l "dist/$name.exe")" ] && grep -q 'Name: .rsrc ' <<<"$headers"; then
    echo "PASS arm64-$name-version-resource-as-x86-64"
  else
    echo "FAIL arm64-$name-version-resource-as-x86-64: $(diff <(x86_64-w64-mingw32-strings -e l "$exe") <(x86_64-w64-mingw32-strings -e l "dist/$name.exe") 2>&1 | head -n 4 | tr '\n' ' ')"
  fi
done

# The release files: checksums that match, and a version resource carrying VERSION.
if make -s dist/SHA256SUMS >/dev/null 2>&1 && (cd dist && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 &&
  [ "$(cut -d' ' -f3 dist/SHA256SUMS | tr '\n' ' ')" = \
    "tarvel_foreground.exe zol_ptt_hook.exe arm64/tarvel_foreground.exe arm64/zol_ptt_hook.exe desktop-native-helpers-$(cat VERSION).tgz \
selftest/x64/selftest.exe selftest/arm64/selftest.exe desktop-native-helpers-$(cat VERSION)-selftest-x64.zip \
desktop-native-helpers-$(cat VERSION)-selftest-arm64.zip $(printf 'tauri/%s ' \
      tarvel_foreground-{x86_64-pc-windows-msvc,x86_64-pc-windows-gnu,aarch64-pc-windows-msvc}.exe \
      zol_ptt_hook-{x86_64-pc-windows-msvc,x86_64-pc-windows-gnu,aarch64-pc-windows-msvc}.exe)desktop-native-helpers-$(cat VERSION).crate $(printf \
      "desktop_native_helpers-$(cat VERSION)-py3-none-%s.whl " win_amd64 win_arm64 any)$(printf \
      "goproxy/$(sed -n 's/^module //p' packages/go/go.mod)/@v/%s " list v$(cat VERSION).{info,mod,zip})DesktopNativeHelpers.$(cat VERSION).nupkg $(printf \
      "maven/example/desktopnativehelpers/desktop-native-helpers/%s " $(cat VERSION)/desktop-native-helpers-$(cat VERSION){.jar,-sources.jar,.pom} \
      maven-metadata.xml)desktop-native-helpers-cpp-$(cat VERSION).zip " ]; then
  echo "PASS sha256sums-match"
else
  echo "FAIL sha256sums-match: $(cat dist/SHA256SUMS 2>&1 | tr '\n' ' ')"
fi
version=$(cat VERSION)
for exe in "${built[@]}"; do
  [[ $exe == dist/arm64/* ]] && continue  # compared with the x86-64 program's above
  name=$(basename "$exe" .exe)
  missing=
  texts=$(x86_64-w64-mingw32-strings -e l "$exe")
  for text in "FileVersion" "$version" "ProductName" "$name.exe"; do
    grep -qxF "$text" <<<"$texts" || missing="$missing '$text'"
  done
  if [ -z "$missing" ] && $objdump -h "$exe" | grep -q ' \.rsrc '; then
    echo "PASS $name-version-resource"
  else
    echo "FAIL $name-version-resource: missing$missing"
  fi
done

# The same sources built in another directory, of another length, give the same bytes.
[ ${#built[@]} -gt 0 ] || { echo "FAIL reproducible-build: no program was built to compare"; exit 0; }
repro=build/repro/second-checkout-elsewhere
rm -rf build/repro
mkdir -p "$repro"
# The source tree as a user unpacks it: everything but what the build makes, and no version control.
tar --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -xf - -C "$repro"
if ! make -s -C "$repro" "${built[@]}" >build/repro/make.log 2>&1; then
  echo "FAIL reproducible-build: the second build failed: $(tail -n 3 build/repro/make.log | tr '\n' ' ')"
  exit 0
fi
for exe in "${built[@]}"; do
  name=$(basename "$exe" .exe)
  [[ $exe == dist/arm64/* ]] && name=arm64-$name
  if cmp -s "$exe" "$repro/$exe"; then
    echo "PASS $name-reproducible"
  else
    echo "FAIL $name-reproducible: $(cmp "$exe" "$repro/$exe" 2>&1 | head -n 1)"
  fi
done
