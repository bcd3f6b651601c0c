// The few Windows calls a start needs, behind one small surface: FFM on Java 22 and later, JNA below.
package example.desktopnativehelpers;

import java.io.IOException;

abstract class NativeLayer {
    static final int CREATE_SUSPENDED = 0x00000004;
    static final int DETACHED_PROCESS = 0x00000008;
    static final int CREATE_UNICODE_ENVIRONMENT = 0x00000400;
    static final int EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
    static final long PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x00020002L;
    static final int JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;
    static final int JobObjectExtendedLimitInformation = 9;
    static final int STARTF_USESTDHANDLES = 0x100;
    static final int INFINITE = -1;

    // Offsets in STARTUPINFOEXW, PROCESS_INFORMATION and JOBOBJECT_EXTENDED_LIMIT_INFORMATION, the
    // same for x64 and ARM64.
    static final int SI_SIZE = 112, SI_FLAGS = 60, SI_STDOUT = 88, SI_STDERR = 96, SI_ATTRIBUTES = 104;
    static final int PI_SIZE = 24, PI_PROCESS = 0, PI_THREAD = 8, PI_PID = 16;
    static final int JOB_LIMITS_SIZE = 144, JOB_LIMIT_FLAGS = 16;

    /** Our read end, not inheritable, and the child's write end, inheritable: {read, write}. */
    abstract long[] createPipe() throws IOException;

    /**
     * CreateProcessW with no standard input, the two handles given as the child's output and error
     * and, with a handle list, the only ones it inherits: {process, thread, pid}.
     */
    abstract long[] createProcess(String path, String commandLine, long out, long err, int flags, boolean handleList) throws IOException;

    /** A new job whose last handle's close ends every process in it. */
    abstract long createKillOnCloseJob() throws IOException;

    abstract void assign(long job, long process) throws IOException;

    /** ResumeThread: the thread's suspend count before, or -1. */
    abstract int resumeThread(long thread);

    abstract void terminate(long process, int status);

    abstract void close(long handle);

    /** Whether the process has ended within ms (INFINITE: waits for as long as it takes). */
    abstract boolean waitFor(long process, int ms);

    abstract int exitCode(long process);

    /** ReadFile: bytes read, -1 at the pipe's end or on an error. */
    abstract int read(long pipe, byte[] buf);

    /** PeekNamedPipe: bytes waiting in the pipe, 0 at its end or on an error. */
    abstract int available(long pipe);

    private static volatile NativeLayer layer;

    static NativeLayer get() {
        NativeLayer l = layer;
        if (l == null) {
            synchronized (NativeLayer.class) {
                if (layer == null) layer = Layers.make();
                l = layer;
            }
        }
        return l;
    }
}
