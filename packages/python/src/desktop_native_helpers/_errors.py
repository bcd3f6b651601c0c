"""The one family of errors every call of the package raises."""

from __future__ import annotations

from typing import Optional


class HelperError(Exception):
    """A helper program could not give what was asked of it.

    ``program`` is the program's name, ``status`` its exit status when it ended, ``stderr`` all of
    its standard error and ``diagnostic`` the program's own line from it, or ``""``.
    """

    def __init__(
        self,
        message: str,
        *,
        program: str = "",
        status: Optional[int] = None,
        stderr: str = "",
        diagnostic: str = "",
    ) -> None:
        super().__init__(message)
        self.program = program
        self.status = status
        self.stderr = stderr
        self.diagnostic = diagnostic


class NotOnWindowsError(HelperError):
    """The programs run only on Windows."""


class HelperStartError(HelperError):
    """The program could not be started (missing, not a program, or its job refused it)."""


class HelperAbnormalEnd(HelperError):
    """The program ended with status 2 and its diagnostic: a system library or procedure is missing."""


class HelperEndedError(HelperError):
    """The program ended in a way it never does by itself: terminated from outside, or crashed."""


class HelperTimeout(HelperError, TimeoutError):
    """No answer within the time given; the run nobody waits for any more was terminated."""


class BadKeyError(HelperError, ValueError):
    """A key code outside 1-255, refused before anything starts (or by the watcher, status 3)."""
