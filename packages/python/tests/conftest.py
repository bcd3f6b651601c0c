"""What the Windows cases share: keys pressed with SendInput from this very process, and processes
told apart by their id."""

from __future__ import annotations

import ctypes
import os
import sys
import time
from typing import Iterator, List, Optional

import pytest

# Bounds, from the figures they stand for: a program's start under Wine takes seconds (more on a
# busy 2-core machine beside other Wine sessions); a key change is seen within one 6 ms poll once
# the watcher runs; an ending process is gone within a wineserver round trip.
START = 30.0
SEEN = 10.0
ENDED = 15.0

if sys.platform == "win32":
    from ctypes import wintypes

    user32 = ctypes.WinDLL("user32", use_last_error=True)
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)

    class KEYBDINPUT(ctypes.Structure):
        _fields_ = [
            ("wVk", wintypes.WORD),
            ("wScan", wintypes.WORD),
            ("dwFlags", wintypes.DWORD),
            ("time", wintypes.DWORD),
            ("dwExtraInfo", ctypes.c_size_t),
        ]

    class MOUSEINPUT(ctypes.Structure):
        _fields_ = [
            ("dx", wintypes.LONG),
            ("dy", wintypes.LONG),
            ("mouseData", wintypes.DWORD),
            ("dwFlags", wintypes.DWORD),
            ("time", wintypes.DWORD),
            ("dwExtraInfo", ctypes.c_size_t),
        ]

    class _U(ctypes.Union):
        _fields_ = [("ki", KEYBDINPUT), ("mi", MOUSEINPUT)]

    class INPUT(ctypes.Structure):
        _fields_ = [("type", wintypes.DWORD), ("u", _U)]

    class PROCESSENTRY32W(ctypes.Structure):
        _fields_ = [
            ("dwSize", wintypes.DWORD),
            ("cntUsage", wintypes.DWORD),
            ("th32ProcessID", wintypes.DWORD),
            ("th32DefaultHeapID", ctypes.c_size_t),
            ("th32ModuleID", wintypes.DWORD),
            ("cntThreads", wintypes.DWORD),
            ("th32ParentProcessID", wintypes.DWORD),
            ("pcPriClassBase", wintypes.LONG),
            ("dwFlags", wintypes.DWORD),
            ("szExeFile", ctypes.c_wchar * 260),
        ]

    kernel32.OpenProcess.restype = wintypes.HANDLE
    kernel32.OpenProcess.argtypes = [wintypes.DWORD, wintypes.BOOL, wintypes.DWORD]
    kernel32.WaitForSingleObject.argtypes = [wintypes.HANDLE, wintypes.DWORD]
    kernel32.WaitForSingleObject.restype = wintypes.DWORD
    kernel32.TerminateProcess.argtypes = [wintypes.HANDLE, wintypes.UINT]
    kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    kernel32.CreateToolhelp32Snapshot.restype = wintypes.HANDLE
    kernel32.CreateToolhelp32Snapshot.argtypes = [wintypes.DWORD, wintypes.DWORD]
    kernel32.Process32FirstW.argtypes = [wintypes.HANDLE, ctypes.POINTER(PROCESSENTRY32W)]
    kernel32.Process32NextW.argtypes = [wintypes.HANDLE, ctypes.POINTER(PROCESSENTRY32W)]


def key(vk: int, down: bool) -> None:
    event = INPUT(type=1)
    event.u.ki.wVk = vk
    event.u.ki.dwFlags = 0 if down else 2  # KEYEVENTF_KEYUP
    assert user32.SendInput(1, ctypes.byref(event), ctypes.sizeof(event)) == 1, ctypes.get_last_error()


class Process:
    """A process held by its id from while it is known to be ours, so the id names no other later."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        # SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION
        self.handle = kernel32.OpenProcess(0x00100000 | 0x0001 | 0x1000, False, pid)
        assert self.handle, f"cannot open process {pid}: {ctypes.get_last_error()}"

    def ended(self, within: float) -> bool:
        return kernel32.WaitForSingleObject(self.handle, int(within * 1000)) == 0

    def terminate(self) -> None:
        kernel32.TerminateProcess(self.handle, 1)

    def close(self) -> None:
        kernel32.CloseHandle(self.handle)


def children(image: str) -> List[int]:
    """The ids of this process's children running ``image``."""
    snapshot = kernel32.CreateToolhelp32Snapshot(2, 0)  # TH32CS_SNAPPROCESS
    found = []
    try:
        entry = PROCESSENTRY32W()
        entry.dwSize = ctypes.sizeof(entry)
        more = kernel32.Process32FirstW(snapshot, ctypes.byref(entry))
        while more:
            if entry.th32ParentProcessID == os.getpid() and entry.szExeFile.lower() == image:
                found.append(entry.th32ProcessID)
            more = kernel32.Process32NextW(snapshot, ctypes.byref(entry))
    finally:
        kernel32.CloseHandle(snapshot)
    return found


def first_child(image: str, within: float) -> Optional[Process]:
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        for pid in children(image):
            return Process(pid)
        time.sleep(0.005)
    return None


KEY_BASE = int(os.environ.get("DNH_KEY_BASE", "0x92"), 0)


@pytest.fixture
def vk(request: pytest.FixtureRequest) -> Iterator[int]:
    """A key of its own for each case (one of twelve codes from DNH_KEY_BASE), released after it."""
    code = KEY_BASE + request.node.session.items.index(request.node) % 12
    yield code
    if sys.platform == "win32":
        key(code, False)
