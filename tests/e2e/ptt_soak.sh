#!/usr/bin/env bash
# The key watcher under Wine over many presses: the soak's short form; `make soak` runs the long one.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh

watcher=dist/zol_ptt_hook.exe
parent=build/win/e2e/ptt_parent.exe
require ptt-soak-setup "$watcher" "$parent"
wine_env_start

bash tests/soak/ptt_soak.sh 300

# The full pipe (a small one that the parent stops reading, then reads again) is the self-test's
# full-pipe-* (tests/e2e/selftest.sh).
