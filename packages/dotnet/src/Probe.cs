using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;

namespace DesktopNativeHelpers
{
    /// <summary>
    /// The foreground probe: the lower-cased file name of the executable that owns the foreground
    /// window, e.g. <c>"editor.exe"</c>, or <c>""</c> when Windows gave no answer.
    /// </summary>
    /// <remarks>
    /// For each program path, at most one run goes at a time. A call made while one goes waits for
    /// the next run, which starts when the current one ends, and every call made meanwhile shares it:
    /// many callers at once never pile up probes, and no answer is older than its call. Each call
    /// keeps its own timeout and cancellation token; a run that no call waits for any more is
    /// terminated.
    /// </remarks>
    public static class ForegroundProbe
    {
        /// <summary>The timeout of a call that names none: 10 seconds.</summary>
        public static readonly TimeSpan DefaultTimeout = TimeSpan.FromSeconds(10);

        sealed class Waiter
        {
            public readonly TaskCompletionSource<string> Answer =
                new TaskCompletionSource<string>(TaskCreationOptions.RunContinuationsAsynchronously);
        }

        sealed class Run
        {
            public readonly HashSet<Waiter> Waiters = new HashSet<Waiter>();
            public Child Child;
            public bool Ended, Abandoned;
        }

        sealed class Slot
        {
            public Run Current, Pending;
        }

        static readonly object Lock = new object();
        static readonly Dictionary<string, Slot> Slots = new Dictionary<string, Slot>(StringComparer.OrdinalIgnoreCase);

        /// <summary>Asks the probe, waiting at most <see cref="DefaultTimeout"/>.</summary>
        /// <param name="cancellationToken">Cancels the call: it then gives an <see cref="OperationCanceledException"/>.</param>
        /// <returns>The name, or <c>""</c> when Windows gave no answer (treat it as "unknown right now").</returns>
        public static Task<string> GetAsync(CancellationToken cancellationToken = default(CancellationToken))
        {
            return GetAsync(DefaultTimeout, cancellationToken);
        }

        /// <summary>Asks the probe.</summary>
        /// <param name="timeout">How long this call waits for its answer.</param>
        /// <param name="cancellationToken">Cancels the call: it then gives an <see cref="OperationCanceledException"/>.</param>
        /// <param name="programPath">The probe program to run instead of the packaged one.</param>
        /// <returns>
        /// The name, or <c>""</c> when Windows gave no answer. The task fails with a
        /// <see cref="HelperException"/>: <see cref="HelperErrorKind.Timeout"/>,
        /// <see cref="HelperErrorKind.Start"/>, <see cref="HelperErrorKind.AbnormalEnd"/>,
        /// <see cref="HelperErrorKind.Ended"/> or <see cref="HelperErrorKind.NotOnWindows"/>.
        /// </returns>
        /// <exception cref="ArgumentOutOfRangeException">A negative timeout other than <see cref="Timeout.InfiniteTimeSpan"/>.</exception>
        public static Task<string> GetAsync(TimeSpan timeout, CancellationToken cancellationToken = default(CancellationToken),
            string programPath = null)
        {
            if (timeout < TimeSpan.Zero && timeout != Timeout.InfiniteTimeSpan)
                throw new ArgumentOutOfRangeException("timeout", timeout, "a timeout is zero or more, or Timeout.InfiniteTimeSpan");
            string path;
            try
            {
                HelperPrograms.RequireWindows(Protocol.Probe);
                path = HelperPrograms.Resolve(HelperPrograms.ForegroundProbe, programPath);
            }
            catch (HelperException e)
            {
                return Failed(e);
            }
            if (cancellationToken.IsCancellationRequested)
            {
                var cancelled = new TaskCompletionSource<string>();
                cancelled.TrySetCanceled(cancellationToken);
                return cancelled.Task;
            }

            var waiter = new Waiter();
            Slot slot;
            Run run;
            bool start = false;
            lock (Lock)
            {
                if (!Slots.TryGetValue(path, out slot)) Slots[path] = slot = new Slot();
                if (slot.Current == null)
                {
                    run = slot.Current = new Run();
                    start = true;
                }
                else
                {
                    // A next run that every caller has left is given up: this call needs one of its own.
                    if (slot.Pending == null || slot.Pending.Abandoned) slot.Pending = new Run();
                    run = slot.Pending;
                }
                run.Waiters.Add(waiter);
            }
            if (start) StartRunner(path, slot, run);

            Timer timer = null;
            if (timeout != Timeout.InfiniteTimeSpan)
                timer = new Timer(_ => Leave(run, waiter, TimedOut(timeout)), null, timeout, Timeout.InfiniteTimeSpan);
            CancellationTokenRegistration registration = cancellationToken.Register(() => Leave(run, waiter, null, cancellationToken));
            waiter.Answer.Task.ContinueWith(_ =>
            {
                if (timer != null) timer.Dispose();
                registration.Dispose();
            }, TaskContinuationOptions.ExecuteSynchronously);
            return waiter.Answer.Task;
        }

