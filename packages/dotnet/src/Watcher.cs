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
        TimeSpan initialDelay, maxDelay;
        int? maxAttempts;

        /// <summary>Makes the default policy: 0.5 s, doubling up to 30 s, with no limit on attempts.</summary>
        public RestartPolicy()
        {
            InitialDelay = TimeSpan.FromSeconds(0.5);
            MaxDelay = TimeSpan.FromSeconds(30);
        }

        /// <summary>The wait before the first restart.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Negative, or longer than <see cref="int.MaxValue"/> milliseconds.</exception>
        public TimeSpan InitialDelay
        {
            get { return initialDelay; }
            set { initialDelay = Delay(value, "InitialDelay"); }
        }

        /// <summary>The longest wait before a restart.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Negative, or longer than <see cref="int.MaxValue"/> milliseconds.</exception>
        public TimeSpan MaxDelay
        {
            get { return maxDelay; }
            set { maxDelay = Delay(value, "MaxDelay"); }
        }

        /// <summary>The most restarts in a row; null for no limit.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Negative.</exception>
        public int? MaxAttempts
        {
            get { return maxAttempts; }
            set
            {
                if (value < 0) throw new ArgumentOutOfRangeException("MaxAttempts", value, "a number of restarts is zero or more");
                maxAttempts = value;
            }
        }

        // Refused here, where the app sets it, rather than at the restart, where the wait would throw.
        static TimeSpan Delay(TimeSpan value, string name)
        {
            if (value < TimeSpan.Zero || value.TotalMilliseconds > int.MaxValue)
                throw new ArgumentOutOfRangeException(name, value, "a delay is from zero to Int32.MaxValue milliseconds");
            return value;
        }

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
    /// another in order, or in order on a delivery thread of the watcher's own where there was none;
    /// never on the thread that reads the program's output. An exception thrown by a handler never
    /// ends the watcher: it comes as <see cref="HandlerFailed"/>. Whenever the watcher ends while the
    /// key is down, a final <see cref="KeyUp"/> with <see cref="KeyUpEventArgs.FromKey"/> false comes
    /// first. <see cref="Ended"/> comes once, last.
    /// </remarks>
    public sealed class KeyWatcher : IDisposable
    {
        enum State
        {
            Idle,
            Starting,
            // The watcher's thread has it, until Ended.
            Running,
        }

        // A run that lasted this long counts as healthy again: the next restart waits the least.
        // An instance field, so that the suite can shorten it rather than hold a run for 30 s.
        TimeSpan healthyRun = TimeSpan.FromSeconds(30);

        readonly object sync = new object();
        readonly string programPath;
        readonly RestartPolicy restart;
        readonly KeyState keys = new KeyState();
        readonly ManualResetEvent stopping = new ManualResetEvent(false);
        readonly ManualResetEvent loopDone = new ManualResetEvent(false);
        readonly TaskCompletionSource<WatcherEndedEventArgs> completion =
            new TaskCompletionSource<WatcherEndedEventArgs>(TaskCreationOptions.RunContinuationsAsynchronously);
        readonly Queue<Action> outbox = new Queue<Action>();
        // Set outside the queue's lock, so that the delivery thread wakes to a lock that is free.
        readonly AutoResetEvent queued = new AutoResetEvent(false);
        SynchronizationContext context;
        string path;
        State state;
        bool delivering, outboxClosed, stopRequested;
        Child child;
        int attempt;
        // The Stopwatch time of the last read that brought output: bench/dotnet_package.sh times
        // each event's hand-off from it.
        internal long lastRead;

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
        public bool IsDown { get { return keys.IsDown; } }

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
        /// A start that throws leaves the watcher as it was before: it may be started again, or disposed.
        /// </summary>
        /// <exception cref="HelperException">Kind <see cref="HelperErrorKind.Start"/> (the program is missing or cannot be started; no event follows) or <see cref="HelperErrorKind.NotOnWindows"/>.</exception>
        /// <exception cref="InvalidOperationException">It has started before.</exception>
        /// <exception cref="ObjectDisposedException">It was stopped or disposed.</exception>
        public void Start()
        {
            lock (sync)
            {
                if (stopRequested && state == State.Idle) throw new ObjectDisposedException("KeyWatcher");
                if (state != State.Idle) throw new InvalidOperationException("a KeyWatcher starts only once");
                state = State.Starting;
            }
            Child first;
            try
            {
                HelperPrograms.RequireWindows(Protocol.Watcher);
                path = HelperPrograms.Resolve(HelperPrograms.KeyWatcher, programPath);
                context = SynchronizationContext.Current;
                first = Launch();
            }
            catch
            {
                lock (sync)
                {
                    state = State.Idle;
                    Monitor.PulseAll(sync);
                }
                throw;
            }
            lock (sync)
            {
                state = State.Running;
                Monitor.PulseAll(sync);
            }
            if (context == null)
            {
                var delivery = new Thread(DeliverAlone);
                delivery.IsBackground = true;
                delivery.Name = "zol_ptt_hook " + VirtualKey + " events";
                delivery.Start();
            }
            var thread = new Thread(() => Loop(first));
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
            Stop();
            bool running;
            lock (sync)
            {
                // A start on another thread: it ends the program it starts, or throws.
                while (state == State.Starting) Monitor.Wait(sync);
                running = state == State.Running;
            }
            if (running) loopDone.WaitOne();
        }

        /// <summary>Starts a run, the first or a restart; one that a stop came during is ended at once.</summary>
        Child Launch()
        {
            Child run = Child.Start(Protocol.Watcher, path, VirtualKey.ToString());
            bool stop;
            lock (sync)
            {
                child = run;
                stop = stopRequested;
            }
            if (stop) run.Terminate();
            return run;
        }

        void Loop(Child first)
        {
            int? status = null;
            HelperException error = null;
            try
            {
                Child next = first;
                while (true)
                {
                    if (next == null)
                    {
                        try
                        {
                            next = Launch();
                        }
                        catch (HelperException e)
                        {
                            status = null;
                            error = e;
                            break;
                        }
                    }
                    var ran = Stopwatch.StartNew();
                    error = Watch(next, out status);
                    next = null;
                    if (stopping.WaitOne(0))
                    {
                        error = null;
                        break;
                    }
                    if (ran.Elapsed >= healthyRun) Volatile.Write(ref attempt, 0);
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
                // A fault of ours while watching (Watch has ended its run): the key is not down any more.
                status = null;
                ReleaseIfDown();
                error = stopping.WaitOne(0) ? null : e as HelperException ??
                    new HelperException(HelperErrorKind.Ended, Protocol.Watcher, "zol_ptt_hook: " + e.Message, inner: e);
            }
            finally
            {
                lock (sync) child = null;
                loopDone.Set();
                var ended = new WatcherEndedEventArgs(status, error);
                Raise("Ended", () => Ended, h => ((EventHandler<WatcherEndedEventArgs>)h)(this, ended), () => completion.TrySetResult(ended), true);
            }
        }

        /// <summary>One run, until its process ends: its exit status, and why it ended unless asked to.</summary>
        HelperException Watch(Child run, out int? status)
        {
            status = null;
            var lines = new LineSplitter();
            var bytes = new byte[4096];
            Action<string> onLine = Line;
            var waitFor = new[] { run.Stdout.ReadDone, run.ProcessHandle };
            using (run)
            {
                try
                {
                    while (true)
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
                        if (got == 0) break;
                        lastRead = Stopwatch.GetTimestamp();
                        run.Stdout.CopyTo(bytes, 0, got);
                        lines.Push(bytes, got, onLine);
                    }
                    lines.Finish(onLine);
                    run.Wait(Native.INFINITE);
                }
                catch
                {
                    // The run can no longer be watched: it must not go on unseen.
                    run.Terminate();
                    run.Wait(Native.INFINITE);
                    lock (sync) child = null;
                    throw;
                }
                status = run.ExitStatus;
                byte[] stderr = run.Stderr.Drain(Protocol.StderrLimit);
                lock (sync) child = null;
                ReleaseIfDown();
                return stopping.WaitOne(0) ? null : Protocol.WatcherError(status.Value, stderr, VirtualKey);
            }
        }

        void Line(string line)
        {
            // Not stopping.WaitOne(0): a wait, even one that returns at once, is a round trip to
            // the wineserver under Wine, on every line.
            if (Volatile.Read(ref stopRequested)) return;
            switch (keys.Observe(line))
            {
                case KeyChange.Down:
                    Raise("KeyDown", () => KeyDown, h => ((EventHandler)h)(this, EventArgs.Empty));
                    break;
                case KeyChange.Up:
                    Raise("KeyUp", () => KeyUp, h => ((EventHandler<KeyUpEventArgs>)h)(this, new KeyUpEventArgs(true)));
                    break;
                default:
                    var args = new UnexpectedOutputEventArgs(line);
                    Raise("UnexpectedOutput", () => UnexpectedOutput, h => ((EventHandler<UnexpectedOutputEventArgs>)h)(this, args));
                    break;
            }
        }

        /// <summary>The final up, when a run ends (or can no longer be watched) while the key is down.</summary>
        void ReleaseIfDown()
        {
            if (keys.End()) Raise("KeyUp", () => KeyUp, h => ((EventHandler<KeyUpEventArgs>)h)(this, new KeyUpEventArgs(false)));
        }

        /// <summary>
        /// Queues one event. The queue is emptied in order by one delivery at a time: on the captured
        /// context, whatever it does with its posts, or on the watcher's own delivery thread, which
        /// takes each event as it comes (a post to the thread pool costs a wake-up of its own on
        /// every event). The reading thread never waits for a handler. Each handler of the event is
        /// called on its own: one that throws is reported, and the others still get the event.
        /// </summary>
        void Raise(string name, Func<Delegate> handlers, Action<Delegate> call, Action after = null, bool last = false)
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
            bool post = false;
            lock (outbox)
            {
                outbox.Enqueue(item);
                if (last) outboxClosed = true;
                if (context != null)
                {
                    post = !delivering;
                    delivering = true;
                }
            }
            if (context == null) queued.Set();
            else if (post) Post();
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

        /// <summary>The delivery thread of a watcher started with no context: every event, until Ended.</summary>
        void DeliverAlone()
        {
            while (true)
            {
                Action item = null;
                bool over;
                lock (outbox)
                {
                    if (outbox.Count > 0) item = outbox.Dequeue();
                    over = outboxClosed;
                }
                if (item != null) item();
                else if (over) return;
                else queued.WaitOne();
            }
        }

        void Post()
        {
            try
            {
                context.Post(_ => Deliver(), null);
            }
            catch (Exception)
            {
                // A context that refuses posts (a dispatcher that has shut down): the pool instead.
                ThreadPool.UnsafeQueueUserWorkItem(_ => Deliver(), null);
            }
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
