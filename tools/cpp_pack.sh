#!/usr/bin/env bash
# Packs the C++ library: the header with VERSION in it, the CMake files, README.md, LICENSE and both
# programs of each architecture (programs/x64, programs/arm64), as
# desktop-native-helpers-cpp-<version>.zip in dist/ (or in <dir>). The same inputs give the same
# bytes: fixed times (SOURCE_DATE_EPOCH, or 1980-01-01), order and permissions.
# Usage: tools/cpp_pack.sh [dir]
source "$(dirname "$0")/pack_lib.sh"
die() { echo "cpp_pack: $*" >&2; exit 1; }
command -v zip >/dev/null 2>&1 || die "zip is not installed (tools/deps.sh build installs it)"
top=desktop-native-helpers-cpp-$version
for f in dist/tarvel_foreground.exe dist/zol_ptt_hook.exe dist/arm64/tarvel_foreground.exe dist/arm64/zol_ptt_hook.exe; do
  [ -f "$f" ] || die "$f is missing (make dist builds it)"
done
pack_stage "$out/.cpp_pack"
root=$stage/$top
mkdir -p "$root/include" "$root/cmake" "$root/programs/x64" "$root/programs/arm64"
cp packages/cpp/CMakeLists.txt packages/cpp/README.md LICENSE "$root/"
cp packages/cpp/cmake/* "$root/cmake/"
sed "s/^#define DESKTOP_NATIVE_HELPERS_VERSION \"0.0.0-unreleased\"\$/#define DESKTOP_NATIVE_HELPERS_VERSION \"$version\"/" \
  packages/cpp/include/desktop_native_helpers.hpp >"$root/include/desktop_native_helpers.hpp"
grep -qx "#define DESKTOP_NATIVE_HELPERS_VERSION \"$version\"" "$root/include/desktop_native_helpers.hpp" ||
  die "no version line in packages/cpp/include/desktop_native_helpers.hpp"
cp dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$root/programs/x64/"
cp dist/arm64/tarvel_foreground.exe dist/arm64/zol_ptt_hook.exe "$root/programs/arm64/"
epoch=${SOURCE_DATE_EPOCH:-315532800}
find "$root" -type f -exec chmod 0644 {} +
find "$root/programs" -type f -exec chmod 0755 {} +
find "$root" -exec touch -h -d "@$epoch" {} +
(cd "$stage" && find "$top" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -9 -@ "$stage/out.zip")
mv "$stage/out.zip" "$out/$top.zip"