        /// <summary>Asks the probe and blocks until the answer, waiting at most <see cref="DefaultTimeout"/>.</summary>
        /// <returns>The name, or <c>""</c> when Windows gave no answer.</returns>
        /// <exception cref="HelperException">As <see cref="GetAsync(TimeSpan, CancellationToken, string)"/> gives it.</exception>
        public static string Get()
        {
            return Get(DefaultTimeout);
        }

        /// <summary>Asks the probe and blocks until the answer.</summary>
        /// <param name="timeout">How long this call waits for its answer.</param>
        /// <param name="cancellationToken">Cancels the call with an <see cref="OperationCanceledException"/>.</param>
        /// <param name="programPath">The probe program to run instead of the packaged one.</param>
        /// <returns>The name, or <c>""</c> when Windows gave no answer.</returns>
        /// <exception cref="HelperException">As <see cref="GetAsync(TimeSpan, CancellationToken, string)"/> gives it.</exception>
        public static string Get(TimeSpan timeout, CancellationToken cancellationToken = default(CancellationToken), string programPath = null)
        {
            // The run goes on a thread of the pool, never on the caller's: blocking a UI thread
            // here cannot hold up the answer.
            return GetAsync(timeout, cancellationToken, programPath).GetAwaiter().GetResult();
        }

        static Task<string> Failed(HelperException e)
        {
            var failed = new TaskCompletionSource<string>();
            failed.SetException(e);
            return failed.Task;
        }

        static HelperException TimedOut(TimeSpan timeout)
        {
            return new HelperException(HelperErrorKind.Timeout, Protocol.Probe,
                string.Format("tarvel_foreground gave no answer within {0:0.###} s", timeout.TotalSeconds));
        }

        /// <summary>A call that stops waiting; a run that nobody waits for is not worth finishing.</summary>
        static void Leave(Run run, Waiter waiter, HelperException why, CancellationToken cancelled = default(CancellationToken))
        {
            Child child = null;
            lock (Lock)
            {
                if (!run.Waiters.Remove(waiter)) return;
                if (run.Waiters.Count == 0 && !run.Ended && !run.Abandoned)
                {
                    run.Abandoned = true;
                    child = run.Child;
                }
            }
            if (why != null) waiter.Answer.TrySetException(why);
            else waiter.Answer.TrySetCanceled(cancelled);
            if (child != null) child.Terminate();
        }

        static void StartRunner(string path, Slot slot, Run run)
        {
            ThreadPool.UnsafeQueueUserWorkItem(_ =>
            {
                while (run != null)
                {
                    HelperException error;
                    string answer = RunOnce(path, run, out error);
                    run = Finish(path, slot, run, answer, error);
                }
            }, null);
        }

        static string RunOnce(string path, Run run, out HelperException error)
        {
            error = null;
            if (run.Abandoned)
            {
                error = new HelperException(HelperErrorKind.Timeout, Protocol.Probe, "nobody waits for this run");
                return null;
            }
            Child child;
            try
            {
                child = Child.Start(Protocol.Probe, path, null);
            }
            catch (HelperException e)
            {
                error = e;
                return null;
            }
            catch (Exception e)
            {
                error = new HelperException(HelperErrorKind.Start, Protocol.Probe, "cannot start tarvel_foreground: " + e.Message, inner: e);
                return null;
            }
            using (child)
            {
                bool abandoned;
                lock (Lock)
                {
                    run.Child = child;
                    abandoned = run.Abandoned;
                }
                if (abandoned) child.Terminate();
                // The run ends with its process, not with its pipes: anything that inherited a
                // write end would hold them open. Both outputs (one name, one diagnostic line) are
                // far below a pipe's buffer, so the probe never waits on a full pipe.
                child.Wait(Native.INFINITE);
                lock (Lock) run.Child = null;
                try
                {
                    return Protocol.ProbeAnswer(child.ExitStatus, child.Stdout.Drain(Protocol.StderrLimit),
                        child.Stderr.Drain(Protocol.StderrLimit), out error);
                }
                catch (Exception e)
                {
                    error = new HelperException(HelperErrorKind.Ended, Protocol.Probe, "tarvel_foreground: " + e.Message, inner: e);
                    return null;
                }
            }
        }

        /// <summary>Gives the run's answer to its callers, and the next run when a call waits for it.</summary>
        static Run Finish(string path, Slot slot, Run run, string answer, HelperException error)
        {
            List<Waiter> waiters;
            Run following;
            lock (Lock)
            {
                run.Ended = true;
                waiters = new List<Waiter>(run.Waiters);
                run.Waiters.Clear();
                following = slot.Pending;
                slot.Pending = null;
                if (following != null && following.Waiters.Count == 0) following = null;
                slot.Current = following;
                if (following == null) Slots.Remove(path);
            }
            foreach (Waiter waiter in waiters)
            {
                if (error != null) waiter.Answer.TrySetException(error);
                else waiter.Answer.TrySetResult(answer);
            }
            return following;
        }
    }
}
