using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using System.Threading.Tasks;

namespace DesktopNativeHelpers
{
    /// <summary>
    /// Restarts after an unexpected end (<see cref="HelperErrorKind.Ended"/> or
    /// <see cref="HelperErrorKind.AbnormalEnd"/>): the first after <see cref="InitialDelay"/>, each next
    /// one waiting twice as long up to <see cref="MaxDelay"/>, at most <see cref="MaxAttempts"/> in a row.
    /// Never after a refused key, a failed start or <see cref="KeyWatcher.Stop"/>. A run of 30 seconds
    /// or more starts the count again.
    /// </summary>
    public sealed class RestartPolicy
    {
        /// <summary>Makes the default policy: 0.5 s, doubling up to 30 s, with no limit on attempts.</summary>
        public RestartPolicy()
        {
            InitialDelay = TimeSpan.FromSeconds(0.5);
            MaxDelay = TimeSpan.FromSeconds(30);
        }

        /// <summary>The wait before the first restart.</summary>
        public TimeSpan InitialDelay { get; set; }

        /// <summary>The longest wait before a restart.</summary>
        public TimeSpan MaxDelay { get; set; }

        /// <summary>The most restarts in a row; null for no limit.</summary>
        public int? MaxAttempts { get; set; }

        /// <summary>The wait before restart number <paramref name="attempt"/> (1 for the first).</summary>
        /// <param name="attempt">The restart's number in a row, from 1.</param>
        public TimeSpan DelayBefore(int attempt)
        {
            // Past 2^62 the doubling only overflows; the cap has long been reached.
            double ticks = InitialDelay.Ticks * Math.Pow(2, Math.Min(Math.Max(attempt - 1, 0), 62));
            return ticks >= MaxDelay.Ticks ? MaxDelay : TimeSpan.FromTicks((long)ticks);
        }

        internal bool Allows(HelperException error, int attemptsSoFar)
        {
            if (error == null || (error.Kind != HelperErrorKind.Ended && error.Kind != HelperErrorKind.AbnormalEnd)) return false;
            return MaxAttempts == null || attemptsSoFar < MaxAttempts.Value;
        }
    }

    /// <summary>The key came up.</summary>
    public sealed class KeyUpEventArgs : EventArgs
    {
        internal KeyUpEventArgs(bool fromKey) { FromKey = fromKey; }

        /// <summary>True when the key came up; false for the final up of a watcher that ended while the key was down.</summary>
        public bool FromKey { get; private set; }
    }

    /// <summary>The watcher ended unexpectedly and starts again after <see cref="Delay"/>.</summary>
    public sealed class RestartingEventArgs : EventArgs
    {
        internal RestartingEventArgs(int attempt, TimeSpan delay, HelperException error)
        {
            Attempt = attempt;
            Delay = delay;
            Error = error;
        }

        /// <summary>The restart's number in a row, from 1.</summary>
        public int Attempt { get; private set; }

        /// <summary>The wait before it.</summary>
        public TimeSpan Delay { get; private set; }

        /// <summary>How the run before it ended.</summary>
        public HelperException Error { get; private set; }
    }

    /// <summary>A line other than the next <c>DOWN</c> or <c>UP</c>; the watcher goes on.</summary>
    public sealed class UnexpectedOutputEventArgs : EventArgs
    {
        internal UnexpectedOutputEventArgs(string line) { Line = line; }

        /// <summary>The line, without its line end.</summary>
        public string Line { get; private set; }
    }

    /// <summary>A handler of the app threw; the watcher goes on.</summary>
    public sealed class HandlerFailedEventArgs : EventArgs
    {
        internal HandlerFailedEventArgs(string eventName, Exception exception)
        {
            EventName = eventName;
            Exception = exception;
        }

        /// <summary>The event whose handler threw, e.g. <c>KeyDown</c>.</summary>
        public string EventName { get; private set; }

        /// <summary>What it threw.</summary>
        public Exception Exception { get; private set; }
    }

    /// <summary>The watcher is over: the last event.</summary>
    public sealed class WatcherEndedEventArgs : EventArgs
    {
        internal WatcherEndedEventArgs(int? exitStatus, HelperException error)
        {
            ExitStatus = exitStatus;
            Error = error;
        }

        /// <summary>The last run's exit status, or null when it could not be started.</summary>
        public int? ExitStatus { get; private set; }

