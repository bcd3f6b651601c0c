#!/usr/bin/env bash
# The groups of the self-test's cases that the guide names in "What it checks" (docs/integration.md,
# "Checking on your own Windows machine"), one a line: `status-*` as the prefix status-, a single
# case by its name; a name within a group named before it (`planted-watcher-*` after `planted-*`) is
# no group of its own. tests/e2e/selftest.sh checks that each selects exactly its group; the hosted
# workflow's summary counts by them (tests/workflow.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
awk '/^## Checking on your own Windows machine$/ { on = 1; next } on && /^## / { exit }
  on && /^What it checks/ { list = 1; next } list && /^It is safe to run/ { exit } list' docs/integration.md |
  grep -oE '`[a-z0-9]+(-[a-z0-9]+)*(-\*)?`' | tr -d '`' | sed 's/\*$//' |
  awk '{ for (i = 1; i <= n; i++) if (index($0, g[i]) == 1) next; g[++n] = $0; print }'
