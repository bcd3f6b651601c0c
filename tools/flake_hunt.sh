#!/usr/bin/env bash
# Runs chosen suites again and again to find the cases that fail only now and then, and prints each
# case that failed at least once with its count, then one summary line.
# Usage: tools/flake_hunt.sh [-n ROUNDS] [-j CLONES] [--cores LIST] [--stress] [--no-build] [--keep] SUITE...
#   SUITE      a suite's name (node, rust, e2e/ptt, ptt) or a script's path (tests/node.sh)
#   -n         rounds (default 10); each round runs every suite once, in the order given
#   -j         with 1 (the default), the rounds run in this tree; with more, in that many clones of
#              the committed HEAD side by side, each with its own build and Wine prefix, in
#              build/flake-hunt/clone-K (marked as ours; reused by a later hunt at the same HEAD
#              with --keep, removed otherwise)
#   --cores    pins the suites (and stress-ng) to these cores, as taskset -c takes them: 0,1
#   --stress   stress-ng --cpu 2 runs beside the suites for the whole hunt
#   --no-build the suites need nothing built (otherwise each tree builds `make test`'s programs)
# Each hunt keeps its runs' logs in a folder of its own under build/flake-hunt/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
rounds=10 clones=1 cores= stress= build=yes keep=
suites=()
while [ $# -gt 0 ]; do
  case $1 in
    -n) rounds=$2; shift 2 ;;
    -j) clones=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --stress) stress=yes; shift ;;
    --no-build) build=; shift ;;
    --keep) keep=yes; shift ;;
    -*) echo "flake_hunt: unknown option $1 (see the usage at the top of $0)" >&2; exit 2 ;;
    *) suites+=("$1"); shift ;;
  esac
