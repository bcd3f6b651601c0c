#!/usr/bin/env bash
# fuzz.sh: runs each fuzz target (libFuzzer, ASan and UBSan; the Makefile builds them) for a bounded time.
# FUZZ_SECONDS is the time per target (15 unless set; `make fuzz` sets more). Each target
# runs on its working corpus in build/fuzz/corpus, topped up from the committed seeds.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
seconds=${FUZZ_SECONDS:-15}
out=build/fuzz
mkdir -p "$out"
# A path is at most 32,768 units, 65,536 bytes.
declare -A options=(
  [image_name]="-max_len=65536"
  [utf16]="-max_len=65536"
  [command_line]="-max_len=4096 -use_value_profile=1"
  [key_argument]="-max_len=4096 -use_value_profile=1"
)

for t in image_name utf16 command_line key_argument; do
  name=fuzz-${t//_/-}
  bin=$out/${t}_fuzz
  [ -x "$bin" ] || { echo "FAIL $name: $bin is missing (make fuzz-bins builds it)"; continue; }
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
