"""Where the programs are: inside the installed package unless the caller names one."""

from __future__ import annotations

import contextlib
import os
import sys
from importlib import resources
from typing import IO, TYPE_CHECKING, Iterator, List, Optional, Protocol, Union

from ._errors import HelperStartError, NotOnWindowsError

if TYPE_CHECKING:
    from importlib.abc import Traversable



class ChildProcess(Protocol):
    """A started helper, as the probe and the watcher use it."""

    pid: int
    stdout: Optional[IO[bytes]]
    stderr: Optional[IO[bytes]]

    def wait(self, timeout: Optional[float] = None) -> int: ...

    def kill(self) -> None: ...


if sys.platform == "win32":
    from ._win import drain as drain
    from ._win import spawn as spawn
else:

    def spawn(program: str, argv: List[str]) -> ChildProcess:
        raise NotOnWindowsError(f"{program}.exe runs only on Windows; this is {sys.platform}", program=program)

    def drain(pipe: IO[bytes], limit: int) -> bytes:
        return b""

PathLike = Union[str, "os.PathLike[str]"]


def require_windows(program: str) -> None:
    if sys.platform != "win32":
        raise NotOnWindowsError(f"{program}.exe runs only on Windows; this is {sys.platform}", program=program)


def packaged_program(program: str) -> "Traversable":
    """The program inside this package. The win_amd64 and win_arm64 wheels each carry their own
    build in ``bin/``; the py3-none-any wheel carries none."""
    return resources.files(__package__).joinpath("bin", program + ".exe")


@contextlib.contextmanager
def program_path(program: str, exe: Optional[PathLike] = None) -> Iterator[str]:
    """A path the program can be started from, for as long as the block runs. A package inside
    a zip (a zipapp, a frozen app's archive) has its program extracted until then."""
    if exe is not None:
        yield os.fspath(exe)
        return
    found = packaged_program(program)
    if not found.is_file():
        raise HelperStartError(
            f"this installation of desktop-native-helpers carries no {program}.exe (the py3-none-any wheel has no "
            f"programs: install it on 64-bit Windows, x64 or ARM64, or give exe=)",
            program=program,
        )
    with resources.as_file(found) as path:
        yield str(path)
