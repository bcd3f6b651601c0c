"""The Windows side: each helper starts suspended, joins this process's kill-on-close job and is
resumed only then, so it cannot outlive this process however it ends."""

from __future__ import annotations

import ctypes
import msvcrt
import os
import subprocess
import sys
import threading
from ctypes import wintypes
from typing import IO, List, Optional, Tuple

from ._errors import HelperStartError

assert sys.platform == "win32"

CREATE_SUSPENDED = 0x00000004
DETACHED_PROCESS = 0x00000008
EXTENDED_STARTUPINFO_PRESENT = 0x00080000
STARTF_USESTDHANDLES = 0x00000100
HANDLE_FLAG_INHERIT = 0x00000001
PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x00020002
JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000
JobObjectExtendedLimitInformation = 9
INFINITE = 0xFFFFFFFF
WAIT_OBJECT_0 = 0
STILL_ACTIVE = 259


class JOBOBJECT_BASIC_LIMIT_INFORMATION(ctypes.Structure):
    _fields_ = [
        ("PerProcessUserTimeLimit", ctypes.c_int64),
        ("PerJobUserTimeLimit", ctypes.c_int64),
        ("LimitFlags", wintypes.DWORD),
        ("MinimumWorkingSetSize", ctypes.c_size_t),
        ("MaximumWorkingSetSize", ctypes.c_size_t),
        ("ActiveProcessLimit", wintypes.DWORD),
        ("Affinity", ctypes.c_size_t),
        ("PriorityClass", wintypes.DWORD),
        ("SchedulingClass", wintypes.DWORD),
    ]


class IO_COUNTERS(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in ("Read", "Write", "Other", "ReadT", "WriteT", "OtherT")]


class JOBOBJECT_EXTENDED_LIMIT_INFORMATION(ctypes.Structure):
    _fields_ = [
        ("BasicLimitInformation", JOBOBJECT_BASIC_LIMIT_INFORMATION),
        ("IoInfo", IO_COUNTERS),
        ("ProcessMemoryLimit", ctypes.c_size_t),
        ("JobMemoryLimit", ctypes.c_size_t),
        ("PeakProcessMemoryUsed", ctypes.c_size_t),
        ("PeakJobMemoryUsed", ctypes.c_size_t),
    ]


class STARTUPINFOW(ctypes.Structure):
    _fields_ = [
        ("cb", wintypes.DWORD),
        ("lpReserved", wintypes.LPWSTR),
        ("lpDesktop", wintypes.LPWSTR),
        ("lpTitle", wintypes.LPWSTR),
        ("dwX", wintypes.DWORD),
        ("dwY", wintypes.DWORD),
        ("dwXSize", wintypes.DWORD),
        ("dwYSize", wintypes.DWORD),
        ("dwXCountChars", wintypes.DWORD),
        ("dwYCountChars", wintypes.DWORD),
        ("dwFillAttribute", wintypes.DWORD),
        ("dwFlags", wintypes.DWORD),
        ("wShowWindow", wintypes.WORD),
        ("cbReserved2", wintypes.WORD),
        ("lpReserved2", ctypes.c_void_p),
        ("hStdInput", wintypes.HANDLE),
        ("hStdOutput", wintypes.HANDLE),
        ("hStdError", wintypes.HANDLE),
    ]


class STARTUPINFOEXW(ctypes.Structure):
    _fields_ = [("StartupInfo", STARTUPINFOW), ("lpAttributeList", ctypes.c_void_p)]


class PROCESS_INFORMATION(ctypes.Structure):
    _fields_ = [
        ("hProcess", wintypes.HANDLE),
        ("hThread", wintypes.HANDLE),
        ("dwProcessId", wintypes.DWORD),
        ("dwThreadId", wintypes.DWORD),
    ]


kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
kernel32.CreateJobObjectW.restype = wintypes.HANDLE
kernel32.CreateJobObjectW.argtypes = [ctypes.c_void_p, wintypes.LPCWSTR]
kernel32.SetInformationJobObject.restype = wintypes.BOOL
kernel32.SetInformationJobObject.argtypes = [wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p, wintypes.DWORD]
kernel32.AssignProcessToJobObject.restype = wintypes.BOOL
kernel32.AssignProcessToJobObject.argtypes = [wintypes.HANDLE, wintypes.HANDLE]
kernel32.CreatePipe.restype = wintypes.BOOL
kernel32.CreatePipe.argtypes = [ctypes.POINTER(wintypes.HANDLE), ctypes.POINTER(wintypes.HANDLE), ctypes.c_void_p, wintypes.DWORD]
kernel32.SetHandleInformation.restype = wintypes.BOOL
kernel32.SetHandleInformation.argtypes = [wintypes.HANDLE, wintypes.DWORD, wintypes.DWORD]
kernel32.InitializeProcThreadAttributeList.restype = wintypes.BOOL
kernel32.InitializeProcThreadAttributeList.argtypes = [ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD, ctypes.POINTER(ctypes.c_size_t)]
kernel32.UpdateProcThreadAttribute.restype = wintypes.BOOL
kernel32.UpdateProcThreadAttribute.argtypes = [
    ctypes.c_void_p,
    wintypes.DWORD,
    ctypes.c_size_t,
    ctypes.c_void_p,
    ctypes.c_size_t,
    ctypes.c_void_p,
    ctypes.c_void_p,
]
kernel32.DeleteProcThreadAttributeList.restype = None
kernel32.DeleteProcThreadAttributeList.argtypes = [ctypes.c_void_p]
kernel32.CreateProcessW.restype = wintypes.BOOL
kernel32.CreateProcessW.argtypes = [
    wintypes.LPCWSTR,
    wintypes.LPWSTR,
    ctypes.c_void_p,
    ctypes.c_void_p,
    wintypes.BOOL,
    wintypes.DWORD,
    ctypes.c_void_p,
    wintypes.LPCWSTR,
    ctypes.POINTER(STARTUPINFOEXW),
    ctypes.POINTER(PROCESS_INFORMATION),
]
kernel32.ResumeThread.restype = wintypes.DWORD
kernel32.ResumeThread.argtypes = [wintypes.HANDLE]
kernel32.WaitForSingleObject.restype = wintypes.DWORD
kernel32.WaitForSingleObject.argtypes = [wintypes.HANDLE, wintypes.DWORD]
kernel32.GetExitCodeProcess.restype = wintypes.BOOL
kernel32.GetExitCodeProcess.argtypes = [wintypes.HANDLE, ctypes.POINTER(wintypes.DWORD)]
kernel32.TerminateProcess.restype = wintypes.BOOL
kernel32.TerminateProcess.argtypes = [wintypes.HANDLE, wintypes.UINT]
kernel32.PeekNamedPipe.restype = wintypes.BOOL
kernel32.PeekNamedPipe.argtypes = [
    wintypes.HANDLE,
    ctypes.c_void_p,
    wintypes.DWORD,
    ctypes.c_void_p,
    ctypes.POINTER(wintypes.DWORD),
    ctypes.c_void_p,
]
kernel32.CloseHandle.restype = wintypes.BOOL
kernel32.CloseHandle.argtypes = [wintypes.HANDLE]


def _failed(what: str) -> OSError:
    return ctypes.WinError(ctypes.get_last_error(), what)


_job: Optional[int] = None
_job_lock = threading.Lock()


def job() -> int:
    """The one job of this process. Its handle is never inherited and never closed, so it closes
    when this process ends, in any way, and takes every helper with it."""
    global _job
    with _job_lock:
        if _job is None:
            handle = kernel32.CreateJobObjectW(None, None)
            if not handle:
                raise _failed("CreateJobObjectW")
            limits = JOBOBJECT_EXTENDED_LIMIT_INFORMATION()
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
            if not kernel32.SetInformationJobObject(
                handle, JobObjectExtendedLimitInformation, ctypes.byref(limits), ctypes.sizeof(limits)
            ):
                error = _failed("SetInformationJobObject")
                kernel32.CloseHandle(handle)
                raise error
            _job = int(handle)
        return _job


class Child:
    """A started helper: its process handle, its id and our ends of its two pipes, with the part of
    Popen's interface that the package uses (wait, kill, stdout, stderr)."""

    def __init__(self, process: int, pid: int, stdout: IO[bytes], stderr: IO[bytes]) -> None:
        self._process: Optional[int] = process
        self._lock = threading.Lock()
        self.pid = pid
        self.stdout: Optional[IO[bytes]] = stdout
        self.stderr: Optional[IO[bytes]] = stderr
        self.returncode: Optional[int] = None

    def wait(self, timeout: Optional[float] = None) -> int:
        with self._lock:
            if self.returncode is not None:
                return self.returncode
            process = self._process
        assert process is not None
        # The handle stays open meanwhile: only the thread that saw the end closes it, below.
        ms = INFINITE if timeout is None else max(0, int(timeout * 1000))
        if kernel32.WaitForSingleObject(process, ms) != WAIT_OBJECT_0:
            raise subprocess.TimeoutExpired(str(self.pid), timeout or 0)
        with self._lock:
            if self.returncode is None:
                code = wintypes.DWORD()
                if not kernel32.GetExitCodeProcess(process, ctypes.byref(code)):
                    raise _failed("GetExitCodeProcess")
                self.returncode = code.value
                self._close()
            return self.returncode

    def kill(self) -> None:
        # Under the lock, so that the handle cannot be closed, and its value reused, meanwhile.
        with self._lock:
            if self._process is None or self.returncode is not None:
                return
            if not kernel32.TerminateProcess(self._process, 1):
                error = _failed("TerminateProcess")
                if kernel32.WaitForSingleObject(self._process, 0) != WAIT_OBJECT_0:
                    raise error

    def _close(self) -> None:
        if self._process is not None:
            kernel32.CloseHandle(self._process)
            self._process = None

    def __del__(self) -> None:
        try:
            self._close()
        except Exception:
            pass  # the interpreter is going down


def _assign(child: Child) -> None:
    process = child._process
    assert process is not None
    if not kernel32.AssignProcessToJobObject(job(), process):
        raise _failed("AssignProcessToJobObject")


