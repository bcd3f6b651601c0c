#!/usr/bin/env bash
# Writes the Go module of packages/go as a module proxy's tree, dist/goproxy/ (or <dir>/goproxy/):
# <module path>/@v/list, v<version>.info, .mod and .zip, the zip in Go's module zip format (every
# entry <path>@v<version>/<file>, one fixed time stamp, in name order), so that GOPROXY=file://...
# gives `go get <path>@v<version>` offline. The module's tree, with the programs of both
# architectures copied in for go:embed, is left in build/go/module/ for the tests. The same sources
# give the same bytes, with or without git; only Debian's python3 is needed.
# Usage: [PROGRAMS_DIR=<dir>] tools/go_pack.sh [<dir>]; PROGRAMS_DIR holds the programs laid out as
# in dist/ (x64 at the top, ARM64 in arm64/), e.g. the signed copies of `make sign`.
source "$(dirname "$0")/pack_lib.sh"
programs=${PROGRAMS_DIR:-dist}
path=$(sed -n 's/^module //p' packages/go/go.mod)
pack_stage "$PWD/build/go/module"
tree=$stage/module
mkdir -p "$tree"
# The module's files: its Go sources, go.mod, README and the project's license; never a build's
# leftovers.
(cd packages/go && find . -type f \( -name '*.go' -o -name go.mod -o -name README.md \) -print | LC_ALL=C sort |
  while read -r f; do mkdir -p "$tree/$(dirname "$f")"; cp "$f" "$tree/$f"; done)
cp LICENSE "$tree/LICENSE"
sed -i "s/^const Version = \".*\"/const Version = \"$version\"/" "$tree/version.go"
for arch in amd64 arm64; do
  from=$programs
  [ $arch = arm64 ] && from=$programs/arm64
  mkdir -p "$tree/programs/windows_$arch"
  cp "$from/tarvel_foreground.exe" "$from/zol_ptt_hook.exe" "$tree/programs/windows_$arch/"
done
/usr/bin/python3 - "$tree" "$stage/goproxy" "$path" "v$version" <<'PY'
import os, sys, zipfile
tree, proxy, path, version = sys.argv[1:]
at = os.path.join(proxy, path, "@v")
os.makedirs(at)
files = sorted(os.path.relpath(os.path.join(d, f), tree).replace(os.sep, "/")
               for d, _, fs in os.walk(tree) for f in fs)
with zipfile.ZipFile(os.path.join(at, version + ".zip"), "w") as z:
    for f in files:
        entry = zipfile.ZipInfo(f"{path}@{version}/{f}", date_time=(1980, 1, 1, 0, 0, 0))
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.external_attr = 0o644 << 16
        entry.create_system = 3
        with open(os.path.join(tree, f), "rb") as src:
            z.writestr(entry, src.read(), compresslevel=9)
with open(os.path.join(tree, "go.mod"), "rb") as src, open(os.path.join(at, version + ".mod"), "wb") as dst:
    dst.write(src.read())
with open(os.path.join(at, version + ".info"), "w", newline="\n") as f:
    f.write('{"Version":"%s","Time":"1980-01-01T00:00:00Z"}\n' % version)
with open(os.path.join(at, "list"), "w", newline="\n") as f:
    f.write(version + "\n")
PY
# The first complete copy in place of the old: only our own outputs are replaced.
rm -rf "$out/goproxy"
mv "$stage/goproxy" "$out/goproxy"
if [ "$out" = "$PWD/dist" ]; then
  rm -rf build/go/module
  mv "$tree" build/go/module
fi
