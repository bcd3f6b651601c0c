#!/usr/bin/env bash
# Writes the release archive: the programs (the signed copies when there are any), SHA256SUMS,
# SIGNING.txt saying whether and by whom they are signed, and the documents, in one folder named
# after the archive. The same inputs give the same bytes: fixed times, order and permissions.
# Usage: tools/release.sh ARCHIVE.zip FROM SIGNED "PROGRAM..." "DOCUMENT..."
#   PROGRAM is a path under FROM (and under SIGNED); DOCUMENT a path in the source tree.
# SOURCE_DATE_EPOCH sets the time of every entry; without it, 1980-01-01 00:00:00 UTC.
set -euo pipefail
source "$(dirname "$0")/wine_env.sh"

die() { echo "release: $*" >&2; exit 1; }

[ $# -eq 5 ] || die 'usage: tools/release.sh ARCHIVE.zip FROM SIGNED "PROGRAM..." "DOCUMENT..."'
archive=$1 from=$2 signed=$3
read -r -a programs <<<"$4"
read -r -a documents <<<"$5"
command -v zip >/dev/null 2>&1 || die "zip is not installed (tools/deps.sh release installs it)"
case $archive in *.zip) ;; *) die "the archive name must end in .zip: $archive" ;; esac
top=$(basename "$archive" .zip)

for p in "${programs[@]}"; do [ -f "$from/$p" ] || die "$from/$p is missing (make dist builds it)"; done
for d in "${documents[@]}"; do [ -f "$d" ] || die "$d is missing"; done

# The signed copies count only when they are complete and were made from the programs in FROM.
source_dir=$from
if [ -d "$signed" ]; then
  [ -f "$signed/SIGNING.txt" ] || die "$signed has no SIGNING.txt: run make sign again, or remove $signed for an unsigned release"
  for p in "${programs[@]}"; do
    sum=$(cd "$from" && sha256sum -- "$p")
    [ -f "$signed/$p" ] && grep -qxF -- "$sum" "$signed/SIGNING.txt" ||
      die "$signed/$p was not signed from the current $from/$p: run make sign again, or remove $signed for an unsigned release"
  done
  source_dir=$signed
fi

mkdir -p "$(dirname "$archive")"
stage=$(mktemp -d "$(dirname "$archive")/.release.XXXXXX")
trap 'rm -rf "$stage"' EXIT
stage=$(cd "$stage" && pwd)
root=$stage/$top
mkdir -p "$root"
entries=()
for p in "${programs[@]}"; do
  mkdir -p "$root/$(dirname "$p")"
  cp -- "$source_dir/$p" "$root/$p"
  chmod 0755 "$root/$p"
  entries+=("$p")
done
if [ "$source_dir" = "$signed" ]; then
  cp -- "$signed/SIGNING.txt" "$root/SIGNING.txt"
else
  printf '%s\n' "Not signed: these programs are the unsigned builds of make dist, byte for byte." \
    "A publisher signs them with make sign before make release (see docs/integration.md)." >"$root/SIGNING.txt"
fi
entries+=(SIGNING.txt)
for d in "${documents[@]}"; do
  mkdir -p "$root/$(dirname "$d")"
  cp -- "$d" "$root/$d"
  entries+=("$d")
done
(cd "$root" && sha256sum -- "${entries[@]}" >SHA256SUMS)
entries=("${entries[@]:0:${#programs[@]}}" SHA256SUMS "${entries[@]:${#programs[@]}}")

# zip keeps local times, and only to two seconds; -X leaves out owners and extra time fields,
# -D the folder entries, so each entry is its name, its mode, one fixed time and its bytes.
epoch=${SOURCE_DATE_EPOCH:-315532800}
find "$root" -type f ! -perm 0755 -exec chmod 0644 {} +
find "$root" -exec touch -h -d "@$epoch" {} +
rm -f "$archive"
printf '%s\n' "${entries[@]/#/$top/}" | (cd "$stage" && TZ=UTC zip -X -D -q -9 -@ "$stage/out.zip")
mv "$stage/out.zip" "$archive"
if [ "$source_dir" = "$signed" ]; then state=signed; else state=unsigned; fi
echo "  $archive: $(stat -c %s "$archive") bytes, programs $state"
