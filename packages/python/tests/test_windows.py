"""The package against the real programs, in Windows CPython (under Wine and Xvfb here), with keys
pressed through SendInput from this process."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="runs the Windows programs")

if sys.platform == "win32":
    import desktop_native_helpers._probe as probe_module
    from conftest import ENDED, SEEN, START, Process, first_child, key
    from desktop_native_helpers import (
        BadKeyError,
        CallbackFailed,
        Down,
        Event,
        Exit,
        HelperEndedError,
        HelperStartError,
        HelperTimeout,
        KeyWatcher,
        Restart,
        RestartPolicy,
        Up,
        foreground,
        foreground_async,
    )

HANG = os.environ.get("DNH_HANG", "")
PARENT = str(Path(__file__).parent / "support" / "parent.py")
PROBE_PARENT = str(Path(__file__).parent / "support" / "probe_parent.py")
MISSING = r"C:\no\such\folder\helper.exe"


def started(watcher: "KeyWatcher") -> int:
    deadline = time.monotonic() + START
    while watcher.pid is None:
        assert watcher.exit is None, watcher.exit
        assert time.monotonic() < deadline, "the watcher did not start"
        time.sleep(0.005)
    return watcher.pid


def kill(pid: int) -> None:
    process = Process(pid)
    process.terminate()
    assert process.ended(ENDED)
    process.close()


# --- the watcher ---


def test_down_and_up_from_the_key_then_exit_on_stop(vk: int) -> None:
    with KeyWatcher(vk) as watcher:
        started(watcher)
        key(vk, True)
        assert watcher.get(START) == Down()
        assert watcher.is_down
        key(vk, False)
        assert watcher.get(SEEN) == Up(from_key=True)
    assert list(watcher) == [Exit(status=1, error=None)]
    assert watcher.pid is None


def test_a_key_held_at_start_is_down_at_once(vk: int) -> None:
    key(vk, True)
    with KeyWatcher(vk) as watcher:
        assert watcher.get(START) == Down()
        key(vk, False)
        assert watcher.get(SEEN) == Up(from_key=True)


@pytest.mark.parametrize("how", ["killed from outside", "stopped"])
def test_the_end_while_the_key_is_down_gives_a_final_up_first(vk: int, how: str) -> None:
    watcher = KeyWatcher(vk).start()
    pid = started(watcher)
    key(vk, True)
    assert watcher.get(START) == Down()
    if how == "stopped":
        watcher.stop()
    else:
        kill(pid)
    assert watcher.get(ENDED) == Up(from_key=False)
    end = watcher.get(SEEN)
    assert isinstance(end, Exit) and end.status == 1
    if how == "stopped":
        assert end.error is None
    else:
        assert isinstance(end.error, HelperEndedError)
    assert watcher.join(SEEN) and list(watcher) == []


def test_restart_after_an_unexpected_end_with_a_doubling_wait(vk: int) -> None:
    policy = RestartPolicy(initial_delay=0.2, max_delay=0.3)
    with KeyWatcher(vk, restart=policy) as watcher:
        key(vk, True)
        pids = []
        for attempt, delay in [(1, 0.2), (2, 0.3)]:
            pids.append(started(watcher))
            assert watcher.get(START) == Down()
            kill(pids[-1])
            assert watcher.get(ENDED) == Up(from_key=False)
            event = watcher.get(SEEN)
            assert isinstance(event, Restart) and (event.attempt, event.delay) == (attempt, delay)
            assert isinstance(event.error, HelperEndedError)
        # The key is still down: the new run says so at once.
        assert watcher.get(START) == Down()
        assert started(watcher) not in pids
        key(vk, False)
        assert watcher.get(SEEN) == Up(from_key=True)
    assert list(watcher) == [Exit(status=1, error=None)]


def test_stop_while_a_restart_waits(vk: int) -> None:
    # The wait is far longer than any bound below: only stop() can end it.
    watcher = KeyWatcher(vk, restart=RestartPolicy(initial_delay=3600, max_delay=3600)).start()
    kill(started(watcher))
    event = watcher.get(ENDED)
    assert isinstance(event, Restart) and event.delay == 3600
    watcher.stop()
    assert watcher.get(SEEN) == Exit(status=1, error=None)
    assert watcher.join(SEEN) and watcher.pid is None


def test_a_refused_job_assignment_terminates_the_child_and_fails_the_start(monkeypatch: pytest.MonkeyPatch) -> None:
    import desktop_native_helpers._win as win

    def refuse(child: Any) -> None:
        refused.append(Process(child.pid))
        raise OSError("AssignProcessToJobObject refused")

    refused: List[Process] = []
    monkeypatch.setattr(win, "_assign", refuse)
    with KeyWatcher(0x41, restart=True) as watcher:
        end = watcher.get(START)
    assert isinstance(end, Exit) and isinstance(end.error, HelperStartError)
    assert "kill-on-close job" in str(end.error)
    assert len(refused) == 1 and refused[0].ended(ENDED), "the refused child was left running"
    refused[0].close()


def test_a_bad_key_raises_before_anything_starts() -> None:
    with pytest.raises(BadKeyError):
        KeyWatcher(256, exe=MISSING)


def test_a_missing_program_ends_the_watcher_without_restart() -> None:
    with KeyWatcher(0x41, restart=True, exe=MISSING) as watcher:
        end = watcher.get(START)
        assert isinstance(end, Exit) and isinstance(end.error, HelperStartError)
        assert MISSING in str(end.error)
    with pytest.raises(HelperStartError, match="cannot start tarvel_foreground"):
        foreground(exe=MISSING)
    with pytest.raises(HelperStartError):
        asyncio.run(foreground_async(exe=MISSING))


def test_start_gives_the_watcher_once_and_after_its_exit_get_raises_eoferror_even_in_a_generator() -> None:
    watcher = KeyWatcher(0x41, exe=MISSING)
    # A missing program is no error of start(): it comes as the Exit.
    assert watcher.start() is watcher
    with pytest.raises(RuntimeError, match="starts only once"):
        watcher.start()
    end = watcher.get(START)
    assert isinstance(end, Exit) and end.status is None and isinstance(end.error, HelperStartError)
    with pytest.raises(EOFError):
        watcher.get(0)

    def events() -> Iterator[Event]:
        while True:
            yield watcher.get()

    # Not StopIteration, which a generator turns into RuntimeError.
    with pytest.raises(EOFError):
        next(events())
    assert list(watcher) == [] and watcher.join(SEEN)


@pytest.mark.parametrize("leaving", ["at its end", "by an exception"])
def test_leaving_the_with_block_waits_for_the_watcher_s_thread_at_most_stop_timeout(vk: int, leaving: str) -> None:
    held, release = threading.Event(), threading.Event()

    def callback(event: Event) -> None:
        if event == Down():
            held.set()
            release.wait(START)  # the app's callback holds the watcher's thread past stop()

    watcher = KeyWatcher(vk, callback=callback, stop_timeout=0.5)
    expected = HelperTimeout if leaving == "at its end" else ZeroDivisionError
    try:
        with pytest.raises(expected) as caught:
            with watcher:
                started(watcher)
                key(vk, True)
                assert held.wait(START), "the callback never got Down"
                if leaving == "by an exception":
                    1 / 0
        # An exception that leaves the block goes on as it is, never masked by the timeout.
        if leaving == "at its end":
            assert isinstance(caught.value, TimeoutError) and "within 0.5 s of stop()" in str(caught.value)
        assert watcher.exit is None, "the thread ended though its callback still ran"
    finally:
        release.set()
    assert watcher.join(SEEN) and isinstance(watcher.exit, Exit) and watcher.exit.error is None


def test_an_exception_in_the_callback_is_reported_and_the_reader_goes_on(vk: int) -> None:
    seen: List[Event] = []

    def callback(event: Event) -> None:
        seen.append(event)
        if event == Down():
            raise RuntimeError("a bug in the app")

    with KeyWatcher(vk, callback=callback) as watcher:
        started(watcher)
        key(vk, True)
        failed = watcher.get(START)
        assert isinstance(failed, CallbackFailed) and failed.event == Down()
        assert str(failed.error) == "a bug in the app"
        key(vk, False)
        deadline = time.monotonic() + SEEN
        while Up(True) not in seen and time.monotonic() < deadline:
            time.sleep(0.005)
    assert seen[:2] == [Down(), Up(True)]
    assert isinstance(seen[-1], Exit) and list(watcher) == [seen[-1]]


def test_async_for_and_its_cancellation(vk: int) -> None:
    async def main() -> List[Event]:
        watcher = KeyWatcher(vk).start()
        got: List[Event] = []

        async def read() -> None:
            async for event in watcher:
                got.append(event)

        reader = asyncio.ensure_future(read())
        await asyncio.sleep(0)
        started(watcher)
        key(vk, True)
        deadline = time.monotonic() + START
        while not got and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        reader.cancel()
        with pytest.raises(asyncio.CancelledError):
            await reader
        # The watcher goes on after a reader is cancelled, and a new one takes up where it left.
        key(vk, False)
        async for event in watcher:
            got.append(event)
            if isinstance(event, Up):
                watcher.stop()
        return got

    assert asyncio.run(main()) == [Down(), Up(True), Exit(status=1, error=None)]


# --- the probe ---


def test_probe_answers_with_a_name_or_nothing() -> None:
    name = foreground()
    assert name == name.strip().lower() and (name == "" or name.endswith(".exe"))
    assert asyncio.run(foreground_async()) == name


@pytest.fixture(scope="module")
def probe_parents(tmp_path_factory: pytest.TempPathFactory) -> Dict[str, Dict[str, Any]]:
    """The probe run once from a console parent (python.exe) and once from a GUI one (pythonw.exe)."""
    results = {}
    for parent in ("python.exe", "pythonw.exe"):
        result = tmp_path_factory.mktemp("probe-parent") / "result.json"
        subprocess.run(
            [str(Path(sys.executable).with_name(parent)), PROBE_PARENT, str(result)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=START + ENDED,
        )
        results[parent] = json.loads(result.read_text()) if result.is_file() else {"error": "no result written"}
    return results


@pytest.mark.parametrize("parent", ["python.exe", "pythonw.exe"])
def test_the_probe_from_a_console_and_a_gui_parent_same_answer_and_no_console_host(
    probe_parents: Dict[str, Dict[str, Any]], parent: str
) -> None:
    got = probe_parents[parent]
    assert "error" not in got, got.get("error")
    # A console host (conhost.exe) started for the probe would be a second process of the job.
    assert got["processes"] == 1, f"the job of {parent} held {got['processes']} processes for one probe"
    assert (got["status"], got["err"]) == (0, "")
    other = probe_parents["pythonw.exe" if parent == "python.exe" else "python.exe"]
    assert (got["out"], got["status"]) == (other.get("out"), other.get("status")), probe_parents


class SpawnCount:
    """Wraps the probe's start, to see that runs never overlap and are shared."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch) -> None:
        self.lock = threading.Lock()
        self.running = self.most = self.runs = 0
        self.threads: List[threading.Thread] = []
        real = probe_module.spawn

        def spawn(program: str, argv: List[str]) -> Any:
            with self.lock:
                self.threads.append(threading.current_thread())
                self.running += 1
                self.runs += 1
                self.most = max(self.most, self.running)
            child = real(program, argv)
            waited = child.wait

            def wait(timeout: Optional[float] = None) -> int:
                status = waited(timeout)
                with self.lock:
                    self.running -= 1
                return status

            child.wait = wait  # type: ignore[method-assign]
            return child

        monkeypatch.setattr(probe_module, "spawn", spawn)


