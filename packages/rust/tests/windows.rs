//! The crate against the real programs under Wine (cargo's target runner), keys pressed with
//! SendInput under Xvfb. Prints one `PASS name` or `FAIL name: why` line per case.
//!
//! DESKTOP_NATIVE_HELPERS_DIST names the folder of the two programs (dist/). The same binary
//! also plays the stand-ins the cases start: DNH_ROLE=hang (a probe that never ends),
//! leave-holder (one that answers and ends, leaving a hang that inherited its pipes),
//! logged-probe (one that answers after DNH_SLEEP_MS, 300 by default, and logs its runs),
//! exit:<n> (a watcher that ends at once with status n), `parent crate|plain <watcher.exe>`
//! (a Rust parent that starts a watcher through the crate or through plain std::process::Command),
//! console-check (a console-subsystem probe that answers whether it has a console), and
//! `probe-parent <probe.exe> <stand-in.exe> <runs>` (a parent that asks the crate's probe and the
//! console-check stand-in and looks for console hosts meanwhile; a copy of this program marked
//! GUI-subsystem plays the GUI parent).

#[cfg(not(windows))]
fn main() {
    println!("(the Windows suite runs only when built for Windows)");
}

#[cfg(windows)]
fn main() {
    win::main();
}

#[cfg(windows)]
#[path = "support/win32.rs"]
mod win32;

#[cfg(windows)]
mod win {
    use std::io::{BufRead, BufReader, Write};
    use std::path::PathBuf;
    use std::process::{Command, Stdio};
    use std::sync::mpsc::RecvTimeoutError;
    use std::time::Duration;

    use desktop_native_helpers::{Error, ErrorKind, Event, KeyWatcher, Probe, Restart, Watch};

    // The bound of every wait, with room for a busy 2-core machine beside other Wine sessions: a
    // Wine program starting or ending, about a second on a quiet machine (`make bench` prints the
    // probe's run), which is also the longest any event here waits for (a change of the key is
    // seen within one 6 ms poll of a running watcher).
    const WAIT: Duration = Duration::from_secs(30);
    // Polls of 10 ms and of 100 ms within WAIT.
    const POLLS_10_MS: u32 = 3000;
    const POLLS_100_MS: u32 = 300;

    use crate::win32::{gone_within, has_console, key, processes, terminate};

    fn dist() -> PathBuf {
        PathBuf::from(std::env::var_os("DESKTOP_NATIVE_HELPERS_DIST").expect("DESKTOP_NATIVE_HELPERS_DIST"))
    }
    fn watcher_exe() -> PathBuf {
        dist().join("zol_ptt_hook.exe")
    }
    fn probe_exe() -> PathBuf {
        dist().join("tarvel_foreground.exe")
    }
    fn me() -> PathBuf {
        std::env::current_exe().expect("current_exe")
    }

    fn report(name: &str, result: Result<(), String>) {
        match result {
            Ok(()) => println!("PASS {}", name),
            Err(why) => println!("FAIL {}: {}", name, why),
        }
        let _ = std::io::stdout().flush();
    }

    fn next(w: &KeyWatcher) -> Result<Event, String> {
        w.events().recv_timeout(WAIT).map_err(|e| match e {
            RecvTimeoutError::Timeout => format!("no event within {} s", WAIT.as_secs()),
            RecvTimeoutError::Disconnected => "the events ended without an Exit".to_owned(),
        })
    }

    /// The events up to and with Exit, each as a short word.
    fn rest(w: &KeyWatcher) -> Result<Vec<String>, String> {
        let mut words = Vec::new();
        loop {
            let e = next(w)?;
            let exit = matches!(e, Event::Exit { .. });
            words.push(word(&e));
            if exit {
                return Ok(words);
            }
        }
    }

    fn kind(e: &Option<Error>) -> String {
        e.as_ref().map_or("none".to_owned(), |e| format!("{:?}", e.kind()))
    }

    fn word(e: &Event) -> String {
        match e {
            Event::Down => "down".into(),
            Event::Up { from_key } => format!("up({})", if *from_key { "key" } else { "end" }),
            Event::Restart { attempt, delay, error } => format!("restart({},{}ms,{:?})", attempt, delay.as_millis(), error.kind()),
            Event::Unexpected(e) => format!("unexpected({})", e),
            Event::Exit { error, .. } => format!("exit({})", kind(error)),
        }
    }

