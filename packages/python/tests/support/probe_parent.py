"""A parent of the probe, run as python.exe (a console program) or pythonw.exe (a GUI one, with no
console and no standard streams): it runs the packaged probe through the package's start and
writes to the file it is given what the probe wrote, its status, and how many processes its job
ever held (the probe's own conhost.exe, if it had one, was one of them).

Usage: python[w].exe probe_parent.py <result file>
"""

import ctypes
import json
import sys
import traceback
from ctypes import wintypes

result = {}
try:
    from desktop_native_helpers import packaged_program
    from desktop_native_helpers._win import drain, job, spawn

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.QueryInformationJobObject.restype = wintypes.BOOL
    kernel32.QueryInformationJobObject.argtypes = [wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p, wintypes.DWORD, ctypes.c_void_p]

    class JOBOBJECT_BASIC_ACCOUNTING_INFORMATION(ctypes.Structure):
        _fields_ = [
            ("TotalUserTime", ctypes.c_int64),
            ("TotalKernelTime", ctypes.c_int64),
            ("ThisPeriodTotalUserTime", ctypes.c_int64),
            ("ThisPeriodTotalKernelTime", ctypes.c_int64),
            ("TotalPageFaultCount", wintypes.DWORD),
            ("TotalProcesses", wintypes.DWORD),
            ("ActiveProcesses", wintypes.DWORD),
            ("TotalTerminatedProcesses", wintypes.DWORD),
        ]

    child = spawn("tarvel_foreground", [str(packaged_program("tarvel_foreground"))])
    status = child.wait()
    assert child.stdout is not None and child.stderr is not None
    out, err = drain(child.stdout, 4096), drain(child.stderr, 4096)
    info = JOBOBJECT_BASIC_ACCOUNTING_INFORMATION()
    # JobObjectBasicAccountingInformation
    if not kernel32.QueryInformationJobObject(job(), 1, ctypes.byref(info), ctypes.sizeof(info), None):
        raise ctypes.WinError(ctypes.get_last_error(), "QueryInformationJobObject")
    result = {"out": out.hex(), "err": err.hex(), "status": status, "processes": info.TotalProcesses}
except BaseException:
    result = {"error": traceback.format_exc()}
with open(sys.argv[1], "w") as f:
    json.dump(result, f)
