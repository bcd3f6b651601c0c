// The native layer through the FFM API (java.lang.foreign), for Java 22 and later.
package example.desktopnativehelpers;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.io.IOException;
import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemoryLayout;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.VarHandle;
import java.nio.charset.StandardCharsets;

final class FfmLayer extends NativeLayer {
    private static final Linker LINKER = Linker.nativeLinker();
    private static final SymbolLookup KERNEL32 = SymbolLookup.libraryLookup("kernel32", Arena.global());
    private static final MemoryLayout CALL_STATE = Linker.Option.captureStateLayout();
    private static final VarHandle LAST_ERROR = CALL_STATE.varHandle(MemoryLayout.PathElement.groupElement("GetLastError"));
    private static final Linker.Option KEEP_ERROR = Linker.Option.captureCallState("GetLastError");

    // BOOL is a 32-bit int; handles and sizes are 64-bit on every Windows this library serves.
    private static MethodHandle call(String name, boolean error, java.lang.foreign.MemoryLayout result, java.lang.foreign.MemoryLayout... args) {
        FunctionDescriptor d = result == null ? FunctionDescriptor.ofVoid(args) : FunctionDescriptor.of(result, args);
        MemorySegment at = KERNEL32.find(name).orElseThrow(() -> new UnsatisfiedLinkError("kernel32!" + name));
        return error ? LINKER.downcallHandle(at, d, KEEP_ERROR) : LINKER.downcallHandle(at, d);
    }

    private static final MethodHandle CreatePipe = call("CreatePipe", true, JAVA_INT, ADDRESS, ADDRESS, ADDRESS, JAVA_INT);
    private static final MethodHandle SetHandleInformation = call("SetHandleInformation", true, JAVA_INT, JAVA_LONG, JAVA_INT, JAVA_INT);
    private static final MethodHandle InitializeProcThreadAttributeList =
        call("InitializeProcThreadAttributeList", true, JAVA_INT, ADDRESS, JAVA_INT, JAVA_INT, ADDRESS);
    private static final MethodHandle UpdateProcThreadAttribute =
        call("UpdateProcThreadAttribute", true, JAVA_INT, ADDRESS, JAVA_INT, JAVA_LONG, ADDRESS, JAVA_LONG, ADDRESS, ADDRESS);
    private static final MethodHandle DeleteProcThreadAttributeList = call("DeleteProcThreadAttributeList", false, null, ADDRESS);
    private static final MethodHandle CreateProcessW = call("CreateProcessW", true, JAVA_INT,
        ADDRESS, ADDRESS, ADDRESS, ADDRESS, JAVA_INT, JAVA_INT, ADDRESS, ADDRESS, ADDRESS, ADDRESS);
    private static final MethodHandle CreateJobObjectW = call("CreateJobObjectW", true, JAVA_LONG, ADDRESS, ADDRESS);
    private static final MethodHandle SetInformationJobObject =
        call("SetInformationJobObject", true, JAVA_INT, JAVA_LONG, JAVA_INT, ADDRESS, JAVA_INT);
    private static final MethodHandle AssignProcessToJobObject = call("AssignProcessToJobObject", true, JAVA_INT, JAVA_LONG, JAVA_LONG);
    private static final MethodHandle ResumeThread = call("ResumeThread", false, JAVA_INT, JAVA_LONG);
    private static final MethodHandle TerminateProcess = call("TerminateProcess", false, JAVA_INT, JAVA_LONG, JAVA_INT);
    private static final MethodHandle CloseHandle = call("CloseHandle", false, JAVA_INT, JAVA_LONG);
    private static final MethodHandle WaitForSingleObject = call("WaitForSingleObject", false, JAVA_INT, JAVA_LONG, JAVA_INT);
    private static final MethodHandle GetExitCodeProcess = call("GetExitCodeProcess", false, JAVA_INT, JAVA_LONG, ADDRESS);
    private static final MethodHandle ReadFile = call("ReadFile", false, JAVA_INT, JAVA_LONG, ADDRESS, JAVA_INT, ADDRESS, ADDRESS);
    private static final MethodHandle PeekNamedPipe =
        call("PeekNamedPipe", false, JAVA_INT, JAVA_LONG, ADDRESS, JAVA_INT, ADDRESS, ADDRESS, ADDRESS);

