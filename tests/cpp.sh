#!/usr/bin/env bash
# The C++ library: its platform-free steps and "not on Windows" answers natively (g++, clang++), the build without exceptions and RTTI on all three compilers, its Windows suite under Wine and Xvfb (keys pressed by the suite itself), the zip, scratch CMake projects that take the package by find_package, add_subdirectory and FetchContent, and every C++ block of its README and the guide.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

version=$(cat VERSION)
zip=dist/desktop-native-helpers-cpp-$version.zip
top=desktop-native-helpers-cpp-$version
N=build/native/cpp
W=build/win/cpp
require cpp-setup "$zip" dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$N/steps_gxx" "$N/steps_clangxx" \
  "$N/bare_gxx" "$N/bare_clangxx" "$W/windows_tests.exe" "$W/stand_in.exe" "$W/bare.exe"
require_tool cpp-setup cmake unzip x86_64-w64-mingw32-g++-posix g++ pkg-config
work=build/cpp/suite
rm -rf "$work"
mkdir -p "$work"

# gtest_lines prefix log: one PASS or FAIL line per GoogleTest case.
gtest_lines() {
  tr -d '\r' <"$2" | sed -n -e "s/^\[       OK \] \([A-Za-z0-9_./]*\).*/PASS $1-\1/p" \
    -e "s|^\[  FAILED  \] \([A-Za-z0-9_./]*\) (.*|FAIL $1-\1: see $2|p"
  tr -d '\r' <"$2" | grep -q '^\[  PASSED  \]\|^\[  FAILED  \]' || echo "FAIL $1-run: no summary, see $2"
}

# misuse label run...: the Result side that is not there, taken in a build without exceptions,
# ends the process at once (a non-zero status) with its line on standard error, and nothing runs on.
misuse() {
  local label=$1 mode want out err status
  shift
  for mode in value-of-error error-of-value; do
    want="desktop_native_helpers: Result::value() called on an error: the message"
    [ $mode = error-of-value ] && want="desktop_native_helpers: Result::error() called on a value"
    out=$("$@" $mode 2>"$work/misuse.err" </dev/null)
    status=$?
    err=$(tr -d '\r' <"$work/misuse.err" | grep -v '^wine: ' | head -n 1)
    if [ $status -ne 0 ] && [ "$err" = "$want" ] && [ -z "$out" ]; then
      echo "PASS cpp-bare-$label-$mode-ends-the-process"
    else
      echo "FAIL cpp-bare-$label-$mode-ends-the-process: status $status, stdout '$out', stderr '$err'"
    fi
  done
}

# --- natively: the steps and the "not on Windows" answers, with both compilers ---
for c in gxx clangxx; do
  "$N/steps_$c" >"$work/steps_$c.log" 2>&1
  gtest_lines "cpp-native-$c" "$work/steps_$c.log"
  "$N/bare_$c" 2>&1 | sed "s/^\(PASS\|FAIL\) cpp-bare-/\1 cpp-bare-$c-/"
  misuse $c "$N/bare_$c"
done

# --- the zip: what it holds, the same bytes again, and in SHA256SUMS ---
list=$(unzip -Z1 "$zip" 2>&1 | tr '\n' ' ')
want=$(printf "$top/%s\n" CMakeLists.txt LICENSE README.md cmake/desktop_native_helpersConfig.cmake.in \
  cmake/desktop_native_helpers_programs.cmake include/desktop_native_helpers.hpp \
  programs/arm64/tarvel_foreground.exe programs/arm64/zol_ptt_hook.exe programs/x64/tarvel_foreground.exe \
  programs/x64/zol_ptt_hook.exe | LC_ALL=C sort | tr '\n' ' ')
check cpp-zip-holds-header-cmake-files-and-both-programs-of-each-architecture "$list" "$want"
mkdir -p "$work/unzipped"
unzip -q "$zip" -d "$work/unzipped"
pkg=$work/unzipped/$top
why=
for a in x64:dist arm64:dist/arm64; do
  for p in tarvel_foreground zol_ptt_hook; do
    cmp -s "$pkg/programs/${a%%:*}/$p.exe" "${a#*:}/$p.exe" || why+=" programs/${a%%:*}/$p.exe is not ${a#*:}/$p.exe;"
  done
done
grep -qx "#define DESKTOP_NATIVE_HELPERS_VERSION \"$version\"" "$pkg/include/desktop_native_helpers.hpp" ||
  why+=" the header's version is not $version;"
