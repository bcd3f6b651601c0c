#!/usr/bin/env bash
# make installs before it compiles, with -j too: every rule that runs a compiler or another
# installed build tool waits, order-only, for deps or deps-test, and deps-test for deps. make and
# make dist install the build set only. Read from make's own database (make -pn), nothing built.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh
unset MAKEFLAGS MAKELEVEL MFLAGS

# The targets in make's database whose recipe runs a build tool but that wait for no install.
unguarded() {  # goal
  make -pn -j2 "$1" 2>/dev/null | awk '
    /^[^#\t :=%][^:=%]*:([^=]|$)/ { target = $0; sub(/:.*/, "", target); guarded = ($0 ~ /\| *(.* )?deps(-test)?( |$)/); next }
    /^$/ { target = "" }
    /^\t/ && target != "" && !guarded && /\$\((WINCXX|NATCXX|FUZZCXX|ACXX)\)|windres|llvm-(nm|dlltool)|mingw32-ar|node_pack|rust_pack|cargo\.sh/ {
      print target; target = "" }' | sort -u | tr '\n' ' '
}
# The install steps that make -n runs for a goal, in order.
installs() {  # goal
  make -n -j2 "$1" 2>/dev/null | sed -n 's/^tools\/deps\.sh \(build\|test\)$/\1/p' | tr '\n' ' '
}

# goal | install steps in order
goals=('all|build ' 'dist|build ' 'e2e-bins|build ' 'unit-native|build test ' 'test|build test ')
for row in "${goals[@]}"; do
  IFS='|' read -r goal want <<<"$row"
  check "make-$goal-compiles-nothing-before-its-install" "$(unguarded "$goal")" ""
  check "make-$goal-installs-$(printf '%s' "$want" | tr ' ' '-')first" "$(installs "$goal")" "$want"
done
