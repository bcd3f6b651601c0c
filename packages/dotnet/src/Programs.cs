using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Text;

namespace DesktopNativeHelpers
{
    /// <summary>
    /// Where the two programs are. By default the package looks beside the app
    /// (<see cref="AppContext.BaseDirectory"/>), then in its <c>runtimes/&lt;rid&gt;/native/</c>
    /// folder, then the same two places beside this assembly, where <c>&lt;rid&gt;</c> is
    /// <see cref="RuntimeIdentifier"/>. <see cref="Directory"/>, or a path given to a call, names
    /// another place.
    /// </summary>
    public static class HelperPrograms
    {
        /// <summary>The file name of the foreground probe.</summary>
        public const string ForegroundProbe = "tarvel_foreground.exe";

        /// <summary>The file name of the key watcher.</summary>
        public const string KeyWatcher = "zol_ptt_hook.exe";

        static volatile string directory;

        /// <summary>
        /// A folder that holds both programs, searched instead of the default places; null (the
        /// default) for those. A single-file app that extracts the programs somewhere sets it there.
        /// </summary>
        public static string Directory
        {
            get { return directory; }
            set { directory = value; }
        }

        /// <summary>
        /// The runtime identifier whose programs this process starts: <c>win-arm64</c> in an ARM64
        /// process, <c>win-x64</c> in any other (an x64 process on Windows on ARM runs the x64
        /// programs under the system's emulator, as it runs itself).
        /// </summary>
        public static string RuntimeIdentifier
        {
            get { return IsArm64Process() ? "win-arm64" : "win-x64"; }
        }

        /// <summary>True on Windows; every call of the package gives <see cref="HelperErrorKind.NotOnWindows"/> elsewhere.</summary>
        public static bool IsSupported
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        /// <summary>The places searched for <paramref name="fileName"/>, in order.</summary>
        /// <param name="fileName"><see cref="ForegroundProbe"/> or <see cref="KeyWatcher"/>.</param>
        public static IList<string> SearchPaths(string fileName)
        {
            var found = new List<string>();
            string dir = directory;
            if (dir != null)
            {
                found.Add(Path.Combine(dir, fileName));
                return found;
            }
            string native = Path.Combine("runtimes", RuntimeIdentifier, "native");
            var roots = new List<string>();
            string appBase = AppContext.BaseDirectory;
            if (!string.IsNullOrEmpty(appBase)) roots.Add(appBase);
            // Empty in a single-file app, whose assemblies are not files of their own.
            string own = typeof(HelperPrograms).Assembly.Location;
            if (!string.IsNullOrEmpty(own)) roots.Add(Path.GetDirectoryName(own));
            foreach (string root in roots)
            {
                foreach (string candidate in new[] { Path.Combine(root, fileName), Path.Combine(Path.Combine(root, native), fileName) })
                {
                    string full = Path.GetFullPath(candidate);
                    if (!found.Exists(f => string.Equals(f, full, StringComparison.OrdinalIgnoreCase))) found.Add(full);
                }
            }
            return found;
        }

        /// <summary>The full path of <paramref name="fileName"/>: the first of <see cref="SearchPaths"/> that exists.</summary>
        /// <param name="fileName"><see cref="ForegroundProbe"/> or <see cref="KeyWatcher"/>.</param>
        /// <exception cref="HelperException">Kind <see cref="HelperErrorKind.Start"/>, naming every place searched, when none has it.</exception>
        public static string Locate(string fileName)
        {
            IList<string> paths = SearchPaths(fileName);
            foreach (string path in paths)
                if (File.Exists(path)) return path;
            string program = Path.GetFileNameWithoutExtension(fileName);
            throw new HelperException(HelperErrorKind.Start, program, string.Format(
                "{0} was not found; looked for {1} (the package's build files put it beside the app or under runtimes/{2}/native/; " +
                "set HelperPrograms.Directory or give a path for another place)", fileName, string.Join(", ", paths), RuntimeIdentifier));
        }

        static bool IsArm64Process()
        {
            // RuntimeInformation is in .NET 5 and later and .NET Framework 4.7.1 and later; an older
            // .NET Framework never runs as an ARM64 process (4.8.1 is the first that does).
            Type info = Type.GetType("System.Runtime.InteropServices.RuntimeInformation", false);
            PropertyInfo property = info == null ? null : info.GetProperty("ProcessArchitecture");
            if (property == null) return false;
            return property.GetValue(null, null).ToString() == "Arm64";
        }

        internal static string Resolve(string fileName, string path)
        {
            return path != null ? Path.GetFullPath(path) : Locate(fileName);
        }

        internal static void RequireWindows(string program)
        {
            if (!IsSupported)
                throw new HelperException(HelperErrorKind.NotOnWindows, program,
                    string.Format("{0}.exe runs only on Windows; this is {1}", program, Environment.OSVersion.Platform));
        }
    }

