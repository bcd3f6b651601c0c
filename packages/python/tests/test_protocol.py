"""The platform-free parts, on any system: the watcher's lines, how a run ended, the restart waits,
the key codes, and the error every call gives off Windows."""

from __future__ import annotations

import asyncio
import io
import re
import sys
from pathlib import Path
from typing import Dict, List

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
from desktop_native_helpers._protocol import KeyLines, line_of, probe_outcome, validate_key, watcher_error

LINES = [
    ("down then up", ["DOWN", "UP"], [Down(), Up(True)], False),
    ("up before any down is unexpected", ["UP"], [UnexpectedOutput("UP")], False),
    ("a second down is unexpected and keeps the key down", ["DOWN", "DOWN"], [Down(), UnexpectedOutput("DOWN")], True),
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


# The table of end cases that every client's tests read.
END_CASES = Path(__file__).resolve().parents[3] / "tests" / "fixtures" / "end_cases.tsv"
ESCAPE = re.compile(rb"\\(x[0-9A-Fa-f]{2}|[tnr\\])")
NAMED = {b"t": b"\t", b"n": b"\n", b"r": b"\r", b"\\": b"\\"}


def unescape(field: str) -> bytes:
    """A field's bytes: \\t \\n \\r \\\\ and \\xHH stand for themselves."""
    return ESCAPE.sub(lambda m: NAMED.get(m.group(1)) or bytes([int(m.group(1)[1:], 16)]), field.encode("ascii"))


def end_cases() -> List[Dict[str, str]]:
    lines = [line for line in END_CASES.read_text("ascii").splitlines() if not line.startswith("#")]
    header, rows = lines[0].split("\t"), [line.split("\t") for line in lines[1:]]
    assert all(len(row) == len(header) for row in rows) and {row[0] for row in rows} == {"probe", "watcher"}
    return [dict(zip(header, row)) for row in rows]


# The table's kinds as this package's exception classes. A watcher is never started without its
# key (validate_key comes first), so a status 2 without a diagnostic is a refused key here.
KINDS = {"abnormal": HelperAbnormalEnd, "no-argument": BadKeyError, "bad-key": BadKeyError, "ended": HelperEndedError}
EVENTS = {Down: "down", Up: "up", UnexpectedOutput: "output"}


@pytest.mark.parametrize("row", end_cases(), ids=lambda row: f"{row['program']}/{row['case']}")
def test_end_case_of_the_shared_table(row: Dict[str, str]) -> None:
    status = int(row["status"], 0)
    out, err = unescape(row["stdout"]), unescape(row["stderr"])
    events: List[str] = []
    if row["program"] == "probe":
        got = probe_outcome(status, out, err)
        if row["kind"] == "answer":
            assert got == unescape(row["answer"]).decode()
            return
        error = got
    else:
        # As a run's reader does: its lines as they come, then the end.
        lines = KeyLines()
        events = [EVENTS[type(lines.feed(line_of(raw)))] for raw in io.BytesIO(out)]
        events += ["final-up" for _ in lines.end()]
        error = watcher_error(status, err, 65)
    assert isinstance(error, HelperError), f"{error!r} where the table has {row['kind']}"
    assert type(error) is KINDS[row["kind"]]
    assert (error.status, error.diagnostic) == (status, unescape(row["diagnostic"]).decode())
    assert " ".join(events) == row["events"]
    # The probe has no restarts: each call is a run of its own.
    assert (row["program"] == "watcher" and RestartPolicy().allows(error, 0)) is (row["restart"] == "yes")
    message = str(error)
    for part in filter(None, row["message_has"].split("|")):
        assert unescape(part).decode() in message
    for part in filter(None, row["message_lacks"].split("|")):
        assert unescape(part).decode() not in message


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

