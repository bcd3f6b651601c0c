#!/usr/bin/env bash
# Packs the Rust crate: packages/rust with VERSION and LICENSE, as cargo's package file
# desktop-native-helpers-<version>.crate in dist/ (or in <dir>). The same sources give the same bytes.
# Usage: tools/rust_pack.sh [<dir>]
source "$(dirname "$0")/pack_lib.sh"
pack_stage "$PWD/build/rust-package"
crate=$stage/desktop-native-helpers
mkdir -p "$crate"
cp -r packages/rust/Cargo.toml packages/rust/README.md packages/rust/src packages/rust/tests packages/rust/benches "$crate/"
cp LICENSE "$crate/"
# The folder itself holds no programs: only the file made here may be published.
sed -i -e "s/^version = \"0.0.0-unreleased\"$/version = \"$version\"/" -e '/^publish = false$/d' \
  -e '/^# tools\/rust_pack.sh writes VERSION here/d' "$crate/Cargo.toml"
grep -qx "version = \"$version\"" "$crate/Cargo.toml" || { echo "rust_pack: no version line in packages/rust/Cargo.toml" >&2; exit 1; }
# cargo gives every entry one fixed time stamp but keeps the mode of the file: give all the same mode.
find "$crate" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
# Outside any git work tree (no .cargo_vcs_info.json, no listing by git), with no dependency to fetch.
(cd "$crate" && GIT_CEILING_DIRECTORIES=$stage CARGO_TARGET_DIR=$stage/target \
  "$OLDPWD/tools/cargo.sh" package --offline --allow-dirty --no-verify --quiet)
file=desktop-native-helpers-$version.crate
cp "$stage/target/package/$file" "$out/$file"
