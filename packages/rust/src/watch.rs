//! The key watcher: a thread of the crate runs the program, reads its lines and sends the events
//! over a channel that the app reads on threads of its own.
#![forbid(unsafe_code)]

use std::path::{Path, PathBuf};
use std::process::{ChildStderr, ChildStdout};
use std::sync::mpsc::{self, Receiver, Sender};
use std::sync::{Arc, Condvar, Mutex, MutexGuard};
use std::thread::JoinHandle;
use std::time::{Duration, Instant};

use crate::error::{Error, Program};
use crate::protocol::{self, Change, KeyState, LineSplitter, Restart};

/// What the watcher reports, in order. The last is always [`Event::Exit`].
#[derive(Clone, Debug)]
pub enum Event {
    /// The key went down (a key already held at the start gives one at once).
    Down,
    /// The key came up (`from_key: true`), or the watcher ended while the key was down
    /// (`from_key: false`), so push-to-talk never stays on.
    Up {
        /// Whether the key itself came up.
        from_key: bool,
    },
    /// With [`Watch::restart`], the watcher ended unexpectedly and starts again after `delay`.
    Restart {
        /// 1 for the first restart in a row.
        attempt: u32,
        /// How long it waits before it starts again.
        delay: Duration,
        /// Why the run ended.
        error: Error,
    },
    /// The watcher wrote a line it never writes; it goes on.
    Unexpected(Error),
    /// Once, last: the watcher is over. `error` is `None` after `stop()`; `status` is the last
    /// run's exit status.
    Exit {
        /// The exit status of the last run, if there was one.
        status: Option<u32>,
        /// Why the watcher is over, or `None` after `stop()`.
        error: Option<Error>,
    },
}

/// A watcher's options: the key, where the program is, and whether to restart it.
#[derive(Clone, Debug)]
pub struct Watch {
    vk: u32,
    exe: Option<PathBuf>,
    restart: Option<Restart>,
}

impl Watch {
    /// Watches the key with this [virtual-key code](https://learn.microsoft.com/en-us/windows/win32/inputdev/virtual-key-codes), 1 to 255.
    pub fn new(vk: u32) -> Watch {
        Watch { vk, exe: None, restart: None }
    }

    /// The path of `zol_ptt_hook.exe`, in place of the one next to the app.
    pub fn exe(&mut self, path: impl AsRef<Path>) -> &mut Watch {
        self.exe = Some(path.as_ref().to_path_buf());
        self
    }

    /// Starts the watcher again after an unexpected end ([`ErrorKind::Ended`](crate::ErrorKind::Ended),
    /// [`ErrorKind::Abnormal`](crate::ErrorKind::Abnormal)), waiting twice as long each time up to a
    /// cap; a run of 30 s or more starts the count again. Never after a refused key code, a failed
    /// start or `stop()`.
    pub fn restart(&mut self, policy: Restart) -> &mut Watch {
        self.restart = Some(policy);
        self
    }

    /// Starts the watcher. A key code outside 1–255, a program that cannot be started and a
    /// system that is not Windows are errors here; whatever happens later arrives as events.
    pub fn start(&self) -> Result<KeyWatcher, Error> {
        let vk = protocol::check_key(self.vk)?;
        let exe = protocol::program_path(Program::Watcher, self.exe.as_deref(), protocol::own_dir().as_deref());
        let argument = vk.to_string();
        let first = crate::spawn::start(Program::Watcher, &exe, &[&argument])?;
        let control = Arc::new(Control::default());
        control.install(first.child);
        let pipes = (first.stdout, first.stderr);
        let (events, receiver) = mpsc::channel();
        let supervisor = Supervisor { exe, argument, restart: self.restart.clone(), control: control.clone(), events };
        let thread = std::thread::Builder::new().name("zol_ptt_hook watcher".into()).spawn(move || supervisor.run(pipes));
        let thread = match thread {
            Ok(t) => t,
            Err(e) => {
                // Without its thread nobody would end the program: end it here.
                let mut state = control.lock();
                if let Some(mut child) = state.child.take() {
                    let _ = child.kill();
                    let _ = child.wait();
                }
                state.done = true;
                let message = format!("cannot start a thread for the watcher: {}", e);
                return Err(Error::new(crate::ErrorKind::Start, Program::Watcher, message).with_source(e));
            }
        };
        Ok(KeyWatcher { control, receiver, thread: Some(thread) })
    }
}

