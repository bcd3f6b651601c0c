#!/usr/bin/env bash
# Writes a self-test archive: selftest.exe beside the two programs of the same machine type and
# tests/selftest/README.txt (what the kit is for and what a run does), in one folder named after
# the archive, with its SHA256SUMS. The same inputs give the same bytes: fixed
# times, order and permissions (as tools/release.sh).
# Usage: tools/selftest_zip.sh ARCHIVE.zip SELFTEST.exe PROGRAM_DIR
# SOURCE_DATE_EPOCH sets the time of every entry; without it, 1980-01-01 00:00:00 UTC.
set -euo pipefail

die() { echo "selftest_zip: $*" >&2; exit 1; }

[ $# -eq 3 ] || die "usage: tools/selftest_zip.sh ARCHIVE.zip SELFTEST.exe PROGRAM_DIR"
archive=$1 selftest=$2 programs=$3
command -v zip >/dev/null 2>&1 || die "zip is not installed (tools/deps.sh build installs it)"
case $archive in *.zip) ;; *) die "the archive name must end in .zip: $archive" ;; esac
readme=$(dirname "$0")/../tests/selftest/README.txt
entries=(selftest.exe tarvel_foreground.exe zol_ptt_hook.exe README.txt)
for f in "$selftest" "$programs/tarvel_foreground.exe" "$programs/zol_ptt_hook.exe" "$readme"; do
  [ -f "$f" ] || die "$f is missing (make dist builds it)"
done
top=$(basename "$archive" .zip)

mkdir -p "$(dirname "$archive")"
stage=$(mktemp -d "$(dirname "$archive")/.selftest.XXXXXX")
trap 'rm -rf "$stage"' EXIT
stage=$(cd "$stage" && pwd)
root=$stage/$top
mkdir -p "$root"
cp -- "$selftest" "$root/selftest.exe"
cp -- "$programs/tarvel_foreground.exe" "$programs/zol_ptt_hook.exe" "$root/"
chmod 0755 "$root"/*.exe
# Its lines end in CR LF, as Notepad and type show them on every Windows.
sed 's/$/\r/' "$readme" >"$root/README.txt"
chmod 0644 "$root/README.txt"
(cd "$root" && sha256sum -- "${entries[@]}" >SHA256SUMS && chmod 0644 SHA256SUMS)
entries+=(SHA256SUMS)
epoch=${SOURCE_DATE_EPOCH:-315532800}
find "$root" -exec touch -h -d "@$epoch" {} +
rm -f "$archive"
printf '%s\n' "${entries[@]/#/$top/}" | (cd "$stage" && TZ=UTC zip -X -D -q -9 -@ "$stage/out.zip")
mv "$stage/out.zip" "$archive"