    private static RuntimeException unexpected(Throwable t) {
        return t instanceof RuntimeException ? (RuntimeException) t : new IllegalStateException(t);
    }

    private static IOException failed(String name, MemorySegment state) {
        return new IOException(name + " failed with error " + (int) LAST_ERROR.get(state, 0L));
    }

    private static MemorySegment wide(Arena a, String s) {
        byte[] b = (s + "\0").getBytes(StandardCharsets.UTF_16LE);
        MemorySegment m = a.allocate(b.length, 2);
        MemorySegment.copy(b, 0, m, JAVA_BYTE_LAYOUT, 0, b.length);
        return m;
    }

    private static final java.lang.foreign.ValueLayout.OfByte JAVA_BYTE_LAYOUT = java.lang.foreign.ValueLayout.JAVA_BYTE;

    @Override
    long[] createPipe() throws IOException {
        try (Arena a = Arena.ofConfined()) {
            MemorySegment state = a.allocate(CALL_STATE);
            MemorySegment ends = a.allocate(JAVA_LONG, 2);
            if ((int) CreatePipe.invokeExact(state, ends, ends.asSlice(8), MemorySegment.NULL, 0) == 0) throw failed("CreatePipe", state);
            long r = ends.get(JAVA_LONG, 0), w = ends.get(JAVA_LONG, 8);
            if ((int) SetHandleInformation.invokeExact(state, w, 1, 1) == 0) {
                IOException e = failed("SetHandleInformation", state);
                close(r);
                close(w);
                throw e;
            }
            return new long[] {r, w};
        } catch (IOException e) {
            throw e;
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    long[] createProcess(String path, String commandLine, long out, long err, int flags, boolean handleList) throws IOException {
        try (Arena a = Arena.ofConfined()) {
            MemorySegment state = a.allocate(CALL_STATE);
            MemorySegment si = a.allocate(SI_SIZE, 8);
            si.set(JAVA_INT, 0, handleList ? SI_SIZE : SI_SIZE - 8);
            si.set(JAVA_INT, SI_FLAGS, STARTF_USESTDHANDLES);
            si.set(JAVA_LONG, SI_STDOUT, out);
            si.set(JAVA_LONG, SI_STDERR, err);
            MemorySegment handles = a.allocate(JAVA_LONG, 2);
            handles.set(JAVA_LONG, 0, out);
            handles.set(JAVA_LONG, 8, err);
            MemorySegment list = MemorySegment.NULL;
            try {
                if (handleList) {
                    MemorySegment size = a.allocate(JAVA_LONG);
                    // The first call fails with ERROR_INSUFFICIENT_BUFFER and gives the size it needs.
                    int ignored = (int) InitializeProcThreadAttributeList.invokeExact(state, MemorySegment.NULL, 1, 0, size);
                    MemorySegment made = a.allocate(Math.max(size.get(JAVA_LONG, 0), 1), 8);
                    if ((int) InitializeProcThreadAttributeList.invokeExact(state, made, 1, 0, size) == 0) {
                        throw failed("InitializeProcThreadAttributeList", state);
                    }
                    list = made;
                    if ((int) UpdateProcThreadAttribute.invokeExact(state, list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, 16L,
                            MemorySegment.NULL, MemorySegment.NULL) == 0) {
                        throw failed("UpdateProcThreadAttribute", state);
                    }
                    si.set(ADDRESS, SI_ATTRIBUTES, list);
                }
                MemorySegment pi = a.allocate(PI_SIZE, 8);
                int f = handleList ? flags : flags & ~EXTENDED_STARTUPINFO_PRESENT;
                if ((int) CreateProcessW.invokeExact(state, wide(a, path), wide(a, commandLine), MemorySegment.NULL, MemorySegment.NULL, 1, f,
                        MemorySegment.NULL, MemorySegment.NULL, si, pi) == 0) {
                    throw failed("CreateProcessW", state);
                }
                return new long[] {pi.get(JAVA_LONG, PI_PROCESS), pi.get(JAVA_LONG, PI_THREAD), pi.get(JAVA_INT, PI_PID) & 0xFFFFFFFFL};
            } finally {
                if (list.address() != 0) DeleteProcThreadAttributeList.invokeExact(list);
            }
        } catch (IOException e) {
            throw e;
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    long createKillOnCloseJob() throws IOException {
        try (Arena a = Arena.ofConfined()) {
            MemorySegment state = a.allocate(CALL_STATE);
            long job = (long) CreateJobObjectW.invokeExact(state, MemorySegment.NULL, MemorySegment.NULL);
            if (job == 0) throw failed("CreateJobObjectW", state);
            MemorySegment limits = a.allocate(JOB_LIMITS_SIZE, 8);
            limits.set(JAVA_INT, JOB_LIMIT_FLAGS, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
            if ((int) SetInformationJobObject.invokeExact(state, job, JobObjectExtendedLimitInformation, limits, JOB_LIMITS_SIZE) == 0) {
                IOException e = failed("SetInformationJobObject", state);
                close(job);
                throw e;
            }
            return job;
        } catch (IOException e) {
            throw e;
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    void assign(long job, long process) throws IOException {
        try (Arena a = Arena.ofConfined()) {
            MemorySegment state = a.allocate(CALL_STATE);
            if ((int) AssignProcessToJobObject.invokeExact(state, job, process) == 0) throw failed("AssignProcessToJobObject", state);
        } catch (IOException e) {
            throw e;
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    int resumeThread(long thread) {
        try {
            return (int) ResumeThread.invokeExact(thread);
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    void terminate(long process, int status) {
        try {
            int ignored = (int) TerminateProcess.invokeExact(process, status);
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    void close(long handle) {
        try {
            int ignored = (int) CloseHandle.invokeExact(handle);
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    boolean waitFor(long process, int ms) {
        try {
            return (int) WaitForSingleObject.invokeExact(process, ms) == 0;
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    int exitCode(long process) {
        try (Arena a = Arena.ofConfined()) {
            MemorySegment status = a.allocate(JAVA_INT);
            return (int) GetExitCodeProcess.invokeExact(process, status) != 0 ? status.get(JAVA_INT, 0) : -1;
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    // Each reading thread's buffer and count, kept from read to read: no allocation per line.
    private static final ThreadLocal<MemorySegment[]> READ_AREA = new ThreadLocal<>();

    @Override
    int read(long pipe, byte[] buf) {
        try {
            MemorySegment[] area = READ_AREA.get();
            if (area == null || area[0].byteSize() < buf.length) {
                Arena a = Arena.ofAuto();
                area = new MemorySegment[] {a.allocate(buf.length), a.allocate(JAVA_INT)};
                READ_AREA.set(area);
            }
            MemorySegment m = area[0], n = area[1];
            if ((int) ReadFile.invokeExact(pipe, m, buf.length, n, MemorySegment.NULL) == 0) return -1;
            int got = n.get(JAVA_INT, 0);
            if (got <= 0) return -1;
            MemorySegment.copy(m, JAVA_BYTE_LAYOUT, 0, buf, 0, got);
            return got;
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }

    @Override
    int available(long pipe) {
        try (Arena a = Arena.ofConfined()) {
            MemorySegment n = a.allocate(JAVA_INT);
            return (int) PeekNamedPipe.invokeExact(pipe, MemorySegment.NULL, 0, MemorySegment.NULL, n, MemorySegment.NULL) != 0
                ? n.get(JAVA_INT, 0) : 0;
        } catch (Throwable t) {
            throw unexpected(t);
        }
    }
}
