#!/usr/bin/env bash
# check_tables.sh: the committed Unicode tables are exactly what the generator makes from the data files.
set -uo pipefail
cd "$(dirname "$0")/.."
out=build/check_tables
mkdir -p "$out"
name=unicode-tables-match-source
if ! g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$out/gen_unicode_tables" tools/gen_unicode_tables.cpp 2>"$out/build.log"; then
  echo "FAIL $name: generator does not build ($(head -n 1 "$out/build.log"))"
  exit 0
fi
if ! "$out/gen_unicode_tables" "$out/unicode_tables.hpp" >"$out/gen.log" 2>&1; then
  echo "FAIL $name: generator failed ($(head -n 1 "$out/gen.log"))"
elif cmp -s "$out/unicode_tables.hpp" desktop/native/unicode_tables.hpp; then
  echo "PASS $name"
else
  echo "FAIL $name: desktop/native/unicode_tables.hpp differs from a fresh run (make tables regenerates it)"
fi