        /// <summary>Why it ended; null after <see cref="KeyWatcher.Stop"/> or <see cref="KeyWatcher.Dispose"/>.</summary>
        public HelperException Error { get; private set; }
    }

    /// <summary>
    /// Watches one key with the key watcher program, which polls it, and raises
    /// <see cref="KeyDown"/> and <see cref="KeyUp"/> as it goes down and up.
    /// </summary>
    /// <remarks>
    /// Every event is raised on the <see cref="SynchronizationContext"/> that was current when
    /// <see cref="Start"/> was called (the WPF dispatcher, the WinForms message loop), one after
    /// another in order, or in order on the thread pool where there was none. An exception thrown by
    /// a handler never ends the watcher: it comes as <see cref="HandlerFailed"/>. Whenever the watcher
    /// ends while the key is down, a final <see cref="KeyUp"/> with <see cref="KeyUpEventArgs.FromKey"/>
    /// false comes first. <see cref="Ended"/> comes once, last.
    /// </remarks>
    public sealed class KeyWatcher : IDisposable
    {
        // A run that lasted this long counts as healthy again: the next restart waits the least.
        static readonly TimeSpan RestartReset = TimeSpan.FromSeconds(30);

        readonly object sync = new object();
        readonly string programPath;
        readonly RestartPolicy restart;
        readonly ManualResetEvent stopping = new ManualResetEvent(false);
        readonly ManualResetEvent loopDone = new ManualResetEvent(false);
        readonly TaskCompletionSource<WatcherEndedEventArgs> completion =
            new TaskCompletionSource<WatcherEndedEventArgs>(TaskCreationOptions.RunContinuationsAsynchronously);
        readonly Queue<Action> outbox = new Queue<Action>();
        SynchronizationContext context;
        bool delivering, started, stopRequested;
        Child child;
        volatile bool down;
        int attempt;

        /// <summary>Makes a watcher of one key; <see cref="Start"/> starts it.</summary>
        /// <param name="virtualKey">A virtual-key code from 1 to 255, e.g. 0x56 for V.</param>
        /// <param name="restart">Restarts after an unexpected end; null (the default) for none.</param>
        /// <param name="programPath">The watcher program to run instead of the packaged one.</param>
        /// <exception cref="ArgumentOutOfRangeException">The key code is not from 1 to 255.</exception>
        public KeyWatcher(int virtualKey, RestartPolicy restart = null, string programPath = null)
        {
            if (virtualKey < 1 || virtualKey > 255)
                throw new ArgumentOutOfRangeException("virtualKey", virtualKey, "a virtual-key code is from 1 to 255");
            VirtualKey = virtualKey;
            this.restart = restart;
            this.programPath = programPath;
        }

        /// <summary>The key went down (a key already held at the start gives it at once).</summary>
        public event EventHandler KeyDown;

        /// <summary>The key came up, or the watcher ended while it was down.</summary>
        public event EventHandler<KeyUpEventArgs> KeyUp;

        /// <summary>With a <see cref="RestartPolicy"/>, the watcher ended unexpectedly and starts again after a wait.</summary>
        public event EventHandler<RestartingEventArgs> Restarting;

        /// <summary>The program wrote a line other than the next <c>DOWN</c> or <c>UP</c>.</summary>
        public event EventHandler<UnexpectedOutputEventArgs> UnexpectedOutput;

        /// <summary>A handler of another event threw. An exception thrown here is dropped.</summary>
        public event EventHandler<HandlerFailedEventArgs> HandlerFailed;

        /// <summary>The watcher is over, with its last exit status and why; once, last.</summary>
        public event EventHandler<WatcherEndedEventArgs> Ended;

        /// <summary>The key code watched.</summary>
        public int VirtualKey { get; private set; }

        /// <summary>The key's state as the program has told it.</summary>
        public bool IsDown { get { return down; } }

        /// <summary>The running program's process id, or null between runs and after the end.</summary>
        public int? ProcessId
        {
            get
            {
                lock (sync) return child == null ? (int?)null : child.Id;
            }
        }

        /// <summary>Restarts in a row so far: 0 during the first run, n during the run after the nth restart.</summary>
        public int Attempt { get { return Volatile.Read(ref attempt); } }

        /// <summary>Completes with what <see cref="Ended"/> gives, once its handlers have run.</summary>
        public Task<WatcherEndedEventArgs> Completion { get { return completion.Task; } }