    /// What a watcher ended while the key is down promises, however the key went meanwhile: after
    /// its down, the events alternate, the last up is not from the key, then `exit`.
    fn expect_final_up(got: Vec<String>, exit: &str) -> Result<(), String> {
        let n = got.len();
        let mut want: Vec<&str> = (0..n.saturating_sub(2)).map(|i| if i % 2 == 0 { "up(key)" } else { "down" }).collect();
        want.extend(["up(end)", exit]);
        if n >= 2 && n % 2 == 0 && got == want {
            Ok(())
        } else {
            Err(format!("events after the down {:?}, want the key's ups and downs alternating, then up(end) and {}", got, exit))
        }
    }

    fn expect_words(got: Vec<String>, want: &[&str]) -> Result<(), String> {
        if got == want {
            Ok(())
        } else {
            Err(format!("events {:?}, want {:?}", got, want))
        }
    }

    fn role() -> Option<()> {
        let args: Vec<String> = std::env::args().collect();
        if args.len() == 4 && args[1] == "parent" {
            parent(&args[2], &args[3]);
        }
        if args.len() == 5 && args[1] == "probe-parent" {
            probe_parent(&args[2], &args[3], args[4].parse().unwrap_or(1));
        }
        let role = std::env::var("DNH_ROLE").ok()?;
        if role == "console-check" {
            print!("{}", if has_console() { "attached" } else { "detached" });
            std::process::exit(0);
        }
        if role == "hang" {
            if let Some(file) = std::env::var_os("DNH_PID_FILE") {
                let _ = std::fs::write(file, std::process::id().to_string());
            }
            loop {
                std::thread::sleep(Duration::from_secs(60));
            }
        }
        if role == "leave-holder" {
            Command::new(me()).env("DNH_ROLE", "hang").spawn().expect("start the holder");
            print!("stand-in.exe");
            std::process::exit(0);
        }
        if role == "logged-probe" {
            // A probe that takes a while, and writes down when each of its runs starts and ends.
            let log = std::env::var_os("DNH_LOG")?;
            let note = |what: &str| {
                let mut f = std::fs::OpenOptions::new().append(true).create(true).open(&log).expect("the log");
                let _ = f.write_all(what.as_bytes());
            };
            note("start\n");
            let ms = std::env::var("DNH_SLEEP_MS").ok().and_then(|v| v.parse().ok()).unwrap_or(300);
            std::thread::sleep(Duration::from_millis(ms));
            note("end\n");
            print!("stand-in.exe");
            std::process::exit(0);
        }
        let status: i32 = role.strip_prefix("exit:")?.parse().ok()?;
        if status == 2 && std::env::var_os("DNH_DIAGNOSTIC").is_some() {
            eprintln!("zol_ptt_hook: cannot load user32.dll: stand-in (126)");
        }
        std::process::exit(status);
    }

    /// A Rust parent that starts the watcher, says its pid, and waits to be terminated.
    fn parent(how: &str, exe: &str) -> ! {
        let (pid, _keep) = if how == "crate" {
            let w = Watch::new(0x87).exe(exe).start().expect("start the watcher");
            (w.pid().unwrap_or(0), Some(w))
        } else {
            let c = Command::new(exe).arg("135").stdout(Stdio::piped()).stderr(Stdio::piped()).spawn().expect("spawn");
            let pid = c.id();
            std::mem::forget(c);
            (pid, None)
        };
        println!("watcher {}", pid);
        let _ = std::io::stdout().flush();
        loop {
            std::thread::sleep(Duration::from_secs(60));
        }
    }

    fn console_hosts() -> Vec<u32> {
        processes().into_iter().filter(|(_, _, exe)| exe.eq_ignore_ascii_case("conhost.exe")).map(|(pid, _, _)| pid).collect()
    }

    fn answer(got: &Result<String, Error>) -> String {
        match got {
            Ok(name) => format!("status 0 bytes {}", name.bytes().map(|b| format!("{:02x}", b)).collect::<String>()),
            Err(e) => format!("{:?} status {:?}", e.kind(), e.status()),
        }
    }

