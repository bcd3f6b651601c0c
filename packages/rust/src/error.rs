//! The one error type of the crate: what went wrong, with the program's status and diagnostic.
#![forbid(unsafe_code)]

use std::fmt;
use std::io;
use std::sync::Arc;

/// Which of the two programs an error is about.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum Program {
    /// `tarvel_foreground.exe`, the foreground probe.
    Probe,
    /// `zol_ptt_hook.exe`, the key watcher.
    Watcher,
}

impl Program {
    /// The program's file name without `.exe`.
    pub fn name(self) -> &'static str {
        match self {
            Program::Probe => "tarvel_foreground",
            Program::Watcher => "zol_ptt_hook",
        }
    }
}

/// Why a call or a run failed.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
#[non_exhaustive]
pub enum ErrorKind {
    /// The program could not be started, or not put in its job (`source()` has the system error).
    Start,
    /// Not on Windows: the programs run nowhere else.
    Platform,
    /// Exit status 2 with the program's diagnostic: a system library or procedure is missing.
    Abnormal,
    /// Watcher: exit status 2 without a diagnostic, started with no key code.
    NoArgument,
    /// Watcher: not a key code from 1 to 255 (refused before the start, or exit status 3).
    BadKey,
    /// It ended in a way it never does by itself: terminated by someone else, crashed.
    Ended,
    /// Probe: it did not finish in time and was terminated.
    Timeout,
    /// Watcher: it wrote something other than `DOWN` and `UP` in turn.
    Output,
}

/// A failure of a helper. Never a panic: every failure of a program comes back as one of these.
#[derive(Clone, Debug)]
pub struct Error {
    kind: ErrorKind,
    program: Program,
    message: String,
    status: Option<u32>,
    stderr: String,
    diagnostic: String,
    source: Option<Arc<io::Error>>,
}

impl Error {
    pub(crate) fn new(kind: ErrorKind, program: Program, message: String) -> Error {
        Error { kind, program, message, status: None, stderr: String::new(), diagnostic: String::new(), source: None }
    }

    pub(crate) fn with_run(mut self, status: Option<u32>, stderr: &str, diagnostic: &str) -> Error {
        self.status = status;
        self.stderr = stderr.to_owned();
        self.diagnostic = diagnostic.to_owned();
        self
    }

    pub(crate) fn with_source(mut self, source: io::Error) -> Error {
        self.source = Some(Arc::new(source));
        self
    }

    /// What kind of failure this is.
    pub fn kind(&self) -> ErrorKind {
        self.kind
    }
    /// The program it is about.
    pub fn program(&self) -> Program {
        self.program
    }
    /// The exit status of the run, when it ended.
    pub fn status(&self) -> Option<u32> {
        self.status
    }
    /// All of the run's standard error, trimmed (the first 64 KiB).
    pub fn stderr(&self) -> &str {
        &self.stderr
    }
    /// The program's own diagnostic line, or `""`.
    pub fn diagnostic(&self) -> &str {
        &self.diagnostic
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(&self.message)
    }
}

impl std::error::Error for Error {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match &self.source {
            Some(e) => Some(&**e),
            None => None,
        }
    }
}
