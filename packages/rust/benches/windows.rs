//! The crate's cost under Wine, figures only: the probe through the crate against the probe
//! started directly, and the watcher's release latency through the crate against the raw pipe.
//! DESKTOP_NATIVE_HELPERS_DIST names the folder of the programs; DNH_BENCH_RUNS and
//! DNH_BENCH_PRESSES how many of each (50 and 100).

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

    use crate::win32::key;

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
        println!("  {:<52} median={:.2}ms p95={:.2}ms max={:.2}ms mean={:.2}ms", label, p50, p95, max, mean);
        (p50, mean)
    }

    fn direct_probe(exe: &PathBuf, flags: u32) -> Result<String, String> {
        use std::os::windows::process::CommandExt;
        let mut child = Command::new(exe)
            .creation_flags(flags)
            .stdin(Stdio::null())
            .stdout(Stdio::piped())
            .stderr(Stdio::piped())
            .spawn()
            .map_err(|e| e.to_string())?;
        let mut out = String::new();
        child.stdout.take().ok_or("no pipe")?.read_to_string(&mut out).map_err(|e| e.to_string())?;
        let status = child.wait().map_err(|e| e.to_string())?;
        if status.success() {
            Ok(out)
        } else {
            Err(format!("status {:?}", status.code()))
        }
    }

    pub fn main() {
        let dist = PathBuf::from(std::env::var_os("DESKTOP_NATIVE_HELPERS_DIST").expect("DESKTOP_NATIVE_HELPERS_DIST"));
        let probe = dist.join("tarvel_foreground.exe");
        let watcher = dist.join("zol_ptt_hook.exe");
        let runs = setting("DNH_BENCH_RUNS", 50).max(1);
        let presses = setting("DNH_BENCH_PRESSES", 100).max(1);

        println!("probe run: call to answer, {} runs of each, alternating, after one warm-up run each", runs);
        const CREATE_NO_WINDOW: u32 = 0x0800_0000;
        let mut through = Vec::new();
        let mut direct = Vec::new();
        let mut plain = Vec::new();
        let mut crate_probe = Probe::new();
        crate_probe.exe(&probe);
        for i in 0..=runs {
            let t = Instant::now();
            if let Err(e) = crate_probe.run() {
                println!("  the probe through the crate failed: {}", e);
                return;
            }
            let a = ms(t.elapsed());
            let time_direct = |flags| {
                let t = Instant::now();
                direct_probe(&probe, flags).map(|_| ms(t.elapsed()))
            };
            let (b, c) = match (time_direct(CREATE_NO_WINDOW), time_direct(0)) {
                (Ok(b), Ok(c)) => (b, c),
                (Err(e), _) | (_, Err(e)) => return println!("  the probe started directly failed: {}", e),
            };
            if i > 0 {
                through.push(a);
                direct.push(b);
                plain.push(c);
            }
        }
        let (c50, cmean) = line("through the crate (suspended, job, resumed):", &mut through);
        let (d50, dmean) = line("directly, std::process::Command, CREATE_NO_WINDOW:", &mut direct);
        let (p50, pmean) = line("directly, std::process::Command, no flags:", &mut plain);
        println!("  ratio crate/direct with CREATE_NO_WINDOW: {:.3} (medians), {:.3} (means)", c50 / d50, cmean / dmean);
        println!("  ratio crate/direct with no flags:         {:.3} (medians), {:.3} (means)", c50 / p50, cmean / pmean);
        println!("  (a GUI parent passes CREATE_NO_WINDOW, or the console-subsystem probe opens a console window)");

        println!();
        println!("release latency: SendInput of the key-up until the app has the up, {} presses of key {} each,", presses, VK);
        println!("holds 60-140 ms and gaps 60-120 ms, varied so releases fall at every point of the poll cycle");
        let mut via_crate = match crate_latency(&watcher, presses) {
            Ok(v) => v,
            Err(e) => return println!("  through the crate: {}", e),
        };
        let mut raw = match raw_latency(&watcher, presses) {
            Ok(v) => v,
            Err(e) => return println!("  raw pipe: {}", e),
        };
        let (c50, cmean) = line("through the crate (Event::Up from the channel):", &mut via_crate);
        let (r50, rmean) = line("the raw pipe (the read that brought \"UP\"):", &mut raw);
        println!("  ratio crate/raw: {:.3} (medians), {:.3} (means)", c50 / r50, cmean / rmean);
    }

    /// The holds and gaps of bench/ptt_latency.sh's parent, from the same generator.
    struct Pace(u32);
    impl Pace {
        fn next(&mut self, range: u32) -> u64 {
            self.0 = self.0.wrapping_mul(1_103_515_245).wrapping_add(12345);
            u64::from((self.0 >> 16) % range)
        }
    }

    fn crate_latency(watcher: &PathBuf, presses: usize) -> Result<Vec<f64>, String> {
        let w = Watch::new(u32::from(VK)).exe(watcher).start().map_err(|e| e.to_string())?;
        let wait = |want_down: bool| -> Result<Instant, String> {
            match w.events().recv_timeout(Duration::from_secs(5)) {
                Ok(Event::Down) if want_down => Ok(Instant::now()),
                Ok(Event::Up { from_key: true }) if !want_down => Ok(Instant::now()),
                other => Err(format!("got {:?}", other)),
            }
        };
        let mut pace = Pace(12345);
        let mut samples = Vec::new();
        for i in 0..=presses {
            let (hold, gap) = (60 + pace.next(81), 60 + pace.next(61));
            let down_at = Instant::now();
            key(VK, false);
            wait(true).map_err(|e| {
                key(VK, true);
                e
            })?;
            let held = down_at.elapsed();
            if held < Duration::from_millis(hold) {
                std::thread::sleep(Duration::from_millis(hold) - held);
            }
            let sent = Instant::now();
            key(VK, true);
            let arrived = wait(false)?;
            if i > 0 {
                samples.push(ms(arrived - sent));
            }
            std::thread::sleep(Duration::from_millis(gap));
        }
        w.stop();
        Ok(samples)
    }

    fn raw_latency(watcher: &PathBuf, presses: usize) -> Result<Vec<f64>, String> {
        let mut child = Command::new(watcher)
            .arg(VK.to_string())
            .stdin(Stdio::null())
            .stdout(Stdio::piped())
            .stderr(Stdio::piped())
            .spawn()
            .map_err(|e| e.to_string())?;
        let mut out = child.stdout.take().ok_or("no pipe")?;
        let mut pending = Vec::new();
        let mut read_line = |want: &[u8]| -> Result<Instant, String> {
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
        let mut pace = Pace(12345);
        let mut samples = Vec::new();
        let result = (|| {
            for i in 0..=presses {
                let (hold, gap) = (60 + pace.next(81), 60 + pace.next(61));
                let down_at = Instant::now();
                key(VK, false);
                read_line(b"DOWN\n")?;
                let held = down_at.elapsed();
                if held < Duration::from_millis(hold) {
                    std::thread::sleep(Duration::from_millis(hold) - held);
                }
                let sent = Instant::now();
                key(VK, true);
                let arrived = read_line(b"UP\n")?;
                if i > 0 {
                    samples.push(ms(arrived - sent));
                }
                std::thread::sleep(Duration::from_millis(gap));
            }
            Ok(())
        })();
        key(VK, true);
        let _ = child.kill();
        let _ = child.wait();
        result.map(|()| samples)
    }
}
