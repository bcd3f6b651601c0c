// The package's reading of how a run ends, against the shared table of end cases
// (tests/fixtures/end_cases.tsv): compiled with the package's sources, whose protocol parts are
// internal, and run natively with mono, as nothing here touches Windows. Each row prints
// "PASS dotnet-end-case-<program>-<case>" or "FAIL ...: why".
//
//   mono EndCases.exe <end_cases.tsv>
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Text;
using DesktopNativeHelpers;

static class EndCases
{
    const int Key = 65;

    static readonly Dictionary<string, HelperErrorKind> Kinds = new Dictionary<string, HelperErrorKind>
    {
        { "abnormal", HelperErrorKind.AbnormalEnd },
        // The package starts no watcher without a key: for it, a missing argument is a refused one.
        { "no-argument", HelperErrorKind.BadKey },
        { "bad-key", HelperErrorKind.BadKey },
        { "ended", HelperErrorKind.Ended },
    };

    static int Main(string[] args)
    {
        string[] lines = File.ReadAllLines(args[0], Encoding.ASCII).Where(l => l.Length > 0 && !l.StartsWith("#")).ToArray();
        string[] header = lines[0].Split('\t');
        int failures = 0, rows = 0;
        foreach (string line in lines.Skip(1))
        {
            string[] fields = line.Split('\t');
            var row = new Dictionary<string, string>();
            for (int i = 0; i < header.Length; i++) row[header[i]] = i < fields.Length ? fields[i] : "";
            string name = "dotnet-end-case-" + row["program"] + "-" + row["case"];
            string why;
            try
            {
                why = fields.Length != header.Length ? fields.Length + " fields" : Check(row);
            }
            catch (Exception e)
            {
                why = e.ToString().Replace("\n", " | ");
            }
            rows++;
            if (why == null) Console.WriteLine("PASS " + name);
            else
            {
                failures++;
                Console.WriteLine("FAIL " + name + ": " + why);
            }
        }
        if (rows == 0)
        {
            Console.WriteLine("FAIL dotnet-end-cases: no rows in " + args[0]);
            return 1;
        }
        return failures == 0 ? 0 : 1;
    }

    /// <summary>What the row's run gives through the package, against what the row says; null when they agree.</summary>
    static string Check(Dictionary<string, string> row)
    {
        var why = new List<string>();
        string statusText = row["status"];
        uint raw = statusText.StartsWith("0x") ? uint.Parse(statusText.Substring(2), NumberStyles.HexNumber) : uint.Parse(statusText);
        int status = unchecked((int)raw);
        byte[] stdout = Bytes(row["stdout"]), stderr = Bytes(row["stderr"]);
        HelperException error;
        if (row["program"] == "probe")
        {
            string answer = Protocol.ProbeAnswer(status, stdout, stderr, out error);
            if (row["kind"] == "answer")
            {
                string want = Text(row["answer"]);
                if (error != null) why.Add("an error where the answer was due: " + error.Message);
                else if (answer != want) why.Add(string.Format("answer '{0}', not '{1}'", answer, want));
                return why.Count == 0 ? null : string.Join("; ", why);
            }
            if (answer != null) why.Add("an answer '" + answer + "' where an error was due");
        }
        else
        {
            string events = string.Join(" ", Events(stdout, null));
            // The same lines however the reads cut the output: byte by byte, and in two at every point.
            var cuts = new List<int[]> { Enumerable.Range(1, stdout.Length).ToArray() };
            for (int at = 1; at < stdout.Length; at++) cuts.Add(new[] { at, stdout.Length });
            foreach (int[] cut in cuts)
            {
                string again = string.Join(" ", Events(stdout, cut));
                if (again != events) why.Add(string.Format("read cut at {0}: '{1}', whole: '{2}'", string.Join(",", cut), again, events));
            }
            if (events != row["events"]) why.Add(string.Format("events '{0}', not '{1}'", events, row["events"]));
            error = Protocol.WatcherError(status, stderr, Key);
            bool restarts = new RestartPolicy().Allows(error, 0);
            if (restarts != (row["restart"] == "yes")) why.Add("restart " + (restarts ? "yes" : "no") + ", not " + row["restart"]);
        }
        if (error == null) return "no error where " + row["kind"] + " was due";
        HelperErrorKind kind;
        if (!Kinds.TryGetValue(row["kind"], out kind)) return "a kind of no mapping: " + row["kind"];
        if (error.Kind != kind) why.Add(string.Format("kind {0}, not {1}", error.Kind, kind));
        string diagnostic = Text(row["diagnostic"]);
        if (error.Diagnostic != diagnostic) why.Add(string.Format("diagnostic '{0}', not '{1}'", error.Diagnostic, diagnostic));
        if (error.ExitStatus != status) why.Add(string.Format("exit status {0}, not {1}", error.ExitStatus, status));
        if (error.Program != (row["program"] == "probe" ? "tarvel_foreground" : "zol_ptt_hook")) why.Add("program " + error.Program);
        foreach (string part in List(row["message_has"]))
            if (!error.Message.Contains(part)) why.Add(string.Format("the message '{0}' lacks '{1}'", error.Message, part));
        foreach (string part in List(row["message_lacks"]))
            if (error.Message.Contains(part)) why.Add(string.Format("the message '{0}' has '{1}'", error.Message, part));
        return why.Count == 0 ? null : string.Join("; ", why);
    }

    /// <summary>The watcher's events from its output read in pieces ending at <paramref name="cuts"/> (null: whole), then its end.</summary>
    static List<string> Events(byte[] stdout, int[] cuts)
    {
        var got = new List<string>();
        var keys = new KeyState();
        var lines = new LineSplitter();
        Action<string> line = l =>
        {
            KeyChange change = keys.Observe(l);
            got.Add(change == KeyChange.Down ? "down" : change == KeyChange.Up ? "up" : "output");
        };
        int from = 0;
        foreach (int to in cuts ?? new[] { stdout.Length })
        {
            var piece = new byte[to - from];
            Array.Copy(stdout, from, piece, 0, piece.Length);
            lines.Push(piece, piece.Length, line);
            from = to;
        }
        lines.Finish(line);
        if (keys.End()) got.Add("final-up");
        return got;
    }

    static IEnumerable<string> List(string field)
    {
        return field.Length == 0 ? new string[0] : field.Split('|').Select(Text);
    }

    static string Text(string field)
    {
        return new UTF8Encoding(false, false).GetString(Bytes(field));
    }

    /// <summary>A field's bytes: \t \n \r \\ and \xHH stand for themselves.</summary>
    static byte[] Bytes(string field)
    {
        var bytes = new List<byte>();
        for (int i = 0; i < field.Length; i++)
        {
            char c = field[i];
            if (c != '\\')
            {
                bytes.Add((byte)c);
                continue;
            }
            char e = field[++i];
            if (e == 'x')
            {
                bytes.Add(byte.Parse(field.Substring(i + 1, 2), NumberStyles.HexNumber));
                i += 2;
            }
            else if (e == 't') bytes.Add((byte)'\t');
            else if (e == 'n') bytes.Add((byte)'\n');
            else if (e == 'r') bytes.Add((byte)'\r');
            else if (e == '\\') bytes.Add((byte)'\\');
            else throw new FormatException("unknown escape \\" + e + " in " + field);
        }
        return bytes.ToArray();
    }
}
