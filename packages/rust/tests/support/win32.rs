//! The few Windows calls the suite and the benchmark make themselves: key presses and processes
//! told by their id. The crate keeps its own in one module.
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
#[link(name = "kernel32")]
extern "system" {
    fn OpenProcess(access: u32, inherit: i32, pid: u32) -> *mut c_void;
    fn WaitForSingleObject(handle: *mut c_void, ms: u32) -> u32;
    fn TerminateProcess(handle: *mut c_void, status: u32) -> i32;
    fn CloseHandle(handle: *mut c_void) -> i32;
}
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
