#!/usr/bin/env bash
# tools/flake_hunt.sh against a stand-in suite whose one case fails on every second run in a tree
# (tests/fixtures/flaky_suite.sh), in a scratch repository of its own: the counts in a row and side
# by side in clones, a suite that ends with no case line, and a folder in the clones' place that it
# did not make.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh
require_tool flake-hunt git stress-ng taskset
work=build/flake-hunt-test
rm -rf "$work"
mkdir -p "$work/repo/tools" "$work/repo/tests/fixtures"
cp tools/flake_hunt.sh "$work/repo/tools/"
cp tests/fixtures/flaky_suite.sh "$work/repo/tests/fixtures/"
repo=$work/repo
(cd "$repo" && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm scratch) ||
  { echo "FAIL flake-hunt-setup: could not make the scratch repository"; exit 1; }
hunt() {  # the hunter's last lines and status, the counter reset first
  rm -f "$repo/build/flaky_suite.count"
  local out rc
  # A hang guard only: each hunt here runs a suite of two echo lines a few times.
  out=$(timeout 300 "$repo/tools/flake_hunt.sh" "$@" 2>&1)
  rc=$?
  grep -E '^(FAILED|flake_hunt: [0-9]+ suite runs)' <<<"$out" | tr '\n' '|'
  echo "status $rc"
}

while IFS='|' read -r name args want; do
  # shellcheck disable=SC2086
  check "flake-hunt-$name" "$(hunt $args tests/fixtures/flaky_suite.sh)" "$want"
done <<'EOF_CASES'
counts-a-case-failing-every-second-run-in-a-row|-n 4 --no-build|FAILED 2 of 4 runs: flaky-every-second-run|flake_hunt: 4 suite runs, 6 cases passed, 2 failed; 1 case(s) failed at least once|status 1
counts-each-clone-side-by-side|-n 3 -j 2 --no-build|FAILED 2 of 6 runs: flaky-every-second-run|flake_hunt: 6 suite runs, 10 cases passed, 2 failed; 1 case(s) failed at least once|status 1
passes-when-no-case-failed|-n 1 --no-build|flake_hunt: 1 suite runs, 2 cases passed, 0 failed; 0 case(s) failed at least once|status 0
ends-its-rounds-beside-stress-ng-pinned|-n 2 --stress --cores 0 --no-build|FAILED 1 of 2 runs: flaky-every-second-run|flake_hunt: 2 suite runs, 3 cases passed, 1 failed; 1 case(s) failed at least once|status 1
EOF_CASES

check flake-hunt-counts-a-suite-that-ends-with-no-case-line \
  "$(FLAKY_EXIT=3 hunt -n 1 --no-build tests/fixtures/flaky_suite.sh)" \
  "FAILED 1 of 1 runs: flaky_suite-run|flake_hunt: 1 suite runs, 0 cases passed, 1 failed; 1 case(s) failed at least once|status 1"

# The clones are gone after a hunt, and a clone kept with --keep carries the mark of its HEAD.
left=$(ls "$repo/build/flake-hunt" | grep -c '^clone-' || true)
hunt -n 1 -j 2 --no-build --keep tests/fixtures/flaky_suite.sh >/dev/null
kept=$(cat "$repo/build/flake-hunt/clone-2/.flake-hunt-clone" 2>/dev/null)
check flake-hunt-removes-its-clones-unless-kept "$left $kept" "0 $(git -C "$repo" rev-parse HEAD)"

# A folder in a clone's place without the mark is the user's: refused, and left as it was.
rm -rf "$repo/build/flake-hunt/clone-1"
mkdir -p "$repo/build/flake-hunt/clone-1"
echo mine >"$repo/build/flake-hunt/clone-1/notes"
got=$(hunt -n 1 -j 2 --no-build tests/fixtures/flaky_suite.sh)
check flake-hunt-leaves-a-folder-it-did-not-make "$got $(cat "$repo/build/flake-hunt/clone-1/notes" 2>&1)" "status 1 mine"

check flake-hunt-refuses-an-unknown-suite "$(hunt -n 1 no_such_suite)" "status 2"
