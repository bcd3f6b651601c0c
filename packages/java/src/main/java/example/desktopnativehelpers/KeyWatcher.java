// A watcher of one key: the watcher program's runs, its restarts, and its events for the listener.
package example.desktopnativehelpers;

import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadPoolExecutor;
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
    private final Object lock = new Object();
    private final CountDownLatch ended = new CountDownLatch(1);
    private Child child; // the running program, under lock
    private boolean stopping; // under lock
    private Thread runner;
    // When the last read of any watcher's output returned: the benchmark times the hand-off from it.
    static volatile long lastRead;

    private KeyWatcher(Builder b) {
        vk = b.vk;
        program = b.program;
        restart = b.restart;
        delivery = new Delivery(b.listener, b.executor);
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
            delivery.last();
            ended.countDown();
        }
    }

    // Reads one run's lines until its process has ended, and tells how it ended.
    private HelperException run(Child c, Protocol.KeyLines lines, int[] status) {
        Object gate = new Object();
        boolean[] live = {true};
        Thread reader = new Thread(() -> {
            byte[] buf = new byte[4096];
            Protocol.LineSplitter split = new Protocol.LineSplitter();
            java.util.function.Consumer<String> tell = line -> {
                synchronized (gate) {
                    if (!live[0] || isStopping()) return;
                    char ev = lines.feed(line);
                    if (ev == 'D') delivery.emit(KeyListener::onDown);
                    else if (ev == 'U') delivery.emit(l -> l.onUp(true));
                    else delivery.emit(l -> l.onUnexpectedOutput(line));
                }
            };
            for (int n; (n = c.read(buf)) > 0; ) {
                lastRead = System.nanoTime();
                split.feed(buf, n, tell);
            }
            split.finish(tell);
            c.closeOutput();
        }, Protocol.WATCHER + " reader " + c.pid);
        reader.setDaemon(true);
        reader.start();
        // The run ends with its process, not with its pipe: the pipe ends too once the process is
        // gone, unless another process holds its write end (a plain child of the app that started at
        // the same moment). Its reader then is left to end with the pipe, and close its end itself.
        status[0] = c.waitFor();
        try {
            reader.join(2000);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        synchronized (gate) {
            live[0] = false;
        }
        byte[] stderr = c.drainStderr(Protocol.STDERR_LIMIT);
        synchronized (lock) {
            child = null;
        }
        c.close(reader.isAlive());
        return isStopping() ? null : Protocol.watcherError(status[0], stderr, vk);
    }

    interface Event {
        void tell(KeyListener l);
    }

    // Hands the events to the executor one at a time, in order: the next goes once the last has run.
    static final class Delivery {
        private final KeyListener listener;
        private final Executor executor;
        private final ThreadPoolExecutor own;
        private final ArrayDeque<Event> queue = new ArrayDeque<>();
        private boolean scheduled;

        Delivery(KeyListener listener, Executor executor) {
            this.listener = listener;
            if (executor == null) {
                // A thread of our own that ends once idle, so a forgotten watcher's end leaves none.
                own = new ThreadPoolExecutor(0, 1, 1, TimeUnit.SECONDS, new LinkedBlockingQueue<>(), r -> {
                    Thread t = new Thread(r, Protocol.WATCHER + " events");
                    t.setDaemon(true);
                    return t;
                });
                this.executor = own;
            } else {
                own = null;
                this.executor = executor;
            }
        }

        void emit(Event e) {
            synchronized (this) {
                queue.add(e);
                if (scheduled) return;
                scheduled = true;
            }
            try {
                executor.execute(this::drain);
            } catch (RejectedExecutionException ex) {
                // The app's executor is shut down (its UI is gone): nobody is left to tell.
                synchronized (this) {
                    queue.clear();
                    scheduled = false;
                }
            }
        }

        private void drain() {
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

        void last() {
            if (own != null) own.shutdown();
        }
    }
}
