"""The platform-free parts: the watcher's lines, how a run ended, the wait before a restart."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import List, Optional, Type, TypeVar, Union

from ._errors import (
    BadKeyError,
    HelperAbnormalEnd,
    HelperEndedError,
    HelperError,
)

PROBE = "tarvel_foreground"
WATCHER = "zol_ptt_hook"
# The diagnostic of an abnormal end is one short line; anything past this is not kept.
STDERR_LIMIT = 64 * 1024
# A watcher that has run this long counts as healthy again: the next restart waits the least.
RESTART_RESET_SECONDS = 30.0


@dataclass(frozen=True)
class Down:
    """The key went down."""


@dataclass(frozen=True)
class Up:
    """The key came up; ``from_key`` is False for the final up of a watcher that ended while it was down."""

    from_key: bool


@dataclass(frozen=True)
class Restart:
    """The watcher ended unexpectedly and starts again after ``delay`` seconds."""

    attempt: int
    delay: float
    error: HelperError


@dataclass(frozen=True)
class UnexpectedOutput:
    """A line that is neither the next ``DOWN`` nor the next ``UP``."""

    line: str


@dataclass(frozen=True)
class CallbackFailed:
    """The callback raised ``error`` while it was given ``event``."""

    error: BaseException
    event: "Event"


@dataclass(frozen=True)
class Exit:
    """The watcher has ended for good: the last event. ``error`` is None after ``stop()``."""

    status: Optional[int]
    error: Optional[HelperError]


Event = Union[Down, Up, Restart, UnexpectedOutput, CallbackFailed, Exit]


def validate_key(vk: object) -> int:
    # bool is an int, but True is no key code.
    if isinstance(vk, bool) or not isinstance(vk, int) or not 1 <= vk <= 255:
        raise BadKeyError(f"a virtual-key code is an integer from 1 to 255, not {vk!r}", program=WATCHER)
    return vk


class KeyLines:
    """Turns the watcher's lines into events, keeping whether the key is down."""

    def __init__(self) -> None:
        self.is_down = False

    def feed(self, line: str) -> Event:
        if line == "DOWN" and not self.is_down:
            self.is_down = True
            return Down()
        if line == "UP" and self.is_down:
            self.is_down = False
            return Up(from_key=True)
        return UnexpectedOutput(line)

    def end(self) -> List[Event]:
        """The events owed when the run ends: a final up if the key was down."""
        if not self.is_down:
            return []
        self.is_down = False
        return [Up(from_key=False)]


E = TypeVar("E", bound=HelperError)


def _error(kind: Type[E], message: str, program: str, status: int, stderr: str, diagnostic: str) -> E:
    return kind(message, program=program, status=status, stderr=stderr, diagnostic=diagnostic)


def decode(data: bytes) -> str:
    return data.decode("utf-8", "replace")


def line_of(raw: bytes) -> str:
    """One line of the watcher's output, without its line end."""
    # The programs write no carriage return; a line that has one is still the same line.
    return decode(raw.rstrip(b"\n").removesuffix(b"\r"))


def diagnostic_of(program: str, stderr: str) -> str:
    # Our own diagnostic starts with the program's name; a launcher (Wine) may write other lines.
    prefix = program + ": "
    for line in stderr.splitlines():
        if line.startswith(prefix):
            return line
    return ""


def describe_status(status: int) -> str:
    # Windows reports crashes as NTSTATUS values, which read best in hex.
    return f"{status} (0x{status:X})" if status > 0xFFFF else str(status)


def probe_outcome(status: int, stdout: bytes, stderr: bytes) -> Union[str, HelperError]:
    """The probe's answer, or the error its end stands for."""
    if status == 0:
        return decode(stdout)
    text = decode(stderr).strip()
    diagnostic = diagnostic_of(PROBE, text)
    details = (PROBE, status, text, diagnostic)
    if status == 2:
        why = diagnostic or "no diagnostic on standard error"
        return _error(HelperAbnormalEnd, f"{PROBE} ended abnormally (exit status 2): {why}", *details)
    tail = f": {text}" if text else ""
    return _error(HelperEndedError, f"{PROBE} exited with unexpected status {describe_status(status)}{tail}", *details)


def watcher_error(status: int, stderr: bytes, vk: int) -> HelperError:
    """What a watcher's end means when nobody stopped it: it never ends by itself."""
    text = decode(stderr).strip()
    diagnostic = diagnostic_of(WATCHER, text)
    details = (WATCHER, status, text, diagnostic)
    if status == 2 and diagnostic:
        return _error(HelperAbnormalEnd, f"{WATCHER} ended abnormally (exit status 2): {diagnostic}", *details)
    if status in (2, 3):
        why = f"not a key code from 1 to 255 (exit status {status})"
        return _error(BadKeyError, f"{WATCHER} refused its argument {json.dumps(str(vk))}: {why}", *details)
    tail = f": {text}" if text else ""
    why = f"with status {describe_status(status)}; it only ends when stopped{tail}"
    return _error(HelperEndedError, f"{WATCHER} ended unexpectedly {why}", *details)


@dataclass(frozen=True)
class RestartPolicy:
    """Restarts after an unexpected end: the first after ``initial_delay`` seconds, each next one
    waiting twice as long, up to ``max_delay``; at most ``max_attempts`` in a row (None: no limit)."""

    initial_delay: float = 0.5
    max_delay: float = 30.0
    max_attempts: Optional[int] = None

    def delay(self, attempt: int) -> float:
        """The wait before restart number ``attempt`` (1 for the first)."""
        # Past 2**64 the doubling only overflows; the cap has long been reached.
        return float(min(self.initial_delay * 2.0 ** min(attempt - 1, 64), self.max_delay))

    def allows(self, error: Optional[HelperError], attempts_so_far: int) -> bool:
        # Only a watcher that was running ends unexpectedly: a refused key or a failed start
        # would be refused again.
        if not isinstance(error, (HelperEndedError, HelperAbnormalEnd)):
            return False
        return self.max_attempts is None or attempts_so_far < self.max_attempts
