#!/usr/bin/env bash
# Packs the Node.js package: packages/node with VERSION, LICENSE and the two programs (x64, and
# ARM64 in bin/arm64/) with their checksums in bin/, as the npm tarball <name>-<version>.tgz in dist/ (or in <dir>).
# Usage: tools/node_pack.sh [<dir>]
source "$(dirname "$0")/pack_lib.sh"
pack_stage "$PWD/build/node-package"
mkdir -p "$stage/bin/arm64"
cp packages/node/package.json packages/node/README.md packages/node/index.js packages/node/index.mjs \
  packages/node/index.d.ts packages/node/index.d.mts "$stage/"
cp LICENSE "$stage/"
# x64 at the top, other builds in a folder named after process.arch.
cp dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$stage/bin/"
cp dist/arm64/tarvel_foreground.exe dist/arm64/zol_ptt_hook.exe "$stage/bin/arm64/"
(cd "$stage/bin" && sha256sum tarvel_foreground.exe zol_ptt_hook.exe arm64/tarvel_foreground.exe arm64/zol_ptt_hook.exe >SHA256SUMS)
node -e '
  const fs = require("fs");
  const [file, version] = process.argv.slice(1);
  const p = JSON.parse(fs.readFileSync(file, "utf8"));
  p.version = version;
  // The folder itself holds no programs: only the tarball made here may be published.
  delete p.private;
  fs.writeFileSync(file, JSON.stringify(p, null, 2) + "\n");
' "$stage/package.json" "$version"
name=$(node -p 'require(process.argv[1]).name' "$stage/package.json")
# npm gives every entry the same time stamp and mode, so the same files give the same bytes.
tgz=$(cd "$stage" && npm pack --silent --pack-destination "$out")
[ "$tgz" = "$name-$version.tgz" ] || { echo "node_pack: npm pack wrote '$tgz', not $name-$version.tgz" >&2; exit 1; }
