// The one exception of the library: what failed, how the program ended, what it said.
package example.desktopnativehelpers;

import java.io.IOException;

/** Every failure of a call or of a watcher, told apart by {@link #kind()}. */
public final class HelperException extends IOException {
    private static final long serialVersionUID = 1L;

    /** What went wrong. */
    public enum Kind {
        /** The programs run only on Windows; every call says so on other systems. */
        NOT_ON_WINDOWS,
        /** The program could not be found, written out, started or put in the job. */
        START,
        /** The program ended with status 2 and its diagnostic: a system library or procedure is missing. */
        ABNORMAL_END,
        /** The program ended in a way it never does by itself (terminated from outside, or crashed). */
        ENDED,
        /** The watcher refused its key (exit status 2 or 3). */
        BAD_KEY,
        /** The probe gave no answer within the call's timeout. */
        TIMEOUT
    }

    private final String program;
    private final Kind kind;
    private final int status;
    private final String stderr;
    private final String diagnostic;

    HelperException(String program, Kind kind, int status, String stderr, String diagnostic, String message, Throwable cause) {
        super(message, cause);
        this.program = program;
        this.kind = kind;
        this.status = status;
        this.stderr = stderr == null ? "" : stderr;
        this.diagnostic = diagnostic == null ? "" : diagnostic;
    }

    HelperException(String program, Kind kind, String message, Throwable cause) {
        this(program, kind, -1, "", "", message, cause);
    }

    /** The program's name, {@code "tarvel_foreground"} or {@code "zol_ptt_hook"}. */
    public String program() { return program; }

    public Kind kind() { return kind; }

    /** The program's exit status, or -1 when none ended. */
    public int status() { return status; }

    /** Its standard error (at most 64 KiB), or "". */
    public String stderr() { return stderr; }

    /** The program's own line of its standard error, or "". */
    public String diagnostic() { return diagnostic; }

    static HelperException notOnWindows(String program) {
        return new HelperException(program, Kind.NOT_ON_WINDOWS,
            program + ".exe runs only on Windows; this is " + System.getProperty("os.name"), null);
    }
}
