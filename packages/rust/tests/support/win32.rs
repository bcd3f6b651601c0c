//! The few Windows calls the suite and the benchmark make themselves: key presses, processes told
//! by their id, the list of processes, a console check and a look into a pipe. The crate keeps its
//! own in one module.
#![allow(dead_code)]

use std::ffi::c_void;

#[repr(C)]
struct KeybdInput {
    vk: u16,
    scan: u16,
    flags: u32,
    time: u32,
    extra: usize,
}
#[repr(C)]
struct Input {
    kind: u32,
    ki: KeybdInput,
    // The union's largest member, MOUSEINPUT, is 8 bytes longer.
    pad: [u8; 8],
}
#[link(name = "user32")]
extern "system" {
    fn SendInput(count: u32, inputs: *const Input, size: i32) -> u32;
}
#[repr(C)]
struct ProcessEntry32W {
    size: u32,
    usage: u32,
    process_id: u32,
    default_heap_id: usize,
    module_id: u32,
    threads: u32,
    parent_process_id: u32,
    base_priority: i32,
    flags: u32,
    exe_file: [u16; 260],
}
#[link(name = "kernel32")]
extern "system" {
    fn CreateToolhelp32Snapshot(flags: u32, process_id: u32) -> *mut c_void;
    fn Process32FirstW(snapshot: *mut c_void, entry: *mut ProcessEntry32W) -> i32;
    fn Process32NextW(snapshot: *mut c_void, entry: *mut ProcessEntry32W) -> i32;
    fn GetConsoleProcessList(list: *mut u32, count: u32) -> u32;
    fn PeekNamedPipe(pipe: *mut c_void, buffer: *mut c_void, size: u32, read: *mut u32, available: *mut u32, left: *mut u32) -> i32;
    fn OpenProcess(access: u32, inherit: i32, pid: u32) -> *mut c_void;
    fn WaitForSingleObject(handle: *mut c_void, ms: u32) -> u32;
    fn TerminateProcess(handle: *mut c_void, status: u32) -> i32;
    fn CloseHandle(handle: *mut c_void) -> i32;
}
const TH32CS_SNAPPROCESS: u32 = 0x2;
const SYNCHRONIZE: u32 = 0x0010_0000;
const PROCESS_TERMINATE: u32 = 0x0001;

pub fn key(vk: u16, up: bool) {
    let input = Input { kind: 1, ki: KeybdInput { vk, scan: 0, flags: if up { 2 } else { 0 }, time: 0, extra: 0 }, pad: [0; 8] };
    let sent = unsafe { SendInput(1, &input, std::mem::size_of::<Input>() as i32) };
    assert_eq!(sent, 1, "SendInput");
}

/// Whether the process `pid` is gone within `ms`; with `end`, one still there is terminated.
pub fn gone_within(pid: u32, ms: u32, end: bool) -> bool {
    let h = unsafe { OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, 0, pid) };
    if h.is_null() {
        return true;
    }
    let gone = unsafe { WaitForSingleObject(h, ms) } == 0;
    if !gone && end {
        unsafe { TerminateProcess(h, 1) };
    }
    unsafe { CloseHandle(h) };
    gone
}

pub fn terminate(pid: u32) {
    gone_within(pid, 0, true);
}

/// Each process running now: its id, its parent's id and its executable's file name.
pub fn processes() -> Vec<(u32, u32, String)> {
    let mut list = Vec::new();
    let snapshot = unsafe { CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0) };
    if snapshot.is_null() || snapshot as isize == -1 {
        return list;
    }
    let mut entry: ProcessEntry32W = unsafe { std::mem::zeroed() };
    entry.size = std::mem::size_of::<ProcessEntry32W>() as u32;
    let mut more = unsafe { Process32FirstW(snapshot, &mut entry) } != 0;
    while more {
        let end = entry.exe_file.iter().position(|&u| u == 0).unwrap_or(entry.exe_file.len());
        list.push((entry.process_id, entry.parent_process_id, String::from_utf16_lossy(&entry.exe_file[..end])));
        more = unsafe { Process32NextW(snapshot, &mut entry) } != 0;
    }
    unsafe { CloseHandle(snapshot) };
    list
}

/// Whether this process is attached to a console.
pub fn has_console() -> bool {
    let mut ids = [0u32; 4];
    let attached = unsafe { GetConsoleProcessList(ids.as_mut_ptr(), ids.len() as u32) };
    attached != 0
}

/// What the pipe holds now, read without waiting for more: all a process that has ended wrote.
pub fn drain<P: std::io::Read + std::os::windows::io::AsRawHandle>(pipe: &mut P) -> Vec<u8> {
    let mut got = Vec::new();
    let mut buffer = [0u8; 4096];
    loop {
        let mut available = 0u32;
        let handle = pipe.as_raw_handle() as *mut c_void;
        let nothing = std::ptr::null_mut();
        if unsafe { PeekNamedPipe(handle, nothing, 0, nothing as *mut u32, &mut available, nothing as *mut u32) } == 0 || available == 0 {
            return got;
        }
        match pipe.read(&mut buffer[..(available as usize).min(4096)]) {
            Ok(0) | Err(_) => return got,
            Ok(n) => got.extend_from_slice(&buffer[..n]),
        }
    }
}
