#!/usr/bin/env bash
# The README's layout names every top folder of the tree and every folder under tests/.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh

# The folders the layout block names: the first words of its lines, "build/, dist/" as two.
listed=$(awk '/^## Layout$/ { in_section = 1; next } in_section && /^```/ { if (open++) exit; next }
  open && /^[^ ]/ { sub(/ {2,}.*/, ""); print }' README.md | tr ',' '\n' | tr -d ' ')
named() {  # folder/: named itself, or as the parent of a named folder
  grep -qxF "$1" <<<"$listed" || grep -q "^$1" <<<"$listed"
}
for level in top tests; do
  missing=
  if [ $level = top ]; then dirs=$(find . -mindepth 1 -maxdepth 1 -type d ! -name .git | sed 's|^\./||')
  else dirs=$(find tests -mindepth 1 -maxdepth 1 -type d); fi
  for d in $dirs; do named "$d/" || missing+=" $d/"; done
  if [ -z "$missing" ]; then echo "PASS readme-layout-names-every-$level-folder"
  else echo "FAIL readme-layout-names-every-$level-folder: not in the README's layout:$missing"; fi
done
