// The native layer through JNA (the jna artifact alone), for Java 11 to 21.
package example.desktopnativehelpers;

import com.sun.jna.Library;
import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import com.sun.jna.WString;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.LongByReference;
import java.io.IOException;

final class JnaLayer extends NativeLayer {
    // Handles and sizes as 64-bit integers: every Windows this library serves is 64-bit.
    interface Kernel32 extends Library {
        boolean CreatePipe(LongByReference read, LongByReference write, Pointer attributes, int size);
        boolean SetHandleInformation(long handle, int mask, int flags);
        boolean InitializeProcThreadAttributeList(Pointer list, int count, int flags, LongByReference size);
        boolean UpdateProcThreadAttribute(Pointer list, int flags, long attribute, Pointer value, long size, Pointer previous, Pointer returned)
           ;
        void DeleteProcThreadAttributeList(Pointer list);
        boolean CreateProcessW(WString app, Pointer commandLine, Pointer processAttributes, Pointer threadAttributes, boolean inherit,
            int flags, Pointer environment, Pointer directory, Pointer startupInfo, Pointer processInformation);
        long CreateJobObjectW(Pointer attributes, Pointer name);
        boolean SetInformationJobObject(long job, int type, Pointer info, int size);
        boolean AssignProcessToJobObject(long job, long process);
        int ResumeThread(long thread);
        boolean TerminateProcess(long process, int status);
        boolean CloseHandle(long handle);
        int WaitForSingleObject(long handle, int ms);
        boolean GetExitCodeProcess(long process, IntByReference status);
        boolean ReadFile(long file, byte[] buf, int size, IntByReference read, Pointer overlapped);
        boolean PeekNamedPipe(long pipe, Pointer buf, int size, Pointer read, IntByReference available, Pointer left);
    }

    private final Kernel32 k = Native.load("kernel32", Kernel32.class);

    // JNA keeps each call's GetLastError for the thread that made it.
    private static IOException failed(String call) {
        return new IOException(call + " failed with error " + Native.getLastError());
    }

    @Override
    long[] createPipe() throws IOException {
        LongByReference r = new LongByReference(), w = new LongByReference();
        if (!k.CreatePipe(r, w, null, 0)) throw failed("CreatePipe");
        if (!k.SetHandleInformation(w.getValue(), 1, 1)) {
            IOException e = failed("SetHandleInformation");
            k.CloseHandle(r.getValue());
            k.CloseHandle(w.getValue());
            throw e;
        }
        return new long[] {r.getValue(), w.getValue()};
    }

    @Override
    long[] createProcess(String path, String commandLine, long out, long err, int flags, boolean handleList) throws IOException {
        Memory line = new Memory((commandLine.length() + 1) * 2L);
        line.setWideString(0, commandLine);
        Memory si = new Memory(SI_SIZE);
        si.clear();
        si.setInt(0, handleList ? SI_SIZE : SI_SIZE - 8);
        si.setInt(SI_FLAGS, STARTF_USESTDHANDLES);
        si.setLong(SI_STDOUT, out);
        si.setLong(SI_STDERR, err);
        Memory handles = new Memory(16);
        handles.setLong(0, out);
        handles.setLong(8, err);
        Memory list = null;
        try {
            if (handleList) {
                LongByReference size = new LongByReference();
                // The first call fails with ERROR_INSUFFICIENT_BUFFER and gives the size it needs.
                k.InitializeProcThreadAttributeList(null, 1, 0, size);
                Memory made = new Memory(Math.max(size.getValue(), 1));
                if (!k.InitializeProcThreadAttributeList(made, 1, 0, size)) throw failed("InitializeProcThreadAttributeList");
                list = made;
                if (!k.UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, 16, null, null)) {
                    throw failed("UpdateProcThreadAttribute");
                }
                si.setPointer(SI_ATTRIBUTES, list);
            }
            Memory pi = new Memory(PI_SIZE);
            pi.clear();
            if (!k.CreateProcessW(new WString(path), line, null, null, true, handleList ? flags : flags & ~EXTENDED_STARTUPINFO_PRESENT,
                    null, null, si, pi)) {
                throw failed("CreateProcessW");
            }
            return new long[] {pi.getLong(PI_PROCESS), pi.getLong(PI_THREAD), pi.getInt(PI_PID) & 0xFFFFFFFFL};
        } finally {
            if (list != null) k.DeleteProcThreadAttributeList(list);
        }
    }

    @Override
    long createKillOnCloseJob() throws IOException {
        long job = k.CreateJobObjectW(null, null);
        if (job == 0) throw failed("CreateJobObjectW");
        Memory limits = new Memory(JOB_LIMITS_SIZE);
        limits.clear();
        limits.setInt(JOB_LIMIT_FLAGS, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
        if (!k.SetInformationJobObject(job, JobObjectExtendedLimitInformation, limits, JOB_LIMITS_SIZE)) {
            IOException e = failed("SetInformationJobObject");
            k.CloseHandle(job);
            throw e;
        }
        return job;
    }

    @Override
    void assign(long job, long process) throws IOException {
        if (!k.AssignProcessToJobObject(job, process)) throw failed("AssignProcessToJobObject");
    }

    @Override
    int resumeThread(long thread) { return k.ResumeThread(thread); }

    @Override
    void terminate(long process, int status) { k.TerminateProcess(process, status); }

    @Override
    void close(long handle) { k.CloseHandle(handle); }

    @Override
    boolean waitFor(long process, int ms) { return k.WaitForSingleObject(process, ms) == 0; }

    @Override
    int exitCode(long process) {
        IntByReference status = new IntByReference(-1);
        return k.GetExitCodeProcess(process, status) ? status.getValue() : -1;
    }

    @Override
    int read(long pipe, byte[] buf) {
        IntByReference n = new IntByReference();
        boolean ok = k.ReadFile(pipe, buf, buf.length, n, null);
        return ok && n.getValue() > 0 ? n.getValue() : -1;
    }

    @Override
    int available(long pipe) {
        IntByReference n = new IntByReference();
        return k.PeekNamedPipe(pipe, null, 0, null, n, null) ? n.getValue() : 0;
    }
}