def test_40_probes_from_40_threads_share_runs_one_at_a_time(monkeypatch: pytest.MonkeyPatch) -> None:
    count = SpawnCount(monkeypatch)
    barrier = threading.Barrier(40)
    answers: Dict[int, object] = {}

    def call(i: int) -> None:
        barrier.wait()
        try:
            answers[i] = foreground(timeout=START)
        except Exception as e:
            answers[i] = e

    threads = [threading.Thread(target=call, args=(i,)) for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(isinstance(a, str) for a in answers.values()) and len(answers) == 40, answers
    assert count.most == 1 and count.runs < 40


def test_40_probes_with_asyncio_share_runs_one_at_a_time(monkeypatch: pytest.MonkeyPatch) -> None:
    count = SpawnCount(monkeypatch)

    async def main() -> List[Any]:
        return await asyncio.gather(*(foreground_async(timeout=START) for _ in range(40)), return_exceptions=True)

    answers = asyncio.run(main())
    assert all(isinstance(a, str) for a in answers) and len(answers) == 40, answers
    assert count.most == 1 and count.runs < 40


def test_runs_one_after_another_start_no_new_thread(monkeypatch: pytest.MonkeyPatch) -> None:
    count = SpawnCount(monkeypatch)
    foreground(timeout=START)
    # A thread started for each run, as a thread's start costs under Wine, would be new here.
    kept = set(threading.enumerate())
    for _ in range(3):
        foreground(timeout=START)
    assert count.runs == 4 and set(count.threads[1:]) <= kept, (count.threads, kept)


@pytest.mark.parametrize("form", ["blocking", "asyncio"])
def test_a_probe_timeout_terminates_its_run(form: str, monkeypatch: pytest.MonkeyPatch) -> None:
    errors: List[BaseException] = []
    # The run is taken at its start, not looked for afterwards: on a busy machine its start can
    # take longer than the timeout, which then ends it before anyone could see it.
    started: List[Process] = []
    real = probe_module.spawn

    def spawn(program: str, argv: List[str]) -> Any:
        child = real(program, argv)
        started.append(Process(child.pid))
        return child

    monkeypatch.setattr(probe_module, "spawn", spawn)

    def call() -> None:
        try:
            if form == "blocking":
                foreground(exe=HANG, timeout=1.5)
            else:
                asyncio.run(foreground_async(exe=HANG, timeout=1.5))
        except BaseException as e:
            errors.append(e)

    caller = threading.Thread(target=call)
    caller.start()
    caller.join()
    assert len(errors) == 1 and isinstance(errors[0], HelperTimeout), errors
    assert isinstance(errors[0], TimeoutError) and "within 1.5 s" in str(errors[0])
    deadline = time.monotonic() + START
    while not started and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(started) == 1, "the probe was not started once"
    assert started[0].ended(ENDED), "the run the timeout gave up was left running"
    started[0].close()


def test_calls_sharing_a_run_keep_their_own_timeouts_and_an_abandoned_run_never_starts(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    count = SpawnCount(monkeypatch)
    errors: Dict[float, BaseException] = {}

    def call(timeout: float) -> None:
        try:
            foreground(exe=HANG, timeout=timeout)
        except BaseException as e:
            errors[timeout] = e

    # The first call's timeout must outlast a start under Wine on a busy machine and the two
    # calls below, which are sized from what is left of it once the run is seen, so that both
    # give up while the first run still goes, whatever the start took.
    first_timeout = 8.0
    started = time.monotonic()
    first = threading.Thread(target=call, args=(first_timeout,))
    first.start()
    run = first_child(os.path.basename(HANG).lower(), START)
    assert run is not None, f"the probe was not started; the first call got {errors}"
    left = first_timeout - (time.monotonic() - started)
    assert left >= 1.0, f"the probe took {first_timeout - left:.1f} s to start"
    timeouts = [round(left * 0.2, 1), round(left * 0.5, 1)]
    # Made while the first run goes: both wait for the next run, each for as long as it said.
    waiting = [threading.Thread(target=call, args=(t,)) for t in timeouts]
    for t in waiting:
        t.start()
    for t in waiting + [first]:
        t.join()
    assert sorted(errors) == timeouts + [first_timeout]
    for timeout, error in errors.items():
        assert isinstance(error, HelperTimeout) and f"within {timeout:g} s" in str(error)
    assert run.ended(ENDED), "the run the timeouts gave up was left running"
    run.close()
    # The next run lost every caller before it could start: it never did.
    assert count.runs == 1


def leave_holder(monkeypatch: pytest.MonkeyPatch, pid_file: Path) -> None:
    """The stand-in's next runs answer at once and end, each leaving a copy of itself that
    inherited its pipes and sleeps on for a minute, far past any call's timeout here."""
    monkeypatch.setenv("DNH_LEAVE_HOLDER", "1")
    monkeypatch.setenv("DNH_PID_FILE", str(pid_file))


def end_holder(pid_file: Path) -> None:
    deadline = time.monotonic() + START
    while not (pid_file.is_file() and pid_file.read_text().isdigit()):
        assert time.monotonic() < deadline, "the holder did not start"
        time.sleep(0.01)
    holder = Process(int(pid_file.read_text()))
    holder.terminate()
    assert holder.ended(ENDED)
    holder.close()


def test_the_probe_answers_when_it_ends_though_another_process_holds_its_pipes(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The run ends with the stand-in, not with its pipes, and so does the call.
    leave_holder(monkeypatch, tmp_path / "holder.pid")
    try:
        assert foreground(exe=HANG, timeout=START) == "stand-in.exe"
    finally:
        end_holder(tmp_path / "holder.pid")


def test_a_call_made_after_every_caller_left_the_next_run_still_gets_it(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    errors: List[BaseException] = []

    def call() -> None:
        try:
            foreground(exe=HANG, timeout=first_timeout)
        except BaseException as e:
            errors.append(e)

    # As above: long enough to outlast a start on a busy machine and the two calls below.
    first_timeout = 8.0
    started = time.monotonic()
    first = threading.Thread(target=call)
    first.start()
    run = first_child(os.path.basename(HANG).lower(), START)
    assert run is not None, f"the probe was not started; the first call got {errors}"
    assert first_timeout - (time.monotonic() - started) >= 1.0, "the probe took too long to start"
    # Made while the first run goes, this call gives up on the next run, which nobody waits for then...
    with pytest.raises(HelperTimeout):
        foreground(exe=HANG, timeout=0.1)
    # ...and this one, still made meanwhile, waits for the next run, which starts once the first ends.
    leave_holder(monkeypatch, tmp_path / "holder.pid")
    try:
        assert foreground(exe=HANG, timeout=START) == "stand-in.exe"
    finally:
        first.join()
        end_holder(tmp_path / "holder.pid")
    assert len(errors) == 1 and isinstance(errors[0], HelperTimeout), errors
    assert run.ended(ENDED), "the first run was left running"
    run.close()


def test_cancelling_the_async_probe_terminates_its_run() -> None:
    async def main() -> "Process":
        task = asyncio.ensure_future(foreground_async(exe=HANG, timeout=3600))
        await asyncio.sleep(0)
        deadline = time.monotonic() + START
        run = None
        while run is None and time.monotonic() < deadline:
            run = first_child(os.path.basename(HANG).lower(), 0.01)
            await asyncio.sleep(0)
        got = task.exception() if task.done() else "still waits"
        assert run is not None, f"the probe was not started; the call: {got}"
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return run

    run = asyncio.run(main())
    assert run.ended(ENDED), "the cancelled run was left running"
    run.close()


# --- a parent that ends while its watcher runs ---


def start_parent(how: str, vk: int) -> "tuple[subprocess.Popen[str], Process]":
    parent = subprocess.Popen(
        [sys.executable, PARENT, how, str(vk)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert parent.stdout is not None
    line = parent.stdout.readline()
    assert line.strip().isdigit(), f"the parent said {line!r}"
    # Opened while the parent lives: the helper cannot have ended and its id be taken again.
    return parent, Process(int(line))


def end_parent(parent: "subprocess.Popen[str]", how: str) -> None:
    assert parent.stdin is not None
    if how == "killed with TerminateProcess":
        parent.kill()
    else:
        parent.stdin.write("exit\n" if how == "os._exit" else "return\n")
        parent.stdin.flush()
    parent.wait(ENDED)


@pytest.mark.parametrize("how", ["killed with TerminateProcess", "os._exit"])
def test_a_parent_that_ends_takes_its_watcher_along_unlike_plain_popen(vk: int, how: str) -> None:
    ours, ours_helper = start_parent("package", vk)
    plain, plain_helper = start_parent("popen", vk)
    try:
        end_parent(ours, how)
        end_parent(plain, how)
        assert ours_helper.ended(ENDED), "the package's watcher outlived its parent"
        # By then, the watcher of plain Popen is still there: nothing ends it with its parent.
        assert not plain_helper.ended(0), "plain Popen's watcher ended with its parent"
    finally:
        # Whatever the outcome, no watcher is left to outlive the suite.
        for helper in (ours_helper, plain_helper):
            helper.terminate()
            helper.close()


def test_interpreter_exit_while_a_watcher_runs(vk: int) -> None:
    parent, helper = start_parent("package", vk)
    try:
        end_parent(parent, "return")
        assert parent.returncode == 0
        assert helper.ended(ENDED), "the watcher outlived the interpreter"
    finally:
        helper.terminate()
        helper.close()
