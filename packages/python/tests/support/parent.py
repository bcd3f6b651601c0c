"""A Python parent with a key watcher: through the package, or with plain subprocess.Popen. It
prints the watcher's process id, then on a line from its input ends: "exit" through os._exit,
"return" by returning from its main module with the watcher still running.

Usage: python parent.py package|popen <vk>
"""

import os
import subprocess
import sys
import time

from desktop_native_helpers import KeyWatcher, packaged_program

how, vk = sys.argv[1], int(sys.argv[2])
if how == "package":
    watcher = KeyWatcher(vk).start()
    while watcher.pid is None and watcher.exit is None:
        time.sleep(0.005)
    pid = watcher.pid
else:
    child = subprocess.Popen([str(packaged_program("zol_ptt_hook")), str(vk)], stdout=subprocess.PIPE)
    pid = child.pid
print(pid, flush=True)
line = sys.stdin.readline().strip()
if line == "exit":
    os._exit(0)
