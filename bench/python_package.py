"""The Python package in Windows CPython: the probe through foreground() against a raw
subprocess.run, and the watcher's release latency through KeyWatcher against a raw watcher's pipe,
both watching the same key through the same presses. Prints figures only.

Usage: python.exe python_package.py <dist folder> [runs] [presses]
"""

import ctypes
import statistics
import subprocess
import sys
import threading
import time
from ctypes import wintypes

from desktop_native_helpers import Down, Event, KeyWatcher, Up, foreground

dist = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
presses = int(sys.argv[3]) if len(sys.argv) > 3 else 100
probe = dist + "\\tarvel_foreground.exe"
watcher = dist + "\\zol_ptt_hook.exe"
VK = 0x9E  # a code that no key sends and no suite presses
CREATE_NO_WINDOW = 0x08000000


def line(label, samples):
    p50, mean = statistics.median(samples), statistics.fmean(samples)
    print(f"  {label:<52} median {p50:7.2f} ms, mean {mean:7.2f} ms, min {min(samples):7.2f}, max {max(samples):7.2f}")
    return p50, mean


print(f"Python {sys.version.split()[0]}")
print(f"probe run: call to answer, {runs} runs of each, alternating, after one warm-up run each")
through, raw = [], []
for i in range(runs + 1):
    t = time.perf_counter()
    foreground(exe=probe)
    a = (time.perf_counter() - t) * 1000
    t = time.perf_counter()
    subprocess.run([probe], stdin=subprocess.DEVNULL, capture_output=True, creationflags=CREATE_NO_WINDOW)
    b = (time.perf_counter() - t) * 1000
    if i:
        through.append(a)
        raw.append(b)
p, m = line("through the package (suspended, job, resumed):", through)
q, n = line("subprocess.run, CREATE_NO_WINDOW:", raw)
print(f"  ratio package/subprocess.run: {p / q:.3f} (medians), {m / n:.3f} (means)")


class KEYBDINPUT(ctypes.Structure):
    _fields_ = [("wVk", wintypes.WORD), ("wScan", wintypes.WORD), ("dwFlags", wintypes.DWORD),
                ("time", wintypes.DWORD), ("dwExtraInfo", ctypes.c_size_t)]


class INPUT(ctypes.Structure):
    class _U(ctypes.Union):
        _fields_ = [("ki", KEYBDINPUT), ("pad", ctypes.c_byte * 32)]

    _fields_ = [("type", wintypes.DWORD), ("u", _U)]


user32 = ctypes.WinDLL("user32")


def key(down):
    event = INPUT(type=1)
    event.u.ki.wVk = VK
    event.u.ki.dwFlags = 0 if down else 2
    user32.SendInput(1, ctypes.byref(event), ctypes.sizeof(event))


class Arrivals:
    """When each kind of line last came, as seen on the thread that read it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.seen = {}

    def mark(self, what):
        with self.cond:
            self.seen[what] = time.perf_counter()
            self.cond.notify_all()

    def wait(self, what, since):
        with self.cond:
            if not self.cond.wait_for(lambda: self.seen.get(what, 0) > since, 5):
                raise SystemExit(f"  no {what} within 5 s")
            return self.seen[what]


ours, theirs = Arrivals(), Arrivals()


def on_event(event: Event) -> None:
    if isinstance(event, (Down, Up)):
        ours.mark("down" if isinstance(event, Down) else "up")


def read_raw(pipe):
    for raw_line in pipe:
        theirs.mark("down" if raw_line == b"DOWN\n" else "up")


print()
print(f"release latency: SendInput of the key-up until the app has the up, {presses} presses of key {VK},")
print("both watchers on the same presses; holds 60-140 ms and gaps 60-120 ms, varied so that releases")
print("fall at every point of the poll cycle (the package's time: when its thread hands Up to the callback)")
plain = subprocess.Popen([watcher, str(VK)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, creationflags=CREATE_NO_WINDOW)
threading.Thread(target=read_raw, args=(plain.stdout,), daemon=True).start()
seed = 12345


def pace(spread):
    global seed
    seed = (seed * 1103515245 + 12345) % 2**32
    return (seed >> 16) % spread


package_up, raw_up = [], []
with KeyWatcher(VK, exe=watcher, callback=on_event):
    time.sleep(1)  # both started: the first press must not be a key held at start
    for i in range(presses + 1):
        hold, gap = 60 + pace(81), 60 + pace(61)
        start = time.perf_counter()
        key(True)
        ours.wait("down", start)
        theirs.wait("down", start)
        time.sleep(max(0, hold / 1000 - (time.perf_counter() - start)))
        sent = time.perf_counter()
        key(False)
        a, b = ours.wait("up", sent), theirs.wait("up", sent)
        if i:
            package_up.append((a - sent) * 1000)
            raw_up.append((b - sent) * 1000)
        time.sleep(gap / 1000)
plain.kill()
p, m = line("through the package (Up from KeyWatcher):", package_up)
q, n = line("the raw pipe (the read that brought \"UP\"):", raw_up)
print(f"  ratio package/raw: {p / q:.3f} (medians), {m / n:.3f} (means)")
