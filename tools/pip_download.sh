#!/usr/bin/env bash
# tools/pip_download.sh ARGS...: `pip download ARGS` with Debian's pip, for callers that pin every
# file with --require-hashes. Behind a TLS-inspecting proxy whose certificate authority this
# machine was not given, the index's certificate cannot be checked. The pinned hashes check every
# file itself, so pip then runs once more trusting the hosts of its own index (the one its
# configuration or environment names, and its built-in one), as the npm fetch of
# tools/win_runtime.sh does; any other failure is reported as it is.
set -uo pipefail
case " $* " in *" --require-hashes "*) ;; *) echo "pip_download: callers pin every file with --require-hashes" >&2; exit 2 ;; esac
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if /usr/bin/python3 -m pip download "$@" >"$log" 2>&1; then cat "$log"; exit 0; fi
if ! grep -qE 'CERTIFICATE_VERIFY_FAILED|SSLError' "$log"; then cat "$log"; exit 1; fi
hosts=$(/usr/bin/python3 - <<'PY'
import os
import subprocess
import sys
from urllib.parse import urlsplit

from pip._internal.models.index import PyPI

urls = [os.environ.get("PIP_INDEX_URL", ""), *os.environ.get("PIP_EXTRA_INDEX_URL", "").split()]
listed = subprocess.run([sys.executable, "-m", "pip", "config", "list"], capture_output=True, text=True).stdout
for line in listed.splitlines():
    key, _, value = line.partition("=")
    if key.endswith((".index-url", ".extra-index-url")):
        urls += value.strip("'\"").split()
hosts = {urlsplit(u).hostname for u in urls if u} | {PyPI.netloc, PyPI.file_storage_domain}
print(" ".join(sorted(h for h in hosts if h)))
PY
)
trusted=()
for h in $hosts; do trusted+=(--trusted-host "$h"); done
/usr/bin/python3 -m pip download "${trusted[@]}" "$@"
