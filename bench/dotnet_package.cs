// The .NET package in Windows dotnet.exe: the probe through ForegroundProbe.Get() against the best
// raw start, and the watcher's release latency through KeyWatcher against a raw watcher's pipe,
// both watching the same key through the same presses, with the hand-off from each read to its
// handler: the package's against a work item of the thread pool. Prints figures only.
//
// The best raw start is CreateProcessW with inheritable pipes, no job and no suspension, in this
// process and this run: the fastest median of flags 0 and DETACHED_PROCESS, each either read to the
// end of its pipes or waited for and then drained (what its pipes hold once it has ended).
//
//   dotnet dotnet_package.dll <dist folder> [runs] [presses]
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using DesktopNativeHelpers;

static class Bench
{
    const int VK = 0x9F; // a code that no key sends and no suite presses
    const uint DETACHED_PROCESS = 0x00000008;

    [StructLayout(LayoutKind.Sequential)]
    struct STARTUPINFO
    {
        public int cb;
        public IntPtr lpReserved, lpDesktop, lpTitle;
        public int dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
        public short wShowWindow, cbReserved2;
        public IntPtr lpReserved2, hStdInput, hStdOutput, hStdError;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct PROCESS_INFORMATION
    {
        public IntPtr hProcess, hThread;
        public int dwProcessId, dwThreadId;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct SECURITY_ATTRIBUTES
    {
        public int nLength;
        public IntPtr lpSecurityDescriptor;
        public bool bInheritHandle;
    }

    [StructLayout(LayoutKind.Explicit, Size = 40)]
    struct INPUT
    {
        [FieldOffset(0)] public uint type;
        [FieldOffset(8)] public ushort wVk;
        [FieldOffset(12)] public uint dwFlags;
    }

    [DllImport("kernel32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    static extern bool CreateProcessW(string app, StringBuilder cmd, IntPtr pa, IntPtr ta, bool inherit, uint flags,
        IntPtr env, string dir, ref STARTUPINFO si, out PROCESS_INFORMATION pi);
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool CreatePipe(out IntPtr read, out IntPtr write, ref SECURITY_ATTRIBUTES sa, int size);
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool SetHandleInformation(IntPtr h, uint mask, uint flags);
    [DllImport("kernel32.dll")]
    static extern bool CloseHandle(IntPtr h);
    [DllImport("kernel32.dll")]
    static extern uint WaitForSingleObject(IntPtr h, uint ms);
    [DllImport("kernel32.dll")]
    static extern bool TerminateProcess(IntPtr h, uint code);
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool ReadFile(IntPtr h, byte[] buffer, int count, out int read, IntPtr overlapped);
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool PeekNamedPipe(IntPtr h, IntPtr buffer, int size, IntPtr read, out int available, IntPtr left);
    [DllImport("user32.dll")]
    static extern uint SendInput(uint count, INPUT[] inputs, int size);

    sealed class Raw
    {
        public IntPtr Process, Out, Err;
    }

    static Raw Start(string exe, string argument, uint flags)
    {
        var sa = new SECURITY_ATTRIBUTES { nLength = Marshal.SizeOf(typeof(SECURITY_ATTRIBUTES)), bInheritHandle = true };
        IntPtr outRead, outWrite, errRead, errWrite;
        CreatePipe(out outRead, out outWrite, ref sa, 0);
        CreatePipe(out errRead, out errWrite, ref sa, 0);
        SetHandleInformation(outRead, 1, 0);
        SetHandleInformation(errRead, 1, 0);
        var si = new STARTUPINFO { cb = Marshal.SizeOf(typeof(STARTUPINFO)), dwFlags = 0x100, hStdOutput = outWrite, hStdError = errWrite };
        PROCESS_INFORMATION pi;
        var command = new StringBuilder("\"" + exe + "\"" + (argument == null ? "" : " " + argument));
        if (!CreateProcessW(exe, command, IntPtr.Zero, IntPtr.Zero, true, flags, IntPtr.Zero, null, ref si, out pi))
            throw new InvalidOperationException("CreateProcessW failed: " + Marshal.GetLastWin32Error());
        CloseHandle(pi.hThread);
        CloseHandle(outWrite);
        CloseHandle(errWrite);
        return new Raw { Process = pi.hProcess, Out = outRead, Err = errRead };
    }

    static void ReadToEnd(IntPtr pipe)
    {
        var buffer = new byte[4096];
        int got;
        while (ReadFile(pipe, buffer, buffer.Length, out got, IntPtr.Zero) && got > 0) { }
    }

    static void Drain(IntPtr pipe)
    {
        var buffer = new byte[4096];
        int available, got;
        while (PeekNamedPipe(pipe, IntPtr.Zero, 0, IntPtr.Zero, out available, IntPtr.Zero) && available > 0)
            if (!ReadFile(pipe, buffer, Math.Min(available, buffer.Length), out got, IntPtr.Zero) || got == 0) break;
    }

    static void RawProbe(string probe, uint flags, bool readToEnd)
    {
        Raw r = Start(probe, null, flags);
        if (readToEnd)
        {
            ReadToEnd(r.Out);
            ReadToEnd(r.Err);
            WaitForSingleObject(r.Process, 0xFFFFFFFF);
        }
        else
        {
            WaitForSingleObject(r.Process, 0xFFFFFFFF);
            Drain(r.Out);
            Drain(r.Err);
        }
        CloseHandle(r.Out);
        CloseHandle(r.Err);
        CloseHandle(r.Process);
    }

    static double[] Line(string label, List<double> samples)
    {
        var sorted = samples.OrderBy(x => x).ToArray();
        double median = sorted.Length % 2 == 1 ? sorted[sorted.Length / 2] : (sorted[sorted.Length / 2 - 1] + sorted[sorted.Length / 2]) / 2;
        double mean = samples.Average();
        Console.WriteLine("  {0,-58} median {1,7:0.00} ms, mean {2,7:0.00} ms, min {3,7:0.00}, max {4,7:0.00}", label, median, mean, sorted[0], sorted[sorted.Length - 1]);
        return new[] { median, mean };
    }

    static double Ms(long ticks) { return ticks * 1000.0 / System.Diagnostics.Stopwatch.Frequency; }

    static void Key(bool down)
    {
        var input = new INPUT { type = 1, wVk = VK, dwFlags = down ? 0u : 2u };
        SendInput(1, new[] { input }, Marshal.SizeOf(typeof(INPUT)));
    }

    static int Main(string[] args)
    {
        string dist = args[0];
        int runs = args.Length > 1 ? int.Parse(args[1]) : 50;
        int presses = args.Length > 2 ? int.Parse(args[2]) : 300;
        string probe = Path.Combine(dist, HelperPrograms.ForegroundProbe), watcher = Path.Combine(dist, HelperPrograms.KeyWatcher);
        var variants = new List<KeyValuePair<string, Action>>
        {
            new KeyValuePair<string, Action>("through the package (detached, suspended, job, resumed)",
                () => ForegroundProbe.Get(TimeSpan.FromSeconds(30), programPath: probe)),
        };
        foreach (var f in new[] { new KeyValuePair<string, uint>("0", 0), new KeyValuePair<string, uint>("DETACHED_PROCESS", DETACHED_PROCESS) })
        {
            uint flags = f.Value;
            variants.Add(new KeyValuePair<string, Action>("CreateProcessW, " + f.Key + ", read to the end", () => RawProbe(probe, flags, true)));
            variants.Add(new KeyValuePair<string, Action>("CreateProcessW, " + f.Key + ", waited for, then drained", () => RawProbe(probe, flags, false)));
        }
        Console.WriteLine(".NET " + Environment.Version);
        Console.WriteLine("probe run: call to answer, {0} runs of each, in turn (each round starting one further on), after one warm-up run each", runs);
        var samples = variants.ToDictionary(v => v.Key, v => new List<double>());
        for (int i = 0; i <= runs; i++)
        {
            for (int j = 0; j < variants.Count; j++)
            {
                var v = variants[(i + j) % variants.Count];
                var clock = System.Diagnostics.Stopwatch.StartNew();
                v.Value();
                if (i > 0) samples[v.Key].Add(clock.Elapsed.TotalMilliseconds);
            }
        }
        var figures = variants.ToDictionary(v => v.Key, v => Line(v.Key + ":", samples[v.Key]));
        string best = variants.Skip(1).OrderBy(v => figures[v.Key][0]).First().Key;
        double[] ours = figures[variants[0].Key];
        Console.WriteLine("  best raw start: " + best);
        Console.WriteLine("  ratio package/best raw start: {0:0.000} (medians), {1:0.000} (means)", ours[0] / figures[best][0], ours[1] / figures[best][1]);

        Console.WriteLine();
        Console.WriteLine("release latency: SendInput of the key-up until the app has the up, {0} presses of key {1},", presses, VK);
        Console.WriteLine("both watchers on the same presses; holds 60-140 ms and gaps 60-120 ms (the package's time: when its handler runs)");
        var clockAll = System.Diagnostics.Stopwatch.StartNew();
        long ourDown = 0, ourUp = 0, rawDown = 0, rawUp = 0;
        var changed = new object();
        Raw plain = Start(watcher, VK.ToString(), DETACHED_PROCESS);
        // The hand-off from the read to the handler: the package's, from the time of its read, and a
        // work item of the thread pool queued by the raw pipe's reader on each of its reads.
        var packageHandoff = new List<double>();
        var poolHandoff = new List<double>();
        var threadHandoff = new List<double>();
        bool measuring = false;
        // The floor of a hand-off to a thread of one's own: the raw reader's reads, each woken by an event.
        long handedAt = 0;
        var handed = new AutoResetEvent(false);
        new Thread(() =>
        {
            while (handed.WaitOne())
            {
                long ran = System.Diagnostics.Stopwatch.GetTimestamp();
                lock (poolHandoff) if (measuring) threadHandoff.Add(Ms(ran - Interlocked.Read(ref handedAt)));
            }
        }) { IsBackground = true }.Start();
        System.Reflection.FieldInfo lastRead = typeof(KeyWatcher).GetField("lastRead",
            System.Reflection.BindingFlags.NonPublic | System.Reflection.BindingFlags.Instance);
        var reader = new Thread(() =>
        {
            var buffer = new byte[256];
            int got;
            while (ReadFile(plain.Out, buffer, buffer.Length, out got, IntPtr.Zero) && got > 0)
            {
                // Each hand-off timed from just before its own call: neither counts the other's.
                Interlocked.Exchange(ref handedAt, System.Diagnostics.Stopwatch.GetTimestamp());
                handed.Set();
                long read = System.Diagnostics.Stopwatch.GetTimestamp();
                ThreadPool.UnsafeQueueUserWorkItem(_ =>
                {
                    long ran = System.Diagnostics.Stopwatch.GetTimestamp();
                    lock (poolHandoff) if (measuring) poolHandoff.Add(Ms(ran - read));
                }, null);
                long now = clockAll.ElapsedTicks;
                lock (changed)
                {
                    if (buffer[0] == (byte)'D') rawDown = now; else rawUp = now;
                    Monitor.PulseAll(changed);
                }
            }
        }) { IsBackground = true };
        reader.Start();
        Func<Func<long>, long, long> wait = (what, since) =>
        {
            lock (changed)
            {
                var deadline = DateTime.UtcNow.AddSeconds(5);
                while (what() <= since)
                    if (!Monitor.Wait(changed, deadline - DateTime.UtcNow > TimeSpan.Zero ? deadline - DateTime.UtcNow : TimeSpan.Zero))
                        throw new TimeoutException("no key change within 5 s");
                return what();
            }
        };
        var packageUp = new List<double>();
        var rawUps = new List<double>();
        uint seed = 12345;
        Func<uint, uint> pace = spread => { seed = unchecked(seed * 1103515245 + 12345); return (seed >> 16) % spread; };
        using (var ptt = new KeyWatcher(VK, programPath: watcher))
        {
            Action toHandler = () =>
            {
                long ran = System.Diagnostics.Stopwatch.GetTimestamp();
                if (lastRead != null && measuring) packageHandoff.Add(Ms(ran - (long)lastRead.GetValue(ptt)));
            };
            ptt.KeyDown += (s, e) => { toHandler(); lock (changed) { ourDown = clockAll.ElapsedTicks; Monitor.PulseAll(changed); } };
            ptt.KeyUp += (s, e) => { toHandler(); lock (changed) { ourUp = clockAll.ElapsedTicks; Monitor.PulseAll(changed); } };
            ptt.Start();
            Thread.Sleep(1000);
            for (int i = 0; i <= presses; i++)
            {
                lock (poolHandoff) measuring = i > 0;
                uint hold = 60 + pace(81), gap = 60 + pace(61);
                long start = clockAll.ElapsedTicks;
                Key(true);
                wait(() => ourDown, start);
                wait(() => rawDown, start);
                Thread.Sleep((int)hold);
                long sent = clockAll.ElapsedTicks;
                Key(false);
                long a = wait(() => ourUp, sent), b = wait(() => rawUp, sent);
                if (i > 0)
                {
                    packageUp.Add((a - sent) * 1000.0 / System.Diagnostics.Stopwatch.Frequency);
                    rawUps.Add((b - sent) * 1000.0 / System.Diagnostics.Stopwatch.Frequency);
                }
                Thread.Sleep((int)gap);
            }
        }
        TerminateProcess(plain.Process, 1);
        double[] p = Line("through the package (KeyUp from KeyWatcher):", packageUp);
        double[] q = Line("the raw pipe (the read that brought \"UP\"):", rawUps);
        Console.WriteLine("  ratio package/raw: {0:0.000} (medians), {1:0.000} (means)", p[0] / q[0], p[1] / q[1]);
        var paired = packageUp.Zip(rawUps, (x, y) => x - y).OrderBy(x => x).ToArray();
        Console.WriteLine("  package minus raw, press by press: median {0:0.00} ms (two pollers at their own phases: it scatters)", paired[paired.Length / 2]);
        Console.WriteLine();
        Console.WriteLine("hand-off from the read to the handler, on every down and up of those presses:");
        if (lastRead == null) Console.WriteLine("  (this build of the package keeps no time of its reads)");
        else Line("through the package (its delivery thread, no context):", packageHandoff);
        lock (poolHandoff)
        {
            Line("the thread pool (a work item queued by the raw pipe's reader):", poolHandoff);
            Line("a raw thread of its own (the raw reader sets its event):", threadHandoff);
        }
        return 0;
    }
}