done
[ ${#suites[@]} -gt 0 ] || { echo "usage: $0 [-n ROUNDS] [-j CLONES] [--cores LIST] [--stress] [--no-build] [--keep] SUITE..." >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ && $clones =~ ^[1-9][0-9]*$ ]] || { echo "flake_hunt: -n and -j take a whole number from 1" >&2; exit 2; }

# A suite as a path inside the tree, the same in every clone.
scripts=()
for s in "${suites[@]}"; do
  for f in "$s" "tests/$s.sh" "tests/e2e/$s.sh" "tests/${s#tests/}"; do
    if [ -f "$f" ] && [[ $f == *.sh ]]; then scripts+=("$(realpath --relative-to="$top" "$f")"); continue 2; fi
  done
  echo "flake_hunt: no suite $s (tests/$s.sh or tests/e2e/$s.sh)" >&2
  exit 2
done

pin=()
if [ -n "$cores" ]; then
  command -v taskset >/dev/null || { echo "flake_hunt: --cores needs taskset (util-linux)" >&2; exit 2; }
  pin=(taskset -c "$cores")
fi
if [ -n "$stress" ]; then
  command -v stress-ng >/dev/null || { echo "flake_hunt: --stress needs stress-ng (tools/deps.sh test installs it)" >&2; exit 2; }
fi

hunt=$top/build/flake-hunt
logs=$hunt/logs/$(date -u +%Y%m%d-%H%M%S)-$$
mkdir -p "$logs"
mark=.flake-hunt-clone
head=$(git -C "$top" rev-parse HEAD 2>/dev/null || true)

# The trees the rounds run in: this one, or clones of HEAD that carry our mark.
trees=()
stress_pid=
finish() {
  if [ -n "$stress_pid" ]; then kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true; fi
  if [ -z "$keep" ] && [ "$clones" -gt 1 ]; then
    for dir in "${trees[@]}"; do
      [ -f "$dir/$mark" ] && rm -rf "$dir"
    done
  fi
  return 0
}
trap finish EXIT
if [ "$clones" -eq 1 ]; then
  trees=("$top")
else
  [ -n "$head" ] || { echo "flake_hunt: -j needs git and a committed HEAD to clone" >&2; exit 2; }
  [ -z "$(git -C "$top" status --porcelain --untracked-files=no)" ] ||
    echo "flake_hunt: note: the clones hold the committed HEAD $head, not this tree's uncommitted changes"
  for k in $(seq "$clones"); do
    dir=$hunt/clone-$k
    if [ -e "$dir" ] && [ ! -f "$dir/$mark" ]; then
      echo "flake_hunt: $dir exists and was not made by this script (it has no $mark): left as it is" >&2
      exit 1
    fi
    if [ -f "$dir/$mark" ] && [ "$(cat "$dir/$mark")" != "$head" ]; then rm -rf "$dir"; fi
    if [ ! -e "$dir" ]; then
      git clone -q --no-hardlinks "$top" "$dir"
      git -C "$dir" checkout -q "$head"
      echo "$head" >"$dir/$mark"
    fi
    trees+=("$dir")
  done
fi

# Each tree builds what `make test` runs (its own make, since clones share nothing).
if [ -n "$build" ]; then
  builds=()
  for dir in "${trees[@]}"; do
    (
      cd "$dir"
      # Every prerequisite of `make test`, as make's own database lists them (each package's
      # section adds its own), but the run itself. -q answers 1, "out of date", by design.
      bins=$( (make -pnq test 2>/dev/null || true) | sed -n 's/^test: *//p' | head -n 1)
      [ -n "$bins" ] || { echo "make lists no prerequisites of test" >&2; exit 1; }
      # shellcheck disable=SC2086
      make -j"$(nproc)" deps-test $bins
    ) >"$logs/build-$(basename "$dir").log" 2>&1 &
    builds+=($!)
  done
  failed_builds=
  for job in "${builds[@]}"; do wait "$job" || failed_builds=yes; done
  if [ -n "$failed_builds" ]; then
    echo "flake_hunt: a build failed; see $logs/build-*.log" >&2
    exit 1
  fi
fi

if [ -n "$stress" ]; then
  "${pin[@]}" stress-ng --cpu 2 --quiet >/dev/null 2>&1 &
  stress_pid=$!
fi

echo "flake_hunt: ${#scripts[@]} suite(s) × $rounds round(s) in ${#trees[@]} tree(s)${cores:+, pinned to cores $cores}${stress:+, beside stress-ng --cpu 2}"
runs=0
for round in $(seq "$rounds"); do
  pids=()
  for dir in "${trees[@]}"; do
    (
      set +e
      cd "$dir"
      for script in "${scripts[@]}"; do
        name=$(basename "$script" .sh)
        log=$logs/$name.$(basename "$dir").$round.log
        "${pin[@]}" bash "$script" </dev/null >"$log" 2>&1
        rc=$?
        fails=$(tr -d '\r' <"$log" | grep '^FAIL ' || true)
        passes=$(tr -d '\r' <"$log" | grep -c '^PASS ' || true)
        if [ -z "$fails" ] && { [ $rc -ne 0 ] || [ "$passes" -eq 0 ]; }; then
          fails="FAIL $name-run: exited with status $rc after $passes passed cases"
        fi
        echo "$name $passes $(grep -c . <<<"$fails")" >>"$log.count"
        [ -z "$fails" ] || sed "s|\$| [$log]|" <<<"$fails" >>"$log.fails"
      done
    ) &
    pids+=($!)
  done
  # Not a bare wait: stress-ng runs in the background too.
  wait "${pids[@]}"
  runs=$((runs + ${#trees[@]} * ${#scripts[@]}))
  echo "   round $round of $rounds: $(cat "$logs"/*."$round".log.fails 2>/dev/null | grep -c . || true) failed"
done

# Every case that failed at least once, most often first, with its first reason and log.
passed=0
failed=0
while read -r _ p f; do
  passed=$((passed + p))
  failed=$((failed + f))
done < <(cat "$logs"/*.count 2>/dev/null)
results=$logs/failures
cat "$logs"/*.fails >"$results" 2>/dev/null || true
cases=0
if [ -s "$results" ]; then
  sed 's/^FAIL \([^:]*\):.*/\1/' "$results" | sort | uniq -c | sort -rn >"$logs/counts"
  cases=$(grep -c . "$logs/counts")
  # A case is one suite's: that suite ran once per round in each tree.
  while read -r count name; do
    first=$(grep -m1 "^FAIL $name:" "$results" | cut -c1-300)
    echo "FAILED $count of $((rounds * ${#trees[@]})) runs: $name"
    echo "    first: ${first#FAIL $name: }"
  done <"$logs/counts"
fi
echo "flake_hunt: $runs suite runs, $passed cases passed, $failed failed; $cases case(s) failed at least once"
[ "$failed" -eq 0 ]