    /// Asks the crate's probe `runs` times, and the console-check stand-in once, looking at the
    /// process list all the while; says whether it has a console, each answer once, and the
    /// console hosts that came meanwhile. Then, as the control that shows such a host would be
    /// seen, starts the probe itself with CREATE_NO_WINDOW `runs` times and says how many came.
    fn probe_parent(probe: &str, stand_in: &str, runs: usize) -> ! {
        use std::os::windows::process::CommandExt;
        use std::sync::atomic::{AtomicBool, Ordering};
        use std::sync::{Arc, Mutex};
        const CREATE_NO_WINDOW: u32 = 0x0800_0000;
        let console = has_console();
        let before = console_hosts();
        let done = Arc::new(AtomicBool::new(false));
        let seen = Arc::new(Mutex::new(std::collections::BTreeSet::new()));
        let looking = {
            let (done, seen) = (done.clone(), seen.clone());
            std::thread::spawn(move || {
                while !done.load(Ordering::SeqCst) {
                    let new: Vec<u32> = console_hosts().into_iter().filter(|pid| !before.contains(pid)).collect();
                    seen.lock().unwrap_or_else(|p| p.into_inner()).extend(new);
                }
            })
        };
        let hosts = || seen.lock().unwrap_or_else(|p| p.into_inner()).clone();
        let mut answers = Vec::new();
        for _ in 0..runs {
            let got = answer(&Probe::new().exe(probe).run());
            if !answers.contains(&got) {
                answers.push(got);
            }
        }
        std::env::set_var("DNH_ROLE", "console-check");
        let checked = answer(&Probe::new().exe(stand_in).run());
        std::env::remove_var("DNH_ROLE");
        // A console host outlives its program by some milliseconds.
        std::thread::sleep(Duration::from_millis(200));
        let through_crate = hosts();
        for _ in 0..runs {
            let started = Command::new(probe).creation_flags(CREATE_NO_WINDOW).stdin(Stdio::null()).stdout(Stdio::piped()).spawn();
            let _ = started.and_then(|mut c| c.wait());
        }
        std::thread::sleep(Duration::from_millis(200));
        done.store(true, Ordering::SeqCst);
        let _ = looking.join();
        let control = hosts().len().saturating_sub(through_crate.len());
        let through_crate: Vec<u32> = through_crate.into_iter().collect();
        println!("console={} answers={:?} stand-in={:?} hosts={:?}", console, answers, checked, through_crate);
        println!("control hosts {}", control);
        let _ = std::io::stdout().flush();
        std::process::exit(0);
    }

    pub fn main() {
        if role().is_some() {
            return;
        }
        report("rust-probe-answers-a-name-or-nothing", probe_answers());
        report("rust-probe-40-calls-at-once", probe_many());
        report("rust-probe-one-run-at-a-time-shared-by-the-calls-that-wait", probe_shared());
        report("rust-probe-timeout-terminates-its-run", probe_timeout());
        report("rust-probe-answers-when-it-ends-though-another-process-holds-its-pipes", probe_held_pipes());
        report("rust-probe-each-call-of-a-shared-run-keeps-its-own-timeout", probe_own_timeouts());
        report("rust-probe-shared-run-is-terminated-at-its-latest-deadline", probe_latest_deadline());
        report("rust-probe-same-answer-from-gui-and-console-parents-without-a-console-or-console-host", probe_parents());
        report("rust-refuses-bad-keys-and-missing-programs", refusals());
        report("rust-watcher-down-then-up-from-the-key", down_up());
        report("rust-watcher-ended-while-down-gives-a-final-up", ended_while_down());
        report("rust-watcher-drop-ends-it", drop_ends());
        report("rust-watcher-restarts-after-a-kill", restart_after_kill());
        report("rust-watcher-restarts-only-after-unexpected-ends", restart_table());
        report("rust-watcher-stop-while-a-restart-waits", stop_while_waiting());
        report("rust-parent-killed-takes-its-watcher-along", killed_parent("crate", true));
        report("rust-plain-command-parent-killed-leaves-its-watcher", killed_parent("plain", false));
    }

    fn probe_answers() -> Result<(), String> {
        let name = Probe::new().exe(probe_exe()).run().map_err(|e| e.to_string())?;
        if name.chars().any(|c| c.is_uppercase() || c == '\\' || c == '/' || c.is_whitespace()) {
            return Err(format!("not a lower-cased file name: {:?}", name));
        }
        Ok(())
    }

