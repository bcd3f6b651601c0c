// The foreground probe: one run per program path at a time, shared by the calls made meanwhile.
package example.desktopnativehelpers;

import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * Asks {@code tarvel_foreground.exe} which executable owns the foreground window.
 *
 * <p>One run per program path at a time. A call made while a run goes waits for the next one,
 * which every call made meanwhile shares: each gets an answer from a run that started after it
 * asked. Each call keeps its own timeout; a run that nobody waits for any more is terminated.
 */
public final class ForegroundProbe {
    private ForegroundProbe() {}

    private static final class Run {
        final List<CompletableFuture<String>> waiters = new ArrayList<>();
        Child child;
        boolean abandoned;
        boolean ended;
    }

    private static final class Slot {
        Run current;
        Run pending;
    }

    private static final Object LOCK = new Object();
    private static final Map<String, Slot> SLOTS = new HashMap<>();

    private static ThreadFactory daemons(String name) {
        return r -> {
            Thread t = new Thread(r, name);
            t.setDaemon(true);
            return t;
        };
    }

    private static final ExecutorService RUNS = Executors.newCachedThreadPool(daemons(Protocol.PROBE + " run"));
    private static final ScheduledExecutorService TIMERS = timers();

    private static ScheduledExecutorService timers() {
        ScheduledThreadPoolExecutor t = new ScheduledThreadPoolExecutor(1, daemons(Protocol.PROBE + " timeouts"));
        t.setRemoveOnCancelPolicy(true);
        return t;
    }

    /**
     * The lower-cased file name of the executable that owns the foreground window, e.g.
     * {@code "editor.exe"}, or {@code ""} when Windows gave no answer. Waits at most timeout, then
     * throws a HelperException of kind TIMEOUT; an interrupt gives the call up the same way.
     */
    public static String query(Duration timeout) throws HelperException, InterruptedException {
        return query(timeout, null);
    }

    /** As {@link #query(Duration)}, running the program at program (null: the one the library finds). */
    public static String query(Duration timeout, Path program) throws HelperException, InterruptedException {
        CompletableFuture<String> f = join(timeout, program);
        try {
            // The caller's own wait bounds the call: no timer thread to wake for it.
            return f.get(timeout.toNanos(), TimeUnit.NANOSECONDS);
        } catch (InterruptedException e) {
            f.cancel(false);
            throw e;
        } catch (TimeoutException e) {
            HelperException timedOut = timedOut(timeout);
            f.completeExceptionally(timedOut);
            try {
                return f.getNow(null);
            } catch (CompletionException answered) {
                if (answered.getCause() instanceof HelperException) throw (HelperException) answered.getCause();
                throw timedOut;
            }
        } catch (ExecutionException e) {
            if (e.getCause() instanceof HelperException) throw (HelperException) e.getCause();
            throw new IllegalStateException(e.getCause());
        }
    }

    /**
     * The answer of {@link #query(Duration)} as a future, which fails with a HelperException of
     * kind TIMEOUT once timeout has passed; its {@code cancel} gives up the call.
     */
    public static CompletableFuture<String> queryAsync(Duration timeout) {
        return queryAsync(timeout, null);
    }

    /** As {@link #queryAsync(Duration)}, running the program at program (null: the one the library finds). */
    public static CompletableFuture<String> queryAsync(Duration timeout, Path program) {
        CompletableFuture<String> f = join(timeout, program);
        if (f.isDone()) return f;
        ScheduledFuture<?> timer = TIMERS.schedule(() -> f.completeExceptionally(timedOut(timeout)), timeout.toNanos(), TimeUnit.NANOSECONDS);
        f.whenComplete((answer, error) -> timer.cancel(false));
        return f;
    }

    private static HelperException timedOut(Duration timeout) {
        return new HelperException(Protocol.PROBE, HelperException.Kind.TIMEOUT,
            Protocol.PROBE + " gave no answer within " + timeout.toMillis() + " ms", null);
    }

    // The call's place in the current run or the next: a future that the run completes, and that
    // leaves the run when it is done first (timed out, cancelled).
    private static CompletableFuture<String> join(Duration timeout, Path program) {
        if (timeout == null || timeout.isNegative()) throw new IllegalArgumentException("a timeout of 0 or more, not " + timeout);
        CompletableFuture<String> f = new CompletableFuture<>();
        if (!Protocol.onWindows()) {
            f.completeExceptionally(HelperException.notOnWindows(Protocol.PROBE));
            return f;
        }
        String key = program == null ? "" : program.toAbsolutePath().normalize().toString().toLowerCase(Locale.ROOT);
        Run run;
        Slot slot;
        boolean first = false;
        synchronized (LOCK) {
            slot = SLOTS.computeIfAbsent(key, k -> new Slot());
            if (slot.current == null) {
                run = new Run();
                slot.current = run;
                first = true;
            } else {
                // A next run that every caller has left is given up: this call needs one of its own.
                if (slot.pending == null || slot.pending.abandoned) slot.pending = new Run();
                run = slot.pending;
            }
            run.waiters.add(f);
        }
        if (first) {
            Run r = run;
            Slot s = slot;
            RUNS.execute(() -> runAll(key, program, s, r));
        }
        f.whenComplete((answer, error) -> leave(run, f));
        return f;
    }

    // A call that is done without the run's answer (timed out, cancelled) stops waiting for it.
    private static void leave(Run run, CompletableFuture<String> f) {
        Child kill = null;
        synchronized (LOCK) {
            if (!run.waiters.remove(f)) return;
            if (run.waiters.isEmpty() && !run.ended && !run.abandoned) {
                run.abandoned = true;
                kill = run.child;
            }
        }
        if (kill != null) kill.terminate();
    }

    // Runs run, then each next run that a call waits for.
    private static void runAll(String key, Path program, Slot slot, Run run) {
        while (run != null) {
            String answer = null;
            HelperException error = null;
            boolean abandoned;
            synchronized (LOCK) {
                abandoned = run.abandoned;
            }
            if (!abandoned) {
                try {
                    answer = once(program, run);
                } catch (HelperException e) {
                    error = e;
                } catch (RuntimeException e) {
                    error = new HelperException(Protocol.PROBE, HelperException.Kind.START, "the probe failed: " + e, e);
                }
            }
            List<CompletableFuture<String>> told;
            Run next;
            synchronized (LOCK) {
                run.ended = true;
                told = new ArrayList<>(run.waiters);
                run.waiters.clear();
                next = slot.pending;
                slot.pending = null;
                if (next != null && (next.waiters.isEmpty() || next.abandoned)) next = null;
                slot.current = next;
                if (next == null) SLOTS.remove(key);
            }
            for (CompletableFuture<String> f : told) {
                if (error != null) f.completeExceptionally(error);
                else f.complete(answer);
            }
            run = next;
        }
    }

    private static String once(Path program, Run run) throws HelperException {
        Path path = Programs.locate(Protocol.PROBE, program);
        Child c = Child.spawn(Protocol.PROBE, path.toString());
        try {
            boolean abandoned;
            synchronized (LOCK) {
                run.child = c;
                abandoned = run.abandoned;
            }
            if (abandoned) c.terminate();
            // The run ends with its process, not with its pipes: they are read once it is gone. Both
            // of its outputs (one file name, one diagnostic line) are far below a pipe's buffer, so
            // the probe never waits on a full pipe.
            int status = c.waitFor();
            synchronized (LOCK) {
                run.child = null;
            }
            return Protocol.probeOutcome(status, c.drainStdout(Protocol.STDERR_LIMIT), c.drainStderr(Protocol.STDERR_LIMIT));
        } finally {
            c.close();
        }
    }
}
