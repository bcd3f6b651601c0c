//! The foreground probe: one run at a time per program path, shared by the calls made meanwhile.
#![forbid(unsafe_code)]

use std::path::{Path, PathBuf};
use std::sync::{Arc, Condvar, Mutex};
use std::time::Duration;

use crate::error::{Error, Program};
use crate::protocol;

/// A probe call's options: where the program is and how long a run may take.
///
/// `Probe::new().run()` is what [`foreground`](crate::foreground) does.
#[derive(Clone, Debug)]
pub struct Probe {
    exe: Option<PathBuf>,
    timeout: Duration,
}

impl Default for Probe {
    fn default() -> Probe {
        Probe::new()
    }
}

impl Probe {
    /// The program next to the app's own executable, and a limit of 10 s.
    pub fn new() -> Probe {
        Probe { exe: None, timeout: Duration::from_secs(10) }
    }

    /// The path of `tarvel_foreground.exe`, in place of the one next to the app.
    pub fn exe(&mut self, path: impl AsRef<Path>) -> &mut Probe {
        self.exe = Some(path.as_ref().to_path_buf());
        self
    }

    /// How long a run may take before it is terminated and the call fails with
    /// [`ErrorKind::Timeout`](crate::ErrorKind::Timeout). The probe itself never waits.
    pub fn timeout(&mut self, limit: Duration) -> &mut Probe {
        self.timeout = limit;
        self
    }

    /// Runs the probe: the lower-cased file name of the executable that owns the foreground
    /// window, e.g. `"editor.exe"`, or `""` when Windows gave no answer. Blocks until the run
    /// ends. A call made while a run of the same program is going waits for the next run, which
    /// every call made meanwhile shares (with the options of the one that starts it).
    pub fn run(&self) -> Result<String, Error> {
        let exe = protocol::program_path(Program::Probe, self.exe.as_deref(), protocol::own_dir().as_deref());
        let slot = slot_for(&exe);
        let mut state = lock(&slot.state);
        // The run this call gets: the next one to start, never one already going.
        let wanted = state.started + 1;
        loop {
            if let Some((number, answer)) = &state.finished {
                if *number >= wanted {
                    return answer.clone();
                }
            }
            if !state.running {
                state.started = wanted;
                state.running = true;
                drop(state);
                let answer = run_once(&exe, self.timeout);
                let mut state = lock(&slot.state);
                state.finished = Some((wanted, answer.clone()));
                state.running = false;
                slot.changed.notify_all();
                return answer;
            }
            state = slot.changed.wait(state).unwrap_or_else(|poisoned| poisoned.into_inner());
        }
    }
}

#[derive(Default)]
struct SlotState {
    started: u64,
    running: bool,
    finished: Option<(u64, Result<String, Error>)>,
}

#[derive(Default)]
struct Slot {
    state: Mutex<SlotState>,
    changed: Condvar,
}

static SLOTS: Mutex<Vec<(PathBuf, Arc<Slot>)>> = Mutex::new(Vec::new());

fn lock<T>(m: &Mutex<T>) -> std::sync::MutexGuard<'_, T> {
    m.lock().unwrap_or_else(|poisoned| poisoned.into_inner())
}

fn slot_for(exe: &Path) -> Arc<Slot> {
    let mut slots = lock(&SLOTS);
    if let Some((_, slot)) = slots.iter().find(|(p, _)| p == exe) {
        return slot.clone();
    }
    let slot = Arc::new(Slot::default());
    slots.push((exe.to_path_buf(), slot.clone()));
    slot
}

#[cfg(not(windows))]
fn run_once(exe: &Path, _timeout: Duration) -> Result<String, Error> {
    crate::spawn::start(Program::Probe, exe, &[]).map(|_| String::new())
}

#[cfg(windows)]
fn run_once(exe: &Path, timeout: Duration) -> Result<String, Error> {
    use std::io::Read;

    let mut run = crate::spawn::start(Program::Probe, exe, &[])?;
    let ended = crate::sys::wait_for(&run.child, Some(timeout)).unwrap_or(false);
    if !ended {
        let _ = run.child.kill();
    }
    let status = match run.child.wait() {
        Ok(s) => s.code().map_or(1, |c| c as u32),
        Err(_) => 1,
    };
    // Read once the process is gone: the contract bounds both outputs (one file name, one
    // diagnostic line) well below a pipe's buffer, so the probe never waits on a full pipe.
    let mut stdout = Vec::new();
    let _ = run.stdout.read_to_end(&mut stdout);
    let mut stderr = Vec::new();
    let _ = (&mut run.stderr).take(protocol::STDERR_LIMIT as u64).read_to_end(&mut stderr);
    let stderr = String::from_utf8_lossy(&stderr).trim().to_owned();
    protocol::probe_result(status, &stdout, &stderr, if ended { None } else { Some(timeout) })
}
