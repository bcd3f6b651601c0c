//! The platform-free steps: the watcher's line protocol, what an exit status means, the restart
//! wait and where the programs are. Tested natively on any host.
#![forbid(unsafe_code)]

use std::path::{Path, PathBuf};
use std::time::Duration;

use crate::error::{Error, ErrorKind, Program};

/// The diagnostic of an abnormal end is one short line; anything past this is not kept.
pub(crate) const STDERR_LIMIT: usize = 64 * 1024;
/// A watcher that has run this long counts as healthy again: the next restart waits the least.
pub(crate) const RESTART_RESET: Duration = Duration::from_secs(30);

/// Splits the watcher's output into lines as the bytes arrive, however the reads cut them.
#[derive(Default)]
pub(crate) struct LineSplitter {
    pending: Vec<u8>,
}

impl LineSplitter {
    pub(crate) fn push(&mut self, bytes: &[u8], mut line: impl FnMut(String)) {
        self.pending.extend_from_slice(bytes);
        while let Some(end) = self.pending.iter().position(|&b| b == b'\n') {
            let mut text: Vec<u8> = self.pending.drain(..=end).collect();
            text.pop();
            // The programs write no carriage return; a line that has one is still the same line.
            if text.last() == Some(&b'\r') {
                text.pop();
            }
            line(String::from_utf8_lossy(&text).into_owned());
        }
    }

    /// What came after the last line feed, once the output has ended.
    pub(crate) fn finish(&mut self, line: impl FnMut(String)) {
        if !self.pending.is_empty() {
            self.pending.push(b'\n');
            self.push(&[], line);
        }
    }
}

/// What one line or one end of a run means to the app.
#[derive(Debug, PartialEq, Eq)]
pub(crate) enum Change {
    Down,
    Up { from_key: bool },
    Unexpected(String),
}

/// Whether the key is down, as the lines of the current run tell it.
#[derive(Default)]
pub(crate) struct KeyState {
    down: bool,
}

impl KeyState {
    pub(crate) fn line(&mut self, line: &str) -> Change {
        match (line, self.down) {
            ("DOWN", false) => {
                self.down = true;
                Change::Down
            }
            ("UP", true) => {
                self.down = false;
                Change::Up { from_key: true }
            }
            _ => Change::Unexpected(line.to_owned()),
        }
    }

    /// The run is over: a key still down gets its final up, so push-to-talk never stays on.
    pub(crate) fn end(&mut self) -> Option<Change> {
        if self.down {
            self.down = false;
            Some(Change::Up { from_key: false })
        } else {
            None
        }
    }

    pub(crate) fn is_down(&self) -> bool {
        self.down
    }
}

/// Standard error as kept: decoded (a byte that is not UTF-8 becomes U+FFFD) and trimmed.
pub(crate) fn stderr_text(stderr: &[u8]) -> String {
    String::from_utf8_lossy(stderr).trim().to_owned()
}

/// The program's own line on standard error: it starts with the program's name. A launcher such
/// as Wine may write lines of its own there.
pub(crate) fn diagnostic_of(program: Program, stderr: &str) -> String {
    let prefix = format!("{}: ", program.name());
    stderr.lines().map(|l| l.trim_end_matches('\r')).find(|l| l.starts_with(&prefix)).unwrap_or("").to_owned()
}

fn describe_status(status: u32) -> String {
    // Windows reports crashes as NTSTATUS values, which read best in hex.
    if status > 0xffff {
        format!("{} (0x{:X})", status, status)
    } else {
        status.to_string()
    }
}

/// What a finished run of the probe gives: the name (maybe `""`) or why there is none.
// Off Windows no probe runs; its outcomes are still tested there.
#[cfg_attr(not(windows), allow(dead_code))]
pub(crate) fn probe_result(status: u32, stdout: &[u8], stderr: &[u8], timed_out: Option<Duration>) -> Result<String, Error> {
    let p = Program::Probe;
    let stderr = &stderr_text(stderr);
    let diagnostic = diagnostic_of(p, stderr);
    let fail = |kind, message| Err(Error::new(kind, p, message).with_run(Some(status), stderr, &diagnostic));
    if let Some(limit) = timed_out {
        return fail(ErrorKind::Timeout, format!("{} did not finish within {} ms and was terminated", p.name(), limit.as_millis()));
    }
    match status {
        0 => Ok(String::from_utf8_lossy(stdout).into_owned()),
        2 => fail(
            ErrorKind::Abnormal,
            format!(
                "{} ended abnormally (exit status 2): {}",
                p.name(),
                if diagnostic.is_empty() { "no diagnostic on standard error" } else { &diagnostic }
            ),
        ),
        s => fail(ErrorKind::Ended, format!("{} exited with unexpected status {}{}", p.name(), describe_status(s), colon(stderr))),
    }
}

