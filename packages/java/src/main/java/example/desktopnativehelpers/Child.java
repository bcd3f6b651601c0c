// A started helper: its process handle and our ends of its two pipes, and how it starts.
package example.desktopnativehelpers;

import java.io.ByteArrayOutputStream;
import java.io.IOException;

final class Child {
    private final NativeLayer os;
    private long process; // closed by close, under this object's lock
    private long stdout;
    private long stderr;
    final int pid;

    private Child(NativeLayer os, long process, int pid, long stdout, long stderr) {
        this.os = os;
        this.process = process;
        this.pid = pid;
        this.stdout = stdout;
        this.stderr = stderr;
    }

    private static long job;

    // This process's one kill-on-close job. Its handle is never inherited and never closed, so it
    // closes when this process ends, however it ends, and takes every helper with it. A failure to
    // make it is not kept: the next start tries again.
    private static synchronized long job(NativeLayer os) throws IOException {
        if (job == 0) job = os.createKillOnCloseJob();
        return job;
    }

    /**
     * Starts the program suspended with its output and error on pipes of ours, puts it in the job,
     * and only then resumes its one thread, through the thread handle that CreateProcessW gave.
     */
    static Child spawn(String program, String path, String... args) throws HelperException {
        NativeLayer os = NativeLayer.get();
        long j;
        try {
            j = job(os);
        } catch (IOException e) {
            throw new HelperException(program, HelperException.Kind.START, "cannot make the kill-on-close job for " + program, e);
        }
        long[] out = null, err = null, pi;
        try {
            out = os.createPipe();
            err = os.createPipe();
            StringBuilder line = new StringBuilder(quote(path));
            for (String a : args) line.append(' ').append(quote(a));
            // No console: DETACHED_PROCESS (under Wine, CREATE_NO_WINDOW gives a console program a
            // console host of its own, which costs a start and holds the pipes open after the end).
            pi = os.createProcess(path, line.toString(), out[1], err[1],
                NativeLayer.CREATE_SUSPENDED | NativeLayer.DETACHED_PROCESS | NativeLayer.CREATE_UNICODE_ENVIRONMENT
                    | NativeLayer.EXTENDED_STARTUPINFO_PRESENT, true);
        } catch (IOException e) {
            for (long[] p : new long[][] {out, err}) {
                if (p != null) { os.close(p[0]); os.close(p[1]); }
            }
            throw new HelperException(program, HelperException.Kind.START, "cannot start " + program + " (" + path + ")", e);
        }
        // The child has its own copies of the write ends: ours go, or its pipes never end.
        os.close(out[1]);
        os.close(err[1]);
        Child c = new Child(os, pi[0], (int) pi[2], out[0], err[0]);
        IOException failed = null;
        try {
            os.assign(j, pi[0]);
            int before = os.resumeThread(pi[1]);
            // 1: it was suspended once, as started, and runs now.
            if (before != 1) failed = new IOException("ResumeThread gave " + before + ", not a suspend count of 1");
        } catch (IOException e) {
            failed = e;
        }
        os.close(pi[1]);
        if (failed != null) {
            os.terminate(pi[0], 1);
            os.waitFor(pi[0], NativeLayer.INFINITE);
            c.close();
            throw new HelperException(program, HelperException.Kind.START, "cannot start " + program + " (" + path + ") in a kill-on-close job", failed);
        }
        return c;
    }

    /** One word of a Windows command line, as the C runtime's and the watcher's rules read it back. */
    static String quote(String word) {
        if (!word.isEmpty() && word.chars().noneMatch(ch -> ch == ' ' || ch == '\t' || ch == '"')) return word;
        StringBuilder b = new StringBuilder("\"");
        int slashes = 0;
        for (char ch : word.toCharArray()) {
            if (ch == '\\') {
                slashes++;
                continue;
            }
            b.append("\\".repeat(ch == '"' ? slashes * 2 + 1 : slashes)).append(ch);
            slashes = 0;
        }
        return b.append("\\".repeat(slashes * 2)).append('"').toString();
    }

    /** Waits for the process to end and gives its exit status. */
    int waitFor() {
        long h;
        synchronized (this) { h = process; }
        // The handle stays open meanwhile: only close, after the end has been seen, closes it.
        os.waitFor(h, NativeLayer.INFINITE);
        return os.exitCode(h);
    }

    /** Ends the process; nothing happens once it has been closed. */
    synchronized void terminate() {
        // Under the lock, so that the handle cannot be closed, and its value reused, meanwhile.
        if (process != 0) os.terminate(process, 1);
    }

    /** Reads the output: bytes read, -1 at its end. */
    int read(byte[] buf) {
        long h;
        synchronized (this) { h = stdout; }
        return h == 0 ? -1 : os.read(h, buf);
    }

    byte[] drainStdout(int limit) { return drain(stdout, limit); }

    byte[] drainStderr(int limit) { return drain(stderr, limit); }

    // Whatever the pipe holds now, up to limit bytes; never waits for more. For a process that has
    // ended, that is all it wrote.
    private byte[] drain(long pipe, int limit) {
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        while (got.size() < limit) {
            int available = os.available(pipe);
            if (available <= 0) break;
            byte[] b = available >= buf.length ? buf : new byte[Math.min(available, limit - got.size())];
            int n = os.read(pipe, b);
            if (n <= 0) break;
            got.write(b, 0, Math.min(n, limit - got.size()));
        }
        return got.toByteArray();
    }

    /** Closes the process handle and the error pipe, and the output pipe unless keepOutput. */
    synchronized void close(boolean keepOutput) {
        if (process != 0) { os.close(process); process = 0; }
        if (stderr != 0) { os.close(stderr); stderr = 0; }
        if (!keepOutput && stdout != 0) { os.close(stdout); stdout = 0; }
    }

    void close() { close(false); }

    /** Closes the output pipe: for its reader, once it has met the pipe's end. */
    synchronized void closeOutput() {
        if (stdout != 0) { os.close(stdout); stdout = 0; }
    }
}
