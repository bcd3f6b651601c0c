// The Java library's suite, run in Windows java.exe under Wine against the real programs: a table of
// cases, each printing PASS or FAIL with its name. In the library's package, so that the handle list
// can be checked with a pipe of the native layer's own.
package example.desktopnativehelpers;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import javax.swing.SwingUtilities;

public final class Suite {
    static final int VK = 0x87; // F24: no key of the desktop's own
    static final Duration WITHIN = Duration.ofSeconds(10);

    interface Case {
        void run() throws Exception;
    }

    static final class Failed extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Failed(String why) { super(why); }
    }

    static void check(boolean ok, String why) {
        if (!ok) throw new Failed(why);
    }

    // --- the user at the keyboard: press_key.exe, started before any helper, answers "ok" once a change is in ---
    static Process presser;
    static OutputStream presserIn;
    static BufferedReader presserOut;

    static void press(boolean down) throws IOException {
        presserIn.write(((down ? "down " : "up ") + VK + "\n").getBytes(StandardCharsets.US_ASCII));
        presserIn.flush();
        String answer = presserOut.readLine();
        check("ok".equals(answer), "the presser answered " + answer);
    }

    /** Every event of one watcher, in order, with whether it came on the Swing event thread. */
    static final class Recorder implements KeyListener {
        final BlockingQueue<String> events = new LinkedBlockingQueue<>();
        final List<String> all = new ArrayList<>();
        volatile boolean offEdt;
        volatile boolean wantEdt;
        volatile RuntimeException throwOnDown;
        volatile java.util.concurrent.CountDownLatch holdDown;

        void put(String what) {
            if (wantEdt && !SwingUtilities.isEventDispatchThread()) offEdt = true;
            events.add(what);
        }

        @Override public void onDown() {
            put("down");
            if (throwOnDown != null) throw throwOnDown;
            java.util.concurrent.CountDownLatch hold = holdDown;
            if (hold != null) {
                try {
                    hold.await(6 * WITHIN.toMillis(), TimeUnit.MILLISECONDS); // the case lets it go sooner
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }
        @Override public void onUp(boolean fromKey) { put(fromKey ? "up" : "final-up"); }
        @Override public void onRestart(int attempt, Duration delay, HelperException cause) {
            put("restart " + attempt + " " + delay.toMillis() + " " + cause.kind());
        }
        @Override public void onUnexpectedOutput(String line) { put("unexpected " + line); }
        @Override public void onListenerError(Throwable error) { put("listener-error " + error.getMessage()); }
        @Override public void onEnd(int status, HelperException error) { put("end " + (error == null ? "closed" : error.kind())); }

        /** The next events are exactly these, each within WITHIN. */
        void expect(String... want) throws InterruptedException {
            for (String w : want) {
                String got = events.poll(WITHIN.toMillis(), TimeUnit.MILLISECONDS);
                if (got != null) all.add(got);
                check(w.equals(got), "expected " + w + " after " + all + ", got " + got);
            }
        }

        /** Nothing more comes within a moment. */
        void quiet() throws InterruptedException {
            String got = events.poll(500, TimeUnit.MILLISECONDS);
            check(got == null, "after " + all + " came " + got);
        }
    }

    static boolean ends(long pid, Duration within) throws Exception {
        Optional<ProcessHandle> h = ProcessHandle.of(pid);
        if (!h.isPresent()) return true;
        try {
            h.get().onExit().get(within.toMillis(), TimeUnit.MILLISECONDS);
            return true;
        } catch (java.util.concurrent.TimeoutException e) {
            return false;
        }
    }

    static void kill(long pid) {
        ProcessHandle.of(pid).ifPresent(ProcessHandle::destroyForcibly);
    }

    static List<Long> pids(Path log) throws IOException {
        List<Long> got = new ArrayList<>();
        if (!Files.exists(log)) return got;
        for (String line : Files.readAllLines(log)) if (!line.trim().isEmpty()) got.add(Long.parseLong(line.trim()));
        return got;
    }

    /** The stand-in's runs once there are n, each by its pid. */
    static List<Long> waitRuns(int n) throws Exception {
        long until = System.nanoTime() + WITHIN.toNanos();
        while (pids(standinLog).size() < n && System.nanoTime() < until) Thread.sleep(50);
        List<Long> p = pids(standinLog);
        check(p.size() == n, "runs: " + p.size() + " of " + n);
        return p;
    }

    static Path standin;
    static Path standinLog;
    static Path scratch;

    // --- the cases ---
    static Map<String, Case> cases() {
        Map<String, Case> t = new LinkedHashMap<>();
        t.put("watcher-down-and-up-from-the-key-then-end-on-close-once-the-process-is-gone", () -> {
            Recorder r = new Recorder();
            KeyWatcher w = KeyWatcher.start(VK, r);
            int pid = w.pid();
            check(pid != 0, "no pid");
            press(true);
            r.expect("down");
            press(false);
            r.expect("up");
            w.close();
            check(ends(pid, Duration.ZERO), "close() returned before the program was gone");
            check(w.pid() == 0, "a pid after close()");
            r.expect("end closed");
            r.quiet();
        });
        t.put("a-key-held-at-start-gives-down-at-once-and-close-while-down-gives-the-final-up-before-the-end", () -> {
            press(true);
            try {
                Recorder r = new Recorder();
                KeyWatcher w = KeyWatcher.start(VK, r);
                r.expect("down");
                w.close();
                r.expect("final-up", "end closed");
                r.quiet();
            } finally {
                press(false);
            }
        });
        t.put("killed-from-outside-while-down-gives-the-final-up-then-the-end-with-ended", () -> {
            Recorder r = new Recorder();
            KeyWatcher w = KeyWatcher.start(VK, r);
            try {
                press(true);
                r.expect("down");
                kill(w.pid());
                r.expect("final-up", "end ENDED");
            } finally {
                press(false);
                w.close();
            }
            r.quiet();
        });
        t.put("restart-waits-doubling-with-a-new-process-each-time-the-least-again-after-a-healthy-run-and-close-ends-it", () -> {
            // A run counts as healthy after 1.5 s here, not 30 s.
            long kept = Protocol.restartResetNanos;
            Protocol.restartResetNanos = 1_500_000_000L;
            Recorder r = new Recorder();
            KeyWatcher w = KeyWatcher.builder(VK).listener(r).restart(RestartPolicy.of(Duration.ofMillis(100), Duration.ofMillis(150), 0)).start();
            try {
                int first = w.pid();
                kill(first);
                r.expect("restart 1 100 ENDED");
                int second = waitPid(w, first);
                check(second != first, "no new process after the restart");
                kill(second);
                r.expect("restart 2 150 ENDED");
                int third = waitPid(w, second);
                Thread.sleep(2500);
                kill(third);
                r.expect("restart 1 100 ENDED");
                waitPid(w, third);
                press(true);
                r.expect("down");
                press(false);
                r.expect("up");
            } finally {
                w.close();
                Protocol.restartResetNanos = kept;
            }
            r.expect("end closed");
            r.quiet();
        });
        t.put("close-while-a-restart-waits-ends-the-wait-with-no-start", () -> {
            Recorder r = new Recorder();
            KeyWatcher w = KeyWatcher.builder(VK).listener(r).restart(RestartPolicy.of(Duration.ofMinutes(5), Duration.ofMinutes(5), 0)).start();
            kill(w.pid());
            r.expect("restart 1 300000 ENDED");
            w.close();
            check(w.pid() == 0 && w.isEnded(), "still running after close()");
            r.expect("end closed");
            r.quiet();
        });
        t.put("a-restart-whose-program-is-gone-ends-with-start-and-close-returns-at-once", () -> {
            Path copy = scratch.resolve("restart").resolve("zol_ptt_hook.exe");
            Files.createDirectories(copy.getParent());
            Files.copy(Programs.cacheDir().resolve("zol_ptt_hook.exe"), copy, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
            Recorder r = new Recorder();
            KeyWatcher w = KeyWatcher.builder(VK).listener(r).program(copy).restart(RestartPolicy.of(Duration.ofSeconds(2), Duration.ofSeconds(2), 0)).start();
            int pid = w.pid();
            kill(pid);
            r.expect("restart 1 2000 ENDED");
            check(ends(pid, WITHIN), "the killed watcher still runs");
            Files.delete(copy);
            r.expect("end START");
            w.close();
            check(w.isEnded() && w.pid() == 0, "not ended");
            r.quiet();
        });
        t.put("restart-policy-refuses-a-zero-or-negative-wait-and-a-longest-below-the-first", () -> {
            for (Duration[] d : new Duration[][] {{Duration.ZERO, Duration.ofSeconds(1)}, {Duration.ofMillis(-1), Duration.ofSeconds(1)},
                    {Duration.ofSeconds(2), Duration.ofSeconds(1)}}) {
                try {
                    RestartPolicy.of(d[0], d[1], 0);
                    throw new Failed("accepted " + d[0] + ", " + d[1]);
                } catch (IllegalArgumentException expected) {
                    // refused
                }
            }
            RestartPolicy p = RestartPolicy.standard();
            check(p.delay(1).toMillis() == 500 && p.delay(2).toMillis() == 1000 && p.delay(7).toMillis() == 30000
                && p.delay(100).toMillis() == 30000, "standard delays " + p.delay(1) + " " + p.delay(2) + " " + p.delay(7));
        });
        t.put("a-key-outside-1-255-throws-before-anything-starts-and-a-missing-program-throws-start", () -> {
            for (int vk : new int[] {0, 256, -1}) {
                try {
                    KeyWatcher.builder(vk).program(Paths.get("C:\\nowhere\\zol_ptt_hook.exe")).start();
                    throw new Failed("key " + vk + " accepted");
                } catch (IllegalArgumentException expected) {
                    // refused before the program was looked for
                }
            }
            try {
                KeyWatcher.builder(VK).program(scratch.resolve("missing.exe")).start();
                throw new Failed("a missing program started");
            } catch (HelperException e) {
                check(e.kind() == HelperException.Kind.START, "kind " + e.kind());
            }
            try {
                ForegroundProbe.query(WITHIN, scratch.resolve("missing.exe"));
                throw new Failed("a missing probe answered");
            } catch (HelperException e) {
                check(e.kind() == HelperException.Kind.START, "probe kind " + e.kind());
            }
        });
        t.put("a-throwing-listener-is-told-and-the-watcher-goes-on", () -> {
            Recorder r = new Recorder();
            r.throwOnDown = new IllegalStateException("app bug");
            AtomicInteger uncaught = new AtomicInteger();
            Thread.UncaughtExceptionHandler before = Thread.getDefaultUncaughtExceptionHandler();
            Thread.setDefaultUncaughtExceptionHandler((th, e) -> uncaught.incrementAndGet());
            try (KeyWatcher w = KeyWatcher.start(VK, r)) {
                press(true);
                r.expect("down", "listener-error app bug");
                press(false);
                r.expect("up");
            } finally {
                Thread.setDefaultUncaughtExceptionHandler(before);
            }
            r.expect("end closed");
            check(uncaught.get() == 0, uncaught.get() + " exceptions reached a thread unhandled");
        });
        t.put("events-come-on-the-swing-event-thread-and-close-from-a-listener-there-returns", () -> {
            Recorder r = new Recorder();
            r.wantEdt = true;
            KeyWatcher[] held = new KeyWatcher[1];
            CompletableFuture<Void> closed = new CompletableFuture<>();
            KeyWatcher w = KeyWatcher.start(VK, new KeyListener() {
                @Override public void onDown() { r.onDown(); }
                @Override public void onUp(boolean fromKey) {
                    r.onUp(fromKey);
                    held[0].close();
                    closed.complete(null);
                }
                @Override public void onEnd(int status, HelperException error) { r.onEnd(status, error); }
            }, SwingUtilities::invokeLater);
            held[0] = w;
            press(true);
            r.expect("down");
            press(false);
            r.expect("up", "end closed");
            closed.get(WITHIN.toMillis(), TimeUnit.MILLISECONDS);
            check(!r.offEdt, "an event came off the event thread");
        });
        t.put("an-executor-that-throws-loses-the-events-it-refused-and-the-watcher-goes-on", () -> {
            // As an executor of a UI that has gone, or one not set up, would: the first hand-off
            // throws, the next ones run.
            Recorder r = new Recorder();
            AtomicInteger calls = new AtomicInteger();
            java.util.concurrent.ExecutorService ui = java.util.concurrent.Executors.newSingleThreadExecutor();
            try {
                KeyWatcher w = KeyWatcher.start(VK, r, task -> {
                    if (calls.incrementAndGet() == 1) throw new IllegalStateException("no UI yet");
                    ui.execute(task);
                });
                long before = KeyWatcher.lastRead;
                press(true);
                readSince(before);
                press(false);
                r.expect("up");
                w.close();
                r.expect("end closed");
                check(calls.get() >= 2, "the executor was called " + calls.get() + " times");
            } finally {
                ui.shutdown();
            }
        });
        t.put("close-from-a-listener-on-the-watchers-own-thread-returns-and-the-final-up-and-the-end-follow", () -> {
            Recorder r = new Recorder();
            KeyWatcher[] held = new KeyWatcher[1];
            CompletableFuture<Boolean> gone = new CompletableFuture<>();
            KeyWatcher w = KeyWatcher.start(VK, new KeyListener() {
                @Override public void onDown() {
                    r.onDown();
                    int pid = held[0].pid();
                    held[0].close();
                    gone.complete(!ProcessHandle.of(pid).map(ProcessHandle::isAlive).orElse(false));
                }
                @Override public void onUp(boolean fromKey) { r.onUp(fromKey); }
                @Override public void onEnd(int status, HelperException error) { r.onEnd(status, error); }
            });
            held[0] = w;
            press(true);
            r.expect("down", "final-up", "end closed");
            check(gone.get(WITHIN.toMillis(), TimeUnit.MILLISECONDS), "close() returned while the program still ran");
            press(false);
            r.quiet();
        });
        t.put("the-probe-answers-blocking-and-async-alike", () -> {
            String a = ForegroundProbe.query(WITHIN);
            String b = ForegroundProbe.queryAsync(WITHIN).get();
            check(a != null && a.equals(b), "answers " + a + " and " + b);
            check(!a.contains("\\") && a.equals(a.trim()), "not a file name: " + a);
        });
        t.put("forty-probes-at-once-all-answer-from-shared-runs", () -> {
            List<CompletableFuture<String>> all = new ArrayList<>();
            for (int i = 0; i < 40; i++) all.add(ForegroundProbe.queryAsync(Duration.ofSeconds(30)));
            String first = all.get(0).get();
            for (CompletableFuture<String> f : all) check(first.equals(f.get()), "answers differ: " + first + ", " + f.get());
        });
        t.put("a-probe-timeout-throws-timeout-and-terminates-its-run", () -> {
            int before = pids(standinLog).size();
            try {
                ForegroundProbe.query(Duration.ofMillis(1500), standin);
                throw new Failed("answered");
            } catch (HelperException e) {
                check(e.kind() == HelperException.Kind.TIMEOUT, "kind " + e.kind());
            }
            List<Long> p = pids(standinLog);
            check(p.size() == before + 1, "runs " + p.subList(before, p.size()));
            check(ends(p.get(before), WITHIN), "the run nobody waits for still runs");
        });
        t.put("a-cancelled-probe-future-gives-up-the-call-and-a-run-ends-once-its-last-caller-has-left", () -> {
            int before = pids(standinLog).size();
            // x starts a run; y and z, asking meanwhile, share the next one.
            CompletableFuture<String> x = ForegroundProbe.queryAsync(Duration.ofSeconds(30), standin);
            List<Long> p = waitRuns(before + 1);
            CompletableFuture<String> y = ForegroundProbe.queryAsync(Duration.ofSeconds(30), standin);
            CompletableFuture<String> z = ForegroundProbe.queryAsync(Duration.ofSeconds(30), standin);
            x.cancel(true);
            check(x.isCancelled(), "not cancelled");
            try {
                x.join();
                throw new Failed("a cancelled call answered");
            } catch (CancellationException expected) {
                // its own cancellation
            }
            check(ends(p.get(before), WITHIN), "the run nobody waits for still runs");
            p = waitRuns(before + 2);
            y.cancel(true);
            check(!ends(p.get(before + 1), Duration.ofMillis(1000)), "the run ended while a call still waited for it");
            check(!z.isDone(), "z is done");
            z.cancel(true);
            check(ends(p.get(before + 1), WITHIN), "the run nobody waits for any more still runs");
            check(pids(standinLog).size() == before + 2, "runs " + pids(standinLog).subList(before, pids(standinLog).size()));
        });
        t.put("a-cached-program-deleted-or-replaced-by-another-while-the-app-runs-is-written-again-before-it-runs", () -> {
            ForegroundProbe.query(WITHIN);
            Path cached = Programs.cacheDir().resolve("tarvel_foreground.exe");
            check(Files.exists(cached), "no cached copy at " + cached);
            Files.delete(cached);
            String a = ForegroundProbe.query(WITHIN);
            check(Programs.hex(Programs.sha256(Files.readAllBytes(cached))).equals(Programs.embeddedSha256("tarvel_foreground")),
                "not written again after deletion");
            // Another program in its place: run unchecked, the watcher with no key would end with status 2.
            Files.copy(Programs.cacheDir().resolve("zol_ptt_hook.exe"), cached, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
            String b = ForegroundProbe.query(WITHIN);
            check(a.equals(b), "answers " + a + " then " + b);
            check(Programs.hex(Programs.sha256(Files.readAllBytes(cached))).equals(Programs.embeddedSha256("tarvel_foreground")),
                "the other program was left in place");
        });
        // The installed copy that the setting names, and the copy beside the app, come first:
        // {case, folder of the copy, property, its value}.
        Path image = scratch.resolve("jpackage-image");
        for (String[] c : new String[][] {
                {"the-copy-named-by-the-setting-comes-first", scratch.resolve("installed").toString(),
                    Programs.DIR_PROPERTY, scratch.resolve("installed").toString()},
                {"the-copy-beside-a-compose-app-comes-first", scratch.resolve("compose-resources").toString(),
                    "compose.application.resources.dir", scratch.resolve("compose-resources").toString()},
                {"the-copy-in-a-jpackage-images-app-folder-comes-first", image.resolve("app").toString(),
                    "jpackage.app-path", image.resolve("MyApp.exe").toString()}}) {
            t.put(c[0], () -> {
                Path dir = Paths.get(c[1]);
                Files.createDirectories(dir);
                Files.copy(standin, dir.resolve("tarvel_foreground.exe"), java.nio.file.StandardCopyOption.REPLACE_EXISTING);
                int before = pids(standinLog).size();
                System.setProperty(c[2], c[3]);
                try {
                    ForegroundProbe.query(Duration.ofMillis(1000));
                    throw new Failed("answered");
                } catch (HelperException e) {
                    check(e.kind() == HelperException.Kind.TIMEOUT, "kind " + e.kind());
                } finally {
                    System.clearProperty(c[2]);
                }
                check(pids(standinLog).size() == before + 1, "the copy in " + dir + " did not run");
            });
        }
        t.put("a-helper-inherits-no-handle-of-the-app-but-its-pipe-ends", () -> {
            NativeLayer os = NativeLayer.get();
            long[] pipe = os.createPipe(); // its write end inheritable, as a plain child's pipe would be
            try (KeyWatcher w = KeyWatcher.start(VK, new KeyListener() {})) {
                os.close(pipe[1]);
                CompletableFuture<Integer> read = CompletableFuture.supplyAsync(() -> os.read(pipe[0], new byte[16]));
                try {
                    check(read.get(WITHIN.toMillis(), TimeUnit.MILLISECONDS) == -1, "read data");
                } catch (java.util.concurrent.TimeoutException e) {
                    throw new Failed("the watcher holds the app's inheritable pipe end open");
                }
            } finally {
                os.close(pipe[0]);
            }
        });
        t.put("a-listener-that-takes-its-time-holds-up-no-read-of-the-watchers-output", () -> {
            // The up is read while the listener still runs onDown, on its own thread: a slow listener
            // leaves the pipe to be read on.
            Recorder r = new Recorder();
            java.util.concurrent.CountDownLatch hold = new java.util.concurrent.CountDownLatch(1);
            r.holdDown = hold;
            KeyWatcher w = KeyWatcher.start(VK, r);
            try {
                press(true);
                r.expect("down");
                long before = KeyWatcher.lastRead;
                press(false);
                check(readSince(before), "nothing was read while onDown ran");
                hold.countDown();
                r.expect("up");
            } finally {
                hold.countDown();
                w.close();
            }
            r.expect("end closed");
        });
        t.put("plain-processbuilder-children-started-beside-helpers-hold-their-pipes-but-no-run-open", () -> {
            // A plain child started while a helper's pipe ends are inheritable takes them along and
            // holds that pipe open until it ends. The run still ends with its process, and its reader,
            // the one thread left on the pipe, ends once the plain child has.
            List<Process> plain = java.util.Collections.synchronizedList(new ArrayList<>());
            Path watcher = Programs.cacheDir().resolve("zol_ptt_hook.exe");
            java.util.concurrent.atomic.AtomicBoolean go = new java.util.concurrent.atomic.AtomicBoolean(true);
            Thread starter = new Thread(() -> {
                try {
                    while (go.get() && plain.size() < 60) plain.add(new ProcessBuilder(watcher.toString(), Integer.toString(VK)).start());
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            List<KeyWatcher.Reading> held = new ArrayList<>();
            int runs = 0;
            starter.start();
            try {
                for (int i = 0; i < 5; i++) ForegroundProbe.query(Duration.ofSeconds(30));
                while (runs < 20 && held.isEmpty() && starter.isAlive()) {
                    runs++;
                    Recorder r = new Recorder();
                    KeyWatcher w = KeyWatcher.start(VK, r);
                    int pid = w.pid();
                    kill(pid);
                    r.expect("end ENDED");
                    if (w.reading.done.getCount() > 0) held.add(w.reading);
                }
            } finally {
                go.set(false);
                starter.join();
                for (Process p : plain) p.destroyForcibly().waitFor();
            }
            check(!held.isEmpty(), "in " + runs + " runs beside " + plain.size() + " plain children, none held a watcher's pipe");
            for (KeyWatcher.Reading rd : held) {
                check(rd.done.await(WITHIN.toMillis(), TimeUnit.MILLISECONDS), "a run's pipe still open after the plain children have ended");
                rd.thread.join(WITHIN.toMillis());
                check(!rd.thread.isAlive(), rd.thread.getName() + " still runs after the plain children have ended");
            }
        });
        t.put("a-plain-child-shows-by-its-own-handle-table-that-it-takes-a-helpers-pipe-end-beside-its-start-and-never-the-job-or-a-process-handle", () -> {
            // A watcher runs throughout, so the app holds the job and a helper's process handle.
            // Started alone, a plain child takes nothing; started from one thread while helpers
            // start, it takes what is inheritable at that moment: a helper's write end, nothing else.
            Path table = handleTable();
            try (KeyWatcher running = KeyWatcher.start(VK, new KeyListener() {})) {
                check(running.pid() != 0, "no watcher");
                List<String> alone = tableOf(new ProcessBuilder(table.toString()).start());
                check(alone.isEmpty(), "a plain child started with no helper starting took " + alone);
                List<String> taken = java.util.Collections.synchronizedList(new ArrayList<>());
                AtomicInteger children = new AtomicInteger();
                java.util.concurrent.atomic.AtomicBoolean go = new java.util.concurrent.atomic.AtomicBoolean(true);
                CompletableFuture<Void> starter = CompletableFuture.runAsync(() -> {
                    try {
                        while (go.get() && children.incrementAndGet() <= 200) taken.addAll(tableOf(new ProcessBuilder(table.toString()).start()));
                    } catch (IOException | InterruptedException e) {
                        throw new RuntimeException(e);
                    }
                });
                int runs = 0;
                try {
                    while (runs < 40 && taken.isEmpty() && !starter.isDone()) {
                        runs++;
                        ForegroundProbe.query(Duration.ofSeconds(30));
                        Recorder r = new Recorder();
                        KeyWatcher w = KeyWatcher.start(VK, r);
                        kill(w.pid());
                        r.expect("end ENDED");
                    }
                } finally {
                    go.set(false);
                    starter.get(WITHIN.toMillis(), TimeUnit.MILLISECONDS);
                }
                check(!taken.isEmpty(), "in " + runs + " probes and watchers beside " + children.get() + " plain children, none took a helper's pipe end");
                for (String line : taken) check(line.split(" ")[2].equals("File") && line.split(" ")[3].equals("pipe-write"), "a plain child took " + line);
            }
        });
        t.put("a-helper-shows-by-its-own-handle-table-that-it-takes-nothing-of-the-app-that-a-plain-child-takes", () -> {
            // The app's inheritable pipe end, as a plain child's end in the middle of its start would
            // be: a plain child takes it; the library's start of the same program does not.
            Path table = handleTable();
            NativeLayer os = NativeLayer.get();
            long[] pipe = os.createPipe();
            try {
                List<String> plain = tableOf(new ProcessBuilder(table.toString()).start());
                check(plain.size() == 1 && plain.get(0).startsWith("inherited 0x" + Long.toHexString(pipe[1]) + " File pipe-write"),
                    "a plain child started beside the app's inheritable pipe end 0x" + Long.toHexString(pipe[1]) + " took " + plain);
                Recorder r = new Recorder();
                try (KeyWatcher w = KeyWatcher.builder(VK).listener(r).program(table).start()) {
                    check(w.pid() != 0, "no helper");
                    r.expect("unexpected table-end 0");
                }
            } finally {
                os.close(pipe[0]);
                os.close(pipe[1]);
            }
        });
        return t;
    }

    /** handle_table.exe, beside the stand-in. */
    static Path handleTable() {
        return standin.resolveSibling("handle_table.exe");
    }

    /** What a run of handle_table.exe inherited besides its standard handles, a line for each. */
    static List<String> tableOf(Process p) throws IOException, InterruptedException {
        List<String> lines = new ArrayList<>();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.US_ASCII))) {
            for (String line; (line = r.readLine()) != null; ) lines.add(line.trim());
        }
        p.waitFor();
        check(!lines.isEmpty() && lines.get(lines.size() - 1).equals("table-end " + (lines.size() - 1)), "handle_table.exe said " + lines);
        return lines.subList(0, lines.size() - 1);
    }

    /** Whether a watcher's output was read after the read at before, within WITHIN. */
    static boolean readSince(long before) throws InterruptedException {
        long until = System.nanoTime() + WITHIN.toNanos();
        while (KeyWatcher.lastRead == before && System.nanoTime() < until) Thread.sleep(5);
        return KeyWatcher.lastRead != before;
    }

    static int waitPid(KeyWatcher w, int old) throws InterruptedException {
        long until = System.nanoTime() + WITHIN.toNanos();
        while (System.nanoTime() < until) {
            int p = w.pid();
            if (p != 0 && p != old) return p;
            Thread.sleep(20);
        }
        throw new Failed("no new process");
    }

    // --- a parent of its own, ended from outside or by Runtime.halt: java Suite parent halt|wait <control> ---
    static void parent(String how, String control) throws Exception {
        KeyWatcher w = KeyWatcher.start(VK, new KeyListener() {});
        Process plain = new ProcessBuilder(control, Integer.toString(VK)).start();
        System.out.println("pids " + w.pid() + " " + plain.pid());
        System.out.flush();
        if (how.equals("halt")) Runtime.getRuntime().halt(0);
        Thread.sleep(600_000);
    }

    static String parentCaseName(String how) {
        return "a-parent-ended-by-" + (how.equals("halt") ? "runtime-halt" : "terminateprocess") + "-leaves-no-helper-while-its-plain-child-survives";
    }

    static void parentCase(String label, String how, String java, String cp) throws Exception {
        String name = "java-" + label + "-" + parentCaseName(how);
        try {
            Path control = Programs.cacheDir().resolve("zol_ptt_hook.exe");
            List<String> command = new ArrayList<>(List.of(java));
            if (Runtime.version().feature() >= 22) command.add("--enable-native-access=ALL-UNNAMED");
            command.addAll(List.of("-cp", cp, Suite.class.getName(), "parent", how, control.toString()));
            Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
            BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
            String line;
            StringBuilder said = new StringBuilder();
            // The JVM's own warnings (Wine lacks a call or two) may come first.
            while ((line = out.readLine()) != null && !line.startsWith("pids ")) {
                if (!line.contains("affinity")) said.append(line).append(" / ");
            }
            if (line == null) throw new Failed("the parent ended with status " + p.waitFor() + " without its pids: " + said);
            String[] w = line.split(" ");
            long helper = Long.parseLong(w[1]), plain = Long.parseLong(w[2]);
            if (how.equals("terminate")) p.destroyForcibly();
            p.waitFor(30, TimeUnit.SECONDS);
            p.destroyForcibly();
            boolean helperGone = ends(helper, WITHIN);
            boolean plainLives = !ends(plain, Duration.ofMillis(500));
            kill(plain);
            check(helperGone, "the helper outlived its parent");
            check(plainLives, "the control, a plain child, ended with its parent");
            report("PASS " + name);
        } catch (Throwable e) {
            report("FAIL " + name + ": " + e);
        }
    }

    // --- natively on Linux: every call says "not on Windows", and a bad key is refused first ---
    static void offWindows(String label) {
        Map<String, Case> t = new LinkedHashMap<>();
        t.put("off-windows-every-call-gives-not-on-windows-and-a-bad-key-throws-first", () -> {
            try {
                ForegroundProbe.query(WITHIN);
                throw new Failed("query answered");
            } catch (HelperException e) {
                check(e.kind() == HelperException.Kind.NOT_ON_WINDOWS, "query: " + e.kind());
            }
            try {
                ForegroundProbe.queryAsync(WITHIN).get();
                throw new Failed("queryAsync answered");
            } catch (ExecutionException e) {
                check(((HelperException) e.getCause()).kind() == HelperException.Kind.NOT_ON_WINDOWS, "queryAsync: " + e.getCause());
            }
            try {
                KeyWatcher.start(VK, new KeyListener() {}).close();
                throw new Failed("a watcher started");
            } catch (HelperException e) {
                check(e.kind() == HelperException.Kind.NOT_ON_WINDOWS, "watcher: " + e.kind());
            }
            try {
                KeyWatcher.start(0, new KeyListener() {});
                throw new Failed("key 0 accepted");
            } catch (IllegalArgumentException expected) {
                // refused before the system is looked at
            }
        });
        for (Map.Entry<String, Case> c : t.entrySet()) {
            try {
                c.getValue().run();
                System.out.println("PASS java-" + label + "-" + c.getKey());
            } catch (Throwable e) {
                System.out.println("FAIL java-" + label + "-" + c.getKey() + ": " + e);
            }
        }
    }

    // The results go to a file of their own too: the JVM writes its warnings (Wine lacks a call the
    // JVM asks for at each thread's start) on standard output, which may cut into a line there.
    static Path results;
    static int reported;

    static synchronized void report(String line) {
        System.out.println(line);
        System.out.flush();
        try {
            Files.write(results, (line + "\n").getBytes(StandardCharsets.UTF_8), java.nio.file.StandardOpenOption.CREATE,
                java.nio.file.StandardOpenOption.APPEND);
        } catch (IOException e) {
            System.out.println("FAIL java-results-file: " + e);
        }
        if (!line.startsWith("java-cases-done")) reported++;
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("parent")) {
            parent(args[1], args[2]);
            return;
        }
        if (args[0].equals("off-windows")) {
            offWindows(args[1]);
            return;
        }
        // run <label> <press_key.exe> <standin.exe> <scratch> <java.exe> <classpath> [fragment,...]: the
        // cases whose names hold one of the fragments, or all
        String label = args[1];
        standin = Paths.get(args[3]);
        scratch = Paths.get(args[4]);
        standinLog = Paths.get(System.getenv("DNH_STANDIN_LOG"));
        List<String> only = List.of(args.length > 7 ? args[7].split(",") : new String[] {""});
        presser = new ProcessBuilder(args[2]).start();
        presserIn = presser.getOutputStream();
        presserOut = new BufferedReader(new InputStreamReader(presser.getInputStream(), StandardCharsets.US_ASCII));
        results = scratch.resolve("results.txt");
        Files.deleteIfExists(results);
        for (Map.Entry<String, Case> c : cases().entrySet()) {
            if (only.stream().noneMatch(c.getKey()::contains)) continue;
            try {
                c.getValue().run();
                report("PASS java-" + label + "-" + c.getKey());
            } catch (Throwable e) {
                report("FAIL java-" + label + "-" + c.getKey() + ": " + e);
            }
        }
        for (String how : new String[] {"terminate", "halt"}) {
            if (only.stream().anyMatch(parentCaseName(how)::contains)) parentCase(label, how, args[5], args[6]);
        }
        presserIn.close();
        presser.waitFor(10, TimeUnit.SECONDS);
        report("java-cases-done " + reported);
        System.exit(0);
    }
}