    /// <summary>The platform-free parts: how a run ended, and the watcher's lines.</summary>
    internal static class Protocol
    {
        public const string Probe = "tarvel_foreground";
        public const string Watcher = "zol_ptt_hook";
        // The diagnostic of an abnormal end is one short line; anything past this is not kept.
        public const int StderrLimit = 64 * 1024;
        static readonly Encoding Utf8 = new UTF8Encoding(false, false);

        public static string Decode(byte[] bytes) { return Utf8.GetString(bytes); }

        public static string DiagnosticOf(string program, string stderr)
        {
            // Our own line starts with the program's name; a launcher (Wine) may write others.
            foreach (string line in stderr.Split('\n'))
                if (line.TrimEnd('\r').StartsWith(program + ": ", StringComparison.Ordinal)) return line.TrimEnd('\r');
            return "";
        }

        public static string DescribeStatus(int status)
        {
            // Windows reports crashes as NTSTATUS values, which read best in hex.
            uint raw = unchecked((uint)status);
            return raw > 0xFFFF ? string.Format("{0} (0x{0:X})", raw) : raw.ToString();
        }

        static string Colon(string text) { return text.Length > 0 ? ": " + text : ""; }

        /// <summary>The probe's answer, or the exception its end stands for.</summary>
        public static string ProbeAnswer(int status, byte[] stdout, byte[] stderr, out HelperException error)
        {
            error = null;
            if (status == 0) return Decode(stdout);
            string text = Decode(stderr).Trim();
            string diagnostic = DiagnosticOf(Probe, text);
            if (status == 2)
                error = new HelperException(HelperErrorKind.AbnormalEnd, Probe, "tarvel_foreground ended abnormally (exit status 2): " +
                    (diagnostic.Length > 0 ? diagnostic : "no diagnostic on standard error"), status, text, diagnostic);
            else
                error = new HelperException(HelperErrorKind.Ended, Probe, "tarvel_foreground exited with unexpected status " +
                    DescribeStatus(status) + Colon(text), status, text, diagnostic);
            return null;
        }

        /// <summary>What a watcher's end means when nobody stopped it: it never ends by itself.</summary>
        public static HelperException WatcherError(int status, byte[] stderr, int vk)
        {
            string text = Decode(stderr).Trim();
            string diagnostic = DiagnosticOf(Watcher, text);
            if (status == 2 && diagnostic.Length > 0)
                return new HelperException(HelperErrorKind.AbnormalEnd, Watcher, "zol_ptt_hook ended abnormally (exit status 2): " + diagnostic,
                    status, text, diagnostic);
            if (status == 2 || status == 3)
                return new HelperException(HelperErrorKind.BadKey, Watcher, string.Format(
                    "zol_ptt_hook refused its argument \"{0}\": not a key code from 1 to 255 (exit status {1})", vk, status), status, text, diagnostic);
            return new HelperException(HelperErrorKind.Ended, Watcher, string.Format(
                "zol_ptt_hook ended unexpectedly with status {0}; it only ends when stopped{1}", DescribeStatus(status), Colon(text)),
                status, text, diagnostic);
        }
    }

    /// <summary>
    /// Turns the watcher's output into whole lines, however the reads cut it: a line ends at a line
    /// feed, and a carriage return before it is not part of the line.
    /// </summary>
    internal sealed class LineSplitter
    {
        readonly List<byte> partial = new List<byte>();

        public void Push(byte[] bytes, int count, Action<string> line)
        {
            for (int i = 0; i < count; i++)
            {
                if (bytes[i] == (byte)'\n')
                {
                    int length = partial.Count;
                    if (length > 0 && partial[length - 1] == (byte)'\r') partial.RemoveAt(length - 1);
                    Emit(line);
                }
                else
                {
                    partial.Add(bytes[i]);
                }
            }
        }

        /// <summary>The output has ended: what follows the last line feed is a line too.</summary>
        public void Finish(Action<string> line)
        {
            if (partial.Count > 0) Emit(line);
        }

        void Emit(Action<string> line)
        {
            string text = Protocol.Decode(partial.ToArray());
            partial.Clear();
            line(text);
        }
    }

    /// <summary>What a line of the watcher means for the key.</summary>
    internal enum KeyChange
    {
        Down,
        Up,
        /// <summary>Not the next <c>DOWN</c> or <c>UP</c>: reported, and the key's state stays.</summary>
        Unexpected,
    }

    /// <summary>The key's state as one watcher's lines tell it, and the up owed when its run ends while down.</summary>
    internal sealed class KeyState
    {
        volatile bool down;

        public bool IsDown { get { return down; } }

        public KeyChange Observe(string line)
        {
            if (line == "DOWN" && !down)
            {
                down = true;
                return KeyChange.Down;
            }
            if (line == "UP" && down)
            {
                down = false;
                return KeyChange.Up;
            }
            return KeyChange.Unexpected;
        }

        /// <summary>The run has ended: true once when the key was down, for the final up that is owed.</summary>
        public bool End()
        {
            bool was = down;
            down = false;
            return was;
        }
    }
}
