"""The platform-free parts, on any system: the watcher's lines, how a run ended, the restart waits,
the key codes, and the error every call gives off Windows."""

from __future__ import annotations

import asyncio
import sys
from typing import List, Optional, Type

import pytest

from desktop_native_helpers import (
    BadKeyError,
    Down,
    HelperAbnormalEnd,
    HelperEndedError,
    HelperError,
    HelperStartError,
    KeyWatcher,
    NotOnWindowsError,
    RestartPolicy,
    UnexpectedOutput,
    Up,
    foreground,
    foreground_async,
)
from desktop_native_helpers._protocol import KeyLines, probe_outcome, validate_key, watcher_error

LINES = [
    ("down then up", ["DOWN", "UP"], [Down(), Up(True)], False),
    ("up before any down is unexpected", ["UP"], [UnexpectedOutput("UP")], False),
    ("a second down is unexpected and keeps the key down", ["DOWN", "DOWN"], [Down(), UnexpectedOutput("DOWN")], True),
    ("a carriage return is not part of the protocol", ["DOWN\r"], [UnexpectedOutput("DOWN\r")], False),
    ("lower case is not the protocol", ["down"], [UnexpectedOutput("down")], False),
    ("an empty line", [""], [UnexpectedOutput("")], False),
    ("pairs alternate", ["DOWN", "UP", "DOWN"], [Down(), Up(True), Down()], True),
]


@pytest.mark.parametrize("name,lines,events,down_after", LINES, ids=[row[0] for row in LINES])
def test_key_lines(name: str, lines: List[str], events: List[object], down_after: bool) -> None:
    tracker = KeyLines()
    assert [tracker.feed(line) for line in lines] == events
    assert tracker.is_down is down_after
    # The end of a run owes a final up, not from the key, exactly when the key is down.
    assert tracker.end() == ([Up(False)] if down_after else [])
    assert tracker.end() == []


PROBE_ENDS = [
    ("a name", 0, b"editor.exe", b"", "editor.exe"),
    ("utf-8 name", 0, "äpfel.exe".encode(), b"", "äpfel.exe"),
    ("no answer", 0, b"", b"", ""),
    ("status 2 with the diagnostic among a launcher's lines", 2, b"",
     b"wine: some noise\r\ntarvel_foreground: cannot load user32.dll: gone (126)\r\n", HelperAbnormalEnd),
    ("status 2 without a diagnostic", 2, b"", b"", HelperAbnormalEnd),
    ("terminated", 1, b"", b"", HelperEndedError),
    ("a crash", 0xC0000005, b"", b"", HelperEndedError),
]


@pytest.mark.parametrize("name,status,out,err,want", PROBE_ENDS, ids=[row[0] for row in PROBE_ENDS])
def test_probe_outcome(name: str, status: int, out: bytes, err: bytes, want: object) -> None:
    got = probe_outcome(status, out, err)
    if isinstance(want, str):
        assert got == want
        return
    assert isinstance(want, type) and isinstance(got, want)
    assert isinstance(got, HelperError) and got.status == status and got.program == "tarvel_foreground"
    if err:
        assert got.diagnostic == "tarvel_foreground: cannot load user32.dll: gone (126)"
        assert got.diagnostic in str(got)


def test_a_crash_status_reads_in_hex() -> None:
    assert "0xC0000005" in str(probe_outcome(0xC0000005, b"", b""))


WATCHER_ENDS = [
    ("abnormal end", 2, b"zol_ptt_hook: cannot load user32.dll: gone (126)\n", HelperAbnormalEnd, True),
    ("refused key", 3, b"", BadKeyError, False),
    ("no argument", 2, b"", BadKeyError, False),
    ("terminated from outside", 1, b"", HelperEndedError, True),
    ("crash", 0xC0000005, b"", HelperEndedError, True),
]


@pytest.mark.parametrize("name,status,err,kind,restarts", WATCHER_ENDS, ids=[row[0] for row in WATCHER_ENDS])
def test_watcher_end(name: str, status: int, err: bytes, kind: Type[HelperError], restarts: bool) -> None:
    error = watcher_error(status, err, 86)
    assert type(error) is kind and error.status == status
    assert RestartPolicy().allows(error, 0) is restarts


def test_restart_never_after_a_failed_start_or_past_the_limit() -> None:
    policy = RestartPolicy(max_attempts=2)
    ended = watcher_error(1, b"", 86)
    assert [policy.allows(ended, n) for n in range(4)] == [True, True, False, False]
    assert not policy.allows(HelperStartError("missing"), 0)
    assert not policy.allows(None, 0)


def test_restart_wait_doubles_up_to_the_cap() -> None:
    assert [RestartPolicy().delay(n) for n in range(1, 9)] == [0.5, 1, 2, 4, 8, 16, 30, 30]
    assert [RestartPolicy(0.1, 0.25).delay(n) for n in (1, 2, 3)] == [0.1, 0.2, 0.25]
    assert RestartPolicy().delay(10_000) == 30


@pytest.mark.parametrize("vk", [1, 86, 255])
def test_key_codes_in_range(vk: int) -> None:
    assert validate_key(vk) == vk


@pytest.mark.parametrize("vk", [0, 256, -1, True, 86.0, "86", None])
def test_key_codes_refused_before_anything_starts(vk: object) -> None:
    with pytest.raises(BadKeyError) as caught:
        KeyWatcher(vk)  # type: ignore[arg-type]
    assert isinstance(caught.value, ValueError) and repr(vk) in str(caught.value)


@pytest.mark.skipif(sys.platform == "win32", reason="the error of every other system")
def test_not_on_windows_at_the_call() -> None:
    with pytest.raises(NotOnWindowsError, match=f"runs only on Windows; this is {sys.platform}"):
        foreground()
    with pytest.raises(NotOnWindowsError):
        asyncio.run(foreground_async())
    watcher = KeyWatcher(86)
    with pytest.raises(NotOnWindowsError):
        watcher.start()
    with pytest.raises(NotOnWindowsError):
        with KeyWatcher(86):
            pass
    assert watcher.join(0) and watcher.pid is None