#[derive(Default)]
struct ControlState {
    stopping: bool,
    done: bool,
    pid: Option<u32>,
    child: Option<std::process::Child>,
    down: bool,
}

#[derive(Default)]
struct Control {
    state: Mutex<ControlState>,
    changed: Condvar,
}

impl Control {
    fn lock(&self) -> MutexGuard<'_, ControlState> {
        self.state.lock().unwrap_or_else(|poisoned| poisoned.into_inner())
    }

    /// The run that stop() is to end from now on.
    fn install(&self, child: std::process::Child) {
        let mut state = self.lock();
        state.pid = Some(child.id());
        state.child = Some(child);
        // A stop() that came while the program was being started finds it here.
        if state.stopping {
            if let Some(c) = state.child.as_mut() {
                let _ = c.kill();
            }
        }
    }
}

/// Tells stop() that the watcher is over, however the thread ends.
struct Done(Arc<Control>);

impl Drop for Done {
    fn drop(&mut self) {
        let mut state = self.0.lock();
        state.done = true;
        state.pid = None;
        self.0.changed.notify_all();
    }
}

/// A running key watcher. Its events come from [`events`](KeyWatcher::events), or by iterating
/// over `&watcher`, until [`Event::Exit`]. `stop()`, or dropping it, ends the watcher.
pub struct KeyWatcher {
    control: Arc<Control>,
    receiver: Receiver<Event>,
    thread: Option<JoinHandle<()>>,
}

/// Stops a watcher from another thread than the one that reads its events.
#[derive(Clone)]
pub struct Stopper {
    control: Arc<Control>,
}

impl Stopper {
    /// Ends the watcher (closing its pipe would not), or cancels a restart's wait, and returns
    /// once the process is gone. The events end with a final up, if the key was down, and an
    /// [`Event::Exit`] with no error. Does nothing when the watcher is over already.
    pub fn stop(&self) {
        let mut state = self.control.lock();
        state.stopping = true;
        if let Some(child) = state.child.as_mut() {
            let _ = child.kill();
        }
        self.control.changed.notify_all();
        while !state.done {
            state = self.control.changed.wait(state).unwrap_or_else(|poisoned| poisoned.into_inner());
        }
    }
}

impl KeyWatcher {
    /// The channel of its events.
    pub fn events(&self) -> &Receiver<Event> {
        &self.receiver
    }

    /// A handle that stops this watcher from any thread.
    pub fn stopper(&self) -> Stopper {
        Stopper { control: self.control.clone() }
    }

    /// See [`Stopper::stop`].
    pub fn stop(&self) {
        self.stopper().stop();
    }

    /// The process id of the current run, if one is running.
    pub fn pid(&self) -> Option<u32> {
        self.control.lock().pid
    }

    /// Whether the key is down, as the events sent so far tell it.
    pub fn is_down(&self) -> bool {
        self.control.lock().down
    }
}

impl<'a> IntoIterator for &'a KeyWatcher {
    type Item = Event;
    type IntoIter = mpsc::Iter<'a, Event>;
    fn into_iter(self) -> Self::IntoIter {
        self.receiver.iter()
    }
}

impl Drop for KeyWatcher {
    fn drop(&mut self) {
        self.stop();
        if let Some(thread) = self.thread.take() {
            let _ = thread.join();
        }
    }
}

struct Supervisor {
    exe: PathBuf,
    argument: String,
    restart: Option<Restart>,
    control: Arc<Control>,
    events: Sender<Event>,
}

