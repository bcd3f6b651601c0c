using System;
using System.ComponentModel;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Microsoft.Win32.SafeHandles;

namespace DesktopNativeHelpers
{
    /// <summary>A kernel handle of ours, closed once and only once nothing uses it.</summary>
    internal sealed class OwnedHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        public OwnedHandle() : base(true) { }
        public OwnedHandle(IntPtr handle) : base(true) { SetHandle(handle); }
        protected override bool ReleaseHandle() { return Native.CloseHandle(handle); }
    }

    internal static class Native
    {
        public const uint CREATE_SUSPENDED = 0x00000004;
        public const uint DETACHED_PROCESS = 0x00000008;
        public const uint EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
        public const int STARTF_USESTDHANDLES = 0x00000100;
        public const uint HANDLE_FLAG_INHERIT = 0x00000001;
        public static readonly IntPtr PROC_THREAD_ATTRIBUTE_HANDLE_LIST = (IntPtr)0x00020002;
        public const uint JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;
        public const int JobObjectExtendedLimitInformation = 9;
        public const uint INFINITE = 0xFFFFFFFF;
        public const uint WAIT_OBJECT_0 = 0;
        public const uint WAIT_TIMEOUT = 0x102;
        public const uint PIPE_ACCESS_INBOUND = 0x00000001;
        public const uint FILE_FLAG_OVERLAPPED = 0x40000000;
        public const uint FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
        public const uint PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
        public const uint GENERIC_WRITE = 0x40000000;
        public const uint OPEN_EXISTING = 3;
        public const int ERROR_BROKEN_PIPE = 109;
        public const int ERROR_IO_PENDING = 997;
        public const int ERROR_PIPE_CONNECTED = 535;
        public const int ERROR_OPERATION_ABORTED = 995;
        public const int ERROR_MORE_DATA = 234;

        [StructLayout(LayoutKind.Sequential)]
        public struct STARTUPINFO
        {
            public int cb;
            public IntPtr lpReserved, lpDesktop, lpTitle;
            public int dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
            public short wShowWindow, cbReserved2;
            public IntPtr lpReserved2, hStdInput, hStdOutput, hStdError;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct STARTUPINFOEX
        {
            public STARTUPINFO StartupInfo;
            public IntPtr lpAttributeList;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct PROCESS_INFORMATION
        {
            public IntPtr hProcess, hThread;
            public int dwProcessId, dwThreadId;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct JOBOBJECT_BASIC_LIMIT_INFORMATION
        {
            public long PerProcessUserTimeLimit, PerJobUserTimeLimit;
            public uint LimitFlags;
            public UIntPtr MinimumWorkingSetSize, MaximumWorkingSetSize;
            public uint ActiveProcessLimit;
            public UIntPtr Affinity;
            public uint PriorityClass, SchedulingClass;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct IO_COUNTERS
        {
            public ulong ReadOperationCount, WriteOperationCount, OtherOperationCount, ReadTransferCount, WriteTransferCount, OtherTransferCount;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION
        {
            public JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
            public IO_COUNTERS IoInfo;
            public UIntPtr ProcessMemoryLimit, JobMemoryLimit, PeakProcessMemoryUsed, PeakJobMemoryUsed;
        }

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool CloseHandle(IntPtr handle);

        [DllImport("kernel32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
        public static extern IntPtr CreateJobObjectW(IntPtr attributes, string name);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool SetInformationJobObject(IntPtr job, int infoClass, ref JOBOBJECT_EXTENDED_LIMIT_INFORMATION info, int length);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool AssignProcessToJobObject(IntPtr job, IntPtr process);

        [DllImport("kernel32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
        public static extern IntPtr CreateNamedPipeW(string name, uint openMode, uint pipeMode, uint maxInstances,
            uint outBufferSize, uint inBufferSize, uint defaultTimeout, IntPtr attributes);

        [DllImport("kernel32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
        public static extern IntPtr CreateFileW(string name, uint access, uint share, IntPtr attributes, uint disposition,
            uint flags, IntPtr template);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool ConnectNamedPipe(OwnedHandle pipe, IntPtr overlapped);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool SetHandleInformation(IntPtr handle, uint mask, uint flags);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool InitializeProcThreadAttributeList(IntPtr list, int count, int flags, ref IntPtr size);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool UpdateProcThreadAttribute(IntPtr list, uint flags, IntPtr attribute, IntPtr value,
            IntPtr size, IntPtr previous, IntPtr returnSize);

        [DllImport("kernel32.dll")]
        public static extern void DeleteProcThreadAttributeList(IntPtr list);

        [DllImport("kernel32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
        public static extern bool CreateProcessW(string application, StringBuilder commandLine, IntPtr processAttributes,
            IntPtr threadAttributes, bool inheritHandles, uint flags, IntPtr environment, string directory,
            ref STARTUPINFOEX startup, out PROCESS_INFORMATION info);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern uint ResumeThread(IntPtr thread);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool TerminateProcess(OwnedHandle process, uint exitCode);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool TerminateProcess(IntPtr process, uint exitCode);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern uint WaitForSingleObject(OwnedHandle handle, uint milliseconds);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern uint WaitForSingleObject(IntPtr handle, uint milliseconds);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern uint WaitForMultipleObjects(int count, IntPtr[] handles, bool waitAll, uint milliseconds);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool GetExitCodeProcess(OwnedHandle process, out uint code);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool ReadFile(OwnedHandle file, IntPtr buffer, int count, IntPtr read, IntPtr overlapped);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool GetOverlappedResult(OwnedHandle file, IntPtr overlapped, out int transferred, bool wait);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool CancelIoEx(OwnedHandle file, IntPtr overlapped);

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern bool PeekNamedPipe(OwnedHandle pipe, IntPtr buffer, int size, IntPtr read, out int available, IntPtr left);

        [DllImport("kernel32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
        public static extern IntPtr CreateEventW(IntPtr attributes, bool manualReset, bool initialState, string name);

        [DllImport("kernel32.dll")]
        public static extern int GetCurrentProcessId();

        public static Win32Exception LastError(string what)
        {
            int code = Marshal.GetLastWin32Error();
            return new Win32Exception(code, what + ": " + new Win32Exception(code).Message + " (" + code + ")");
        }

        public static OwnedHandle Owned(IntPtr handle, string what)
        {
            if (handle == IntPtr.Zero || handle == (IntPtr)(-1)) throw LastError(what);
            return new OwnedHandle(handle);
        }
    }

    /// <summary>
    /// The one job of this process, made with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. Its handle is not
    /// inheritable and never closed, so the system closes it when the process ends, however it ends
    /// (TerminateProcess, Environment.FailFast, a crash), and ends every helper in it.
    /// </summary>
    internal static class KillOnCloseJob
    {
        static readonly object Lock = new object();
        static IntPtr job;

        public static IntPtr Handle
        {
            get
            {
                lock (Lock)
                {
                    if (job != IntPtr.Zero) return job;
                    IntPtr made = Native.CreateJobObjectW(IntPtr.Zero, null);
                    if (made == IntPtr.Zero) throw Native.LastError("CreateJobObjectW");
                    var limits = new Native.JOBOBJECT_EXTENDED_LIMIT_INFORMATION();
                    limits.BasicLimitInformation.LimitFlags = Native.JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
                    if (!Native.SetInformationJobObject(made, Native.JobObjectExtendedLimitInformation, ref limits,
                        Marshal.SizeOf(typeof(Native.JOBOBJECT_EXTENDED_LIMIT_INFORMATION))))
                    {
                        var error = Native.LastError("SetInformationJobObject");
                        Native.CloseHandle(made);
                        throw error;
                    }
                    job = made;
                    return job;
                }
            }
        }
    }

    /// <summary>
    /// Our end of one output pipe of a child: a named pipe opened for overlapped reads, so that a
    /// read can be waited for together with the child's process handle, and cancelled when the
    /// process has ended while something else still holds the write end.
    /// </summary>
    internal sealed class ChildPipe : IDisposable
    {
        static long count;
        readonly OwnedHandle pipe;
        readonly OwnedHandle readDone;
        readonly IntPtr overlapped;
        readonly IntPtr buffer;
        const int BufferSize = 4096;
        bool pending;

        ChildPipe(OwnedHandle pipe, OwnedHandle readDone)
        {
            this.pipe = pipe;
            this.readDone = readDone;
            int size = 3 * IntPtr.Size + 8;
            overlapped = Marshal.AllocHGlobal(size);
            for (int i = 0; i < size; i++) Marshal.WriteByte(overlapped, i, 0);
            Marshal.WriteIntPtr(overlapped, 2 * IntPtr.Size + 8, readDone.DangerousGetHandle());
            buffer = Marshal.AllocHGlobal(BufferSize);
        }

        /// <summary>The event set when the read that <see cref="Begin"/> started has completed.</summary>
        public IntPtr ReadDone { get { return readDone.DangerousGetHandle(); } }

        /// <summary>A pipe of ours and the write end for the child, inheritable only through the handle list of one start.</summary>
        public static ChildPipe Create(out OwnedHandle childEnd)
        {
            string name = string.Format(@"\\.\pipe\DesktopNativeHelpers.{0}.{1}.{2:N}", Native.GetCurrentProcessId(),
                Interlocked.Increment(ref count), Guid.NewGuid());
            OwnedHandle ours = Native.Owned(Native.CreateNamedPipeW(name,
                Native.PIPE_ACCESS_INBOUND | Native.FILE_FLAG_OVERLAPPED | Native.FILE_FLAG_FIRST_PIPE_INSTANCE,
                Native.PIPE_REJECT_REMOTE_CLIENTS, 1, 0, BufferSize, 0, IntPtr.Zero), "CreateNamedPipeW");
            OwnedHandle theirs = null, readDone = null;
            try
            {
                theirs = Native.Owned(Native.CreateFileW(name, Native.GENERIC_WRITE, 0, IntPtr.Zero, Native.OPEN_EXISTING, 0, IntPtr.Zero), "CreateFileW");
                readDone = Native.Owned(Native.CreateEventW(IntPtr.Zero, true, false, null), "CreateEventW");
                var made = new ChildPipe(ours, readDone);
                // The child's end is open already: the pipe is connected, which this only confirms.
                if (!Native.ConnectNamedPipe(ours, made.overlapped) && Marshal.GetLastWin32Error() != Native.ERROR_PIPE_CONNECTED)
                {
                    var error = Native.LastError("ConnectNamedPipe");
                    made.Dispose();
                    ours = null;
                    throw error;
                }
                childEnd = theirs;
                return made;
            }
            catch
            {
                if (theirs != null) theirs.Dispose();
                if (ours != null) ours.Dispose();
                if (readDone != null) readDone.Dispose();
                throw;
            }
        }

        /// <summary>
        /// Starts a read. True when it has completed at once, with <paramref name="got"/> bytes (0:
        /// the pipe has ended); false when it is pending: <see cref="ReadDone"/> is set once it completes.
        /// </summary>
        public bool Begin(out int got)
        {
            got = 0;
            if (Native.ReadFile(pipe, buffer, BufferSize, IntPtr.Zero, overlapped))
                return Complete(true, out got);
            int error = Marshal.GetLastWin32Error();
            if (error == Native.ERROR_IO_PENDING)
            {
                pending = true;
                return false;
            }
            if (error == Native.ERROR_BROKEN_PIPE) return true;
            throw new Win32Exception(error);
        }

        /// <summary>The result of the read started last; with <paramref name="wait"/>, waits for it.</summary>
        public bool Complete(bool wait, out int got)
        {
            pending = false;
            if (Native.GetOverlappedResult(pipe, overlapped, out got, wait)) return true;
            int error = Marshal.GetLastWin32Error();
            got = 0;
            if (error == Native.ERROR_BROKEN_PIPE || error == Native.ERROR_OPERATION_ABORTED) return true;
            throw new Win32Exception(error);
        }

        /// <summary>Cancels a pending read and gives what it had read by then.</summary>
        public int Cancel()
        {
            if (!pending) return 0;
            Native.CancelIoEx(pipe, overlapped);
            int got;
            Complete(true, out got);
            return got;
        }

        public void CopyTo(byte[] into, int offset, int count) { Marshal.Copy(buffer, into, offset, count); }

        /// <summary>
        /// Whatever the pipe holds now, up to <paramref name="limit"/> bytes; never waits for more.
        /// For a process that has ended, this is all it wrote, even when something else still holds
        /// the write end and the pipe's end of file has not come.
        /// </summary>
        public byte[] Drain(int limit)
        {
            var all = new System.IO.MemoryStream();
            while (all.Length < limit)
            {
                int available;
                if (!Native.PeekNamedPipe(pipe, IntPtr.Zero, 0, IntPtr.Zero, out available, IntPtr.Zero) || available == 0) break;
                int got;
                if (!Begin(out got)) Complete(true, out got);
                if (got == 0) break;
                var chunk = new byte[got];
                CopyTo(chunk, 0, got);
                all.Write(chunk, 0, (int)Math.Min(got, limit - all.Length));
            }
            return all.ToArray();
        }

        public void Dispose()
        {
            if (pending) Cancel();
            pipe.Dispose();
            readDone.Dispose();
            if (overlapped != IntPtr.Zero) Marshal.FreeHGlobal(overlapped);
            if (buffer != IntPtr.Zero) Marshal.FreeHGlobal(buffer);
        }
    }

    /// <summary>A started helper: its process handle and id, and our ends of its two pipes.</summary>
    internal sealed class Child : IDisposable
    {
        readonly OwnedHandle process;
        int? status;

        Child(OwnedHandle process, int id, ChildPipe stdout, ChildPipe stderr)
        {
            this.process = process;
            Id = id;
            Stdout = stdout;
            Stderr = stderr;
        }

        public int Id { get; private set; }
        public ChildPipe Stdout { get; private set; }
        public ChildPipe Stderr { get; private set; }

        public IntPtr ProcessHandle { get { return process.DangerousGetHandle(); } }

        /// <summary>
        /// Starts <paramref name="path"/> suspended with its output and error on pipes of ours and
        /// nothing on its input, with DETACHED_PROCESS (no console at all: CREATE_NO_WINDOW would give
        /// it one without a window, which under Wine is a conhost.exe started for every run that holds
        /// the pipes open past its end), puts it in the kill-on-close job, and only then resumes its
        /// one thread. If the assignment fails, the child is terminated before its first instruction.
        /// </summary>
        public static Child Start(string program, string path, string argument)
        {
            OwnedHandle outEnd = null, errEnd = null;
            ChildPipe stdout = null, stderr = null;
            Native.PROCESS_INFORMATION info;
            try
            {
                stdout = ChildPipe.Create(out outEnd);
                stderr = ChildPipe.Create(out errEnd);
                info = Create(path, argument, outEnd, errEnd);
            }
            catch (Exception e)
            {
                if (stdout != null) stdout.Dispose();
                if (stderr != null) stderr.Dispose();
                throw new HelperException(HelperErrorKind.Start, program,
                    string.Format("cannot start {0} ({1}): {2}", program, path, e.Message), inner: e);
            }
            finally
            {
                // The child has its own copies: ours must go, or its pipes never end.
                if (outEnd != null) outEnd.Dispose();
                if (errEnd != null) errEnd.Dispose();
            }
            var child = new Child(new OwnedHandle(info.hProcess), info.dwProcessId, stdout, stderr);
            try
            {
                try
                {
                    if (!Native.AssignProcessToJobObject(KillOnCloseJob.Handle, info.hProcess))
                        throw Native.LastError("AssignProcessToJobObject");
                    if (Native.ResumeThread(info.hThread) == Native.INFINITE) throw Native.LastError("ResumeThread");
                }
                finally
                {
                    Native.CloseHandle(info.hThread);
                }
            }
            catch (Exception e)
            {
                Native.TerminateProcess(info.hProcess, 1);
                Native.WaitForSingleObject(info.hProcess, Native.INFINITE);
                child.Dispose();
                throw new HelperException(HelperErrorKind.Start, program,
                    string.Format("cannot start {0} ({1}) in a kill-on-close job: {2}", program, path, e.Message), inner: e);
            }
            return child;
        }

        static Native.PROCESS_INFORMATION Create(string path, string argument, OwnedHandle stdout, OwnedHandle stderr)
        {
            IntPtr handles = Marshal.AllocHGlobal(2 * IntPtr.Size);
            IntPtr list = IntPtr.Zero;
            bool listMade = false;
            try
            {
                IntPtr outHandle = stdout.DangerousGetHandle(), errHandle = stderr.DangerousGetHandle();
                Marshal.WriteIntPtr(handles, 0, outHandle);
                Marshal.WriteIntPtr(handles, IntPtr.Size, errHandle);
                if (!Native.SetHandleInformation(outHandle, Native.HANDLE_FLAG_INHERIT, Native.HANDLE_FLAG_INHERIT) ||
                    !Native.SetHandleInformation(errHandle, Native.HANDLE_FLAG_INHERIT, Native.HANDLE_FLAG_INHERIT))
                    throw Native.LastError("SetHandleInformation");
                IntPtr size = IntPtr.Zero;
                Native.InitializeProcThreadAttributeList(IntPtr.Zero, 1, 0, ref size);
                list = Marshal.AllocHGlobal(size);
                if (!Native.InitializeProcThreadAttributeList(list, 1, 0, ref size)) throw Native.LastError("InitializeProcThreadAttributeList");
                listMade = true;
                if (!Native.UpdateProcThreadAttribute(list, 0, Native.PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                    (IntPtr)(2 * IntPtr.Size), IntPtr.Zero, IntPtr.Zero))
                    throw Native.LastError("UpdateProcThreadAttribute");
                var startup = new Native.STARTUPINFOEX();
                startup.StartupInfo.cb = Marshal.SizeOf(typeof(Native.STARTUPINFOEX));
                startup.StartupInfo.dwFlags = Native.STARTF_USESTDHANDLES;
                startup.StartupInfo.hStdOutput = outHandle;
                startup.StartupInfo.hStdError = errHandle;
                startup.lpAttributeList = list;
                var command = new StringBuilder(Quote(path));
                if (argument != null) command.Append(' ').Append(Quote(argument));
                Native.PROCESS_INFORMATION info;
                uint flags = Native.CREATE_SUSPENDED | Native.DETACHED_PROCESS | Native.EXTENDED_STARTUPINFO_PRESENT;
                if (!Native.CreateProcessW(path, command, IntPtr.Zero, IntPtr.Zero, true, flags, IntPtr.Zero, null, ref startup, out info))
                    throw Native.LastError("CreateProcessW");
                return info;
            }
            finally
            {
                if (listMade) Native.DeleteProcThreadAttributeList(list);
                if (list != IntPtr.Zero) Marshal.FreeHGlobal(list);
                Marshal.FreeHGlobal(handles);
            }
        }

        /// <summary>One word of a command line as the C runtime's parser reads it back.</summary>
        internal static string Quote(string word)
        {
            if (word.Length > 0 && word.IndexOfAny(new[] { ' ', '\t', '"' }) < 0) return word;
            var quoted = new StringBuilder("\"");
            int backslashes = 0;
            foreach (char c in word)
            {
                if (c == '\\') { backslashes++; continue; }
                quoted.Append('\\', c == '"' ? backslashes * 2 + 1 : backslashes);
                backslashes = 0;
                quoted.Append(c);
            }
            quoted.Append('\\', backslashes * 2).Append('"');
            return quoted.ToString();
        }

        /// <summary>Waits for the end of the process; true once it has ended.</summary>
        public bool Wait(uint milliseconds)
        {
            return Native.WaitForSingleObject(process, milliseconds) == Native.WAIT_OBJECT_0;
        }

        /// <summary>The exit status, once <see cref="Wait"/> has seen the end.</summary>
        public int ExitStatus
        {
            get
            {
                if (status == null)
                {
                    uint code;
                    if (!Native.GetExitCodeProcess(process, out code)) throw Native.LastError("GetExitCodeProcess");
                    status = unchecked((int)code);
                }
                return status.Value;
            }
        }

        /// <summary>Terminates it; nothing happens once it has ended or been disposed.</summary>
        public void Terminate()
        {
            try
            {
                Native.TerminateProcess(process, 1);
            }
            catch (ObjectDisposedException)
            {
                // already gone
            }
        }

        public void Dispose()
        {
            Stdout.Dispose();
            Stderr.Dispose();
            process.Dispose();
        }
    }
}
