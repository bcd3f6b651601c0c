// The package's Windows suite: a table of cases, each printed as "PASS dotnet-<case>" or
// "FAIL dotnet-<case>: why", run in Windows dotnet.exe under Wine against the real programs, with
// keys pressed through SendInput from this very process. It references DesktopNativeHelpers.dll
// and finds the programs under runtimes/win-x64/native/ beside itself, both taken out of the
// .nupkg as a framework-dependent app has them once built.
//
//   dotnet Suite.dll run <stand-in.exe> [case...]     the cases (all, or those named)
//   dotnet Suite.dll parent <vk>                        a .NET parent (for the cases that end one)
//   mono Suite.dll off-windows                          the "not on Windows" cases, natively
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using DesktopNativeHelpers;

static class Suite
{
    // Bounds, from what they stand for: a program's start under Wine takes a second or more on a
    // busy 2-core machine; a key change is seen within one 6 ms poll once the watcher runs; an
    // ending process is gone within a wineserver round trip.
    static readonly TimeSpan Started = TimeSpan.FromSeconds(30);
    static readonly TimeSpan Seen = TimeSpan.FromSeconds(10);
    static readonly TimeSpan Gone = TimeSpan.FromSeconds(15);

    // Codes that no key sends and no other suite presses: one for each case that presses a key.
    static int nextKey = 0x88;
    static int Key() { return nextKey++; }

    static string standIn;
    static int failures;

    [DllImport("wine8_frames.dll")]
    static extern int dnh_drop_dead_frames_on_exceptions();

    static int Main(string[] args)
    {
        // Under Wine 8 only (tests/dotnet.sh puts the DLL beside the app): see wine8_frames.cpp.
        // The parent throws nothing, and ends in FailFast as an app without the fix does.
        string mode = args.Length > 0 ? args[0] : "";
        if ((mode == "run" || mode == "docs") && File.Exists(Path.Combine(AppContext.BaseDirectory, "wine8_frames.dll")) &&
            dnh_drop_dead_frames_on_exceptions() == 0)
            Console.WriteLine("FAIL dotnet-wine8-frames: AddVectoredExceptionHandler failed");
        AppDomain.CurrentDomain.UnhandledException += (s, e) =>
        {
            Console.WriteLine("FAIL dotnet-no-unhandled-exception: " + e.ExceptionObject);
            Console.Out.Flush();
        };
        switch (args.Length > 0 ? args[0] : "")
        {
            case "parent": return Parent(int.Parse(args[1]));
            case "off-windows": return RunTable(OffWindowsCases(), args.Skip(1));
            case "references": return References(args[1]);
            case "docs": return Docs(args.Skip(1).ToArray());
            case "run":
                standIn = args[1];
                return RunTable(WindowsCases(), args.Skip(2));
            default:
                Console.Error.WriteLine("usage: Suite.dll run <stand-in.exe> [case...] | parent <vk> | off-windows");
                return 2;
        }
    }

    static int RunTable(List<KeyValuePair<string, Func<Task>>> cases, IEnumerable<string> only)
    {
        var wanted = new HashSet<string>(only);
        foreach (var c in cases)
        {
            if (wanted.Count > 0 && !wanted.Contains(c.Key)) continue;
            string why = null;
            var clock = Stopwatch.StartNew();
            try
            {
                // On a thread of the pool, so that a case that hangs is a failure of its own.
                Task run = Task.Run(c.Value);
                if (!run.Wait(TimeSpan.FromSeconds(120))) why = "still running after 120 s";
            }
            catch (Exception e)
            {
                Exception inner = e is AggregateException && e.InnerException != null ? e.InnerException : e;
                why = inner is CheckFailed ? inner.Message : inner.ToString().Replace("\r", "").Replace("\n", " | ");
            }
            if (why == null) Console.WriteLine("PASS dotnet-{0} ({1:0.00} s)", c.Key, clock.Elapsed.TotalSeconds);
            else
            {
                failures++;
                Console.WriteLine("FAIL dotnet-{0}: {1}", c.Key, why);
            }
            Console.Out.Flush();
        }
        return failures == 0 ? 0 : 1;
    }

    sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message) { }
    }

    static void Check(bool ok, string what, params object[] values)
    {
        if (!ok) throw new CheckFailed(string.Format(what, values));
    }

    static void Add(List<KeyValuePair<string, Func<Task>>> table, string name, Func<Task> body)
    {
        table.Add(new KeyValuePair<string, Func<Task>>(name, body));
    }

    static void Add(List<KeyValuePair<string, Func<Task>>> table, string name, Action body)
    {
        table.Add(new KeyValuePair<string, Func<Task>>(name, () => { body(); return Task.FromResult(0); }));
    }

    // --- what the cases share: keys, processes, a recorder of the watcher's events ---

    [StructLayout(LayoutKind.Sequential)]
    struct KEYBDINPUT
    {
        public ushort wVk, wScan;
        public uint dwFlags, time;
        public IntPtr dwExtraInfo;
    }

    // On x64: the type, then the union at 8, as large as its largest member (MOUSEINPUT, 32 bytes).
    [StructLayout(LayoutKind.Explicit, Size = 40)]
    struct INPUT
    {
        [FieldOffset(0)] public uint type;
        [FieldOffset(8)] public KEYBDINPUT ki;
    }

    [DllImport("user32.dll", SetLastError = true)]
    static extern uint SendInput(uint count, INPUT[] inputs, int size);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern IntPtr OpenProcess(uint access, bool inherit, int id);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern uint WaitForSingleObject(IntPtr handle, uint milliseconds);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool TerminateProcess(IntPtr process, uint code);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool CloseHandle(IntPtr handle);

    static void Press(int vk, bool down)
    {
        var input = new INPUT { type = 1 };
        input.ki.wVk = (ushort)vk;
        input.ki.dwFlags = down ? 0u : 2u; // KEYEVENTF_KEYUP
        uint sent = SendInput(1, new[] { input }, Marshal.SizeOf(typeof(INPUT)));
        Check(sent == 1, "SendInput sent {0} inputs (error {1})", sent, Marshal.GetLastWin32Error());
    }

    /// <summary>A process held by its id from while it is known to be running, so the id names no other later.</summary>
    sealed class Held : IDisposable
    {
        readonly IntPtr handle;
        public readonly int Id;

        public Held(int id)
        {
            Id = id;
            // SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION
            handle = OpenProcess(0x00100000 | 0x0001 | 0x1000, false, id);
            Check(handle != IntPtr.Zero, "cannot open process {0}: error {1}", id, Marshal.GetLastWin32Error());
        }

        public bool Ended(TimeSpan within) { return WaitForSingleObject(handle, (uint)within.TotalMilliseconds) == 0; }
        public void Kill() { TerminateProcess(handle, 1); }
        public void Dispose() { Kill(); CloseHandle(handle); }
    }

    /// <summary>
    /// Every event of one watcher, in order, with the thread it came on. Expect checks them one by
    /// one; once it has seen Ended, it also checks that nothing follows.
    /// </summary>
    sealed class Recorder
    {
        // Anything raised after Ended would come at once: the watcher's thread raises nothing after it.
        static readonly TimeSpan Settle = TimeSpan.FromMilliseconds(500);

        readonly KeyWatcher watcher;
        readonly BlockingCollection<string> events = new BlockingCollection<string>();
        public readonly ConcurrentQueue<Thread> Threads = new ConcurrentQueue<Thread>();
        public readonly ConcurrentQueue<bool> OnPool = new ConcurrentQueue<bool>();
        public readonly List<string> All = new List<string>();

        public Recorder(KeyWatcher w)
        {
            watcher = w;
            w.KeyDown += (s, e) => Put("down");
            w.KeyUp += (s, e) => Put(e.FromKey ? "up" : "final-up");
            w.Restarting += (s, e) => Put(string.Format("restart {0} {1:0.###} {2}", e.Attempt, e.Delay.TotalSeconds, e.Error.Kind));
            w.UnexpectedOutput += (s, e) => Put("unexpected " + e.Line);
            w.HandlerFailed += (s, e) => Put("handler-failed " + e.EventName + " " + e.Exception.Message);
            w.Ended += (s, e) => Put("ended " + (e.Error == null ? "stopped" : e.Error.Kind.ToString()));
        }

        void Put(string what)
        {
            Threads.Enqueue(Thread.CurrentThread);
            OnPool.Enqueue(Thread.CurrentThread.IsThreadPoolThread);
            events.Add(what);
        }

        public string Next(TimeSpan within)
        {
            string got;
            if (!events.TryTake(out got, within)) got = "(nothing within " + within.TotalSeconds + " s)";
            All.Add(got);
            return got;
        }

        public void Expect(TimeSpan within, params string[] want)
        {
            foreach (string w in want)
            {
                string got = Next(within);
                Check(got == w, "events {0}: got '{1}' where '{2}' was due", string.Join(", ", All), got, w);
                if (!got.StartsWith("ended ")) continue;
                Check(watcher.Completion.Wait(within), "Completion did not complete after Ended");
                string after;
                Check(!events.TryTake(out after, Settle), "events {0}: '{1}' after Ended", string.Join(", ", All), after);
            }
        }
    }

    /// <summary>A private field of the package's, for the few cases that must reach inside it.</summary>
    static object Field(object of, string name)
    {
        FieldInfo field = of.GetType().GetField(name, BindingFlags.NonPublic | BindingFlags.Instance);
        Check(field != null, "{0} has no field {1}", of.GetType().Name, name);
        return field.GetValue(of);
    }

    static void SetField(object of, string name, object value)
    {
        FieldInfo field = of.GetType().GetField(name, BindingFlags.NonPublic | BindingFlags.Instance);
        Check(field != null, "{0} has no field {1}", of.GetType().Name, name);
        field.SetValue(of, value);
    }

    static T Throws<T>(Action call) where T : Exception
    {
        try
        {
            call();
        }
        catch (T e)
        {
            return e;
        }
        throw new CheckFailed("no " + typeof(T).Name);
    }

    static Held RunningWatcher(KeyWatcher w)
    {
        int? id = w.ProcessId;
        Check(id != null, "the watcher has no process");
        return new Held(id.Value);
    }

    /// <summary>The ids the stand-in has logged so far; a run may be writing its line meanwhile.</summary>
    static int[] LoggedRuns(string log)
    {
        for (int attempt = 0; ; attempt++)
        {
            try
            {
                if (!File.Exists(log)) return new int[0];
                using (var f = new FileStream(log, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
                using (var r = new StreamReader(f))
                {
                    // Only whole lines: the last may be half written.
                    string text = r.ReadToEnd();
                    return text.Substring(0, text.LastIndexOf('\n') + 1).Split('\n').Where(l => l.Trim().Length > 0).Select(int.Parse).ToArray();
                }
            }
            catch (IOException)
            {
                if (attempt == 100) throw;
                Thread.Sleep(5);
            }
        }
    }

    /// <summary>The stand-in's environment for one case; it inherits ours.</summary>
    static string StandIn(string answer, int sleepMs)
    {
        string log = Path.Combine(Path.GetTempPath(), "dnh-standin-" + Guid.NewGuid().ToString("N") + ".log");
        Environment.SetEnvironmentVariable("DNH_STANDIN_LOG", log);
        Environment.SetEnvironmentVariable("DNH_STANDIN_ANSWER", answer);
        Environment.SetEnvironmentVariable("DNH_STANDIN_SLEEP_MS", sleepMs.ToString());
        return log;
    }

    static Held FirstRun(string log)
    {
        var clock = Stopwatch.StartNew();
        while (clock.Elapsed < Started)
        {
            int[] runs = LoggedRuns(log);
            if (runs.Length > 0) return new Held(runs[0]);
            Thread.Sleep(5);
        }
        throw new CheckFailed("the stand-in probe was not started within " + Started.TotalSeconds + " s");
    }

    static HelperException ThrowsHelper(Func<Task> call)
    {
        try
        {
            call().GetAwaiter().GetResult();
        }
        catch (HelperException e)
        {
            return e;
        }
        throw new CheckFailed("no HelperException");
    }

    [StructLayout(LayoutKind.Sequential)]
    struct MSG
    {
        public IntPtr hwnd;
        public uint message;
        public IntPtr wParam, lParam;
        public uint time;
        public int x, y, lPrivate;
    }

    [DllImport("user32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    static extern IntPtr CreateWindowExW(uint exStyle, string className, string title, uint style, int x, int y, int width, int height,
        IntPtr parent, IntPtr menu, IntPtr instance, IntPtr param);

    [DllImport("user32.dll")]
    static extern bool DestroyWindow(IntPtr window);

    [DllImport("user32.dll")]
    static extern bool SetForegroundWindow(IntPtr window);

    [DllImport("user32.dll")]
    static extern IntPtr GetForegroundWindow();

    [DllImport("user32.dll")]
    static extern bool PeekMessageW(out MSG msg, IntPtr window, uint min, uint max, uint remove);

    [DllImport("user32.dll")]
    static extern IntPtr DispatchMessageW(ref MSG msg);

    /// <summary>A window of this process (dotnet.exe), in front until disposed, on a thread that serves its messages.</summary>
    sealed class ForegroundWindow : IDisposable
    {
        readonly ManualResetEventSlim shown = new ManualResetEventSlim(), close = new ManualResetEventSlim();
        readonly Thread thread;
        bool inFront;

        public ForegroundWindow()
        {
            thread = new Thread(() =>
            {
                // WS_OVERLAPPEDWINDOW | WS_VISIBLE, of the system's STATIC class: no window procedure of ours.
                IntPtr window = CreateWindowExW(0, "STATIC", "dnh suite", 0x00CF0000 | 0x10000000, 0, 0, 200, 100,
                    IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero);
                for (int i = 0; window != IntPtr.Zero && i < 100 && GetForegroundWindow() != window; i++)
                {
                    SetForegroundWindow(window);
                    Pump();
                    if (GetForegroundWindow() != window) Thread.Sleep(30);
                }
                inFront = window != IntPtr.Zero && GetForegroundWindow() == window;
                shown.Set();
                while (!close.Wait(10)) Pump();
                if (window != IntPtr.Zero) DestroyWindow(window);
            });
            thread.IsBackground = true;
            thread.Start();
            shown.Wait();
            if (!inFront)
            {
                Dispose();
                throw new CheckFailed("the suite's window did not come to the front");
            }
        }

        static void Pump()
        {
            MSG msg;
            while (PeekMessageW(out msg, IntPtr.Zero, 0, 0, 1)) DispatchMessageW(ref msg); // PM_REMOVE
        }

        public void Dispose()
        {
            close.Set();
            thread.Join();
        }
    }

    /// <summary>A single-threaded SynchronizationContext of our own: one thread runs every post in turn.</summary>
    sealed class OneThreadContext : SynchronizationContext
    {
        readonly BlockingCollection<KeyValuePair<SendOrPostCallback, object>> posts =
            new BlockingCollection<KeyValuePair<SendOrPostCallback, object>>();
        public readonly Thread Thread;

        public OneThreadContext()
        {
            Thread = new Thread(() =>
            {
                SetSynchronizationContext(this);
                foreach (var p in posts.GetConsumingEnumerable()) p.Key(p.Value);
            });
            Thread.IsBackground = true;
            Thread.Start();
        }

        public override void Post(SendOrPostCallback d, object state) { posts.Add(new KeyValuePair<SendOrPostCallback, object>(d, state)); }
        public override void Send(SendOrPostCallback d, object state) { throw new NotSupportedException(); }

        public T Run<T>(Func<T> body)
        {
            var done = new TaskCompletionSource<T>();
            Post(_ =>
            {
                try { done.SetResult(body()); }
                catch (Exception e) { done.SetException(e); }
            }, null);
            return done.Task.GetAwaiter().GetResult();
        }

        public void Finish() { posts.CompleteAdding(); }
    }

    // --- the cases on Windows ---

    static List<KeyValuePair<string, Func<Task>>> WindowsCases()
    {
        var t = new List<KeyValuePair<string, Func<Task>>>();

        Add(t, "programs-found-under-runtimes-win-x64-native-beside-the-app", () =>
        {
            string want = Path.Combine(AppContext.BaseDirectory, "runtimes", "win-x64", "native", HelperPrograms.KeyWatcher);
            Check(HelperPrograms.RuntimeIdentifier == "win-x64", "rid {0}", HelperPrograms.RuntimeIdentifier);
            Check(string.Equals(HelperPrograms.Locate(HelperPrograms.KeyWatcher), Path.GetFullPath(want), StringComparison.OrdinalIgnoreCase),
                "found {0}, not {1}", HelperPrograms.Locate(HelperPrograms.KeyWatcher), want);
        });

        Add(t, "down-and-up-from-the-key-then-ended-on-stop", () =>
        {
            int vk = Key();
            using (var w = new KeyWatcher(vk))
            {
                var r = new Recorder(w);
                w.Start();
                using (Held p = RunningWatcher(w))
                {
                    Thread.Sleep(300); // the watcher's first poll, so the press is a change
                    Press(vk, true);
                    r.Expect(Seen, "down");
                    Check(w.IsDown, "IsDown is false after KeyDown");
                    Press(vk, false);
                    r.Expect(Seen, "up");
                    w.Stop();
                    r.Expect(Seen, "ended stopped");
                    Check(p.Ended(Gone), "the watcher's process outlived Stop()");
                    Check(w.ProcessId == null, "ProcessId after the end");
                }
            }
        });

        Add(t, "a-key-held-at-start-gives-down-at-once", () =>
        {
            int vk = Key();
            Press(vk, true);
            try
            {
                using (var w = new KeyWatcher(vk))
                {
                    var r = new Recorder(w);
                    w.Start();
                    r.Expect(Started, "down");
                    Press(vk, false);
                    r.Expect(Seen, "up");
                }
            }
            finally
            {
                Press(vk, false);
            }
        });

        // However a run ends while the key is down, a final up comes before Ended.
        var endings = new[]
        {
            new { Name = "killed", Ended = "ended Ended" },
            new { Name = "disposed", Ended = "ended stopped" },
            // A failure of the package's own reading: its pipe end closed under it.
            new { Name = "its-read-fails", Ended = "ended Ended" },
        };
        foreach (var row in endings)
        {
            var end = row;
            Add(t, "ending-while-down-gives-the-final-up-before-ended-when-" + end.Name, () =>
            {
                int vk = Key();
                Press(vk, true);
                try
                {
                    var w = new KeyWatcher(vk);
                    var r = new Recorder(w);
                    w.Start();
                    r.Expect(Started, "down");
                    using (Held p = RunningWatcher(w))
                    {
                        if (end.Name == "killed") p.Kill();
                        if (end.Name == "disposed")
                        {
                            w.Dispose();
                            Check(p.Ended(TimeSpan.Zero), "the process still ran when Dispose() returned");
                        }
                        if (end.Name == "its-read-fails")
                        {
                            object child = Field(w, "child");
                            ((IDisposable)Field(child.GetType().GetProperty("Stdout").GetValue(child, null), "pipe")).Dispose();
                        }
                        r.Expect(Seen, "final-up", end.Ended);
                        Check(p.Ended(Gone), "the watcher's process outlived the end");
                    }
                    WatcherEndedEventArgs ended = w.Completion.Result;
                    if (end.Name == "killed") Check(ended.ExitStatus == 1 && ended.Error.ExitStatus == 1, "status {0}", ended.ExitStatus);
                    Check(!w.IsDown, "IsDown after the final up");
                }
                finally
                {
                    Press(vk, false);
                }
            });
        }

        Add(t, "a-failed-start-leaves-the-watcher-disposable-at-once-and-startable-again", () =>
        {
            // A folder of ours that holds no watcher yet.
            string dir = Path.Combine(Path.GetTempPath(), "dnh-start-" + Guid.NewGuid().ToString("N"));
            string exe = Path.Combine(dir, HelperPrograms.KeyWatcher);
            var gone = new KeyWatcher(Key(), programPath: exe);
            Check(Throws<HelperException>(gone.Start).Kind == HelperErrorKind.Start, "not a start error");
            Task disposing = Task.Run(() => gone.Dispose());
            Check(disposing.Wait(Gone), "Dispose() after a failed Start() did not return");
            Throws<ObjectDisposedException>(gone.Start);
            var w = new KeyWatcher(Key(), programPath: exe);
            var r = new Recorder(w);
            for (int i = 0; i < 2; i++)
            {
                HelperException e = Throws<HelperException>(w.Start);
                Check(e.Kind == HelperErrorKind.Start, "try {0}: {1}", i, e.Kind);
            }
            Directory.CreateDirectory(dir);
            try
            {
                File.Copy(HelperPrograms.Locate(HelperPrograms.KeyWatcher), exe);
                w.Start();
                using (Held p = RunningWatcher(w))
                {
                    w.Stop();
                    r.Expect(Seen, "ended stopped");
                    Check(p.Ended(Gone), "the watcher's process outlived Stop()");
                }
            }
            finally
            {
                w.Dispose();
                File.Delete(exe);
                Directory.Delete(dir);
            }
        });

        Add(t, "a-stop-or-dispose-during-start-ends-the-run-it-starts", () =>
        {
            // Stop() or Dispose() lands at points spread over a start, as long as one takes here:
            // before it (the start is refused), during it, or after.
            int vk = Key();
            var lengths = new List<long>();
            for (int i = 0; i < 3; i++)
            {
                using (var w = new KeyWatcher(vk))
                {
                    var clock = Stopwatch.StartNew();
                    w.Start();
                    lengths.Add(clock.ElapsedTicks);
                }
            }
            long length = lengths.OrderBy(x => x).ElementAt(1);
            const int Points = 16;
            int refused = 0;
            for (int i = 0; i < Points; i++)
            {
                long at = length * (i / 2) * 2 / Points;
                bool dispose = i % 2 == 1;
                using (var w = new KeyWatcher(vk))
                using (var go = new ManualResetEventSlim())
                {
                    var r = new Recorder(w);
                    var clock = new Stopwatch();
                    var stopper = new Thread(() =>
                    {
                        go.Wait();
                        while (clock.ElapsedTicks < at) { }
                        if (dispose) w.Dispose();
                        else w.Stop();
                    });
                    stopper.Start();
                    clock.Start();
                    go.Set();
                    try
                    {
                        w.Start();
                    }
                    catch (ObjectDisposedException)
                    {
                        refused++;
                        stopper.Join();
                        continue;
                    }
                    stopper.Join();
                    // Dispose() returns once the program it stopped has ended, the one of the start it came during too.
                    if (dispose) Check(w.ProcessId == null, "a run when Dispose() returned ({0} of {1} of a start)", i, Points);
                    r.Expect(Seen, "ended stopped");
                    Check(w.ProcessId == null, "a run after the stop ({0} of {1} of a start)", i, Points);
                }
            }
            Check(refused < Points, "every stop came before its start: none during one");
        });

        Add(t, "restarts-after-an-unexpected-end-with-a-doubling-wait", () =>
        {
            int vk = Key();
            var policy = new RestartPolicy { InitialDelay = TimeSpan.FromMilliseconds(100), MaxDelay = TimeSpan.FromMilliseconds(150) };
            Check(policy.DelayBefore(1).TotalMilliseconds == 100 && policy.DelayBefore(2).TotalMilliseconds == 150 &&
                  policy.DelayBefore(1000).TotalMilliseconds == 150, "delays {0} {1}", policy.DelayBefore(1), policy.DelayBefore(2));
            using (var w = new KeyWatcher(vk, policy))
            {
                var r = new Recorder(w);
                w.Start();
                using (Held first = RunningWatcher(w)) first.Kill();
                r.Expect(Seen, "restart 1 0.1 Ended");
                var clock = Stopwatch.StartNew();
                int? second = null;
                while (second == null && clock.Elapsed < Started) { second = w.ProcessId; Thread.Sleep(5); }
                Check(second != null && w.Attempt == 1, "no second run (attempt {0})", w.Attempt);
                using (Held p = new Held(second.Value)) p.Kill();
                r.Expect(Seen, "restart 2 0.15 Ended");
                // The third run watches the key as the first did.
                clock.Restart();
                while (w.ProcessId == null && clock.Elapsed < Started) Thread.Sleep(5);
                Thread.Sleep(300);
                Press(vk, true);
                r.Expect(Seen, "down");
                Press(vk, false);
                r.Expect(Seen, "up");
            }
            Press(vk, false);
        });

        Add(t, "a-healthy-run-starts-the-restart-count-again", () =>
        {
            var policy = new RestartPolicy { InitialDelay = TimeSpan.FromMilliseconds(100), MaxDelay = TimeSpan.FromSeconds(5) };
            // The 30 s after which a run counts as healthy, shortened: a run killed as soon as it is
            // seen lasts far less, the one left running lasts longer.
            TimeSpan healthy = TimeSpan.FromSeconds(3);
            using (var w = new KeyWatcher(Key(), policy))
            {
                SetField(w, "healthyRun", healthy);
                var r = new Recorder(w);
                w.Start();
                Func<Held> run = () =>
                {
                    var clock = Stopwatch.StartNew();
                    while (w.ProcessId == null && clock.Elapsed < Started) Thread.Sleep(5);
                    return RunningWatcher(w);
                };
                using (Held p = run()) p.Kill();
                r.Expect(Seen, "restart 1 0.1 Ended");
                using (Held p = run()) p.Kill();
                r.Expect(Seen, "restart 2 0.2 Ended");
                using (Held p = run())
                {
                    Thread.Sleep(healthy + TimeSpan.FromSeconds(0.5));
                    p.Kill();
                }
                r.Expect(Seen, "restart 1 0.1 Ended");
                Check(w.Attempt == 1, "Attempt {0} after the healthy run's restart", w.Attempt);
            }
        });

        Add(t, "stop-while-a-restart-waits-ends-at-once-with-no-new-run", () =>
        {
            int vk = Key();
            var w = new KeyWatcher(vk, new RestartPolicy { InitialDelay = TimeSpan.FromSeconds(20) });
            var r = new Recorder(w);
            w.Start();
            using (Held first = RunningWatcher(w)) first.Kill();
            r.Expect(Seen, "restart 1 20 Ended");
            var clock = Stopwatch.StartNew();
            w.Stop();
            r.Expect(Seen, "ended stopped");
            Check(clock.Elapsed < TimeSpan.FromSeconds(5), "Ended came {0:0.0} s after Stop()", clock.Elapsed.TotalSeconds);
            Check(w.ProcessId == null, "a new run started");
        });

        Add(t, "a-watcher-killed-while-plain-children-started-beside-it-run-is-reported-at-once", () =>
        {
            // Children that the app starts with Process.Start while a helper starts may inherit that
            // helper's pipe ends (Process.Start creates every child with inheritance on), and hold
            // its pipe open for as long as they run: the end must come from the process handle.
            StandIn(null, 0);
            var children = new ConcurrentQueue<Process>();
            var starting = new ManualResetEventSlim();
            int vk = Key();
            var plain = new Thread(() =>
            {
                starting.Wait();
                for (int i = 0; i < 14; i++)
                    children.Enqueue(Process.Start(new ProcessStartInfo(standIn) { UseShellExecute = false }));
            });
            plain.Start();
            try
            {
                int watchers = 0;
                starting.Set();
                while (plain.IsAlive || watchers < 3)
                {
                    var w = new KeyWatcher(vk);
                    var r = new Recorder(w);
                    w.Start();
                    watchers++;
                    using (Held p = RunningWatcher(w)) p.Kill();
                    r.Expect(Seen, "ended Ended");
                }
                plain.Join();
                Check(children.All(c => !c.HasExited), "a plain child ended by itself");
            }
            finally
            {
                plain.Join();
                foreach (Process c in children)
                {
                    try { c.Kill(); } catch (InvalidOperationException) { }
                    c.Dispose();
                }
            }
        });

        Add(t, "bad-keys-throw-before-anything-starts", () =>
        {
            foreach (int vk in new[] { 0, -1, 256, int.MaxValue, int.MinValue })
            {
                try
                {
                    new KeyWatcher(vk);
                    throw new CheckFailed("key " + vk + " was taken");
                }
                catch (ArgumentOutOfRangeException e)
                {
                    Check(e.ParamName == "virtualKey", "parameter {0}", e.ParamName);
                }
            }
        });

        Add(t, "a-missing-program-is-a-start-error-for-both", () =>
        {
            string missing = Path.Combine(Path.GetTempPath(), "no such folder", "zol_ptt_hook.exe");
            var w = new KeyWatcher(Key(), programPath: missing);
            try
            {
                w.Start();
                throw new CheckFailed("Start() took a missing program");
            }
            catch (HelperException e)
            {
                Check(e.Kind == HelperErrorKind.Start && e.Program == "zol_ptt_hook" && e.Message.Contains(missing), "{0}: {1}", e.Kind, e.Message);
            }
            HelperException p = ThrowsHelper(() => ForegroundProbe.GetAsync(TimeSpan.FromSeconds(30), programPath: missing));
            Check(p.Kind == HelperErrorKind.Start && p.Program == "tarvel_foreground", "probe: {0}: {1}", p.Kind, p.Message);
            // A folder named in place of the default places, which lacks them.
            HelperPrograms.Directory = Path.GetTempPath();
            try
            {
                HelperException d = ThrowsHelper(() => ForegroundProbe.GetAsync());
                Check(d.Kind == HelperErrorKind.Start && d.Message.Contains(Path.Combine(Path.GetTempPath(), HelperPrograms.ForegroundProbe)),
                    "Directory: {0}: {1}", d.Kind, d.Message);
            }
            finally
            {
                HelperPrograms.Directory = null;
            }
        });

        Add(t, "probe-answers-the-program-of-a-foreground-window-blocking-and-async", async () =>
        {
            using (var window = new ForegroundWindow())
            {
                string first = await ForegroundProbe.GetAsync();
                string second = ForegroundProbe.Get(TimeSpan.FromSeconds(30));
                Check(first == "dotnet.exe" && second == "dotnet.exe", "'{0}' then '{1}' with a window of dotnet.exe in front", first, second);
            }
        });

        Add(t, "probe-timeout-terminates-its-run", () =>
        {
            string log = StandIn(null, 0);
            var clock = Stopwatch.StartNew();
            HelperException e = ThrowsHelper(() => ForegroundProbe.GetAsync(TimeSpan.FromSeconds(2), programPath: standIn));
            Check(e.Kind == HelperErrorKind.Timeout && clock.Elapsed < TimeSpan.FromSeconds(10), "{0} after {1:0.0} s", e.Kind, clock.Elapsed.TotalSeconds);
            using (Held run = FirstRun(log)) Check(run.Ended(Gone), "the timed-out run was left running");
            // The blocking call too, with its own timeout.
            HelperException b = null;
            try { ForegroundProbe.Get(TimeSpan.FromSeconds(1), programPath: standIn); }
            catch (HelperException x) { b = x; }
            Check(b != null && b.Kind == HelperErrorKind.Timeout, "blocking: {0}", b);
            int[] runs = LoggedRuns(log);
            Check(runs.Length == 2, "{0} runs", runs.Length);
            using (Held run = new Held(runs[1])) Check(run.Ended(Gone), "the blocking call's run was left running");
        });

        Add(t, "forty-probes-from-forty-tasks-share-a-few-runs", () =>
        {
            string log = StandIn("stand-in.exe", 300);
            var gate = new ManualResetEventSlim();
            Task<string>[] calls = Enumerable.Range(0, 40).Select(i => Task.Run(() =>
            {
                gate.Wait();
                return ForegroundProbe.GetAsync(TimeSpan.FromSeconds(60), programPath: standIn);
            })).ToArray();
            gate.Set();
            Task.WaitAll(calls);
            var answers = calls.Select(c => c.Result).Distinct().ToArray();
            int runs = LoggedRuns(log).Length;
            Check(answers.Length == 1 && answers[0] == "stand-in.exe", "answers {0}", string.Join("|", answers));
            // The first run, and one shared by every call made while it went (a late task: a third).
            Check(runs >= 1 && runs <= 3, "{0} runs for 40 calls", runs);
        });

        Add(t, "cancellation-terminates-the-run-nobody-else-waits-for", async () =>
        {
            string log = StandIn(null, 0);
            var cts = new CancellationTokenSource();
            Task<string> call = ForegroundProbe.GetAsync(Timeout.InfiniteTimeSpan, cts.Token, standIn);
            Held run;
            try
            {
                run = FirstRun(log);
            }
            finally
            {
                // Whatever happened, no call of this case is left waiting for the next cases' runs.
                cts.Cancel();
            }
            try
            {
                await call;
                throw new CheckFailed("the cancelled call answered");
            }
            catch (OperationCanceledException e)
            {
                Check(e.CancellationToken == cts.Token, "another token");
            }
            Check(run.Ended(Gone), "the cancelled run was left running");
            run.Dispose();
            // Cancelled before it starts: no run at all.
            int before = LoggedRuns(log).Length;
            Task<string> early = ForegroundProbe.GetAsync(Timeout.InfiniteTimeSpan, cts.Token, standIn);
            Check(early.IsCanceled, "a call with a cancelled token was {0}", early.Status);
            Check(Throws<OperationCanceledException>(() => early.GetAwaiter().GetResult()).CancellationToken == cts.Token,
                "an already cancelled token: the exception carries another");
            Check(Throws<OperationCanceledException>(() => ForegroundProbe.Get(Timeout.InfiniteTimeSpan, cts.Token, standIn)).CancellationToken == cts.Token,
                "an already cancelled token, blocking: the exception carries another");
            Thread.Sleep(200);
            Check(LoggedRuns(log).Length == before, "a cancelled call started a run");
        });

        Add(t, "a-cancelled-call-leaves-a-run-that-another-call-waits-for", async () =>
        {
            string log = StandIn("stand-in.exe", 1500);
            var cts = new CancellationTokenSource();
            Task<string> left = ForegroundProbe.GetAsync(TimeSpan.FromSeconds(60), cts.Token, standIn);
            using (Held run = FirstRun(log))
            {
                Task<string> stays = ForegroundProbe.GetAsync(TimeSpan.FromSeconds(60), programPath: standIn);
                cts.Cancel();
                // The first call had its run to itself: it goes. The second waits for the next.
                Check(run.Ended(Gone), "the run that only the cancelled call waited for went on");
                Check(await stays == "stand-in.exe", "the remaining call got another answer");
                try { await left; throw new CheckFailed("the cancelled call answered"); }
                catch (OperationCanceledException) { }
            }
        });

        Add(t, "a-throwing-handler-is-reported-and-the-watcher-goes-on", () =>
        {
            int vk = Key();
            int unhandled = 0;
            UnhandledExceptionEventHandler count = (s, e) => Interlocked.Increment(ref unhandled);
            AppDomain.CurrentDomain.UnhandledException += count;
            try
            {
                using (var w = new KeyWatcher(vk))
                {
                    w.KeyDown += (s, e) => { throw new InvalidOperationException("app bug"); };
                    w.HandlerFailed += (s, e) => { throw new InvalidOperationException("a failing report"); };
                    // Registered after the throwing handlers: it still gets every event.
                    var r = new Recorder(w);
                    w.Start();
                    Thread.Sleep(300);
                    Press(vk, true);
                    r.Expect(Seen, "handler-failed KeyDown app bug", "down");
                    Press(vk, false);
                    r.Expect(Seen, "up");
                }
                Thread.Sleep(200);
                Check(unhandled == 0, "{0} unhandled exceptions", unhandled);
            }
            finally
            {
                AppDomain.CurrentDomain.UnhandledException -= count;
                Press(vk, false);
            }
        });

        Add(t, "handlers-run-on-the-synchronization-context-captured-at-start", () =>
        {
            int vk = Key();
            var ui = new OneThreadContext();
            try
            {
                Recorder r = null;
                KeyWatcher w = ui.Run(() =>
                {
                    var made = new KeyWatcher(vk);
                    r = new Recorder(made);
                    made.Start();
                    return made;
                });
                Thread.Sleep(300);
                Press(vk, true);
                r.Expect(Seen, "down");
                Press(vk, false);
                r.Expect(Seen, "up");
                // Stopped from another thread: Ended still comes on the context's.
                w.Dispose();
                r.Expect(Seen, "ended stopped");
                int[] threads = r.Threads.Select(x => x.ManagedThreadId).Distinct().ToArray();
                Check(threads.Length == 1 && threads[0] == ui.Thread.ManagedThreadId, "handlers ran on threads {0}, the context's is {1}",
                    string.Join(",", threads), ui.Thread.ManagedThreadId);
                // Without a context: one thread of the watcher's own, neither the pool's nor the one that reads.
                int key = Key();
                using (var free = new KeyWatcher(key))
                {
                    var f = new Recorder(free);
                    free.Start();
                    Thread.Sleep(300);
                    Press(key, true);
                    f.Expect(Seen, "down");
                    Press(key, false);
                    f.Expect(Seen, "up");
                    free.Stop();
                    f.Expect(Seen, "ended stopped");
                    Thread[] used = f.Threads.Distinct().ToArray();
                    Check(used.Length == 1 && !f.OnPool.Contains(true) && used[0].Name != "zol_ptt_hook " + key && used[0] != ui.Thread,
                        "handlers ran on {0} (pool: {1})", string.Join(", ", used.Select(x => x.ManagedThreadId + " '" + x.Name + "'")),
                        string.Join(",", f.OnPool));
                }
            }
            finally
            {
                ui.Finish();
            }
        });

        foreach (string how in new[] { "terminated", "failfast" })
        {
            string end = how;
            Add(t, "a-dotnet-parent-" + (end == "terminated" ? "killed-with-terminateprocess" : "ending-in-environment-failfast") +
                "-takes-its-watcher-along-unlike-process-start", () => ParentEnds(end));
        }
        return t;
    }

    static void ParentEnds(string how)
    {
        var info = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
            "\"" + typeof(Suite).Assembly.Location + "\" parent " + Key())
        {
            UseShellExecute = false,
            RedirectStandardInput = true,
            RedirectStandardOutput = true,
        };
        using (Process parent = Process.Start(info))
        {
            string line = parent.StandardOutput.ReadLine() ?? "";
            string[] ids = line.Split(' ');
            Check(ids.Length == 2, "the parent said '{0}'", line);
            // Opened while the parent lives: neither can have ended and its id be taken again.
            using (var ours = new Held(int.Parse(ids[0])))
            using (var plain = new Held(int.Parse(ids[1])))
            {
                if (how == "terminated") parent.Kill();
                else
                {
                    parent.StandardInput.WriteLine("failfast");
                    parent.StandardInput.Flush();
                }
                Check(parent.WaitForExit((int)Gone.TotalMilliseconds), "the parent did not end");
                Check(ours.Ended(Gone), "the package's watcher outlived its parent");
                // By then, the plain child is still there: nothing ends it with its parent.
                Check(!plain.Ended(TimeSpan.Zero), "the watcher of plain Process.Start ended with its parent");
            }
        }
    }

    /// <summary>A .NET parent with a watcher through the package and one through plain Process.Start.</summary>
    [DllImport("kernel32.dll")]
    static extern uint SetErrorMode(uint mode);

    static int Parent(int vk)
    {
        // No debugger for its end: under Wine 8, Environment.FailFast comes to Wine's unhandled
        // exception filter, which would start winedbg and hold the process (SEM_NOGPFAULTERRORBOX).
        SetErrorMode(0x0002);
        var w = new KeyWatcher(vk);
        w.Start();
        var plain = Process.Start(new ProcessStartInfo(HelperPrograms.Locate(HelperPrograms.KeyWatcher), vk.ToString()) { UseShellExecute = false });
        Console.WriteLine("{0} {1}", w.ProcessId, plain.Id);
        Console.Out.Flush();
        if (Console.ReadLine() == "failfast") Environment.FailFast("the suite asked for it");
        Thread.Sleep(Timeout.Infinite);
        return 0;
    }

    /// <summary>The assemblies that <paramref name="path"/> references, as "name version token; ...".</summary>
    static int References(string path)
    {
        var names = System.Reflection.Assembly.LoadFile(Path.GetFullPath(path)).GetReferencedAssemblies()
            .Select(n => n.Name + " " + n.Version + " " + BitConverter.ToString(n.GetPublicKeyToken()).Replace("-", "").ToLowerInvariant())
            .OrderBy(n => n, StringComparer.Ordinal);
        Console.WriteLine(string.Join("; ", names));
        return 0;
    }

    /// <summary>
    /// Runs each document block compiled into docs/&lt;name&gt;.dll, in this process, while V goes
    /// down and up every 300 ms for the blocks that watch it; each must return within a minute.
    /// </summary>
    static int Docs(string[] names)
    {
        foreach (string name in names)
        {
            string why = null;
            try
            {
                var block = System.Reflection.Assembly.LoadFile(Path.Combine(AppContext.BaseDirectory, "docs", name + ".dll"));
                var main = block.EntryPoint;
                var run = Task.Run(() => main.Invoke(null, main.GetParameters().Length == 0 ? null : new object[] { new string[0] }));
                var clock = Stopwatch.StartNew();
                while (!run.IsCompleted && clock.Elapsed < TimeSpan.FromSeconds(60))
                {
                    Press(0x56, true);
                    run.Wait(150);
                    Press(0x56, false);
                    run.Wait(150);
                }
                if (!run.IsCompleted) why = "still running after 60 s";
                else if (run.IsFaulted) why = run.Exception.InnerException.ToString().Replace("\r", "").Replace("\n", " | ");
            }
            catch (Exception e)
            {
                why = e.ToString().Replace("\r", "").Replace("\n", " | ");
            }
            Console.Out.Flush();
            if (why == null) Console.WriteLine("PASS dotnet-docs-block-runs-{0}", name.ToLowerInvariant());
            else Console.WriteLine("FAIL dotnet-docs-block-runs-{0}: {1}", name.ToLowerInvariant(), why);
        }
        Press(0x56, false);
        return 0;
    }

    // --- the cases off Windows (mono on Linux) ---

    static List<KeyValuePair<string, Func<Task>>> OffWindowsCases()
    {
        var t = new List<KeyValuePair<string, Func<Task>>>();
        Add(t, "off-windows-every-call-is-not-on-windows", () =>
        {
            Check(!HelperPrograms.IsSupported, "IsSupported off Windows");
            var kinds = new List<string>();
            kinds.Add(ThrowsHelper(() => ForegroundProbe.GetAsync()).Kind.ToString());
            try { ForegroundProbe.Get(); kinds.Add("answered"); }
            catch (HelperException e) { kinds.Add(e.Kind.ToString()); }
            try { new KeyWatcher(0x56).Start(); kinds.Add("started"); }
            catch (HelperException e) { kinds.Add(e.Kind.ToString()); }
            string got = string.Join(",", kinds);
            Check(got == "NotOnWindows,NotOnWindows,NotOnWindows", "{0}", got);
        });
        Add(t, "off-windows-bad-keys-still-throw-argumentoutofrange", () =>
        {
            try { new KeyWatcher(256); throw new CheckFailed("256 was taken"); }
            catch (ArgumentOutOfRangeException) { }
        });
        Add(t, "off-windows-a-failed-start-leaves-the-watcher-disposable-at-once-and-startable-again", () =>
        {
            var w = new KeyWatcher(0x56);
            for (int i = 0; i < 2; i++)
                Check(Throws<HelperException>(w.Start).Kind == HelperErrorKind.NotOnWindows, "try {0}", i);
            Check(Task.Run(() => w.Dispose()).Wait(TimeSpan.FromSeconds(15)), "Dispose() after a failed Start() did not return");
            Throws<ObjectDisposedException>(w.Start);
        });
        // Each refused where it is set, not later as a watcher's end.
        var policies = new[]
        {
            new { Name = "InitialDelay", Set = (Action<RestartPolicy>)(p => p.InitialDelay = TimeSpan.FromMilliseconds(-1)) },
            new { Name = "MaxDelay", Set = (Action<RestartPolicy>)(p => p.MaxDelay = TimeSpan.FromTicks(-1)) },
            new { Name = "InitialDelay", Set = (Action<RestartPolicy>)(p => p.InitialDelay = Timeout.InfiniteTimeSpan) },
            new { Name = "MaxDelay", Set = (Action<RestartPolicy>)(p => p.MaxDelay = TimeSpan.FromMilliseconds(int.MaxValue + 1.0)) },
            new { Name = "MaxAttempts", Set = (Action<RestartPolicy>)(p => p.MaxAttempts = -1) },
        };
        Add(t, "restart-policy-refuses-negative-and-overlong-values-where-they-are-set", () =>
        {
            foreach (var row in policies)
            {
                var policy = new RestartPolicy();
                ArgumentOutOfRangeException e = Throws<ArgumentOutOfRangeException>(() => row.Set(policy));
                Check(e.ParamName == row.Name, "{0}: parameter {1}", row.Name, e.ParamName);
            }
            // The bounds themselves are taken.
            var bounds = new RestartPolicy { InitialDelay = TimeSpan.Zero, MaxDelay = TimeSpan.FromMilliseconds(int.MaxValue), MaxAttempts = 0 };
            Check(bounds.DelayBefore(1) == TimeSpan.Zero, "the bounds");
        });
        return t;
    }
}
