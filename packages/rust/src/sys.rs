//! The crate's only unsafe code: the few KERNEL32 procedures that the standard library does not
//! wrap (the job object, resuming a suspended child, a wait with a time limit, a look into a
//! pipe), each behind a safe function. KERNEL32 is linked by the standard library already.
#![allow(unsafe_code)]

use std::ffi::c_void;
use std::io;
use std::os::windows::io::{AsRawHandle, FromRawHandle, OwnedHandle, RawHandle};
use std::process::Child;
use std::ptr;
use std::time::Duration;

type Handle = *mut c_void;
type Bool = i32;

const JOB_OBJECT_EXTENDED_LIMIT_INFORMATION_CLASS: i32 = 9;
const JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: u32 = 0x2000;
const TH32CS_SNAPTHREAD: u32 = 0x4;
const THREAD_SUSPEND_RESUME: u32 = 0x2;
const WAIT_OBJECT_0: u32 = 0;
const WAIT_TIMEOUT: u32 = 0x102;
const INFINITE: u32 = 0xFFFF_FFFF;

#[repr(C)]
#[derive(Default)]
struct JobObjectBasicLimitInformation {
    per_process_user_time_limit: i64,
    per_job_user_time_limit: i64,
    limit_flags: u32,
    minimum_working_set_size: usize,
    maximum_working_set_size: usize,
    active_process_limit: u32,
    affinity: usize,
    priority_class: u32,
    scheduling_class: u32,
}

#[repr(C)]
#[derive(Default)]
struct IoCounters {
    counts: [u64; 6],
}

#[repr(C)]
#[derive(Default)]
struct JobObjectExtendedLimitInformation {
    basic: JobObjectBasicLimitInformation,
    io: IoCounters,
    process_memory_limit: usize,
    job_memory_limit: usize,
    peak_process_memory_used: usize,
    peak_job_memory_used: usize,
}

#[repr(C)]
struct ThreadEntry32 {
    size: u32,
    usage: u32,
    thread_id: u32,
    owner_process_id: u32,
    base_priority: i32,
    delta_priority: i32,
    flags: u32,
}

#[link(name = "kernel32")]
extern "system" {
    fn CreateJobObjectW(attributes: *mut c_void, name: *const u16) -> Handle;
    fn SetInformationJobObject(job: Handle, class: i32, info: *mut c_void, length: u32) -> Bool;
    fn AssignProcessToJobObject(job: Handle, process: Handle) -> Bool;
    fn CreateToolhelp32Snapshot(flags: u32, process_id: u32) -> Handle;
    fn Thread32First(snapshot: Handle, entry: *mut ThreadEntry32) -> Bool;
    fn Thread32Next(snapshot: Handle, entry: *mut ThreadEntry32) -> Bool;
    fn OpenThread(access: u32, inherit: Bool, thread_id: u32) -> Handle;
    fn ResumeThread(thread: Handle) -> u32;
    fn WaitForSingleObject(handle: Handle, milliseconds: u32) -> u32;
    fn PeekNamedPipe(
        pipe: Handle,
        buffer: *mut c_void,
        size: u32,
        read: *mut u32,
        available: *mut u32,
        left_in_message: *mut u32,
    ) -> Bool;
}

fn owned(handle: Handle) -> io::Result<OwnedHandle> {
    // CreateToolhelp32Snapshot fails with INVALID_HANDLE_VALUE, the others with NULL.
    if handle.is_null() || handle as isize == -1 {
        Err(io::Error::last_os_error())
    } else {
        // SAFETY: a handle just returned to us, owned by nothing else.
        Ok(unsafe { OwnedHandle::from_raw_handle(handle as RawHandle) })
    }
}

/// A job whose processes all end when its last handle closes, which happens when this process
/// ends in any way, a crash included. Not inheritable (no security attributes), so no child can
/// hold it open.
pub(crate) struct Job(OwnedHandle);

impl Job {
    pub(crate) fn kill_on_close() -> io::Result<Job> {
        // SAFETY: no attributes, no name.
        let job = Job(owned(unsafe { CreateJobObjectW(ptr::null_mut(), ptr::null()) })?);
        let mut limits = JobObjectExtendedLimitInformation::default();
        limits.basic.limit_flags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        // SAFETY: a valid job handle and a structure of the size given.
        let ok = unsafe {
            SetInformationJobObject(
                job.0.as_raw_handle() as Handle,
                JOB_OBJECT_EXTENDED_LIMIT_INFORMATION_CLASS,
                &mut limits as *mut _ as *mut c_void,
                std::mem::size_of::<JobObjectExtendedLimitInformation>() as u32,
            )
        };
        if ok == 0 {
            return Err(io::Error::last_os_error());
        }
        Ok(job)
    }

