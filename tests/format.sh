#!/usr/bin/env bash
# Every C++ source of the project has the layout that .clang-format describes (that of
# desktop/native): clang-format would change nothing. The generated Unicode tables are left out.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh
require_tool format clang-format

for top in desktop examples bench tools tests packages; do
  mapfile -t files < <(find "$top" \( -name node_modules -prune \) -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
    ! -name unicode_tables.hpp -print | sort)
  [ ${#files[@]} -gt 0 ] || continue
  differ=
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=" $f"
  done
  if [ -z "$differ" ]; then
    echo "PASS format-$top"
  else
    echo "FAIL format-$top: clang-format would change$differ (clang-format -i FILE fixes it)"
  fi
done