grep -q "  $(basename "$zip")\$" dist/SHA256SUMS || why+=" SHA256SUMS lacks the zip;"
(cd dist && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 || why+=" sha256sum -c fails;"
if [ -z "$why" ]; then echo "PASS cpp-zip-programs-are-the-release-builds-and-the-version-is-set"; else echo "FAIL cpp-zip-programs-are-the-release-builds-and-the-version-is-set:$why"; fi
why=
packed_again "$work" cpp "$zip"
if [ -z "$why" ]; then echo "PASS cpp-zip-same-bytes-again-and-outside-git-in-sha256sums"; else echo "FAIL cpp-zip-same-bytes-again-and-outside-git-in-sha256sums:$why"; fi

# --- the documents' blocks: ```cpp <file>.cpp (built with MinGW and run under Wine), ```cpp qt
# <file> (built natively against Qt 6), ```cpp win32 <file> (a GUI program: built with MinGW),
# ```cmake <dir>/CMakeLists.txt (the scratch projects below) ---
blocks=$work/blocks
mkdir -p "$blocks"
doc_blocks "$blocks" '
  BEGIN { dedent = 1 }
  function is_mark(x) { return x == "qt" || x == "win32" }
  function pick() {
    if (lang != "cpp" && lang != "cmake") return ""
    if (name == "") { print "unnamed " where; return "" }
    kind = mark == "" ? "run" : mark
    entry = lang " " kind " " name " " where
    return lang == "cmake" ? name : kind "/" name
  }
' packages/cpp/README.md docs/integration.md >"$blocks/index"
runs=$(awk '$1 == "cpp" && $2 == "run" { print $3 }' "$blocks/index")
qts=$(awk '$1 == "cpp" && $2 == "qt" { print $3 }' "$blocks/index")
win32s=$(awk '$1 == "cpp" && $2 == "win32" { print $3 }' "$blocks/index")
projects=$(awk '$1 == "cmake" && $3 ~ /\/CMakeLists.txt$/ { print $3 }' "$blocks/index" | sed 's|/CMakeLists.txt$||')
if grep -Eq '^(unnamed|duplicate) ' "$blocks/index" || [ -z "$runs" ] || [ -z "$qts" ] || [ -z "$win32s" ] ||
  [ "$(echo $projects)" != "find_package add_subdirectory fetchcontent" ] || [ ! -f "$blocks/toolchain/mingw-w64-x86_64.cmake" ]; then
  echo "FAIL cpp-docs-blocks-name-their-files: $(tr '\n' ';' <"$blocks/index")"
else
  echo "PASS cpp-docs-blocks-name-their-files"
fi

why=
for b in $qts; do
  g++ -std=c++17 -fPIC -Wall -Wextra -Werror -I"$pkg/include" $(pkg-config --cflags Qt6Core) -c -o "$work/${b%.cpp}.o" \
    "$blocks/qt/$b" >"$work/${b%.cpp}.log" 2>&1 || why+=" $b: $(head -n 5 "$work/${b%.cpp}.log" | tr '\n' ' ');"
  g++ -o "$work/${b%.cpp}" "$work/${b%.cpp}.o" $(pkg-config --libs Qt6Core) >>"$work/${b%.cpp}.log" 2>&1 || why+=" $b does not link;"
done
if [ -z "$why" ]; then echo "PASS cpp-docs-qt-blocks-build-natively-against-qt6 ($(echo $qts))"; else echo "FAIL cpp-docs-qt-blocks-build-natively-against-qt6:$why"; fi
why=
for b in $win32s; do
  x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -I"$pkg/include" -static -municode -mwindows \
    -o "$work/${b%.cpp}.exe" "$blocks/win32/$b" >"$work/${b%.cpp}.log" 2>&1 || why+=" $b: $(head -n 5 "$work/${b%.cpp}.log" | tr '\n' ' ');"
done
if [ -z "$why" ]; then echo "PASS cpp-docs-win32-blocks-build-with-mingw ($(echo $win32s))"; else echo "FAIL cpp-docs-win32-blocks-build-with-mingw:$why"; fi

# --- scratch CMake projects, each the README's CMakeLists.txt with its probe.cpp, for Windows with
# the README's toolchain file for Debian's MinGW: by find_package from an install of the unpacked
# zip (configured with no C++ compiler to be found), by add_subdirectory of it, and by FetchContent
# of the zip. Each app's build puts the programs beside it. ---
toolchain=$PWD/$blocks/toolchain/mingw-w64-x86_64.cmake
prefix=$PWD/$work/prefix
if CXX=/nonexistent/c++ cmake -S "$pkg" -B "$work/package-build" >"$work/install.log" 2>&1 &&
  cmake --install "$work/package-build" --prefix "$prefix" >>"$work/install.log" 2>&1; then
  installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  check cpp-cmake-install-needs-no-compiler-and-lays-out-header-package-and-programs "$installed" \
    "include/desktop_native_helpers.hpp lib/cmake/desktop_native_helpers/desktop_native_helpersConfig.cmake lib/cmake/desktop_native_helpers/desktop_native_helpersConfigVersion.cmake lib/cmake/desktop_native_helpers/desktop_native_helpersTargets.cmake lib/cmake/desktop_native_helpers/desktop_native_helpers_programs.cmake share/desktop_native_helpers/programs/arm64/tarvel_foreground.exe share/desktop_native_helpers/programs/arm64/zol_ptt_hook.exe share/desktop_native_helpers/programs/x64/tarvel_foreground.exe share/desktop_native_helpers/programs/x64/zol_ptt_hook.exe "
else
  echo "FAIL cpp-cmake-install-needs-no-compiler-and-lays-out-header-package-and-programs: $(grep -m 3 -A 2 'Error' "$work/install.log" | tr '\n' ' ')"
fi
app_dirs=()
for p in $projects; do
  app=$work/apps/$p
  mkdir -p "$app/third_party"
  cp "$blocks/$p/CMakeLists.txt" "$app/"
  cp "$blocks/run/probe.cpp" "$app/"
  cp -r "$pkg" "$app/third_party/"
  cp "$zip" "$app/"
  if cmake -S "$app" -B "$app/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
    -DFETCHCONTENT_FULLY_DISCONNECTED=OFF >"$app/cmake.log" 2>&1 && cmake --build "$app/build" >>"$app/cmake.log" 2>&1; then
    why=
    for f in ptt_app.exe tarvel_foreground.exe zol_ptt_hook.exe; do [ -f "$app/build/$f" ] || why+=" no $f in the build folder;"; done
    for f in tarvel_foreground zol_ptt_hook; do cmp -s "$app/build/$f.exe" "dist/$f.exe" || why+=" $f.exe is not the x64 build;"; done
    if [ -z "$why" ]; then echo "PASS cpp-cmake-$p-builds-the-app-and-copies-the-programs-beside-it"; app_dirs+=("$app/build")
    else echo "FAIL cpp-cmake-$p-builds-the-app-and-copies-the-programs-beside-it:$why"; fi
  else
    echo "FAIL cpp-cmake-$p-builds-the-app-and-copies-the-programs-beside-it: $(grep -E 'Error|error' -A3 "$app/cmake.log" | head -n 8 | tr '\n' ' ')"
  fi
done
# A version the package does not have is refused.
mkdir -p "$work/apps/too_new"
sed 's/find_package(desktop_native_helpers [0-9.]* /find_package(desktop_native_helpers 99.0 /' \
  "$blocks/find_package/CMakeLists.txt" >"$work/apps/too_new/CMakeLists.txt"
cp "$blocks/run/probe.cpp" "$work/apps/too_new/"
if cmake -S "$work/apps/too_new" -B "$work/apps/too_new/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/apps/too_new/cmake.log" 2>&1; then
  echo "FAIL cpp-cmake-find-package-refuses-a-version-it-does-not-have: configured"
else
  grep -q "desktop_native_helpersConfig.cmake, version: $version$" "$work/apps/too_new/cmake.log" &&
    echo "PASS cpp-cmake-find-package-refuses-a-version-it-does-not-have" ||
    echo "FAIL cpp-cmake-find-package-refuses-a-version-it-does-not-have: $(tail -n 5 "$work/apps/too_new/cmake.log" | tr '\n' ' ')"
fi

# A toolchain that searches packages only in its root finds the install by desktop_native_helpers_DIR
# and not by CMAKE_PREFIX_PATH.
sed 's/^set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)$/set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)/' "$toolchain" >"$work/only.cmake"
for c in "prefix-path:-DCMAKE_PREFIX_PATH=$prefix:refused" \
  "package-dir:-Ddesktop_native_helpers_DIR=$prefix/lib/cmake/desktop_native_helpers:found"; do
  name=${c%%:*} rest=${c#*:}
  arg=${rest%:*} want=${rest##*:}
  app=$work/apps/only-$name
  mkdir -p "$app"
  cp "$blocks/find_package/CMakeLists.txt" "$blocks/run/probe.cpp" "$app/"
  if cmake -S "$app" -B "$app/build" -DCMAKE_TOOLCHAIN_FILE="$PWD/$work/only.cmake" "$arg" >"$app/cmake.log" 2>&1 &&
    cmake --build "$app/build" >>"$app/cmake.log" 2>&1 && [ -f "$app/build/tarvel_foreground.exe" ]; then
    got=found
  elif grep -q '^ *"desktop_native_helpers" (requested version' "$app/cmake.log"; then
    got=refused
  else
    got="failed otherwise: $(grep -m 3 -A 2 'Error' "$app/cmake.log" | tr '\n' ' ')"
  fi
  check "cpp-cmake-toolchain-searching-only-its-root-with-$name-$want" "$got" "$want"
done

# The blocks that run: built with MinGW beside the two programs, as an app ships them.
rundir=$work/run
mkdir -p "$rundir"
cp dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$rundir/"
why=
for b in $runs; do
  x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -I"$pkg/include" -static -o "$rundir/${b%.cpp}.exe" \
    "$blocks/run/$b" >"$work/${b%.cpp}.log" 2>&1 || why+=" $b does not build: $(head -n 5 "$work/${b%.cpp}.log" | tr '\n' ' ');"
done

# The probe's parent, one source built as a console and as a GUI program under one file name.
for s in console gui; do
  mkdir -p "$work/parents/$s"
  x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -I"$pkg/include" -static -m${s/gui/windows} \
    -o "$work/parents/$s/probe_parent.exe" packages/cpp/tests/probe_parent.cpp >"$work/parents/$s.log" 2>&1
done

wine_env_start x
export DNH_PROGRAMS=$(winepath -w dist 2>/dev/null) DNH_STAND_IN=$(winepath -w "$W/stand_in.exe" 2>/dev/null)
mkdir -p "$work/scratch"
export DNH_WORK=$(winepath -w "$work/scratch" 2>/dev/null)

for b in $runs; do
  exe=$rundir/${b%.cpp}.exe
  [ -f "$exe" ] || continue
  timeout 60 wine "$exe" </dev/null >"$work/run-${b%.cpp}.out" 2>"$work/run-${b%.cpp}.err"
  status=$?
  errors=$(grep -v '^wine: ' "$work/run-${b%.cpp}.err" | tr -d '\r')
  [ $status -eq 0 ] && [ -z "$errors" ] || why+=" $b: status $status, output $(tr '\n' ' ' <"$work/run-${b%.cpp}.out"), errors $errors;"
done
if [ -z "$why" ]; then echo "PASS cpp-docs-blocks-build-and-run ($(echo $runs))"; else echo "FAIL cpp-docs-blocks-build-and-run:$why"; fi
# The apps of the scratch projects run too, the programs found next to them.
why=
for d in "${app_dirs[@]}"; do
  timeout 60 wine "$d/ptt_app.exe" </dev/null >"$d/run.out" 2>&1
  out=$(tr -d '\r' <"$d/run.out")
  [[ $out == "in front: "* ]] || why+=" $d: $out;"
done
if [ -z "$why" ]; then echo "PASS cpp-cmake-apps-find-the-programs-next-to-them"; else echo "FAIL cpp-cmake-apps-find-the-programs-next-to-them:$why"; fi

# --- the probe started DETACHED_PROCESS: from a console parent (with a console) and from a GUI
# parent, each with its own window in front, the same answer with status 0, and no console host:
# the job of each got one process per run, and no conhost.exe appeared (a value from foreground()
# is a run that ended with status 0) ---
runs=10
name_hex=$(hex probe_parent.exe)
for s in console gui; do
  report=$work/parents/$s.report
  rm -f "$report"
  if [ -f "$work/parents/$s/probe_parent.exe" ]; then
    timeout 120 wine "$work/parents/$s/probe_parent.exe" "$DNH_PROGRAMS\\tarvel_foreground.exe" $runs \
      "$(winepath -w "$report" 2>/dev/null)" </dev/null >"$work/parents/$s.out" 2>&1
  fi
  got=$(cat "$report" 2>/dev/null || echo "no report: $(head -c 300 "$work/parents/$s.log" "$work/parents/$s.out" | tr '\n' ' ')")
  console=no
  [ $s = console ] && console=yes
  check "cpp-probe-from-a-$s-parent-answers-its-name-with-status-0" "${got%% job=*}" \
    "console=$console front=yes answers=ok:$name_hex;"
  check "cpp-probe-from-a-$s-parent-starts-no-console-host" "${got#* job=}" "$runs conhosts=0"
done

# --- under Wine: the build without exceptions and RTTI, and the Windows suite ---
# Their output goes to files: a console host that Wine starts for a console child may hold a pipe
# it inherited open after the program has ended.
timeout 120 wine "$W/bare.exe" "$DNH_PROGRAMS" </dev/null >"$work/bare.out" 2>&1
status=$?
tr -d '\r' <"$work/bare.out" | sed -n 's/^\(PASS\|FAIL\) cpp-bare-/\1 cpp-bare-mingw-/p'
grep -q '^PASS cpp-bare-windows-watcher-stops' "$work/bare.out" || grep -q '^FAIL ' "$work/bare.out" ||
  echo "FAIL cpp-bare-mingw-run: status $status, output: $(tr -d '\r' <"$work/bare.out" | tr '\n' ' ')"
misuse mingw timeout 60 wine "$W/bare.exe"
timeout 600 wine "$W/windows_tests.exe" </dev/null >"$work/windows.log" 2>&1
gtest_lines cpp-windows "$work/windows.log"