        /// <summary>
        /// Starts the program, capturing the current <see cref="SynchronizationContext"/> for the events.
        /// </summary>
        /// <exception cref="HelperException">Kind <see cref="HelperErrorKind.Start"/> (the program is missing or cannot be started; no event follows) or <see cref="HelperErrorKind.NotOnWindows"/>.</exception>
        /// <exception cref="InvalidOperationException">It was started before.</exception>
        /// <exception cref="ObjectDisposedException">It was disposed.</exception>
        public void Start()
        {
            lock (sync)
            {
                if (stopRequested && !started) throw new ObjectDisposedException("KeyWatcher");
                if (started) throw new InvalidOperationException("a KeyWatcher starts only once");
                started = true;
            }
            HelperPrograms.RequireWindows(Protocol.Watcher);
            string path = HelperPrograms.Resolve(HelperPrograms.KeyWatcher, programPath);
            context = SynchronizationContext.Current;
            Child first = Child.Start(Protocol.Watcher, path, VirtualKey.ToString());
            lock (sync) child = first;
            var thread = new Thread(() => Loop(path, first));
            thread.IsBackground = true;
            thread.Name = "zol_ptt_hook " + VirtualKey;
            thread.Start();
        }

        /// <summary>Ends the watcher, or the wait before a restart; <see cref="Ended"/> follows with no error. Does not wait.</summary>
        public void Stop()
        {
            Child running;
            lock (sync)
            {
                stopRequested = true;
                running = child;
            }
            stopping.Set();
            if (running != null) running.Terminate();
        }

        /// <summary>
        /// Stops the watcher and returns once its program has ended. It does not wait for the
        /// handlers, so it may be called from a handler or the thread they run on.
        /// </summary>
        public void Dispose()
        {
            bool wasStarted;
            lock (sync) wasStarted = started;
            Stop();
            if (wasStarted) loopDone.WaitOne();
        }

        void Loop(string path, Child first)
        {
            int? status = null;
            HelperException error = null;
            try
            {
                Child next = first;
                while (true)
                {
                    var begun = Stopwatch.StartNew();
                    if (next == null)
                    {
                        try
                        {
                            next = Child.Start(Protocol.Watcher, path, VirtualKey.ToString());
                        }
                        catch (HelperException e)
                        {
                            status = null;
                            error = e;
                            break;
                        }
                        bool stop;
                        lock (sync)
                        {
                            child = next;
                            stop = stopRequested;
                        }
                        if (stop) next.Terminate();
                    }
                    error = Watch(next, out status);
                    next = null;
                    if (stopping.WaitOne(0))
                    {
                        error = null;
                        break;
                    }
                    if (begun.Elapsed >= RestartReset) Volatile.Write(ref attempt, 0);
                    if (restart == null || !restart.Allows(error, attempt)) break;
                    int number = Interlocked.Increment(ref attempt);
                    TimeSpan delay = restart.DelayBefore(number);
                    var announced = new RestartingEventArgs(number, delay, error);
                    Raise("Restarting", () => Restarting, h => ((EventHandler<RestartingEventArgs>)h)(this, announced));
                    if (stopping.WaitOne(delay))
                    {
                        error = null;
                        break;
                    }
                }
            }
            catch (Exception e)
            {
                error = e as HelperException ?? new HelperException(HelperErrorKind.Ended, Protocol.Watcher, "zol_ptt_hook: " + e.Message, status, inner: e);
            }
            finally
            {
                lock (sync) child = null;
                loopDone.Set();
                var ended = new WatcherEndedEventArgs(status, error);
                Raise("Ended", () => Ended, h => ((EventHandler<WatcherEndedEventArgs>)h)(this, ended), () => completion.TrySetResult(ended));
            }
        }

