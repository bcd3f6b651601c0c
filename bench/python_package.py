"""The Python package in Windows CPython: the probe through foreground() against the best raw
start, and the watcher's release latency through KeyWatcher against a raw watcher's pipe, both
watching the same key through the same presses. Prints figures only.

The best raw start is subprocess.Popen with no job and no suspension, in this process and this
run: the fastest median of flags 0 and DETACHED_PROCESS, each either read to the end of its pipes
or waited for and then drained (what its pipes hold once it has ended, read without waiting).
CREATE_NO_WINDOW is shown beside them, with when its pipes' end of file came after its end.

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
from desktop_native_helpers._win import drain

dist = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
presses = int(sys.argv[3]) if len(sys.argv) > 3 else 300
probe = dist + "\\tarvel_foreground.exe"
watcher = dist + "\\zol_ptt_hook.exe"
VK = 0x9E  # a code that no key sends and no suite presses
DETACHED_PROCESS = 0x00000008
CREATE_NO_WINDOW = 0x08000000


def line(label, samples):
    p50, mean = statistics.median(samples), statistics.fmean(samples)
    print(f"  {label:<58} median {p50:7.2f} ms, mean {mean:7.2f} ms, min {min(samples):7.2f}, max {max(samples):7.2f}")
    return p50, mean


def raw(flags, read_to_end, tails=None):
    child = subprocess.Popen([probe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             creationflags=flags)
    if read_to_end:
        child.stdout.read()
        child.stderr.read()
        child.wait()
    else:
        child.wait()
        drain(child.stdout, 4096)
        drain(child.stderr, 4096)
    ended = time.perf_counter()
    if tails is not None:
        # Outside the timed part: when the end of file came, after the end.
        child.stdout.read()
        tails.append((time.perf_counter() - ended) * 1000)
    child.stdout.close()
    child.stderr.close()
    return ended


def package():
    foreground(exe=probe)
    return time.perf_counter()


variants = {"through the package (detached, suspended, job, resumed)": package}
for name, flags in [("0", 0), ("DETACHED_PROCESS", DETACHED_PROCESS), ("CREATE_NO_WINDOW", CREATE_NO_WINDOW)]:
    variants[f"Popen, {name}, read to the end"] = lambda f=flags: raw(f, True)
    tails = []
    variants[f"Popen, {name}, waited for, then drained"] = lambda f=flags, t=tails: raw(f, False, t)
    variants[f"Popen, {name}, waited for, then drained"].tails = tails

print(f"Python {sys.version.split()[0]}")
print(f"probe run: call to answer, {runs} runs of each, in turn (each round starting one further on),")
print("after one warm-up run each")
samples = {name: [] for name in variants}
order = list(variants.items())
for i in range(runs + 1):
    for name, run in order[i % len(order):] + order[:i % len(order)]:
        t = time.perf_counter()
        ended = run()
        if i:
            samples[name].append((ended - t) * 1000)
        else:
            getattr(run, "tails", []).clear()
medians = {name: line(name + ":", got) for name, got in samples.items()}
best = min((name for name in variants if name.startswith("Popen, 0") or name.startswith("Popen, DETACHED")),
           key=lambda name: medians[name][0])
ours = medians["through the package (detached, suspended, job, resumed)"]
print(f"  best raw start: {best}")
print(f"  ratio package/best raw start: {ours[0] / medians[best][0]:.3f} (medians), {ours[1] / medians[best][1]:.3f} (means)")
for name, run in variants.items():
    if hasattr(run, "tails"):
        tail = run.tails
        print(f"  end of file after the end, {name.split(', ')[1]:<17} median {statistics.median(tail):6.2f} ms, max {max(tail):6.2f}")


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
                         stderr=subprocess.DEVNULL, creationflags=DETACHED_PROCESS)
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
# The two watchers poll on their own 6 ms cycles, so one press can differ by up to a poll either
# way; their ratio needs many presses, and the median of the differences press by press shows the
# package's own cost.
paired = statistics.median(a - b for a, b in zip(package_up, raw_up))
print(f"  package minus raw, press by press: median {paired:.2f} ms")
