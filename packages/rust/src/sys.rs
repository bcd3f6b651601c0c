//! The crate's only unsafe code: the few KERNEL32 procedures that the standard library does not
//! wrap (the job object, a wait with a time limit, a look into a pipe), and ntdll's
//! NtResumeProcess, each behind a safe function. KERNEL32 is linked by the standard library already.
#![allow(unsafe_code)]

use std::ffi::c_void;
use std::io;
use std::os::windows::io::{AsRawHandle, FromRawHandle, OwnedHandle, RawHandle};
use std::process::Child;
use std::ptr;
use std::sync::atomic::{AtomicUsize, Ordering};
use std::time::Duration;

type Handle = *mut c_void;
type Bool = i32;

const JOB_OBJECT_EXTENDED_LIMIT_INFORMATION_CLASS: i32 = 9;
const JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: u32 = 0x2000;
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

#[link(name = "kernel32")]
extern "system" {
    fn CreateJobObjectW(attributes: *mut c_void, name: *const u16) -> Handle;
    fn SetInformationJobObject(job: Handle, class: i32, info: *mut c_void, length: u32) -> Bool;
    fn AssignProcessToJobObject(job: Handle, process: Handle) -> Bool;
    fn GetModuleHandleW(name: *const u16) -> Handle;
    fn GetProcAddress(module: Handle, name: *const u8) -> *mut c_void;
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
    if handle.is_null() {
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

type NtResumeProcessFn = unsafe extern "system" fn(process: Handle) -> i32;

/// NtResumeProcess, found once: 0 not looked up yet, 1 missing, else its address.
static NT_RESUME_PROCESS: AtomicUsize = AtomicUsize::new(0);

fn nt_resume_process() -> io::Result<NtResumeProcessFn> {
    let mut address = NT_RESUME_PROCESS.load(Ordering::Relaxed);
    if address == 0 {
        let ntdll: Vec<u16> = "ntdll.dll\0".encode_utf16().collect();
        // SAFETY: NUL-terminated names; ntdll is mapped into every process and never unloaded, so
        // its handle needs no reference of ours and the address stays valid.
        let found = unsafe {
            let module = GetModuleHandleW(ntdll.as_ptr());
            if module.is_null() {
                ptr::null_mut()
            } else {
                GetProcAddress(module, b"NtResumeProcess\0".as_ptr())
            }
        };
        address = if found.is_null() { 1 } else { found as usize };
        NT_RESUME_PROCESS.store(address, Ordering::Relaxed);
    }
    if address == 1 {
        return Err(io::Error::new(io::ErrorKind::NotFound, "ntdll.dll has no NtResumeProcess"));
    }
    // SAFETY: the address of NtResumeProcess, whose one argument is a process handle.
    Ok(unsafe { std::mem::transmute::<usize, NtResumeProcessFn>(address) })
}

/// Resumes a child started with CREATE_SUSPENDED, through its process handle: NtResumeProcess
/// resumes each of its threads once, and a suspended process has just the one. std's `Child`
/// keeps no handle to that thread (and `ChildExt::main_thread_handle` is unstable in Rust 1.63),
/// and a start of our own with CreateProcessW would have to make the child's pipe ends
/// inheritable outside the lock that every std spawn takes, where a std child started on another
/// thread of the app could inherit them and hold the watcher's pipe open.
pub(crate) fn resume(child: &Child) -> io::Result<()> {
    let resume = nt_resume_process()?;
    // SAFETY: the process handle (PROCESS_ALL_ACCESS, from CreateProcessW) is open for as long as
    // the borrow lasts.
    let status = unsafe { resume(child.as_raw_handle() as Handle) };
    if status < 0 {
        Err(io::Error::new(io::ErrorKind::Other, format!("NtResumeProcess failed with NTSTATUS 0x{:08X}", status as u32)))
    } else {
        Ok(())
    }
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
/// any process that inherited its write end keeps it open, such as a child the program left
/// running, or the console host that Wine starts for a console program given a console.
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