        /// <summary>One run, until its process ends: its exit status, and why it ended unless asked to.</summary>
        HelperException Watch(Child run, out int? status)
        {
            var lines = new LineSplitter();
            var bytes = new byte[4096];
            Action<string> onLine = Line;
            var waitFor = new[] { run.Stdout.ReadDone, run.ProcessHandle };
            using (run)
            {
                bool pipeOpen = true;
                while (pipeOpen)
                {
                    int got;
                    if (!run.Stdout.Begin(out got))
                    {
                        uint which = Native.WaitForMultipleObjects(2, waitFor, false, Native.INFINITE);
                        if (which == Native.WAIT_OBJECT_0)
                        {
                            run.Stdout.Complete(false, out got);
                        }
                        else
                        {
                            // The process has ended: what it wrote is in the pipe, whoever else holds it open.
                            got = run.Stdout.Cancel();
                            if (got > 0)
                            {
                                run.Stdout.CopyTo(bytes, 0, got);
                                lines.Push(bytes, got, onLine);
                            }
                            byte[] rest = run.Stdout.Drain(Protocol.StderrLimit);
                            lines.Push(rest, rest.Length, onLine);
                            break;
                        }
                    }
                    if (got == 0)
                    {
                        pipeOpen = false;
                        break;
                    }
                    run.Stdout.CopyTo(bytes, 0, got);
                    lines.Push(bytes, got, onLine);
                }
                lines.Finish(onLine);
                run.Wait(Native.INFINITE);
                status = run.ExitStatus;
                byte[] stderr = run.Stderr.Drain(Protocol.StderrLimit);
                lock (sync) child = null;
                if (down)
                {
                    down = false;
                    Raise("KeyUp", () => KeyUp, h => ((EventHandler<KeyUpEventArgs>)h)(this, new KeyUpEventArgs(false)));
                }
                return stopping.WaitOne(0) ? null : Protocol.WatcherError(status.Value, stderr, VirtualKey);
            }
        }

        void Line(string line)
        {
            if (stopping.WaitOne(0)) return;
            if (line == "DOWN" && !down)
            {
                down = true;
                Raise("KeyDown", () => KeyDown, h => ((EventHandler)h)(this, EventArgs.Empty));
            }
            else if (line == "UP" && down)
            {
                down = false;
                Raise("KeyUp", () => KeyUp, h => ((EventHandler<KeyUpEventArgs>)h)(this, new KeyUpEventArgs(true)));
            }
            else
            {
                var args = new UnexpectedOutputEventArgs(line);
                Raise("UnexpectedOutput", () => UnexpectedOutput, h => ((EventHandler<UnexpectedOutputEventArgs>)h)(this, args));
            }
        }

        /// <summary>
        /// Queues one event. The queue is emptied in order by one delivery at a time, on the captured
        /// context or the thread pool, so the events keep their order whatever the context does with
        /// its posts; the watcher's own thread never waits for a handler. Each handler of the event
        /// is called on its own: one that throws is reported, and the others still get the event.
        /// </summary>
        void Raise(string name, Func<Delegate> handlers, Action<Delegate> call, Action after = null)
        {
            Action item = () =>
            {
                Delegate all = handlers();
                if (all != null)
                {
                    foreach (Delegate handler in all.GetInvocationList())
                    {
                        try
                        {
                            call(handler);
                        }
                        catch (Exception e)
                        {
                            Report(name, e);
                        }
                    }
                }
                if (after != null) after();
            };
            bool post;
            lock (outbox)
            {
                outbox.Enqueue(item);
                post = !delivering;
                delivering = true;
            }
            if (post) Post();
        }

        void Report(string name, Exception e)
        {
            var failed = new HandlerFailedEventArgs(name, e);
            EventHandler<HandlerFailedEventArgs> all = HandlerFailed;
            if (all == null) return;
            foreach (Delegate handler in all.GetInvocationList())
            {
                try
                {
                    ((EventHandler<HandlerFailedEventArgs>)handler)(this, failed);
                }
                catch (Exception)
                {
                    // Dropped, as documented: nothing of the app's may end the watcher or reach a thread of ours.
                }
            }
        }

        void Post()
        {
            SynchronizationContext target = context;
            if (target != null)
            {
                try
                {
                    target.Post(_ => Deliver(), null);
                    return;
                }
                catch (Exception)
                {
                    // A context that refuses posts (a dispatcher that has shut down): the pool instead.
                }
            }
            ThreadPool.UnsafeQueueUserWorkItem(_ => Deliver(), null);
        }

        void Deliver()
        {
            // A bounded batch, then the context gets its turn back (a UI thread has other work).
            for (int i = 0; i < 64; i++)
            {
                Action item;
                lock (outbox)
                {
                    if (outbox.Count == 0)
                    {
                        delivering = false;
                        return;
                    }
                    item = outbox.Dequeue();
                }
                item();
            }
            Post();
        }
    }
}
