#!/usr/bin/env bash
# Writes the three wheels of packages/python into dist/ (or <dir>) with Debian's `wheel pack`:
# py3-none-win_amd64 with the x64 programs, py3-none-win_arm64 with the ARM64 ones, and
# py3-none-any with none. The same sources give the same bytes, with or without git.
# Usage: [PROGRAMS_DIR=<dir>] tools/python_pack.sh [<dir>]; PROGRAMS_DIR holds the programs laid
# out as in dist/ (x64 at the top, ARM64 in arm64/), e.g. the signed copies of `make sign`.
source "$(dirname "$0")/pack_lib.sh"
programs=${PROGRAMS_DIR:-dist}
pack_stage "$PWD/build/python-package"
# Every entry gets this time stamp (1980-01-01, the first a zip can hold) whatever the checkout's.
export SOURCE_DATE_EPOCH=315532800
name=desktop_native_helpers
# Debian's own interpreter, which has the wheel tools, whatever python3 comes first on PATH.
python=/usr/bin/python3
info=$name-$version.dist-info
mkdir -p "$stage/out"
for tag in win_amd64 win_arm64 any; do
  tree=$stage/$tag/$name-$version
  mkdir -p "$tree/$info"
  (cd packages/python/src && find $name -name __pycache__ -prune -o -type f \( -name '*.py' -o -name py.typed \) -print |
    LC_ALL=C sort | while read -r f; do mkdir -p "$tree/$(dirname "$f")"; cp "$f" "$tree/$f"; done)
  case $tag in
    win_amd64) from=$programs ;;
    win_arm64) from=$programs/arm64 ;;
    *) from= ;;
  esac
  if [ -n "$from" ]; then
    mkdir -p "$tree/$name/bin"
    cp "$from/tarvel_foreground.exe" "$from/zol_ptt_hook.exe" "$tree/$name/bin/"
  fi
  cp LICENSE "$tree/$info/LICENSE"
  "$python" - "$tree/$info" "$version" "$tag" <<'PY'
import sys, tomllib
info, version, tag = sys.argv[1:]
with open("packages/python/pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
with open("packages/python/README.md", encoding="utf-8") as f:
    readme = f.read()
lines = [
    "Metadata-Version: 2.1",
    f"Name: {project['name']}",
    f"Version: {version}",
    f"Summary: {project['description']}",
    f"License: {project['license']['text']}",
    *(f"Classifier: {c}" for c in project["classifiers"]),
    f"Requires-Python: {project['requires-python']}",
    "Description-Content-Type: text/markdown",
]
with open(f"{info}/METADATA", "w", encoding="utf-8", newline="\n") as f:
    f.write("\n".join(lines) + "\n\n" + readme)
with open(f"{info}/WHEEL", "w", encoding="utf-8", newline="\n") as f:
    f.write(f"Wheel-Version: 1.0\nGenerator: tools/python_pack.sh\nRoot-Is-Purelib: true\nTag: py3-none-{tag}\n")
with open(f"{info}/entry_points.txt", "w", encoding="utf-8", newline="\n") as f:
    for group, entries in project["entry-points"].items():
        f.write(f"[{group}]\n" + "".join(f"{k} = {v}\n" for k, v in entries.items()))
PY
  # The zip keeps each file's mode: give all the same one, whatever the umask.
  find "$tree" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
  "$python" -m wheel pack --dest-dir "$stage/out" "$tree" >/dev/null
done
for w in "$stage"/out/*.whl; do cp "$w" "$out/"; done
