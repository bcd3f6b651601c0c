#!/usr/bin/env bash
# Touching any source or header makes exactly the binaries that include it out of date (make -q),
# in a throw-away copy of the built tree. The includers are found here by asking the preprocessor,
# not from the Makefile's rules.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh
export LC_ALL=C.UTF-8
unset MAKEFLAGS MAKELEVEL MFLAGS
# The installs are phony steps that every build waits for: make -q would always count them as due.
up_to_date() { make --no-print-directory -C "$copy" -q -o deps -o deps-test "$1" 2>/dev/null; }

# Binary | its own sources (globs). Each is built before `make test` runs its first suite.
binaries=(
  'dist/tarvel_foreground.exe|desktop/native/tarvel_foreground.cpp desktop/native/version.rc'
  'dist/zol_ptt_hook.exe|desktop/native/zol_ptt_hook.cpp desktop/native/version.rc'
  'build/native/unit_tests|tests/unit/*.cpp'
  'build/native/native_tests|tests/native/*.cpp'
  'build/win/unit_tests.exe|tests/unit/*.cpp'
  'build/win/examples/job_parent.exe|examples/cpp/job_parent.cpp'
  'build/native/tsa_stand_in|tests/fixtures/tsa_stand_in.cpp'
  'dist/arm64/tarvel_foreground.exe|desktop/native/tarvel_foreground.cpp desktop/native/version.rc'
  'dist/arm64/zol_ptt_hook.exe|desktop/native/zol_ptt_hook.cpp desktop/native/version.rc'
  'build/arm64/tests/parent.exe|tests/arm64/parent.cpp'
  'build/arm64/tests/window.exe|tests/arm64/window.cpp'
  'build/arm64/tests/steps.exe|tests/arm64/steps.cpp'
  'build/native/arm64_steps|tests/arm64/steps.cpp'
  'build/win/node/press_key.exe|packages/node/test/support/press_key.cpp'
  'build/win/cpp/windows_tests.exe|packages/cpp/tests/windows_test.cpp packages/cpp/tests/steps_test.cpp'
  'build/win/cpp/stand_in.exe|packages/cpp/tests/stand_in.cpp'
  'build/win/cpp/bare.exe|packages/cpp/tests/bare.cpp'
  'build/native/cpp/steps_gxx|packages/cpp/tests/steps_test.cpp'
  'build/native/cpp/bare_gxx|packages/cpp/tests/bare.cpp'
  'build/selftest/x64/selftest.exe|tests/selftest/selftest.cpp tests/selftest/selftest.rc desktop/native/version.rc
    tests/fixtures/fake_user32.cpp tests/fixtures/fake_winmm.cpp'
  'build/selftest/arm64/selftest.exe|tests/selftest/selftest.cpp tests/selftest/selftest.rc desktop/native/version.rc
    tests/fixtures/fake_user32.cpp tests/fixtures/fake_winmm.cpp'
)
for src in tests/e2e/*.cpp; do binaries+=("build/win/e2e/$(basename "$src" .cpp).exe|$src"); done
for src in tests/fuzz/*_fuzz.cpp; do binaries+=("build/fuzz/$(basename "$src" .cpp)|$src"); done
binaries+=(
  'build/win/fixtures/user32.dll|tests/fixtures/fake_user32.cpp'
  'build/win/fixtures/winmm.dll|tests/fixtures/fake_winmm.cpp'
  'build/win/fixtures/stub_none/user32.dll|tests/fixtures/stub_user32.cpp'
  'build/win/fixtures/stub_foreground/user32.dll|tests/fixtures/stub_user32.cpp'
)
# closure file...: the project files that the preprocessor reads for these sources, themselves among
# them (the Windows compiler for Windows binaries, so that what each includes under its own
# conditions counts), each path as from the top of the tree ("../e2e/parent.hpp" included from
# tests/selftest/ is tests/e2e/parent.hpp).
closure() {
  local cxx=g++ f srcs=()
  [[ $bin == *.exe || $bin == *.dll ]] && cxx=x86_64-w64-mingw32-g++-posix
  for f in "$@"; do if [[ $f == *.rc ]]; then echo "$f"; else srcs+=("$f"); fi; done
  "$cxx" -std=c++20 -MM -Idesktop/native -Itests/unit -Itests/native -Ipackages/cpp/include -Ibuild/win/gtest/include "${srcs[@]}" |
    tr ' \\' '\n\n' | sed -e '/:$/d' -e '/^$/d' -e '/^build\//d' | xargs -r realpath -m --relative-to=. | sort -u
}

copy=build/stale-builds
rm -rf "$copy"
mkdir -p "$copy/build"
# cp -a keeps the nanosecond times that make compares.
for f in * .[!.]*; do
  case $f in build | dist | .git | '.[!.]*') ;; *) cp -a "$f" "$copy/" ;; esac
done
[ -d dist ] && cp -a dist "$copy/"
for d in build/native build/win build/fuzz build/arm64 build/selftest; do [ -d "$d" ] && cp -a "$d" "$copy/build/"; done

declare -A includers=()
ready=1
for row in "${binaries[@]}"; do
  bin=${row%%|*}
  # shellcheck disable=SC2086  # the sources are globs
  for f in $(closure ${row#*|}); do includers[$f]+="$bin "; done
  if [ ! -f "$copy/$bin" ]; then
    echo "FAIL stale-builds-setup: $bin is missing (make test builds it)"
    ready=
  elif ! up_to_date "$bin"; then
    echo "FAIL stale-builds-setup: $bin is out of date before any change"
    ready=
  fi
done
[ -n "$ready" ] || exit 1

files=$(find desktop/native tests/unit tests/native tests/e2e tests/fuzz tests/fixtures tests/arm64 tests/selftest examples/cpp bench packages/node/test/support \
  -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.rc' \) | sort)
wrong=0
for f in $files; do
  touch -r "$copy/$f" "$copy/.stamp"
  touch -d '+1 minute' "$copy/$f"
  stale=
  for row in "${binaries[@]}"; do
    bin=${row%%|*}
    up_to_date "$bin" || stale+="$bin "
  done
  touch -r "$copy/.stamp" "$copy/$f"
  want=$(tr ' ' '\n' <<<"${includers[$f]:-}" | sed '/^$/d' | sort | tr '\n' ' ')
  got=$(tr ' ' '\n' <<<"$stale" | sed '/^$/d' | sort | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "FAIL stale-builds-$f: out of date after touching it: '$got', want its includers '$want'"
    wrong=$((wrong + 1))
  fi
done
[ "$wrong" -eq 0 ] && echo "PASS stale-builds-every-change-remakes-exactly-its-includers: $(wc -w <<<"$files") files, ${#binaries[@]} binaries"
rm -rf "$copy"