/// Why a run of the watcher ended, given that nobody asked it to: it never ends by itself.
pub(crate) fn watcher_error(status: u32, stderr: &[u8], argument: &str) -> Error {
    let p = Program::Watcher;
    let stderr = &stderr_text(stderr);
    let diagnostic = diagnostic_of(p, stderr);
    let (kind, message) = match status {
        2 if !diagnostic.is_empty() => {
            (ErrorKind::Abnormal, format!("{} ended abnormally (exit status 2): {}", p.name(), diagnostic))
        }
        2 => (ErrorKind::NoArgument, format!("{} was started without a key code argument (exit status 2)", p.name())),
        3 => (
            ErrorKind::BadKey,
            format!("{} rejected its argument {:?}: not a key code from 1 to 255 (exit status 3)", p.name(), argument),
        ),
        s => (
            ErrorKind::Ended,
            format!("{} ended unexpectedly with status {}; it only ends when stopped{}", p.name(), describe_status(s), colon(stderr)),
        ),
    };
    Error::new(kind, p, message).with_run(Some(status), stderr, &diagnostic)
}

fn colon(stderr: &str) -> String {
    if stderr.is_empty() {
        String::new()
    } else {
        format!(": {}", stderr)
    }
}

/// A key code the watcher accepts, or the error the call gives instead of a panic.
pub(crate) fn check_key(vk: u32) -> Result<u8, Error> {
    if (1..=255).contains(&vk) {
        Ok(vk as u8)
    } else {
        Err(Error::new(
            ErrorKind::BadKey,
            Program::Watcher,
            format!("a virtual-key code is an integer from 1 to 255, not {}", vk),
        ))
    }
}

/// When a watcher that ended unexpectedly is started again.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Restart {
    /// The wait before the first restart; each further one waits twice as long. Default 500 ms.
    pub initial_delay: Duration,
    /// The longest wait. Default 30 s.
    pub max_delay: Duration,
    /// How many restarts in a row at most; `None` (the default) for no limit.
    pub max_attempts: Option<u32>,
}

impl Default for Restart {
    fn default() -> Restart {
        Restart { initial_delay: Duration::from_millis(500), max_delay: Duration::from_secs(30), max_attempts: None }
    }
}

impl Restart {
    /// The wait before restart number `attempt` (from 1), or `None` when no restart is due: the
    /// attempts are used up, or the end was one that a new start would meet again.
    pub(crate) fn delay(&self, attempt: u32, error: &Error) -> Option<Duration> {
        // Only a watcher that was running ends unexpectedly; a refused start would be refused again.
        if error.kind() != ErrorKind::Ended && error.kind() != ErrorKind::Abnormal {
            return None;
        }
        if self.max_attempts.map_or(false, |max| attempt > max) {
            return None;
        }
        let doublings = attempt.saturating_sub(1).min(31);
        let delay = self.initial_delay.checked_mul(1u32 << doublings).unwrap_or(self.max_delay);
        Some(delay.min(self.max_delay))
    }
}

/// Where a program is: `exe` when given, else in `dir`, the folder of the app's own executable
/// (where the Tauri bundler puts sidecars, their target-triple suffix stripped).
pub(crate) fn program_path(program: Program, exe: Option<&Path>, dir: Option<&Path>) -> PathBuf {
    match exe {
        Some(exe) => exe.to_path_buf(),
        None => {
            let file = format!("{}.exe", program.name());
            match dir {
                Some(dir) => dir.join(file),
                None => PathBuf::from(file),
            }
        }
    }
}