def _pipe() -> Tuple[int, int]:
    """Our read end, not inheritable, and the child's write end, inheritable only through the
    handle list of one start."""
    read, write = wintypes.HANDLE(), wintypes.HANDLE()
    if not kernel32.CreatePipe(ctypes.byref(read), ctypes.byref(write), None, 0):
        raise _failed("CreatePipe")
    if not kernel32.SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT):
        error = _failed("SetHandleInformation")
        kernel32.CloseHandle(read)
        kernel32.CloseHandle(write)
        raise error
    return int(read.value or 0), int(write.value or 0)


def _create(argv: List[str], out: int, err: int) -> PROCESS_INFORMATION:
    """CreateProcessW with our two pipe ends as the only handles the child inherits, and no input.

    DETACHED_PROCESS, not CREATE_NO_WINDOW: "For console processes, the new process does not
    inherit its parent's console", where CREATE_NO_WINDOW runs one "without a console window",
    i.e. with a console (Process Creation Flags). Under Wine that console is a conhost.exe started
    for every run, which holds the pipes open past the probe's end. A GUI program such as the
    watcher has no console either way. Suspended, so it joins the job before its first instruction."""
    handles = (wintypes.HANDLE * 2)(out, err)
    size = ctypes.c_size_t()
    kernel32.InitializeProcThreadAttributeList(None, 1, 0, ctypes.byref(size))
    attributes = ctypes.create_string_buffer(size.value)
    if not kernel32.InitializeProcThreadAttributeList(attributes, 1, 0, ctypes.byref(size)):
        raise _failed("InitializeProcThreadAttributeList")
    try:
        if not kernel32.UpdateProcThreadAttribute(
            attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, ctypes.sizeof(handles), None, None
        ):
            raise _failed("UpdateProcThreadAttribute")
        startup = STARTUPINFOEXW()
        startup.StartupInfo.cb = ctypes.sizeof(startup)
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES
        startup.StartupInfo.hStdOutput = out
        startup.StartupInfo.hStdError = err
        startup.lpAttributeList = ctypes.cast(attributes, ctypes.c_void_p)
        info = PROCESS_INFORMATION()
        command = ctypes.create_unicode_buffer(subprocess.list2cmdline(argv))
        flags = CREATE_SUSPENDED | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT
        if not kernel32.CreateProcessW(
            None, command, None, None, True, flags, None, None, ctypes.byref(startup), ctypes.byref(info)
        ):
            raise _failed("CreateProcessW")
        return info
    finally:
        kernel32.DeleteProcThreadAttributeList(attributes)


def spawn(program: str, argv: List[str]) -> Child:
    """Starts argv suspended with its output and error on pipes of ours and nothing on its input,
    puts it in the job, and only then resumes it.

    It is resumed through the primary thread's handle that CreateProcessW gives ("A handle to the
    primary thread of the newly created process", PROCESS_INFORMATION), a documented call on the
    one thread a suspended process has: no snapshot of every thread in the system (6-7 ms under
    Wine), and not ntdll's NtResumeProcess, which Microsoft does not document."""
    ends: List[int] = []
    try:
        read_out, write_out = _pipe()
        ends += [read_out, write_out]
        read_err, write_err = _pipe()
        ends += [read_err, write_err]
        info = _create(argv, write_out, write_err)
    except OSError as e:
        for end in ends:
            kernel32.CloseHandle(end)
        raise HelperStartError(f"cannot start {program} ({argv[0]}): {e}", program=program) from e
    # The child has its own copies of the write ends: ours must go, or its pipes never end.
    kernel32.CloseHandle(write_out)
    kernel32.CloseHandle(write_err)
    child = Child(
        int(info.hProcess),
        info.dwProcessId,
        open(msvcrt.open_osfhandle(read_out, os.O_RDONLY), "rb"),
        open(msvcrt.open_osfhandle(read_err, os.O_RDONLY), "rb"),
    )
    try:
        try:
            _assign(child)
            if kernel32.ResumeThread(info.hThread) == INFINITE:
                raise _failed("ResumeThread")
        finally:
            kernel32.CloseHandle(info.hThread)
    except OSError as e:
        kernel32.TerminateProcess(info.hProcess, 1)
        child.wait()
        for pipe in (child.stdout, child.stderr):
            if pipe is not None:
                pipe.close()
        raise HelperStartError(f"cannot start {program} ({argv[0]}) in a kill-on-close job: {e}", program=program) from e
    return child


def drain(pipe: IO[bytes], limit: int) -> bytes:
    """Whatever the pipe holds now, up to ``limit`` bytes; never waits for more.

    For a process that has ended, this is all it wrote. Its end of file can come much later or
    never: any process that inherited the write end keeps the pipe open, such as the console host
    that Wine starts for a console program, which outlives a program terminated while it starts."""
    fd = pipe.fileno()
    handle = msvcrt.get_osfhandle(fd)
    chunks: List[bytes] = []
    size = 0
    while size < limit:
        available = wintypes.DWORD()
        if not kernel32.PeekNamedPipe(handle, None, 0, None, ctypes.byref(available), None) or not available.value:
            break
        chunk = os.read(fd, min(available.value, limit - size))
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)
