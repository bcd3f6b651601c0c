"""foreground(): one run of the probe per program path at a time, shared by the calls made while
the previous run goes, each call keeping its own timeout. A blocking call runs a run it starts on
its own thread; the others go on threads kept for the next ones. Under Wine, a thread's start and
join costs 1.5 ms or more, and a hand-over to a thread and back about 0.5 ms."""

from __future__ import annotations

import asyncio
import os
import queue
import subprocess
import threading
import time
from typing import Dict, Optional, Set, Tuple, Union

from ._errors import HelperError, HelperTimeout
from ._paths import ChildProcess, PathLike, drain, program_path, require_windows, spawn
from ._protocol import PROBE, STDERR_LIMIT, probe_outcome

Answer = Union[str, HelperError]


class _Waiter:
    def settle(self, answer: Answer) -> None:
        raise NotImplementedError


class _ThreadWaiter(_Waiter):
    def __init__(self) -> None:
        self.done = threading.Event()
        self.answer: Answer = ""

    def settle(self, answer: Answer) -> None:
        self.answer = answer
        self.done.set()


class _FutureWaiter(_Waiter):
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.future: "asyncio.Future[str]" = loop.create_future()

    def settle(self, answer: Answer) -> None:
        def put() -> None:
            if self.future.done():
                return
            if isinstance(answer, HelperError):
                self.future.set_exception(answer)
            else:
                self.future.set_result(answer)

        try:
            self.loop.call_soon_threadsafe(put)
        except RuntimeError:
            pass  # the loop has closed: nobody is left to tell


class _Run:
    def __init__(self) -> None:
        self.waiters: Set[_Waiter] = set()
        self.child: Optional[ChildProcess] = None
        self.ended = False
        self.abandoned = False


class _Slot:
    def __init__(self) -> None:
        self.current: Optional[_Run] = None
        self.pending: Optional[_Run] = None


_lock = threading.Lock()
_slots: Dict[str, _Slot] = {}
# How many runner threads wait on _work for a slot's first run (under _lock). They never end:
# there are at most as many as runs that went on threads at once.
_parked = 0
_work: "queue.SimpleQueue[Tuple[str, Optional[PathLike], _Slot, _Run]]" = queue.SimpleQueue()


def _key(exe: Optional[PathLike]) -> str:
    return "" if exe is None else os.path.normcase(os.path.abspath(os.fspath(exe)))


def _join(exe: Optional[PathLike], waiter: _Waiter) -> Tuple[str, _Slot, _Run, bool]:
    """The run this call waits for, and whether the call is to start it."""
    key = _key(exe)
    with _lock:
        slot = _slots.get(key)
        if slot is None:
            slot = _slots[key] = _Slot()
        if slot.current is None:
            run = slot.current = _Run()
            start = True
        else:
            # A next run that every caller has left is given up: this call needs one of its own.
            if slot.pending is None or slot.pending.abandoned:
                slot.pending = _Run()
            run = slot.pending
            start = False
        run.waiters.add(waiter)
    return key, slot, run, start


def _hand_over(key: str, exe: Optional[PathLike], slot: _Slot, run: _Run) -> None:
    """Runs it on a parked runner thread, or on a new one when none is parked."""
    global _parked
    with _lock:
        parked = _parked > 0
        if parked:
            _parked -= 1
    if parked:
        _work.put((key, exe, slot, run))
    else:
        threading.Thread(target=_runner_thread, args=(key, exe, slot, run), name=PROBE, daemon=True).start()


def _leave(run: _Run, waiter: _Waiter, answer: HelperError) -> None:
    """A call that stops waiting; a run nobody waits for is not worth finishing."""
    with _lock:
        if waiter not in run.waiters:
            return
        run.waiters.discard(waiter)
        kill = not run.waiters and not run.ended and not run.abandoned
        if kill:
            run.abandoned = True
        child = run.child if kill else None
    waiter.settle(answer)
    if child is not None:
        _terminate(child)


def _terminate(child: ChildProcess) -> None:
    try:
        child.kill()
    except OSError:
        pass  # it has ended already


