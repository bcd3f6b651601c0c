// What a watcher tells: its events, one at a time and in order, on the Executor it was given.
package example.desktopnativehelpers;

import java.time.Duration;

/** The events of a {@link KeyWatcher}; each method does nothing unless overridden. */
public interface KeyListener {
    /** The key went down. */
    default void onDown() {}

    /**
     * The key came up. {@code fromKey} is false for the final up of a watcher that ended while the
     * key was down; that up comes before anything else its end brings.
     */
    default void onUp(boolean fromKey) {}

    /** The watcher ended unexpectedly ({@code cause}) and starts again after {@code delay}; attempt 1 is the first. */
    default void onRestart(int attempt, Duration delay, HelperException cause) {}

    /** A line that is neither the next DOWN nor the next UP. */
    default void onUnexpectedOutput(String line) {}

    /** Another method of this listener threw; the watcher goes on. */
    default void onListenerError(Throwable error) {}

    /**
     * The last event: the watcher has ended for good. {@code status} is the last run's exit status
     * (-1 when none ended); {@code error} is null after {@code close()}, and tells the cause otherwise.
     */
    default void onEnd(int status, HelperException error) {}

    /** A listener of downs and ups alone: the push-to-talk case. */
    static KeyListener of(Runnable down, Runnable up) {
        return new KeyListener() {
            @Override
            public void onDown() { down.run(); }

            @Override
            public void onUp(boolean fromKey) { up.run(); }
        };
    }
}
