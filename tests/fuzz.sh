#!/usr/bin/env bash
# fuzz.sh: builds each fuzz target with libFuzzer, ASan and UBSan and runs it for a bounded time.
# FUZZ_SECONDS is the time per target (15 unless set; `make fuzz` sets more). Each target
# runs on its working corpus in build/fuzz/corpus, topped up from the committed seeds.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
seconds=${FUZZ_SECONDS:-15}
out=build/fuzz
mkdir -p "$out"
# shellcheck disable=SC2054  # the commas belong to -fsanitize
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
  -Wall -Wextra -Werror -Idesktop/native -Itests/native -Itests/unit)
# A path is at most 32,768 units, 65,536 bytes.
declare -A options=(
  [image_name]="-max_len=65536"
  [utf16]="-max_len=65536"
  [command_line]="-max_len=4096 -use_value_profile=1"
  [key_argument]="-max_len=4096 -use_value_profile=1"
)

for t in image_name utf16 command_line key_argument; do
  name=fuzz-${t//_/-}
  src=tests/fuzz/${t}_fuzz.cpp
  bin=$out/${t}_fuzz
  if [ ! -x "$bin" ] || [ -n "$(find "$src" tests/fuzz/*.hpp desktop/native/*.hpp -newer "$bin" 2>/dev/null)" ]; then
    if ! clang++ "${flags[@]}" -o "$bin" "$src" -licuuc >"$out/$t.build.log" 2>&1; then
      rm -f "$bin"
      echo "FAIL $name: does not build: $(grep -m 1 -E 'error|not found' "$out/$t.build.log")"
      continue
    fi
  fi
  corpus=$out/corpus/$t
  artifacts=$out/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  cp tests/fuzz/corpus/"$t"/* "$corpus"/
  # shellcheck disable=SC2086  # the options are separate words
  "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 ${options[$t]} \
    -artifact_prefix="$artifacts/" "$corpus" >"$out/$t.log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    echo "PASS $name: ${runs:-?} executions in $seconds s, corpus $(find "$corpus" -type f | wc -l) inputs"
  else
    why=$(grep -m 1 -E '^FUZZ CHECK FAILED|ERROR: |runtime error' "$out/$t.log")
    unit=$(sed -n 's/.*Test unit written to //p' "$out/$t.log" | tail -n 1)
    echo "FAIL $name: ${why:-exit status $rc} (input: ${unit:-none}; log: $out/$t.log)"
  fi
done
