//! The crate's cost under Wine, figures only: the probe through the crate against the fastest raw
//! start of it in the same run, and the watcher's release latency through the crate against a raw
//! watcher's pipe on the same presses, in blocks taken in turn.
//! DESKTOP_NATIVE_HELPERS_DIST names the folder of the programs; DNH_BENCH_RUNS and
//! DNH_BENCH_PRESSES how many of each (100 and 100).

#[cfg(not(windows))]
fn main() {
    println!("(the benchmark runs only when built for Windows)");
}

#[cfg(windows)]
fn main() {
    win::main();
}

#[cfg(windows)]
#[path = "../tests/support/win32.rs"]
mod win32;

#[cfg(windows)]
mod win {
    use std::io::Read;
    use std::path::PathBuf;
    use std::process::{Command, Stdio};
    use std::time::{Duration, Instant};

    use desktop_native_helpers::{Event, Probe, Watch};

    use crate::win32::{drain, key};

    const VK: u16 = 65;

    fn setting(name: &str, default: usize) -> usize {
        std::env::var(name).ok().and_then(|v| v.parse().ok()).unwrap_or(default)
    }

    fn ms(d: Duration) -> f64 {
        d.as_secs_f64() * 1000.0
    }

    /// p50, p95, max and mean of the samples, in milliseconds.
    fn summary(samples: &mut Vec<f64>) -> (f64, f64, f64, f64) {
        samples.sort_by(|a, b| a.partial_cmp(b).unwrap_or(std::cmp::Ordering::Equal));
        let at = |q: f64| samples[((samples.len() - 1) as f64 * q).round() as usize];
        let mean = samples.iter().sum::<f64>() / samples.len() as f64;
        (at(0.5), at(0.95), samples[samples.len() - 1], mean)
    }

    fn line(label: &str, samples: &mut Vec<f64>) -> (f64, f64) {
        let (p50, p95, max, mean) = summary(samples);
        println!("  {:<56} median={:.2}ms p95={:.2}ms max={:.2}ms mean={:.2}ms", label, p50, p95, max, mean);
        (p50, mean)
    }

    /// How a raw start tells the probe's end: its pipes read to their end, or its process waited
    /// for and then what the pipes hold taken.
    #[derive(Clone, Copy)]
    enum End {
        Read,
        WaitDrain,
    }

    fn direct_probe(exe: &PathBuf, flags: u32, end: End) -> Result<String, String> {
        use std::os::windows::process::CommandExt;
        let mut child = Command::new(exe)
            .creation_flags(flags)
            .stdin(Stdio::null())
            .stdout(Stdio::piped())
            .stderr(Stdio::piped())
            .spawn()
            .map_err(|e| e.to_string())?;
        let (mut stdout, mut stderr) = (child.stdout.take().ok_or("no pipe")?, child.stderr.take().ok_or("no pipe")?);
        let (out, status) = match end {
            End::Read => {
                let (mut out, mut err) = (Vec::new(), Vec::new());
                stdout.read_to_end(&mut out).map_err(|e| e.to_string())?;
                stderr.read_to_end(&mut err).map_err(|e| e.to_string())?;
                (out, child.wait().map_err(|e| e.to_string())?)
            }
            End::WaitDrain => {
                let status = child.wait().map_err(|e| e.to_string())?;
                let _ = drain(&mut stderr);
                (drain(&mut stdout), status)
            }
        };
        if status.success() {
            Ok(String::from_utf8_lossy(&out).into_owned())
        } else {
            Err(format!("status {:?}", status.code()))
        }
    }

