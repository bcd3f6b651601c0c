#!/usr/bin/env bash
# Shows the key watcher at work under Wine: our parent starts it for key 65 (A), presses and releases the key with SendInput, and prints each line as it arrives.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

watcher=dist/zol_ptt_hook.exe
parent=build/win/e2e/ptt_parent.exe
require demo_ptt "$watcher" "$parent"
# No X display is needed, and without one Wine reads the key state faster.
unset DISPLAY
wine_env_start
run() { timeout 60 wine "$parent" "$@" 2>&1 </dev/null | grep -v '^wine: '; }

echo "== Push-to-talk key watcher: $watcher 65, under Wine, standard output a pipe to a Windows parent"
echo "  (Wine may go on reporting a key as up for up to 50 ms after it went down, so DOWN can lag; UP does not.)"
run demo "$watcher" "$(hex '"{exe}" 65')" 65 3 | sed 's/^/  /'
status=${PIPESTATUS[0]}
echo "  A bad key code ends it at once, silently:"
for arg in '' 0 256 0x41; do
  r=$(run status "$watcher" "$(hex "\"{exe}\"${arg:+ $arg}")")
  printf '    %-22s -> %s\n' "zol_ptt_hook.exe $arg" "${r%% *}"
done
exit "$status"
