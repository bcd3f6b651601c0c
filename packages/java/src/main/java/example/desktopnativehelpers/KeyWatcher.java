// A watcher of one key: the watcher program's runs, its restarts, and its events for the listener.
package example.desktopnativehelpers;

import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.TimeUnit;

/**
 * Watches one key with {@code zol_ptt_hook.exe} and tells a {@link KeyListener}, on the
 * {@link Executor} given ({@code SwingUtilities::invokeLater}, {@code Platform::runLater}) or on a
 * thread of the watcher's own, one event at a time and in order. {@link #close()} ends it.
 */
public final class KeyWatcher implements AutoCloseable {
    private final int vk;
    private final Path program;
    private final RestartPolicy restart;
    private final Delivery delivery;
    private final Crew crew;
    private final Object lock = new Object();
    private final CountDownLatch ended = new CountDownLatch(1);
    private Child child; // the running program, under lock
    private boolean stopping; // under lock
    private Thread runner;
    // When the last read of any watcher's output returned: the benchmark times the hand-off from it,
    // and the suite sees by it that a read was made.
    static volatile long lastRead;
    // The last run's reading, for the suite.
    volatile Reading reading;

    private KeyWatcher(Builder b) {
        vk = b.vk;
        program = b.program;
        restart = b.restart;
        delivery = new Delivery(b.listener, b.executor);
        crew = new Crew();
    }

    /** Starts watching the key vk (a virtual-key code 1-255), telling listener on a thread of the watcher's own. */
    public static KeyWatcher start(int vk, KeyListener listener) throws HelperException {
        return builder(vk).listener(listener).start();
    }

    /** Starts watching the key vk, telling listener through executor. */
    public static KeyWatcher start(int vk, KeyListener listener, Executor executor) throws HelperException {
        return builder(vk).listener(listener).executor(executor).start();
    }

    public static Builder builder(int vk) {
        return new Builder(vk);
    }

    /** The options of a watcher; {@link #start()} starts it. */
    public static final class Builder {
        private final int vk;
        private KeyListener listener = new KeyListener() {};
        private Executor executor;
        private RestartPolicy restart;
        private Path program;

        private Builder(int vk) { this.vk = vk; }

        public Builder listener(KeyListener listener) {
            if (listener == null) throw new NullPointerException("listener");
            this.listener = listener;
            return this;
        }

        /** Where the listener runs; without one, on a thread of the watcher's own. */
        public Builder executor(Executor executor) {
            this.executor = executor;
            return this;
        }

        /** Restarts the watcher after an unexpected end; without a policy it ends with its first run. */
        public Builder restart(RestartPolicy policy) {
            this.restart = policy;
            return this;
        }

        /** The program to run instead of the one the library finds. */
        public Builder program(Path path) {
            this.program = path;
            return this;
        }

        /**
         * Starts the watcher. A key outside 1-255 throws IllegalArgumentException before anything
         * starts; a program that cannot be found or started throws a HelperException of kind START,
         * and off Windows of kind NOT_ON_WINDOWS: no watcher is left to close.
         */
        public KeyWatcher start() throws HelperException {
            if (vk < 1 || vk > 255) throw new IllegalArgumentException("a virtual-key code is from 1 to 255, not " + vk);
            if (!Protocol.onWindows()) throw HelperException.notOnWindows(Protocol.WATCHER);
            KeyWatcher w = new KeyWatcher(this);
            Child first = w.launch();
            if (w.delivery.own()) w.crew.spare();
            w.runner = new Thread(() -> w.main(first), Protocol.WATCHER + " watcher of key " + vk);
            w.runner.setDaemon(true);
            w.runner.start();
            return w;
        }
    }

    /** The process id of the running watcher program, or 0 between runs and after the end. */
    public int pid() {
        synchronized (lock) {
            return child == null ? 0 : child.pid;
        }
    }

    /** Whether the watcher has ended for good (its program gone, its end told or on its way). */
    public boolean isEnded() {
        return ended.getCount() == 0;
    }

