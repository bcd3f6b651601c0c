"""KeyWatcher: runs the key watcher on a thread of its own and hands its events over by blocking
iteration, by ``async for`` or to a callback."""

from __future__ import annotations

import asyncio
import atexit
import collections
import threading
import time
import weakref
from types import TracebackType
from typing import AsyncIterator, Callable, Deque, Iterator, List, Optional, Tuple, Type, Union

from ._errors import HelperError, HelperTimeout
from ._paths import ChildProcess, PathLike, program_path, require_windows, spawn
from ._protocol import (
    RESTART_RESET_SECONDS,
    STDERR_LIMIT,
    WATCHER,
    CallbackFailed,
    Event,
    Exit,
    KeyLines,
    Restart,
    RestartPolicy,
    line_of,
    validate_key,
    watcher_error,
)

_running: "weakref.WeakSet[KeyWatcher]" = weakref.WeakSet()


@atexit.register
def _stop_all() -> None:
    # The job ends every helper with this process anyway; this ends them before the interpreter does.
    for watcher in list(_running):
        watcher.stop()


class KeyWatcher:
    """Watches one key (a virtual-key code 1-255) with the key watcher program.

    Use it as a context manager, or call start() and stop(). Events are Down, Up, Restart,
    UnexpectedOutput, CallbackFailed and, last, Exit. Without a callback they queue up for get(),
    iteration and ``async for``; with one, the callback gets them on the watcher's thread and only
    CallbackFailed and Exit are queued. The watcher's thread never keeps the interpreter alive.
    """

    def __init__(
        self,
        vk: int,
        *,
        restart: Union[bool, RestartPolicy] = False,
        callback: Optional[Callable[[Event], object]] = None,
        exe: Optional[PathLike] = None,
        stop_timeout: float = 5.0,
    ) -> None:
        self.vk = validate_key(vk)
        self.stop_timeout = stop_timeout
        self._policy: Optional[RestartPolicy] = (
            RestartPolicy() if restart is True else restart if isinstance(restart, RestartPolicy) else None
        )
        self._callback = callback
        self._exe = exe
        self._lines = KeyLines()
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._queue: Deque[Event] = collections.deque()
        self._wakers: List[Tuple[asyncio.AbstractEventLoop, asyncio.Event]] = []
        self._stopping = threading.Event()
        self._child: Optional[ChildProcess] = None
        self._thread: Optional[threading.Thread] = None
        self._exit_taken = False
        # Restarts in a row so far: 0 in a first run, n in the run after the nth Restart.
        self.attempt = 0
        self.exit: Optional[Exit] = None

    # --- state ---

    @property
    def is_down(self) -> bool:
        return self._lines.is_down

    @property
    def pid(self) -> Optional[int]:
        """The process id of the running watcher program, or None between runs."""
        child = self._child
        return None if child is None else child.pid

    # --- starting and stopping ---

    def start(self) -> "KeyWatcher":
        require_windows(WATCHER)
        with self._lock:
            if self._thread is not None:
                raise RuntimeError("a KeyWatcher starts only once")
            self._thread = threading.Thread(target=self._main, name=f"{WATCHER} {self.vk}", daemon=True)
        _running.add(self)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Ends the watcher, or the wait before its restart; Exit follows, with no error."""
        self._stopping.set()
        with self._lock:
            child = self._child
        if child is not None:
            _terminate(child)

    def join(self, timeout: Optional[float] = None) -> bool:
        """Waits until the watcher has ended; gives whether it has."""
        thread = self._thread
        if thread is None:
            return True
        thread.join(timeout)
        return not thread.is_alive()

    def __enter__(self) -> "KeyWatcher":
        return self.start()

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        # Bounded: the thread ends once the program has, unless a callback of the app holds it.
        self.stop()
        if not self.join(self.stop_timeout) and value is None:
            raise HelperTimeout(
                f"{WATCHER} {self.vk}: its thread did not end within {self.stop_timeout:g} s of stop() (a callback "
                f"still running?); it goes on as a daemon thread, and Exit comes when it ends",
                program=WATCHER,
            )

    # --- events ---

    def get(self, timeout: Optional[float] = None) -> Event:
        """The next event; TimeoutError when none comes within ``timeout`` seconds, and EOFError
        once Exit has been taken (not StopIteration, which a generator would turn into a
        RuntimeError)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._ready:
            while not self._queue:
                if self._exit_taken:
                    raise EOFError(f"{WATCHER} {self.vk} has ended: its Exit was taken")
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise TimeoutError(f"no event from {WATCHER} within {timeout:g} s")
                self._ready.wait(left)
            return self._take()

    def __iter__(self) -> Iterator[Event]:
        while True:
            try:
                event = self.get()
            except EOFError:
                return
            yield event

    async def __aiter__(self) -> AsyncIterator[Event]:
        loop = asyncio.get_running_loop()
        while True:
            with self._lock:
                if self._queue:
                    event: Optional[Event] = self._take()
                elif self._exit_taken:
                    return
                else:
                    event = None
                    wake = asyncio.Event()
                    self._wakers.append((loop, wake))
            if event is None:
                await wake.wait()
            else:
                yield event

    def _take(self) -> Event:
        event = self._queue.popleft()
        if isinstance(event, Exit):
            self._exit_taken = True
        return event

    def _put(self, event: Event) -> None:
        with self._lock:
            self._queue.append(event)
            self._ready.notify_all()
            wakers, self._wakers = self._wakers, []
        for loop, wake in wakers:
            try:
                loop.call_soon_threadsafe(wake.set)
            except RuntimeError:
                pass  # that loop has closed

    def _emit(self, event: Event) -> None:
        callback = self._callback
        if callback is None or isinstance(event, Exit):
            self._put(event)
            if callback is None:
                return
        try:
            callback(event)
        except Exception as e:  # the reader goes on whatever the callback does
            self._put(CallbackFailed(e, event))

    # --- the runs ---

    def _main(self) -> None:
        status: Optional[int] = None
        error: Optional[HelperError] = None
        try:
            while True:
                started = time.monotonic()
                status, error = self._run_once()
                for event in self._lines.end():
                    self._emit(event)
                if self._stopping.is_set():
                    error = None
                    break
                if time.monotonic() - started >= RESTART_RESET_SECONDS:
                    self.attempt = 0
                policy = self._policy
                if policy is None or not policy.allows(error, self.attempt):
                    break
                assert error is not None
                self.attempt += 1
                delay = policy.delay(self.attempt)
                self._emit(Restart(self.attempt, delay, error))
                if self._stopping.wait(delay):
                    error = None
                    break
        finally:
            self.exit = Exit(status, error)
            _running.discard(self)
            self._emit(self.exit)

    def _run_once(self) -> Tuple[Optional[int], Optional[HelperError]]:
        try:
            with program_path(WATCHER, self._exe) as path:
                child = spawn(WATCHER, [path, str(self.vk)])
                out, err = child.stdout, child.stderr
                assert out is not None and err is not None
                with self._lock:
                    self._child = child
                if self._stopping.is_set():
                    _terminate(child)
                try:
                    for raw in out:
                        if not self._stopping.is_set():
                            self._emit(self._lines.feed(line_of(raw)))
                    status = child.wait()
                    stderr = err.read(STDERR_LIMIT)
                finally:
                    with self._lock:
                        self._child = None
                    out.close()
                    err.close()
        except HelperError as e:
            return None, e
        if self._stopping.is_set():
            return status, None
        return status, watcher_error(status, stderr, self.vk)


def _terminate(child: ChildProcess) -> None:
    try:
        child.kill()
    except OSError:
        pass  # it has ended already
