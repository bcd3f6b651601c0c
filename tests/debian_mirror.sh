#!/usr/bin/env bash
# The Debian roots are made from the archive that this machine's apt sources name for its own
# release, as apt reads them: one-line and deb822 sources, a user's mirror, a disabled stanza; with
# no archive for the release, the root is refused with a reason and no address is made up.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh
source tools/debian_root.sh

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "FAIL debian-mirror: /etc/os-release names no release"; exit 1; }
work=$PWD/build/debian-mirror-test
rm -rf "$work"

# name | sources.list | one .sources file (deb822, "\n" for line ends) | the mirror wanted
cases=(
  "one-line-source|deb file:/srv/mirror/debian $codename main||file:/srv/mirror/debian"
  "deb822-source||Types: deb\nURIs: file:/srv/deb822/debian\nSuites: $codename $codename-updates\nComponents: main|file:/srv/deb822/debian"
  "disabled-stanza-skipped||Enabled: no\nTypes: deb\nURIs: file:/srv/off/debian\nSuites: $codename\nComponents: main\n\nTypes: deb\nURIs: file:/srv/on/debian\nSuites: $codename\nComponents: main|file:/srv/on/debian"
  "security-archive-not-taken|deb file:/srv/sec/debian-security $codename-security main\ndeb file:/srv/main/debian $codename main||file:/srv/main/debian"
  "no-source-for-the-release|deb file:/srv/other/debian some-other-release main||"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name list parts want <<<"$row"
  dir=$work/$name
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial"
  printf '%b\n' "$list" >"$dir/sources.list"
  [ -z "$parts" ] || printf '%b\n' "$parts" >"$dir/sources.list.d/test.sources"
  printf 'Dir::Etc::SourceList "%s";\nDir::Etc::SourceParts "%s";\nDir::State::Lists "%s";\n' \
    "$dir/sources.list" "$dir/sources.list.d" "$dir/lists" >"$dir/apt.conf"
  got=$(APT_CONFIG=$dir/apt.conf debian_root_mirror)
  check "debian-mirror-$name" "$got" "$want"
done

# A root asked for with no archive to be had is refused by name, before anything is made.
dir=$work/no-source-for-the-release
TEST_CACHE=$work/cache TEST_TARBALL=$work/cache/root.tar.zst TEST_MIRROR= TEST_SUITE=$codename TEST_ARCH=amd64
TEST_WHY=
APT_CONFIG=$dir/apt.conf debian_root_tarball TEST
check debian-mirror-refused-with-a-reason "$?:${TEST_WHY%%;*}:$(ls "$work/cache" | grep -v '^lock$')" \
  "1:no Debian archive for debootstrap: this machine's apt sources name none for its release:"
rm -rf "$work"
