"""Python client of the two Windows helper programs: foreground() runs the foreground probe,
KeyWatcher runs the push-to-talk key watcher. Every helper runs in a kill-on-close job of this
process, so none outlives it."""

from ._errors import (
    BadKeyError,
    HelperAbnormalEnd,
    HelperEndedError,
    HelperError,
    HelperStartError,
    HelperTimeout,
    NotOnWindowsError,
)
from ._paths import packaged_program, program_path
from ._probe import foreground, foreground_async
from ._protocol import CallbackFailed, Down, Event, Exit, Restart, RestartPolicy, UnexpectedOutput, Up
from ._watch import KeyWatcher

__all__ = [
    "BadKeyError",
    "CallbackFailed",
    "Down",
    "Event",
    "Exit",
    "HelperAbnormalEnd",
    "HelperEndedError",
    "HelperError",
    "HelperStartError",
    "HelperTimeout",
    "KeyWatcher",
    "NotOnWindowsError",
    "Restart",
    "RestartPolicy",
    "UnexpectedOutput",
    "Up",
    "foreground",
    "foreground_async",
    "packaged_program",
    "program_path",
]
