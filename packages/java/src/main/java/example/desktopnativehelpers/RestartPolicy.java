// How a watcher starts again after an unexpected end.
package example.desktopnativehelpers;

import java.time.Duration;

/**
 * Restarts a watcher after an unexpected end: the first time after {@code initial}, each next time
 * waiting twice as long, up to {@code max}; at most {@code maxAttempts} restarts in a row (0: no
 * limit). A run that lasted 30 s counts as healthy: the next restart waits {@code initial} again.
 * It never restarts after a refused key, a failed start or {@code close()}.
 */
public final class RestartPolicy {
    private final Duration initial;
    private final Duration max;
    private final int maxAttempts;

    private RestartPolicy(Duration initial, Duration max, int maxAttempts) {
        this.initial = initial;
        this.max = max;
        this.maxAttempts = maxAttempts;
    }

    /**
     * A policy; {@code initial} must be positive (no wait would restart a program that ends at once
     * in a tight loop), {@code max} at least {@code initial}, {@code maxAttempts} 0 or more.
     */
    public static RestartPolicy of(Duration initial, Duration max, int maxAttempts) {
        if (initial == null || initial.isZero() || initial.isNegative()) {
            throw new IllegalArgumentException("the first wait must be positive, not " + initial);
        }
        if (max == null || max.compareTo(initial) < 0) {
            throw new IllegalArgumentException("the longest wait must be at least the first, not " + max);
        }
        if (maxAttempts < 0) throw new IllegalArgumentException("maxAttempts must be 0 (no limit) or more, not " + maxAttempts);
        return new RestartPolicy(initial, max, maxAttempts);
    }

    /** Waits 0.5 s, then 1 s, 2 s and so on up to 30 s, without limit. */
    public static RestartPolicy standard() {
        return of(Duration.ofMillis(500), Duration.ofSeconds(30), 0);
    }

    /** The wait before restart number {@code attempt} (1 for the first). */
    public Duration delay(int attempt) {
        Duration d = initial;
        for (int i = 1; i < attempt && d.compareTo(max) < 0; i++) {
            d = d.compareTo(max.dividedBy(2)) > 0 ? max : d.multipliedBy(2);
        }
        return d.compareTo(max) > 0 ? max : d;
    }

    boolean allows(HelperException e, int attemptsSoFar) {
        if (e == null || (e.kind() != HelperException.Kind.ENDED && e.kind() != HelperException.Kind.ABNORMAL_END)) return false;
        return maxAttempts == 0 || attemptsSoFar < maxAttempts;
    }

    @Override
    public String toString() {
        return "RestartPolicy[initial=" + initial + ", max=" + max + ", maxAttempts=" + maxAttempts + "]";
    }
}
