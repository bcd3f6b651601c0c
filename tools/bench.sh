#!/usr/bin/env bash
# `make bench`: every benchmark prints its figures; none passes or fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ -x build/native/bench_image_name ]; then
  echo "== image_name_from_path against an ICU reference"
  build/native/bench_image_name
fi
for b in bench/*.sh; do
  [ -f "$b" ] || continue
  echo
  echo "== $(basename "$b" .sh)"
  bash "$b"
done
