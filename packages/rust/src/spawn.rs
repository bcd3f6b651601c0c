//! Starting a helper: suspended, in the kill-on-close job, then resumed, with pipes for its
//! standard output and standard error and nothing for its standard input.
#![forbid(unsafe_code)]

use std::path::Path;
use std::process::{Child, ChildStderr, ChildStdout};

use crate::error::{Error, ErrorKind, Program};

/// One started program with our ends of its two pipes.
pub(crate) struct Started {
    pub(crate) child: Child,
    pub(crate) stdout: ChildStdout,
    pub(crate) stderr: ChildStderr,
}

#[cfg(windows)]
fn start_error(program: Program, exe: &Path, what: &str, e: std::io::Error) -> Error {
    Error::new(ErrorKind::Start, program, format!("cannot {} {} ({}): {}", what, program.name(), exe.display(), e)).with_source(e)
}

#[cfg(not(windows))]
pub(crate) fn start(program: Program, _exe: &Path, _args: &[&str]) -> Result<Started, Error> {
    Err(Error::new(
        ErrorKind::Platform,
        program,
        format!("{}.exe runs only on Windows; this is {}", program.name(), std::env::consts::OS),
    ))
}

#[cfg(windows)]
pub(crate) fn start(program: Program, exe: &Path, args: &[&str]) -> Result<Started, Error> {
    use std::os::windows::process::CommandExt;
    use std::process::{Command, Stdio};
    use std::sync::Mutex;

    use crate::sys;

    const CREATE_SUSPENDED: u32 = 0x0000_0004;
    const DETACHED_PROCESS: u32 = 0x0000_0008;
    // One job for every helper of this process, as libuv keeps for Node's children; its only
    // handle is here, so it closes, and takes the helpers along, when this process ends.
    static JOB: Mutex<Option<sys::Job>> = Mutex::new(None);

    // The standard library passes the child only what it makes for this one call: the child's
    // pipe ends and the NUL device are made inheritable, under a lock that every spawn takes,
    // and closed on our side once the child has them.
    let mut child = Command::new(exe)
        .args(args)
        .stdin(Stdio::null())
        .stdout(Stdio::piped())
        .stderr(Stdio::piped())
        // Suspended, so it runs no instruction before it is in the job. DETACHED_PROCESS: the
        // console-subsystem probe gets no console at all, neither the parent's nor a new one
        // (CREATE_NO_WINDOW would give it a console without a window, for which Wine starts a
        // console host that holds the pipes past the probe's end); a GUI program has none anyway.
        .creation_flags(CREATE_SUSPENDED | DETACHED_PROCESS)
        .spawn()
        .map_err(|e| start_error(program, exe, "start", e))?;
    let joined = {
        let mut slot = JOB.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
        let job = match slot.take() {
            Some(job) => Ok(job),
            None => sys::Job::kill_on_close().map_err(|e| start_error(program, exe, "make a job for", e)),
        };
        job.and_then(|job| {
            let assigned = job.assign(&child).map_err(|e| start_error(program, exe, "put in its job", e));
            *slot = Some(job);
            assigned
        })
    };
    let resumed = joined.and_then(|()| sys::resume(&child).map_err(|e| start_error(program, exe, "resume", e)));
    if let Err(e) = resumed {
        // A helper that is not in the job, or not running, is ended before its first instruction.
        let _ = child.kill();
        let _ = child.wait();
        return Err(e);
    }
    match (child.stdout.take(), child.stderr.take()) {
        (Some(stdout), Some(stderr)) => Ok(Started { child, stdout, stderr }),
        _ => {
            let _ = child.kill();
            let _ = child.wait();
            Err(Error::new(ErrorKind::Start, program, format!("{} was started without its pipes", program.name())))
        }
    }
}
