// The platform-free parts: the watcher's lines, how a run ended, the wait before a restart.
package example.desktopnativehelpers;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.function.Consumer;

final class Protocol {
    static final String PROBE = "tarvel_foreground";
    static final String WATCHER = "zol_ptt_hook";
    // The diagnostic of an abnormal end is one short line; anything past this is not kept.
    static final int STDERR_LIMIT = 64 * 1024;
    // A watcher that has run this long counts as healthy again: the next restart waits the least.
    // Not final only so that the suite can shorten it.
    static volatile long restartResetNanos = 30_000_000_000L;

    private Protocol() {}

    static boolean onWindows() {
        return System.getProperty("os.name", "").startsWith("Windows");
    }

    /** Whether the key is down, from the lines so far; gives the event a line stands for. */
    static final class KeyLines {
        boolean down;

        /** 'D' for a down, 'U' for an up from the key, 'X' for a line that is neither. */
        char feed(String line) {
            if (line.equals("DOWN") && !down) { down = true; return 'D'; }
            if (line.equals("UP") && down) { down = false; return 'U'; }
            return 'X';
        }

        /** Whether a final up is owed: the run ended while the key was down. */
        boolean end() {
            boolean was = down;
            down = false;
            return was;
        }
    }

    /**
     * Cuts complete lines off the front of what was read; the rest waits for more, and is a line of
     * its own once the output ends. A carriage return before the line feed is not part of the line.
     */
    static final class LineSplitter {
        private byte[] pending = new byte[0];

        void feed(byte[] buf, int n, Consumer<String> line) {
            byte[] all = new byte[pending.length + n];
            System.arraycopy(pending, 0, all, 0, pending.length);
            System.arraycopy(buf, 0, all, pending.length, n);
            int start = 0;
            for (int i = 0; i < all.length; i++) {
                if (all[i] == '\n') {
                    line.accept(decode(all, start, i));
                    start = i + 1;
                }
            }
            pending = Arrays.copyOfRange(all, start, all.length);
        }

        void finish(Consumer<String> line) {
            if (pending.length > 0) line.accept(decode(pending, 0, pending.length));
            pending = new byte[0];
        }

        private static String decode(byte[] b, int from, int to) {
            if (to > from && b[to - 1] == '\r') to--;
            return new String(b, from, to - from, StandardCharsets.UTF_8);
        }
    }

    static String diagnosticOf(String program, String stderr) {
        // Our own diagnostic starts with the program's name; a launcher (Wine) may write other lines.
        for (String line : stderr.split("\n", -1)) {
            line = line.replaceAll("\r+$", "");
            if (line.startsWith(program + ": ")) return line;
        }
        return "";
    }

    static String describeStatus(int status) {
        // Windows reports crashes as NTSTATUS values, which read best in hex.
        long unsigned = status & 0xFFFFFFFFL;
        return unsigned > 0xFFFF ? unsigned + " (0x" + Long.toHexString(unsigned).toUpperCase() + ")" : Integer.toString(status);
    }

    static String text(byte[] bytes) {
        return new String(bytes, StandardCharsets.UTF_8).trim();
    }

    /** The probe's answer, or the exception its end stands for. */
    static String probeOutcome(int status, byte[] stdout, byte[] stderr) throws HelperException {
        if (status == 0) return new String(stdout, StandardCharsets.UTF_8);
        String text = text(stderr);
        String diag = diagnosticOf(PROBE, text);
        if (status == 2) {
            throw new HelperException(PROBE, HelperException.Kind.ABNORMAL_END, status, text, diag,
                PROBE + " ended abnormally (exit status 2): " + (diag.isEmpty() ? "no diagnostic on standard error" : diag), null);
        }
        throw new HelperException(PROBE, HelperException.Kind.ENDED, status, text, diag,
            PROBE + " exited with unexpected status " + describeStatus(status) + (text.isEmpty() ? "" : ": " + text), null);
    }

    /** What a watcher's end means when nobody stopped it: it never ends by itself. */
    static HelperException watcherError(int status, byte[] stderr, int vk) {
        String text = text(stderr);
        String diag = diagnosticOf(WATCHER, text);
        if (status == 2 && !diag.isEmpty()) {
            return new HelperException(WATCHER, HelperException.Kind.ABNORMAL_END, status, text, diag,
                WATCHER + " ended abnormally (exit status 2): " + diag, null);
        }
        if (status == 2 || status == 3) {
            return new HelperException(WATCHER, HelperException.Kind.BAD_KEY, status, text, diag,
                WATCHER + " refused its argument \"" + vk + "\": not a key code from 1 to 255 (exit status " + status + ")", null);
        }
        return new HelperException(WATCHER, HelperException.Kind.ENDED, status, text, diag,
            WATCHER + " ended unexpectedly with status " + describeStatus(status) + "; it only ends when stopped"
                + (text.isEmpty() ? "" : ": " + text), null);
    }
}