    /**
     * Ends the watcher, or the wait before its restart, and returns once its program is gone. The
     * end that follows has no error. It may be called from a listener, and more than once.
     */
    @Override
    public void close() {
        Child c;
        synchronized (lock) {
            stopping = true;
            c = child;
            lock.notifyAll();
        }
        if (c != null) c.terminate();
        if (Thread.currentThread() == runner) return;
        boolean interrupted = false;
        while (true) {
            try {
                ended.await();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    private boolean isStopping() {
        synchronized (lock) {
            return stopping;
        }
    }

    // The one way a run starts, the first and every restart: a close() that came meanwhile ends it.
    private Child launch() throws HelperException {
        Path path = Programs.locate(Protocol.WATCHER, program);
        Child c = Child.spawn(Protocol.WATCHER, path.toString(), Integer.toString(vk));
        synchronized (lock) {
            child = c;
            if (stopping) c.terminate();
        }
        return c;
    }

    // Runs the program, and again after each unexpected end that the policy restarts.
    private void main(Child first) {
        Protocol.KeyLines lines = new Protocol.KeyLines();
        Child c = first;
        int attempt = 0;
        int status = -1;
        HelperException error = null;
        try {
            while (true) {
                long started = System.nanoTime();
                int[] got = new int[1];
                error = run(c, lines, got);
                status = got[0];
                if (lines.end()) delivery.emit(l -> l.onUp(false));
                if (isStopping()) {
                    error = null;
                    return;
                }
                if (System.nanoTime() - started >= Protocol.restartResetNanos) attempt = 0;
                if (restart == null || !restart.allows(error, attempt)) return;
                attempt++;
                int n = attempt;
                Duration delay = restart.delay(attempt);
                HelperException cause = error;
                delivery.emit(l -> l.onRestart(n, delay, cause));
                long until = System.nanoTime() + delay.toNanos();
                synchronized (lock) {
                    long left;
                    while (!stopping && (left = until - System.nanoTime()) > 0) {
                        try {
                            TimeUnit.NANOSECONDS.timedWait(lock, left);
                        } catch (InterruptedException e) {
                            // Only close() ends the wait.
                        }
                    }
                    if (stopping) {
                        error = null;
                        return;
                    }
                }
                try {
                    c = launch();
                } catch (HelperException e) {
                    error = e;
                    return;
                }
            }
        } catch (RuntimeException | Error e) {
            error = new HelperException(Protocol.WATCHER, HelperException.Kind.ENDED, "the watcher failed: " + e, e);
            if (lines.end()) delivery.emit(l -> l.onUp(false));
        } finally {
            int s = status;
            HelperException err = error;
            synchronized (lock) {
                child = null;
            }
            delivery.emit(l -> l.onEnd(s, err));
            crew.end();
            ended.countDown();
        }
    }

    // Reads one run's lines until its process has ended, and tells how it ended.
    private HelperException run(Child c, Protocol.KeyLines lines, int[] status) {
        Reading reading = new Reading(c, lines);
        this.reading = reading;
        crew.post(reading::read);
        // The run ends with its process, not with its pipe: the pipe ends too once the process is
        // gone, unless another process holds its write end (a plain child of the app that started at
        // the same moment). Its reader then is left to end with the pipe, and close its end itself.
        status[0] = c.waitFor();
        boolean read = reading.awaitEnd(2000);
        byte[] stderr = c.drainStderr(Protocol.STDERR_LIMIT);
        synchronized (lock) {
            child = null;
        }
        c.close(!read);
        return isStopping() ? null : Protocol.watcherError(status[0], stderr, vk);
    }

    // One run's output, read to its end by a thread of the crew. With an executor of the app's,
    // that thread hands each event to the executor and reads on. Without one, the thread whose read
    // brought an event passes the reading on to another thread of the crew and runs the listener
    // itself: no thread's wake-up stands between a read and its listener, and a listener that takes
    // its time never holds up the pipe.
    final class Reading {
        private final Child c;
        private final Protocol.KeyLines lines;
        private final Protocol.LineSplitter split = new Protocol.LineSplitter();
        private final byte[] buf = new byte[4096];
        final CountDownLatch done = new CountDownLatch(1);
        private boolean live = true; // under this object's lock: the run's lines are still told
        private boolean mustTell; // the reading thread's own: a read brought an event for it to run
        volatile Thread thread; // the thread whose turn it is, or was last

        Reading(Child c, Protocol.KeyLines lines) {
            this.c = c;
            this.lines = lines;
        }

        // Whether the pipe met its end within ms; either way, no more of this run's lines are told.
        boolean awaitEnd(long ms) {
            boolean read;
            try {
                read = done.await(ms, TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                read = done.getCount() == 0;
            }
            synchronized (this) {
                live = false;
            }
            return read;
        }

        // A turn at the reading: until the pipe's end, or until an event that this thread then runs.
        void read() {
            thread = Thread.currentThread();
            for (int n; (n = c.read(buf)) > 0; ) {
                lastRead = System.nanoTime();
                split.feed(buf, n, this::tell);
                if (mustTell) {
                    mustTell = false;
                    crew.post(this::read);
                    delivery.drain();
                    return;
                }
            }
            split.finish(this::tell);
            c.closeOutput();
            done.countDown();
            if (mustTell) delivery.drain();
        }

        private void tell(String line) {
            synchronized (this) {
                if (!live || isStopping()) return;
            }
            char ev = lines.feed(line);
            Event e;
            if (ev == 'D') e = KeyListener::onDown;
            else if (ev == 'U') e = l -> l.onUp(true);
            else e = l -> l.onUnexpectedOutput(line);
            if (delivery.offer(e)) {
                if (delivery.own()) mustTell = true;
                else delivery.schedule();
            }
        }
    }

    // The watcher's own threads: they read its runs' output and, without an executor, run its
    // listener. Two, but for a reader left waiting on a pipe that a plain child of the app holds
    // open; all end with the watcher.
    private final class Crew {
        private final ArrayDeque<Runnable> jobs = new ArrayDeque<>(); // under this object's lock
        private int idle; // under this object's lock: threads waiting for a job
        private boolean over; // under this object's lock: the watcher has ended
        private int made;

        // A thread waiting beside the first reader, to take the reading over at the first event.
        synchronized void spare() {
            start();
        }

        synchronized void post(Runnable job) {
            jobs.add(job);
            if (jobs.size() > idle) start();
            else notify();
        }

        synchronized void end() {
            over = true;
            notifyAll();
        }

        private void start() {
            Thread t = new Thread(this::work, Protocol.WATCHER + " watcher of key " + vk + " thread " + ++made);
            t.setDaemon(true);
            t.start();
        }

        private void work() {
            while (true) {
                Runnable job;
                synchronized (this) {
                    while (jobs.isEmpty() && !over) {
                        idle++;
                        try {
                            wait();
                        } catch (InterruptedException e) {
                            // Only a job or the watcher's end ends the wait.
                        } finally {
                            idle--;
                        }
                    }
                    job = jobs.poll();
                    if (job == null) return;
                }
                job.run();
            }
        }
    }

    interface Event {
        void tell(KeyListener l);
    }

    // Tells the events one at a time, in order: through the executor, where the next goes once
    // the last has run; or, with none, on a thread of the watcher's crew that is not reading.
    final class Delivery {
        private final KeyListener listener;
        private final Executor executor;
        private final ArrayDeque<Event> queue = new ArrayDeque<>();
        private boolean scheduled; // under this object's lock: a thread runs the queue, or is on its way

        Delivery(KeyListener listener, Executor executor) {
            this.listener = listener;
            this.executor = executor;
        }

        boolean own() {
            return executor == null;
        }

        // Queues an event. True when the caller must see that the queue is run: through schedule()
        // with an executor, else by running drain() on a thread that is not reading.
        boolean offer(Event e) {
            synchronized (this) {
                queue.add(e);
                if (scheduled) return false;
                scheduled = true;
                return true;
            }
        }

        // An event from the watcher's own thread (a final up, a restart, the end), which never runs
        // a listener itself: close() may be waiting for it on the thread the listener needs.
        void emit(Event e) {
            if (!offer(e)) return;
            if (own()) crew.post(this::drain);
            else schedule();
        }

        void schedule() {
            try {
                executor.execute(this::drain);
            } catch (RuntimeException ex) {
                // The app's executor is shut down (its UI is gone) or failed: the events waiting are
                // dropped, and the next one tries it again.
                synchronized (this) {
                    queue.clear();
                    scheduled = false;
                }
            }
        }

        void drain() {
            while (true) {
                Event e;
                synchronized (this) {
                    e = queue.poll();
                    if (e == null) {
                        scheduled = false;
                        return;
                    }
                }
                try {
                    e.tell(listener);
                } catch (Throwable t) {
                    try {
                        listener.onListenerError(t);
                    } catch (Throwable ignored) {
                        // A listener that throws from onListenerError too has been told all it can be.
                    }
                }
            }
        }
    }
}