    fn probe_many() -> Result<(), String> {
        let threads: Vec<_> = (0..40)
            .map(|_| std::thread::spawn(|| Probe::new().exe(probe_exe()).run()))
            .collect();
        let mut failures = Vec::new();
        for t in threads {
            match t.join() {
                Ok(Ok(_)) => {}
                Ok(Err(e)) => failures.push(e.to_string()),
                Err(_) => failures.push("a call panicked".into()),
            }
        }
        if failures.is_empty() {
            Ok(())
        } else {
            Err(format!("{} of 40 failed: {:?}", failures.len(), failures))
        }
    }

    fn probe_shared() -> Result<(), String> {
        let log = std::env::temp_dir().join(format!("dnh-probe-{}.log", std::process::id()));
        let _ = std::fs::remove_file(&log);
        std::env::set_var("DNH_ROLE", "logged-probe");
        std::env::set_var("DNH_LOG", &log);
        let threads: Vec<_> = (0..40)
            .map(|i| {
                std::thread::spawn(move || {
                    // Calls arriving while a run goes on, and after it.
                    std::thread::sleep(Duration::from_millis(20 * (i % 20)));
                    Probe::new().exe(me()).run()
                })
            })
            .collect();
        let answers: Vec<_> = threads.into_iter().map(|t| t.join().map_err(|_| "a call panicked".to_owned())).collect();
        std::env::remove_var("DNH_ROLE");
        std::env::remove_var("DNH_LOG");
        let runs = std::fs::read_to_string(&log).unwrap_or_default();
        let _ = std::fs::remove_file(&log);
        for a in answers {
            match a? {
                Ok(name) if name == "stand-in.exe" => {}
                other => return Err(format!("a call gave {:?}", other)),
            }
        }
        let n = runs.lines().filter(|l| *l == "start").count();
        let alternating = runs.lines().enumerate().all(|(i, l)| l == if i % 2 == 0 { "start" } else { "end" });
        // 40 calls within 400 ms of runs of 300 ms: the first run, and the next ones shared.
        if alternating && (1..=4).contains(&n) {
            Ok(())
        } else {
            Err(format!("{} runs for 40 calls, one at a time: {}; log {:?}", n, alternating, runs))
        }
    }

    fn probe_timeout() -> Result<(), String> {
        let pid_file = std::env::temp_dir().join(format!("dnh-hang-{}.pid", std::process::id()));
        let _ = std::fs::remove_file(&pid_file);
        std::env::set_var("DNH_ROLE", "hang");
        std::env::set_var("DNH_PID_FILE", &pid_file);
        let got = Probe::new().exe(me()).timeout(Duration::from_millis(3000)).run();
        std::env::remove_var("DNH_ROLE");
        std::env::remove_var("DNH_PID_FILE");
        let pid: Option<u32> = std::fs::read_to_string(&pid_file).ok().and_then(|s| s.trim().parse().ok());
        let _ = std::fs::remove_file(&pid_file);
        let status = match got {
            Err(e) if e.kind() == ErrorKind::Timeout => e.status(),
            other => return Err(format!("got {:?}, want a timeout", other)),
        };
        match pid {
            // Terminated before it wrote its id (a slow start): TerminateProcess's status tells it.
            None if status == Some(1) => Ok(()),
            None => Err(format!("the stand-in never ran; status {:?}", status)),
            Some(pid) if gone_within(pid, 0, true) => Ok(()),
            Some(pid) => Err(format!("process {} still runs after the timeout", pid)),
        }
    }

    fn probe_held_pipes() -> Result<(), String> {
        // The holder sleeps far past the call's timeout: the run ends with the stand-in, not
        // with its pipes, and so does the call.
        let pid_file = std::env::temp_dir().join(format!("dnh-holder-{}.pid", std::process::id()));
        let _ = std::fs::remove_file(&pid_file);
        std::env::set_var("DNH_ROLE", "leave-holder");
        std::env::set_var("DNH_PID_FILE", &pid_file);
        // On a thread: a call that waited for the pipes' end would not return until the holder ends.
        let (tx, rx) = std::sync::mpsc::channel();
        std::thread::spawn(move || tx.send(Probe::new().exe(me()).timeout(WAIT).run()));
        let got = rx.recv_timeout(WAIT * 2);
        std::env::remove_var("DNH_ROLE");
        std::env::remove_var("DNH_PID_FILE");
        let mut holder = None;
        for _ in 0..POLLS_10_MS {
            holder = std::fs::read_to_string(&pid_file).ok().and_then(|s| s.trim().parse::<u32>().ok());
            if holder.is_some() {
                break;
            }
            std::thread::sleep(Duration::from_millis(10));
        }
        let _ = std::fs::remove_file(&pid_file);
        match holder {
            Some(pid) => terminate(pid),
            None => return Err(format!("the holder did not start; the call gave {:?}", got)),
        }
        match got {
            Ok(Ok(name)) if name == "stand-in.exe" => Ok(()),
            Ok(other) => Err(format!("got {:?}, want the stand-in's answer", other)),
            Err(_) => Err(format!("the call did not return within {:?}", WAIT * 2)),
        }
    }

