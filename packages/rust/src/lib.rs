//! Rust client for the two native helpers of desktop apps on Windows: [`foreground`] runs the
//! foreground probe `tarvel_foreground.exe`, [`watch_key`] runs the push-to-talk key watcher
//! `zol_ptt_hook.exe`. Standard library only.
//!
//! Every helper process runs in a job object with `JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE`, joined
//! before its first instruction, so a parent that panics, aborts or is killed takes its watcher
//! along. By default the programs are found next to the app's own executable, where the Tauri
//! bundler puts sidecars.
#![deny(unsafe_code)]
#![warn(missing_docs)]

mod error;
mod probe;
mod protocol;
mod spawn;
#[cfg(windows)]
mod sys;
mod watch;

pub use error::{Error, ErrorKind, Program};
pub use probe::Probe;
pub use protocol::Restart;
pub use watch::{Event, KeyWatcher, Stopper, Watch};

/// Runs the probe found next to the app, with the default limit of 10 s: see [`Probe::run`].
pub fn foreground() -> Result<String, Error> {
    Probe::new().run()
}

/// Starts a watcher of the key `vk` found next to the app, without restarts: see [`Watch::start`].
pub fn watch_key(vk: u32) -> Result<KeyWatcher, Error> {
    Watch::new(vk).start()
}

#[cfg(all(test, not(windows)))]
mod tests {
    use super::*;

    #[test]
    fn off_windows_every_call_is_a_platform_error() {
        assert_eq!(foreground().unwrap_err().kind(), ErrorKind::Platform);
        assert_eq!(Probe::new().exe("/nonexistent/probe.exe").run().unwrap_err().kind(), ErrorKind::Platform);
        assert_eq!(watch_key(0x56).err().map(|e| e.kind()), Some(ErrorKind::Platform));
        // The key is checked first, on every system.
        assert_eq!(watch_key(0).err().map(|e| e.kind()), Some(ErrorKind::BadKey));
    }
}
