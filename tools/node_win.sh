#!/usr/bin/env bash
# Prints the path of the pinned Windows node.exe (see tools/win_runtime.sh, which pins bun.exe and
# deno.exe as well).
exec "$(dirname "$0")/win_runtime.sh" node
