//! The foreground probe: one run at a time per program path, shared by the calls made meanwhile,
//! each of which keeps its own time limit.
#![forbid(unsafe_code)]

use std::path::{Path, PathBuf};
use std::sync::{Arc, Condvar, Mutex};
use std::time::{Duration, Instant};

use crate::error::{Error, ErrorKind, Program};
use crate::protocol;

/// A probe call's options: where the program is and how long the call waits for its answer.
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

    /// How long the call waits for its answer, counted from the call; then it fails with
    /// [`ErrorKind::Timeout`](crate::ErrorKind::Timeout), even while the run it shares goes on.
    /// A run is terminated only once no call waits for it any more. The probe itself never waits.
    pub fn timeout(&mut self, limit: Duration) -> &mut Probe {
        self.timeout = limit;
        self
    }

    /// Runs the probe: the lower-cased file name of the executable that owns the foreground
    /// window, e.g. `"editor.exe"`, or `""` when Windows gave no answer. Blocks until the answer
    /// comes or the call's own limit is up. A call made while a run of the same program is going
    /// waits for the next run, which every call made meanwhile shares; each keeps its own limit.
    pub fn run(&self) -> Result<String, Error> {
        let exe = protocol::program_path(Program::Probe, self.exe.as_deref(), protocol::own_dir().as_deref());
        let deadline = Instant::now().checked_add(self.timeout).map_or(Deadline::Never, Deadline::At);
        let slot = slot_for(&exe);
        let mut state = lock(&slot.state);
        // The run this call gets: the next one to start, never one already going.
        let wanted = state.started + 1;
        state.latest = Some(state.latest.map_or(deadline, |d| d.max(deadline)));
        loop {
            if let Some((number, answer)) = &state.finished {
                if *number >= wanted {
                    return answer.clone();
                }
            }
            let now = Instant::now();
            let left = match deadline {
                Deadline::At(at) if at <= now => {
                    return Err(Error::new(
                        ErrorKind::Timeout,
                        Program::Probe,
                        format!("{} gave no answer within {} ms", Program::Probe.name(), self.timeout.as_millis()),
                    ));
                }
                Deadline::At(at) => Some(at - now),
                Deadline::Never => None,
            };
            // The waiter that waits longest starts and watches the run: nobody joins a run once it
            // has started, so its deadline is the run's last one.
            if !state.running && state.latest.map_or(true, |latest| deadline >= latest) {
                state.started = wanted;
                state.running = true;
                state.latest = None;
                drop(state);
                let answer = run_once(&exe, left, self.timeout);
                let mut state = lock(&slot.state);
                state.finished = Some((wanted, answer.clone()));
                state.running = false;
                slot.changed.notify_all();
                return answer;
            }
            state = match left {
                Some(left) => match slot.changed.wait_timeout(state, left) {
                    Ok((state, _)) => state,
                    Err(poisoned) => poisoned.into_inner().0,
                },
                None => slot.changed.wait(state).unwrap_or_else(|poisoned| poisoned.into_inner()),
            };
        }
    }
}

/// When a call stops waiting; `Never` for a limit past what `Instant` can hold.
#[derive(Clone, Copy, PartialEq, Eq, PartialOrd, Ord)]
enum Deadline {
    At(Instant),
    Never,
}

#[derive(Default)]
struct SlotState {
    started: u64,
    running: bool,
    /// The last deadline among the calls waiting for the next run. It need not go down when a
    /// call leaves: a call stops waiting only at its deadline, so once this one is past, none waits.
    latest: Option<Deadline>,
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
fn run_once(exe: &Path, _left: Option<Duration>, _timeout: Duration) -> Result<String, Error> {
    crate::spawn::start(Program::Probe, exe, &[]).map(|_| String::new())
}

#[cfg(windows)]
/// One run, terminated after `left` (`None`: never); `timeout` is the limit its error names.
fn run_once(exe: &Path, left: Option<Duration>, timeout: Duration) -> Result<String, Error> {
    let mut run = crate::spawn::start(Program::Probe, exe, &[])?;
    let ended = crate::sys::wait_for(&run.child, left).unwrap_or(false);
    if !ended {
        let _ = run.child.kill();
    }
    let status = match run.child.wait() {
        Ok(s) => s.code().map_or(1, |c| c as u32),
        Err(_) => 1,
    };
    // Read once the process is gone, what it left in the pipes, not up to their end: the contract
    // bounds both outputs (one file name, one diagnostic line) well below a pipe's buffer, so the
    // probe never waits on a full pipe.
    let stdout = crate::sys::drain(&mut run.stdout, protocol::STDERR_LIMIT);
    let stderr = crate::sys::drain(&mut run.stderr, protocol::STDERR_LIMIT);
    protocol::probe_result(status, &stdout, &stderr, if ended { None } else { Some(timeout) })
}
