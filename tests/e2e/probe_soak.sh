#!/usr/bin/env bash
# The probe soak's short form, for every test run; `make soak` runs the long one.
exec "$(dirname "$0")/../soak/probe_soak.sh" 100