    fn shared_log() -> PathBuf {
        std::env::temp_dir().join(format!("dnh-shared-{}.log", std::process::id()))
    }
    fn shared_pid_file() -> PathBuf {
        std::env::temp_dir().join(format!("dnh-shared-hang-{}.pid", std::process::id()))
    }

    /// Makes `calls` while a first run of the logged stand-in goes on, so that they all share the
    /// next run, which plays `role`; gives what each call returned, in the order they returned,
    /// with what `seen` told right after.
    fn share_next_run(
        role: &str,
        calls: &[(&'static str, Duration)],
        seen: fn() -> String,
    ) -> Result<Vec<(&'static str, String, String)>, String> {
        let log = shared_log();
        let _ = std::fs::remove_file(&log);
        std::env::set_var("DNH_ROLE", "logged-probe");
        std::env::set_var("DNH_LOG", &log);
        std::env::set_var("DNH_SLEEP_MS", "1000");
        let first = std::thread::spawn(|| Probe::new().exe(me()).timeout(Duration::from_secs(30)).run());
        let mut started = false;
        for _ in 0..POLLS_10_MS {
            started = std::fs::read_to_string(&log).unwrap_or_default().starts_with("start\n");
            if started {
                break;
            }
            std::thread::sleep(Duration::from_millis(10));
        }
        let (tx, rx) = std::sync::mpsc::channel();
        if started {
            // Read by the next run's start, which comes only once the first run has ended.
            std::env::set_var("DNH_ROLE", role);
            std::env::set_var("DNH_SLEEP_MS", "3000");
            for &(name, limit) in calls {
                let tx = tx.clone();
                std::thread::spawn(move || {
                    let got = Probe::new().exe(me()).timeout(limit).run();
                    let _ = tx.send((name, outcome(&got), seen()));
                });
            }
        }
        drop(tx);
        let got: Vec<_> = rx.iter().collect();
        let first = first.join().map_err(|_| "the first call panicked".to_owned())?;
        for var in ["DNH_ROLE", "DNH_LOG", "DNH_SLEEP_MS"] {
            std::env::remove_var(var);
        }
        let _ = std::fs::remove_file(&log);
        match first {
            Ok(name) if started && name == "stand-in.exe" => Ok(got),
            other => Err(format!("the first run: started {}, gave {:?}", started, other)),
        }
    }

    fn outcome(got: &Result<String, Error>) -> String {
        match got {
            Ok(name) => name.clone(),
            Err(e) => format!("{:?}", e.kind()),
        }
    }

    fn probe_own_timeouts() -> Result<(), String> {
        // The next run takes 3 s: the short call gives up while it goes on, the long one gets its answer.
        let runs_ended = || std::fs::read_to_string(shared_log()).unwrap_or_default().matches("end\n").count().to_string();
        let got = share_next_run("logged-probe", &[("long", Duration::from_secs(20)), ("short", Duration::from_millis(2000))], runs_ended)?;
        let got: Vec<(&str, &str, &str)> = got.iter().map(|(n, o, e)| (*n, o.as_str(), e.as_str())).collect();
        match got.as_slice() {
            [("short", "Timeout", "0" | "1"), ("long", "stand-in.exe", "2")] => Ok(()),
            _ => Err(format!("(call, outcome, runs ended by then) {:?}, want the short call's Timeout before the shared run ends", got)),
        }
    }

    fn probe_latest_deadline() -> Result<(), String> {
        let pid_file = shared_pid_file();
        let _ = std::fs::remove_file(&pid_file);
        std::env::set_var("DNH_PID_FILE", &pid_file);
        let hang = || match std::fs::read_to_string(shared_pid_file()).ok().and_then(|s| s.trim().parse().ok()) {
            None => "not started".to_owned(),
            Some(pid) => (if gone_within(pid, 0, false) { "gone" } else { "running" }).to_owned(),
        };
        let got = share_next_run("hang", &[("short", Duration::from_millis(3000)), ("long", Duration::from_millis(8000))], hang);
        std::env::remove_var("DNH_PID_FILE");
        let pid: Option<u32> = std::fs::read_to_string(&pid_file).ok().and_then(|s| s.trim().parse().ok());
        let _ = std::fs::remove_file(&pid_file);
        // Whatever happened, no stand-in is left behind; gone on its own is what the case wants.
        let gone = pid.map(|pid| gone_within(pid, 0, true));
        let got = got?;
        let got: Vec<(&str, &str, &str)> = got.iter().map(|(n, o, h)| (*n, o.as_str(), h.as_str())).collect();
        // The run outlives its short waiter (a stand-in slow to start writes its id only later, so
        // it was not terminated then either) and is terminated when the long call gives up.
        match (got.as_slice(), gone) {
            ([("short", "Timeout", "running" | "not started"), ("long", "Timeout", _)], Some(true)) => Ok(()),
            _ => Err(format!("(call, outcome, the run then) {:?}; its process gone at the end: {:?}", got, gone)),
        }
    }

    /// A copy of this program that Windows starts as a GUI-subsystem one: no console of its own.
    fn gui_copy(to: &std::path::Path) -> Result<(), String> {
        let mut image = std::fs::read(me()).map_err(|e| e.to_string())?;
        let pe = image.get(0x3C..0x40).map_or(0, |b| u32::from_le_bytes([b[0], b[1], b[2], b[3]]) as usize);
        // The optional header's Subsystem field, after the signature and the file header.
        let at = pe + 4 + 20 + 68;
        if image.get(pe..pe + 4) != Some(&b"PE\0\0"[..]) || image.get(at..at + 2) != Some(&[3, 0][..]) {
            return Err("this program is not a console-subsystem PE image".into());
        }
        image[at] = 2;
        std::fs::write(to, image).map_err(|e| e.to_string())
    }

    /// The probe through the crate from a GUI parent and from a console parent: the same bytes
    /// and status, no console for it (neither the parent's nor one of its own) and no console host.
    fn probe_parents() -> Result<(), String> {
        use std::os::windows::process::CommandExt;
        const CREATE_NO_WINDOW: u32 = 0x0800_0000;
        // A window of a program with a non-ASCII name in front, so that every answer has bytes.
        let dir = std::env::temp_dir().join(format!("dnh-parents-{}", std::process::id()));
        let _ = std::fs::create_dir_all(&dir);
        let front = dir.join("ÄPFEL.EXE");
        let system = std::env::var_os("SystemRoot").map(PathBuf::from).unwrap_or_else(|| PathBuf::from("C:\\windows"));
        std::fs::copy(system.join("system32").join("notepad.exe"), &front).map_err(|e| format!("copy notepad: {}", e))?;
        let gui = me().with_file_name(format!("dnh-gui-parent-{}.exe", std::process::id()));
        let mut window = Command::new(&front).spawn().map_err(|e| format!("start {}: {}", front.display(), e))?;
        let result = (|| {
            gui_copy(&gui)?;
            let want = "status 0 bytes c3a47066656c2e657865"; // äpfel.exe
            let mut front_now = String::new();
            for _ in 0..POLLS_100_MS {
                front_now = answer(&Probe::new().exe(probe_exe()).run());
                if front_now == want {
                    break;
                }
                std::thread::sleep(Duration::from_millis(100));
            }
            if front_now != want {
                return Err(format!("the window never came to the front: {}", front_now));
            }
            let mut why = Vec::new();
            // The console parent gets a console without a window, which cannot take the front.
            for (name, exe, flags, console) in [("GUI", &gui, 0, false), ("console", &me(), CREATE_NO_WINDOW, true)] {
                let out = Command::new(exe)
                    .args(["probe-parent", &probe_exe().to_string_lossy(), &me().to_string_lossy(), "5"])
                    .creation_flags(flags)
                    .stdin(Stdio::null())
                    .stderr(Stdio::null())
                    .output()
                    .map_err(|e| format!("start the {} parent: {}", name, e))?;
                let said = String::from_utf8_lossy(&out.stdout).replace('\r', "");
                let mut lines = said.lines();
                let (got, control) = (lines.next().unwrap_or(""), lines.next().unwrap_or(""));
                let detached = answer(&Ok("detached".into()));
                let expected = format!("console={} answers={:?} stand-in={:?} hosts=[]", console, [want], detached);
                if got != expected {
                    why.push(format!("{} parent said {:?}, want {:?}", name, got, expected));
                }
                let control: usize = control.strip_prefix("control hosts ").and_then(|n| n.parse().ok()).unwrap_or(0);
                if control == 0 {
                    why.push(format!("{} parent saw no console host for its control starts with CREATE_NO_WINDOW: {:?}", name, said));
                }
            }
            if why.is_empty() {
                Ok(())
            } else {
                Err(why.join("; "))
            }
        })();
        let _ = window.kill();
        let _ = window.wait();
        let _ = std::fs::remove_file(&gui);
        let _ = std::fs::remove_dir_all(&dir);
        result
    }

    fn refusals() -> Result<(), String> {
        let mut why = Vec::new();
        for vk in [0, 256, 100_000] {
            match Watch::new(vk).exe(watcher_exe()).start() {
                Err(e) if e.kind() == ErrorKind::BadKey => {}
                Err(e) => why.push(format!("key {}: {:?}", vk, e.kind())),
                Ok(_) => why.push(format!("key {} was accepted", vk)),
            }
        }
        let missing = dist().join("no such program.exe");
        match Watch::new(65).exe(&missing).start() {
            Err(e) if e.kind() == ErrorKind::Start && std::error::Error::source(&e).is_some() => {}
            Err(e) => why.push(format!("missing watcher: {:?} {}", e.kind(), e)),
            Ok(_) => why.push("a missing watcher started".into()),
        }
        match Probe::new().exe(&missing).run() {
            Err(e) if e.kind() == ErrorKind::Start => {}
            other => why.push(format!("missing probe: {:?}", other)),
        }
        if why.is_empty() {
            Ok(())
        } else {
            Err(why.join("; "))
        }
    }

    fn wait_down(w: &KeyWatcher, vk: u16) -> Result<(), String> {
        // Held until seen: the watcher samples the key, so a press shorter than its pause can be missed.
        key(vk, false);
        let e = next(w);
        match e {
            Ok(Event::Down) => Ok(()),
            other => {
                key(vk, true);
                Err(format!("got {:?}, want down", other))
            }
        }
    }

    fn down_up() -> Result<(), String> {
        let w = Watch::new(0x7E).exe(watcher_exe()).start().map_err(|e| e.to_string())?;
        wait_down(&w, 0x7E)?;
        key(0x7E, true);
        let up = next(&w)?;
        w.stop();
        let mut got = vec!["down".to_owned(), word(&up)];
        got.extend(rest(&w)?);
        expect_words(got, &["down", "up(key)", "exit(none)"])
    }

    fn ended_while_down() -> Result<(), String> {
        // Killed by someone else, and stopped by the app: either way the key does not stay down.
        let mut why = Vec::new();
        for (by_stop, exit) in [(false, "exit(Ended)"), (true, "exit(none)")] {
            let got = (|| {
                let w = Watch::new(0x7D).exe(watcher_exe()).start().map_err(|e| e.to_string())?;
                wait_down(&w, 0x7D)?;
                if by_stop {
                    w.stop();
                } else {
                    terminate(w.pid().ok_or("no pid")?);
                }
                let got = rest(&w);
                key(0x7D, true);
                expect_final_up(got?, exit)
            })();
            if let Err(e) = got {
                why.push(format!("{}: {}", if by_stop { "stop()" } else { "killed" }, e));
            }
        }
        if why.is_empty() {
            Ok(())
        } else {
            Err(why.join("; "))
        }
    }

    fn drop_ends() -> Result<(), String> {
        let w = Watch::new(0x7C).exe(watcher_exe()).start().map_err(|e| e.to_string())?;
        let pid = w.pid().ok_or("no pid")?;
        drop(w);
        if gone_within(pid, 0, true) {
            Ok(())
        } else {
            Err(format!("process {} runs on after the drop", pid))
        }
    }

    fn restart_after_kill() -> Result<(), String> {
        let policy = Restart { initial_delay: Duration::from_millis(100), ..Restart::default() };
        let w = Watch::new(0x7B).exe(watcher_exe()).restart(policy).start().map_err(|e| e.to_string())?;
        let first = w.pid().ok_or("no pid")?;
        terminate(first);
        let restart = word(&next(&w)?);
        // The new run is there once the wait is over.
        let mut second = None;
        for _ in 0..POLLS_100_MS {
            second = w.pid().filter(|&p| p != first);
            if second.is_some() {
                break;
            }
            std::thread::sleep(Duration::from_millis(100));
        }
        let second = second.ok_or("no second run")?;
        w.stop();
        let mut got = vec![restart];
        got.extend(rest(&w)?);
        if !gone_within(second, 0, true) {
            return Err(format!("the second run {} outlived stop()", second));
        }
        expect_words(got, &["restart(1,100ms,Ended)", "exit(none)"])
    }

    fn with_stand_in<T>(status: &str, diagnostic: bool, f: impl FnOnce() -> T) -> T {
        std::env::set_var("DNH_ROLE", format!("exit:{}", status));
        if diagnostic {
            std::env::set_var("DNH_DIAGNOSTIC", "1");
        }
        let got = f();
        std::env::remove_var("DNH_ROLE");
        std::env::remove_var("DNH_DIAGNOSTIC");
        got
    }

    fn restart_table() -> Result<(), String> {
        let policy = Restart { initial_delay: Duration::from_millis(50), max_delay: Duration::from_millis(80), max_attempts: Some(2) };
        let cases: &[(&str, bool, &[&str])] = &[
            ("1", false, &["restart(1,50ms,Ended)", "restart(2,80ms,Ended)", "exit(Ended)"]),
            ("2", true, &["restart(1,50ms,Abnormal)", "restart(2,80ms,Abnormal)", "exit(Abnormal)"]),
            ("2", false, &["exit(NoArgument)"]),
            ("3", false, &["exit(BadKey)"]),
        ];
        let mut why = Vec::new();
        for &(status, diagnostic, want) in cases {
            let got = with_stand_in(status, diagnostic, || {
                let w = Watch::new(65).exe(me()).restart(policy.clone()).start().map_err(|e| e.to_string())?;
                rest(&w)
            });
            if let Err(e) = got.and_then(|g| expect_words(g, want)) {
                why.push(format!("status {} (diagnostic {}): {}", status, diagnostic, e));
            }
        }
        if why.is_empty() {
            Ok(())
        } else {
            Err(why.join("; "))
        }
    }

    fn stop_while_waiting() -> Result<(), String> {
        let policy = Restart { initial_delay: Duration::from_secs(600), max_delay: Duration::from_secs(600), max_attempts: None };
        with_stand_in("1", false, || {
            let w = Watch::new(65).exe(me()).restart(policy).start().map_err(|e| e.to_string())?;
            let first = word(&next(&w)?);
            // Returns once the wait is cancelled, not after ten minutes.
            w.stop();
            let mut got = vec![first];
            got.extend(rest(&w)?);
            if w.pid().is_some() {
                return Err("a run was started after stop()".into());
            }
            expect_words(got, &["restart(1,600000ms,Ended)", "exit(none)"])
        })
    }

    fn killed_parent(how: &str, want_gone: bool) -> Result<(), String> {
        let mut parent = Command::new(me())
            .args(["parent", how, &watcher_exe().to_string_lossy()])
            .stdout(Stdio::piped())
            .spawn()
            .map_err(|e| e.to_string())?;
        let mut line = String::new();
        let read = BufReader::new(parent.stdout.take().ok_or("no pipe")?).read_line(&mut line);
        let pid: Option<u32> = line.trim().strip_prefix("watcher ").and_then(|p| p.parse().ok()).filter(|&p| p != 0);
        // TerminateProcess, as a crash or the task manager would end it: nothing of its own runs.
        let _ = parent.kill();
        let _ = parent.wait();
        let pid = pid.ok_or_else(|| format!("the parent said {:?} ({:?})", line, read))?;
        // The control, whose watcher should stay, waits 5 s: longer than the job takes to end one
        // on a quiet machine.
        let wait = if want_gone { WAIT } else { Duration::from_secs(5) };
        let gone = gone_within(pid, wait.as_millis() as u32, true);
        match (gone, want_gone) {
            (true, true) | (false, false) => Ok(()),
            (false, true) => Err(format!("watcher {} still ran {} s after its parent was killed", pid, wait.as_secs())),
            (true, false) => Err(format!("watcher {} ended with its parent: this parent puts it in no job", pid)),
        }
    }
}