/// The folder of the running executable, if the system tells it.
pub(crate) fn own_dir() -> Option<PathBuf> {
    std::env::current_exe().ok().and_then(|p| p.parent().map(Path::to_path_buf))
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn lines_are_whole_however_the_reads_cut_them() {
        // Reads cut at every place, and a last line with no line feed.
        let cases: &[(&[&[u8]], &[&str])] = &[
            (&[b"DOWN\nUP\n"], &["DOWN", "UP"]),
            (&[b"DO", b"WN\nU", b"P", b"\n"], &["DOWN", "UP"]),
            (&[b"DOWN\r\n", b"UP\r", b"\n"], &["DOWN", "UP"]),
            (&[b"\n\n"], &["", ""]),
            (&[b"DOWN\nUP"], &["DOWN", "UP"]),
            (&[b"\xff\xfe\n"], &["\u{fffd}\u{fffd}"]),
        ];
        for (reads, want) in cases {
            let mut got = Vec::new();
            let mut s = LineSplitter::default();
            for r in *reads {
                s.push(r, |l| got.push(l));
            }
            s.finish(|l| got.push(l));
            assert_eq!(&got, want, "reads {:?}", reads);
        }
    }

    #[test]
    fn lines_alternate_and_an_end_while_down_gives_the_final_up() {
        let mut k = KeyState::default();
        assert_eq!(k.end(), None);
        assert_eq!(k.line("UP"), Change::Unexpected("UP".into()));
        assert_eq!(k.line("DOWN"), Change::Down);
        assert_eq!(k.line("DOWN"), Change::Unexpected("DOWN".into()));
        assert_eq!(k.line("down"), Change::Unexpected("down".into()));
        assert_eq!(k.line("UP"), Change::Up { from_key: true });
        assert_eq!(k.line("DOWN"), Change::Down);
        assert!(k.is_down());
        assert_eq!(k.end(), Some(Change::Up { from_key: false }));
        assert_eq!(k.end(), None);
        assert_eq!(k.line("DOWN"), Change::Down);
    }

    /// The table of end cases that every client's tests read: one map of column to raw field per row.
    fn end_cases() -> Vec<std::collections::HashMap<String, String>> {
        let path = concat!(env!("CARGO_MANIFEST_DIR"), "/../../tests/fixtures/end_cases.tsv");
        let text = std::fs::read_to_string(path).unwrap_or_else(|e| panic!("{}: {}", path, e));
        let mut rows = text.lines().filter(|l| !l.starts_with('#'));
        let header: Vec<String> = rows.next().expect("a header row").split('\t').map(str::to_owned).collect();
        rows.map(|l| {
            let fields: Vec<&str> = l.split('\t').collect();
            assert_eq!(fields.len(), header.len(), "{}", l);
            header.iter().cloned().zip(fields.iter().map(|f| f.to_string())).collect()
        })
        .collect()
    }

    /// A field's bytes: \t \n \r \\ and \xHH stand for themselves.
    fn unescape(field: &str) -> Vec<u8> {
        let (b, mut out, mut i) = (field.as_bytes(), Vec::new(), 0);
        while i < b.len() {
            let step = match (b[i], b.get(i + 1)) {
                (b'\\', Some(b't')) => (b'\t', 2),
                (b'\\', Some(b'n')) => (b'\n', 2),
                (b'\\', Some(b'r')) => (b'\r', 2),
                (b'\\', Some(b'\\')) => (b'\\', 2),
                (b'\\', Some(b'x')) => (u8::from_str_radix(&field[i + 2..i + 4], 16).expect(field), 4),
                (b'\\', _) => panic!("a stray backslash in {}", field),
                (c, _) => (c, 1),
            };
            out.push(step.0);
            i += step.1;
        }
        out
    }

    fn text(field: &str) -> String {
        String::from_utf8(unescape(field)).expect(field)
    }

    /// What one row of the table says against what the steps of a run give; the first difference.
    fn check_end_case(row: &std::collections::HashMap<String, String>) -> Result<(), String> {
        let status = match row["status"].strip_prefix("0x") {
            Some(hex) => u32::from_str_radix(hex, 16),
            None => row["status"].parse(),
        }
        .map_err(|e| e.to_string())?;
        let (stdout, stderr) = (unescape(&row["stdout"]), unescape(&row["stderr"]));
        let (error, events) = if row["program"] == "probe" {
            match probe_result(status, &stdout, &stderr, None) {
                Ok(answer) if row["kind"] == "answer" && answer == text(&row["answer"]) => return Ok(()),
                Ok(answer) => return Err(format!("the answer {:?}", answer)),
                Err(e) => (e, String::new()),
            }
        } else {
            // As a run's reader does: its lines as they come, then the end.
            let (mut key, mut lines, mut events) = (KeyState::default(), LineSplitter::default(), Vec::new());
            let mut on_line = |l: String| {
                events.push(match key.line(&l) {
                    Change::Down => "down",
                    Change::Up { .. } => "up",
                    Change::Unexpected(_) => "output",
                })
            };
            lines.push(&stdout, &mut on_line);
            lines.finish(&mut on_line);
            if key.end().is_some() {
                events.push("final-up");
            }
            (watcher_error(status, &stderr, "65"), events.join(" "))
        };
        let kind = match row["kind"].as_str() {
            "abnormal" => ErrorKind::Abnormal,
            "no-argument" => ErrorKind::NoArgument,
            "bad-key" => ErrorKind::BadKey,
            "ended" => ErrorKind::Ended,
            other => return Err(format!("the error {:?} ({}) where the table has {}", error.kind(), error, other)),
        };
        let message = error.to_string();
        // The probe has no restarts: each call is a run of its own.
        let restarts = row["program"] == "watcher" && Restart::default().delay(1, &error).is_some();
        let checks = [
            (error.kind() == kind, format!("kind {:?}", error.kind())),
            (error.status() == Some(status), format!("status {:?}", error.status())),
            (error.diagnostic() == text(&row["diagnostic"]), format!("diagnostic {:?}", error.diagnostic())),
            (events == row["events"], format!("events {:?}", events)),
            (restarts == (row["restart"] == "yes"), format!("restart {}", restarts)),
        ];
        if let Some((_, why)) = checks.iter().find(|(ok, _)| !ok) {
            return Err(why.clone());
        }
        for part in row["message_has"].split('|').filter(|p| !p.is_empty()).map(text) {
            if !message.contains(&part) {
                return Err(format!("message {:?} lacks {:?}", message, part));
            }
        }
        for part in row["message_lacks"].split('|').filter(|p| !p.is_empty()).map(text) {
            if message.contains(&part) {
                return Err(format!("message {:?} has {:?}", message, part));
            }
        }
        Ok(())
    }

    #[test]
    fn every_end_case_of_the_shared_table() {
        let rows = end_cases();
        let failures: Vec<String> = rows
            .iter()
            .filter_map(|row| check_end_case(row).err().map(|why| format!("{}/{}: {}", row["program"], row["case"], why)))
            .collect();
        for program in ["probe", "watcher"] {
            assert!(rows.iter().any(|row| row["program"] == program), "no {} rows", program);
        }
        assert!(failures.is_empty(), "{}", failures.join("\n"));
    }

    #[test]
    fn a_probe_that_had_to_be_terminated_is_a_timeout_whatever_its_status() {
        for status in [0, 1, 2] {
            let e = probe_result(status, b"x.exe", b"", Some(Duration::from_millis(300))).unwrap_err();
            assert_eq!((e.kind(), e.program()), (ErrorKind::Timeout, Program::Probe), "status {}", status);
            assert!(e.to_string().contains("300 ms"), "{}", e);
        }
    }

    #[test]
    fn key_codes_outside_one_to_255_are_errors() {
        for (vk, ok) in [(0, false), (1, true), (0x56, true), (255, true), (256, false), (u32::MAX, false)] {
            assert_eq!(check_key(vk).is_ok(), ok, "vk {}", vk);
            if !ok {
                assert_eq!(check_key(vk).unwrap_err().kind(), ErrorKind::BadKey);
            }
        }
    }

    #[test]
    fn restart_waits_double_up_to_the_cap_and_only_after_a_running_watcher_ended() {
        let r = Restart { initial_delay: Duration::from_millis(100), max_delay: Duration::from_millis(1000), max_attempts: Some(6) };
        let ended = watcher_error(1, b"", "65");
        let ms: Vec<Option<u128>> = (1..=7).map(|a| r.delay(a, &ended).map(|d| d.as_millis())).collect();
        assert_eq!(ms, [Some(100), Some(200), Some(400), Some(800), Some(1000), Some(1000), None]);
        assert_eq!(r.delay(1, &watcher_error(2, b"zol_ptt_hook: cannot load user32.dll (126)", "65")), Some(Duration::from_millis(100)));
        for refused in [watcher_error(3, b"", "65"), watcher_error(2, b"", ""), check_key(0).unwrap_err()] {
            assert_eq!(r.delay(1, &refused), None, "{}", refused);
        }
        let start = Error::new(ErrorKind::Start, Program::Watcher, "cannot start".into());
        assert_eq!(r.delay(1, &start), None);
        // No overflow however long it has gone on.
        let unbounded = Restart::default();
        assert_eq!(unbounded.delay(u32::MAX, &ended), Some(Duration::from_secs(30)));
        assert_eq!(unbounded.delay(1, &ended), Some(Duration::from_millis(500)));
    }

    #[test]
    fn programs_are_next_to_the_app_unless_a_path_is_given() {
        let dir = Path::new("C:/Program Files/App");
        assert_eq!(program_path(Program::Watcher, None, Some(dir)), dir.join("zol_ptt_hook.exe"));
        assert_eq!(program_path(Program::Probe, None, Some(dir)), dir.join("tarvel_foreground.exe"));
        let own = Path::new("D:/tools/probe.exe");
        assert_eq!(program_path(Program::Probe, Some(own), Some(dir)), own);
        assert_eq!(program_path(Program::Probe, None, None), Path::new("tarvel_foreground.exe"));
        let exe_dir = own_dir().unwrap();
        assert_eq!(std::env::current_exe().unwrap().parent().unwrap(), exe_dir);
    }
}