    pub fn main() {
        let dist = PathBuf::from(std::env::var_os("DESKTOP_NATIVE_HELPERS_DIST").expect("DESKTOP_NATIVE_HELPERS_DIST"));
        let probe = dist.join("tarvel_foreground.exe");
        let watcher = dist.join("zol_ptt_hook.exe");
        let runs = setting("DNH_BENCH_RUNS", 100).max(1);
        let presses = setting("DNH_BENCH_PRESSES", 100).max(1);

        const DETACHED_PROCESS: u32 = 0x0000_0008;
        const CREATE_NO_WINDOW: u32 = 0x0800_0000;
        // The raw starts the baseline is the fastest of, then two for comparison only: a console
        // without a window, for which Wine starts a console host that holds the pipes, so that
        // their end comes later than the process's.
        let raw: [(&str, u32, End); 6] = [
            ("flags 0, pipes read to their end:", 0, End::Read),
            ("flags 0, waited for, then drained:", 0, End::WaitDrain),
            ("DETACHED_PROCESS, pipes read to their end:", DETACHED_PROCESS, End::Read),
            ("DETACHED_PROCESS, waited for, then drained:", DETACHED_PROCESS, End::WaitDrain),
            ("CREATE_NO_WINDOW, pipes read to their end:", CREATE_NO_WINDOW, End::Read),
            ("CREATE_NO_WINDOW, waited for, then drained:", CREATE_NO_WINDOW, End::WaitDrain),
        ];
        let baselines = 4;
        println!("probe run: call to answer, {} runs of each, in turn (the order rotating), after one warm-up round", runs);
        let mut through = Vec::new();
        let mut direct: Vec<Vec<f64>> = raw.iter().map(|_| Vec::new()).collect();
        let mut crate_probe = Probe::new();
        crate_probe.exe(&probe);
        for i in 0..=runs {
            for k in 0..=raw.len() {
                let which = (i + k) % (raw.len() + 1);
                let t = Instant::now();
                if which == raw.len() {
                    if let Err(e) = crate_probe.run() {
                        return println!("  the probe through the crate failed: {}", e);
                    }
                } else if let Err(e) = direct_probe(&probe, raw[which].1, raw[which].2) {
                    return println!("  the probe started directly ({}) failed: {}", raw[which].0, e);
                }
                let took = ms(t.elapsed());
                if i > 0 {
                    if which == raw.len() {
                        through.push(took);
                    } else {
                        direct[which].push(took);
                    }
                }
            }
        }
        let (c50, cmean) = line("through the crate (suspended, job, resumed):", &mut through);
        let mut figures = Vec::new();
        for ((label, _, _), samples) in raw.iter().zip(direct.iter_mut()) {
            figures.push(line(&format!("directly, {}", label), samples));
        }
        let best = (0..baselines).min_by(|&a, &b| figures[a].0.partial_cmp(&figures[b].0).unwrap_or(std::cmp::Ordering::Equal)).unwrap_or(0);
        let (b50, bmean) = figures[best];
        println!("  baseline: the fastest raw start of this run by median, {}", raw[best].0.trim_end_matches(':'));
        println!("  ratio crate/baseline: {:.3} (medians), {:.3} (means)", c50 / b50, cmean / bmean);

        println!();
        println!("release latency: SendInput of the key-up until the app has the up, {} presses of key {} each,", presses, VK);
        println!("holds 60-140 ms and gaps 60-120 ms, varied so releases fall at every point of the poll cycle;");
        println!("in blocks of {} presses, each block pressed the same way for a watcher through the crate and then", BLOCK);
        println!("for a raw one, or the other way round (one watcher at a time, so neither takes the other's core)");
        let (mut via_crate, mut raw) = (Vec::new(), Vec::new());
        for block in 0..(presses + BLOCK - 1) / BLOCK {
            let n = BLOCK.min(presses - block * BLOCK);
            let seed = 12345 + block as u32;
            for kind in [block % 2, 1 - block % 2] {
                let got = if kind == 0 { crate_latency(&watcher, n, seed) } else { raw_latency(&watcher, n, seed) };
                match got {
                    Ok(v) if kind == 0 => via_crate.extend(v),
                    Ok(v) => raw.extend(v),
                    Err(e) => return println!("  {}: {}", if kind == 0 { "through the crate" } else { "raw pipe" }, e),
                }
            }
        }
        let (c50, cmean) = line("through the crate (Event::Up from the channel):", &mut via_crate);
        let (r50, rmean) = line("the raw pipe (the read that brought \"UP\"):", &mut raw);
        println!("  ratio crate/raw: {:.3} (medians), {:.3} (means)", c50 / r50, cmean / rmean);
    }