    pub(crate) fn assign(&self, child: &Child) -> io::Result<()> {
        // SAFETY: both handles are open for as long as the borrows last.
        let ok = unsafe { AssignProcessToJobObject(self.0.as_raw_handle() as Handle, child.as_raw_handle() as Handle) };
        if ok == 0 {
            Err(io::Error::last_os_error())
        } else {
            Ok(())
        }
    }
}

/// Resumes every thread of a process started with CREATE_SUSPENDED; gives how many there were.
/// `std::process::Child` keeps no handle to the main thread, so the threads are found by the
/// process id (a suspended process has just the one).
pub(crate) fn resume_threads(process_id: u32) -> io::Result<usize> {
    // SAFETY: no pointers; the result is checked.
    let snapshot = owned(unsafe { CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0) })?;
    let mut entry = ThreadEntry32 {
        size: std::mem::size_of::<ThreadEntry32>() as u32,
        usage: 0,
        thread_id: 0,
        owner_process_id: 0,
        base_priority: 0,
        delta_priority: 0,
        flags: 0,
    };
    let mut resumed = 0;
    // SAFETY: a valid snapshot and an entry whose size field is set.
    let mut more = unsafe { Thread32First(snapshot.as_raw_handle() as Handle, &mut entry) } != 0;
    while more {
        if entry.owner_process_id == process_id {
            // SAFETY: no pointers; the result is checked.
            let thread = owned(unsafe { OpenThread(THREAD_SUSPEND_RESUME, 0, entry.thread_id) })?;
            // SAFETY: a thread handle with THREAD_SUSPEND_RESUME.
            if unsafe { ResumeThread(thread.as_raw_handle() as Handle) } == u32::MAX {
                return Err(io::Error::last_os_error());
            }
            resumed += 1;
        }
        // SAFETY: as for Thread32First.
        more = unsafe { Thread32Next(snapshot.as_raw_handle() as Handle, &mut entry) } != 0;
    }
    Ok(resumed)
}

/// Waits for the child's process to end, for at most `limit` (`None`: for as long as it takes).
/// Gives whether it has ended.
pub(crate) fn wait_for(child: &Child, limit: Option<Duration>) -> io::Result<bool> {
    let ms = match limit {
        None => INFINITE,
        Some(d) => d.as_millis().min(u128::from(INFINITE - 1)) as u32,
    };
    // SAFETY: the process handle is open for as long as the borrow lasts.
    match unsafe { WaitForSingleObject(child.as_raw_handle() as Handle, ms) } {
        WAIT_OBJECT_0 => Ok(true),
        WAIT_TIMEOUT => Ok(false),
        _ => Err(io::Error::last_os_error()),
    }
}

/// Whatever the pipe holds now, up to `limit` bytes in all; never waits for more.
///
/// For a process that has ended, this is all it wrote. The pipe's end can come much later or never:
/// any process that inherited its write end keeps it open, such as the console host that Wine
/// starts for a console program, which outlives a program terminated while it starts.
pub(crate) fn drain<P: AsRawHandle + io::Read>(pipe: &mut P, limit: usize) -> Vec<u8> {
    let mut got = Vec::new();
    let mut buffer = [0u8; 4096];
    while got.len() < limit {
        let mut available = 0u32;
        // SAFETY: the handle is open for as long as the borrow lasts; no data is copied.
        let handle = pipe.as_raw_handle() as Handle;
        let nothing = ptr::null_mut();
        let peeked = unsafe { PeekNamedPipe(handle, nothing, 0, ptr::null_mut(), &mut available, ptr::null_mut()) };
        if peeked == 0 || available == 0 {
            break;
        }
        // No more than the pipe holds, so the read returns at once.
        let want = (available as usize).min(buffer.len()).min(limit - got.len());
        match pipe.read(&mut buffer[..want]) {
            Ok(0) | Err(_) => break,
            Ok(n) => got.extend_from_slice(&buffer[..n]),
        }
    }
    got
}