impl Supervisor {
    fn send(&self, event: Event) {
        // An app that dropped the receiver hears nothing more; the watcher still ends as asked.
        let _ = self.events.send(event);
    }

    fn run(self, first: (ChildStdout, ChildStderr)) {
        let _done = Done(self.control.clone());
        let mut attempt = 0u32;
        let mut next = Some(first);
        let (status, error) = loop {
            let (stdout, stderr) = match next.take() {
                Some(pipes) => pipes,
                None => match crate::spawn::start(Program::Watcher, &self.exe, &[&self.argument]) {
                    Ok(run) => {
                        self.control.install(run.child);
                        (run.stdout, run.stderr)
                    }
                    Err(e) => break (None, Some(e)),
                },
            };
            let started = Instant::now();
            let (status, error) = self.watch(stdout, stderr);
            if started.elapsed() >= RESTART_RESET {
                attempt = 0;
            }
            let delay = match (&self.restart, &error) {
                (Some(policy), Some(e)) => policy.delay(attempt + 1, e),
                _ => None,
            };
            let (delay, error) = match (delay, error) {
                (Some(d), Some(e)) => (d, e),
                (_, error) => break (status, error),
            };
            attempt += 1;
            self.send(Event::Restart { attempt, delay, error });
            if self.wait_or_stop(delay) {
                break (status, None);
            }
        };
        self.send(Event::Exit { status, error });
    }

    /// One run, read to its end: its exit status, and why it ended unless it was asked to.
    fn watch(&self, mut stdout: ChildStdout, stderr: ChildStderr) -> (Option<u32>, Option<Error>) {
        use std::io::Read;

        let mut key = KeyState::default();
        let mut lines = LineSplitter::default();
        let mut buffer = [0u8; 256];
        let on_line = |line: String, key: &mut KeyState| {
            if self.control.lock().stopping {
                return;
            }
            let change = key.line(&line);
            self.report(change, key.is_down());
        };
        // The pipe ends when the process does: nothing else holds its write end.
        loop {
            match stdout.read(&mut buffer) {
                Ok(0) | Err(_) => break,
                Ok(n) => lines.push(&buffer[..n], |l| on_line(l, &mut key)),
            }
        }
        lines.finish(|l| on_line(l, &mut key));
        let child = self.control.lock().child.take();
        let status = child.and_then(|mut c| c.wait().ok()).map(|s| s.code().map_or(1, |c| c as u32));
        let mut text = Vec::new();
        let _ = stderr.take(protocol::STDERR_LIMIT as u64).read_to_end(&mut text);
        if let Some(up) = key.end() {
            self.report(up, false);
        }
        let stopping = {
            let mut state = self.control.lock();
            state.pid = None;
            state.stopping
        };
        let error = if stopping { None } else { Some(protocol::watcher_error(status.unwrap_or(1), &text, &self.argument)) };
        (status, error)
    }

    fn report(&self, change: Change, down: bool) {
        self.control.lock().down = down;
        self.send(match change {
            Change::Down => Event::Down,
            Change::Up { from_key } => Event::Up { from_key },
            Change::Unexpected(line) => Event::Unexpected(Error::new(
                crate::ErrorKind::Output,
                Program::Watcher,
                format!("{} wrote an unexpected line: {:?}", Program::Watcher.name(), line),
            )),
        });
    }

    /// The restart's wait; gives whether stop() came meanwhile.
    fn wait_or_stop(&self, delay: Duration) -> bool {
        let until = Instant::now() + delay;
        let mut state = self.control.lock();
        while !state.stopping {
            let now = Instant::now();
            if now >= until {
                return false;
            }
            state = match self.control.changed.wait_timeout(state, until - now) {
                Ok((s, _)) => s,
                Err(poisoned) => poisoned.into_inner().0,
            };
        }
        true
    }
}

use protocol::RESTART_RESET;