def _once(exe: Optional[PathLike], run: _Run, caller: Optional[_Waiter] = None, timeout: float = 0.0) -> Answer:
    """One run. With ``caller``, the only caller of the run, run on its own thread: after its
    ``timeout`` that caller leaves, which terminates the run."""
    deadline = time.monotonic() + timeout
    try:
        with program_path(PROBE, exe) as path:
            child = spawn(PROBE, [path])
            with _lock:
                run.child = child
                abandoned = run.abandoned
            if abandoned:
                _terminate(child)
            out, err = child.stdout, child.stderr
            assert out is not None and err is not None
            # The run ends with its process, not with its pipes: read once it is gone. Both of its
            # outputs (one file name, one diagnostic line) are far below a pipe's buffer, so the
            # probe never waits on a full pipe.
            try:
                if caller is None:
                    status = child.wait()
                else:
                    try:
                        status = child.wait(max(0.0, deadline - time.monotonic()))
                    except subprocess.TimeoutExpired:
                        _leave(run, caller, _timeout_error(timeout))
                        status = child.wait()
                return probe_outcome(status, drain(out, STDERR_LIMIT), drain(err, STDERR_LIMIT))
            finally:
                out.close()
                err.close()
    except HelperError as e:
        return e


def _finish(key: str, slot: _Slot, run: _Run, answer: Answer, park: bool) -> Optional[_Run]:
    """Gives the run's answer to its callers, and the next run when a call waits for it. With
    ``park``, the runner thread counts as parked before any caller hears the answer, so that the
    caller's next call finds it."""
    global _parked
    with _lock:
        run.ended = True
        waiters = list(run.waiters)
        run.waiters.clear()
        following = slot.pending
        slot.pending = None
        if following is not None and not following.waiters:
            following = None
        slot.current = following
        if following is None:
            del _slots[key]
            if park:
                _parked += 1
    for waiter in waiters:
        waiter.settle(answer)
    return following


def _runner(key: str, exe: Optional[PathLike], slot: _Slot, run: Optional[_Run]) -> None:
    while run is not None:
        answer = _once(exe, run) if not run.abandoned else HelperTimeout("nobody waits", program=PROBE)
        run = _finish(key, slot, run, answer, park=True)


def _runner_thread(key: str, exe: Optional[PathLike], slot: _Slot, run: _Run) -> None:
    while True:
        _runner(key, exe, slot, run)
        key, exe, slot, run = _work.get()


def _timeout_error(timeout: float) -> HelperTimeout:
    return HelperTimeout(f"{PROBE} gave no answer within {timeout:g} s", program=PROBE)


def foreground(*, timeout: float = 10.0, exe: Optional[PathLike] = None) -> str:
    """The lower-cased file name of the executable that owns the foreground window, e.g.
    ``"editor.exe"``, or ``""`` when Windows gave no answer.

    Raises a HelperError: HelperStartError, HelperAbnormalEnd, HelperEndedError, HelperTimeout
    (after ``timeout`` seconds; the run is terminated unless another call still waits for it) or
    NotOnWindowsError. ``exe`` names the program instead of the packaged one."""
    require_windows(PROBE)
    waiter = _ThreadWaiter()
    key, slot, run, start = _join(exe, waiter)
    if start:
        # The one caller of a run it starts runs it itself: no thread to hand it to and back.
        try:
            answer = _once(exe, run, waiter, timeout)
        except BaseException:
            answer = HelperTimeout("interrupted", program=PROBE)
            _leave(run, waiter, answer)
            raise
        finally:
            following = _finish(key, slot, run, answer, park=False)
            if following is not None:
                _hand_over(key, exe, slot, following)
    elif not waiter.done.wait(timeout):
        _leave(run, waiter, _timeout_error(timeout))
    answer = waiter.answer
    if isinstance(answer, HelperError):
        raise answer
    return answer


async def foreground_async(*, timeout: float = 10.0, exe: Optional[PathLike] = None) -> str:
    """foreground() for asyncio. Cancelling it, like its timeout, terminates a run that no other
    call waits for."""
    require_windows(PROBE)
    waiter = _FutureWaiter(asyncio.get_running_loop())
    key, slot, run, start = _join(exe, waiter)
    if start:
        _hand_over(key, exe, slot, run)
    try:
        return await asyncio.wait_for(asyncio.shield(waiter.future), timeout)
    except asyncio.TimeoutError:
        waiter.future.cancel()
        _leave(run, waiter, _timeout_error(timeout))
        raise _timeout_error(timeout) from None
    except asyncio.CancelledError:
        waiter.future.cancel()
        _leave(run, waiter, HelperTimeout("cancelled", program=PROBE))
        raise
