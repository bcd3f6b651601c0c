using System;

namespace DesktopNativeHelpers
{
    /// <summary>What went wrong, in the terms of the two programs' contract.</summary>
    public enum HelperErrorKind
    {
        /// <summary>The program could not be found or started, or not put in the process's kill-on-close job.</summary>
        Start,
        /// <summary>Exit status 2 with the program's own diagnostic: a system library or procedure is missing.</summary>
        AbnormalEnd,
        /// <summary>The program ended in a way it never does by itself: terminated by someone else, or crashed.</summary>
        Ended,
        /// <summary>The key watcher refused its key code (exit status 3, or 2 without a diagnostic).</summary>
        BadKey,
        /// <summary>The probe gave no answer within the call's timeout; its run was terminated unless another call still waits for it.</summary>
        Timeout,
        /// <summary>The programs run only on Windows.</summary>
        NotOnWindows,
    }

    /// <summary>
    /// The one exception every call of the package throws for a helper program (argument checks
    /// aside, which throw <see cref="ArgumentOutOfRangeException"/>, and cancellation, which gives
    /// an <see cref="OperationCanceledException"/>).
    /// </summary>
    public class HelperException : Exception
    {
        /// <summary>Makes one.</summary>
        /// <param name="kind">What went wrong.</param>
        /// <param name="program">The program's name without <c>.exe</c>.</param>
        /// <param name="message">The message.</param>
        /// <param name="exitStatus">The exit status, when the program ended.</param>
        /// <param name="standardError">All the program wrote on standard error.</param>
        /// <param name="diagnostic">The program's own diagnostic line from it, or an empty string.</param>
        /// <param name="inner">The system error behind it, if any.</param>
        public HelperException(HelperErrorKind kind, string program, string message, int? exitStatus = null,
            string standardError = "", string diagnostic = "", Exception inner = null)
            : base(message, inner)
        {
            Kind = kind;
            Program = program ?? "";
            ExitStatus = exitStatus;
            StandardError = standardError ?? "";
            Diagnostic = diagnostic ?? "";
        }

        /// <summary>What went wrong.</summary>
        public HelperErrorKind Kind { get; private set; }

        /// <summary>The program: <c>tarvel_foreground</c> or <c>zol_ptt_hook</c>.</summary>
        public string Program { get; private set; }

        /// <summary>The exit status when the program ended (a crash gives an NTSTATUS value such as 0xC0000005, negative as an <see cref="int"/>), or null.</summary>
        public int? ExitStatus { get; private set; }

        /// <summary>All of the program's standard error (up to 64 KiB), trimmed.</summary>
        public string StandardError { get; private set; }

        /// <summary>The program's own diagnostic line (it starts with the program's name and a colon), or an empty string.</summary>
        public string Diagnostic { get; private set; }
    }
}