    /// Presses per block of the latency figures: each block starts its watcher afresh.
    const BLOCK: usize = 10;

    /// The holds and gaps of bench/ptt_latency.sh's parent, from the same generator.
    struct Pace(u32);
    impl Pace {
        fn next(&mut self, range: u32) -> u64 {
            self.0 = self.0.wrapping_mul(1_103_515_245).wrapping_add(12345);
            u64::from((self.0 >> 16) % range)
        }
    }

    /// Presses the key `presses` times after one press for warming up, paced from `seed`;
    /// `report(down)` waits for the watcher's down or up and gives when it came. The release
    /// latencies.
    fn press_and_time(presses: usize, seed: u32, mut report: impl FnMut(bool) -> Result<Instant, String>) -> Result<Vec<f64>, String> {
        let mut pace = Pace(seed);
        let mut samples = Vec::new();
        for i in 0..=presses {
            let (hold, gap) = (60 + pace.next(81), 60 + pace.next(61));
            let down_at = Instant::now();
            key(VK, false);
            report(true).map_err(|e| {
                key(VK, true);
                e
            })?;
            let held = down_at.elapsed();
            if held < Duration::from_millis(hold) {
                std::thread::sleep(Duration::from_millis(hold) - held);
            }
            let sent = Instant::now();
            key(VK, true);
            let arrived = report(false)?;
            if i > 0 {
                samples.push(ms(arrived - sent));
            }
            std::thread::sleep(Duration::from_millis(gap));
        }
        Ok(samples)
    }

    fn crate_latency(watcher: &PathBuf, presses: usize, seed: u32) -> Result<Vec<f64>, String> {
        let w = Watch::new(u32::from(VK)).exe(watcher).start().map_err(|e| e.to_string())?;
        let wait = |want_down: bool| -> Result<Instant, String> {
            match w.events().recv_timeout(Duration::from_secs(5)) {
                Ok(Event::Down) if want_down => Ok(Instant::now()),
                Ok(Event::Up { from_key: true }) if !want_down => Ok(Instant::now()),
                other => Err(format!("got {:?}", other)),
            }
        };
        let samples = press_and_time(presses, seed, wait);
        w.stop();
        samples
    }

    fn raw_latency(watcher: &PathBuf, presses: usize, seed: u32) -> Result<Vec<f64>, String> {
        let mut child = Command::new(watcher)
            .arg(VK.to_string())
            .stdin(Stdio::null())
            .stdout(Stdio::piped())
            .stderr(Stdio::piped())
            .spawn()
            .map_err(|e| e.to_string())?;
        let mut out = child.stdout.take().ok_or("no pipe")?;
        let mut pending = Vec::new();
        // The time the read that completed the line returned.
        let read_line = |down: bool| -> Result<Instant, String> {
            let want: &[u8] = if down { b"DOWN\n" } else { b"UP\n" };
            let mut buffer = [0u8; 64];
            while !pending.ends_with(b"\n") {
                let n = out.read(&mut buffer).map_err(|e| e.to_string())?;
                if n == 0 {
                    return Err("the watcher ended".into());
                }
                pending.extend_from_slice(&buffer[..n]);
            }
            let at = Instant::now();
            let got = std::mem::take(&mut pending);
            if got == want {
                Ok(at)
            } else {
                Err(format!("read {:?}", String::from_utf8_lossy(&got)))
            }
        };
        let samples = press_and_time(presses, seed, read_line);
        key(VK, true);
        let _ = child.kill();
        let _ = child.wait();
        samples
    }
}
