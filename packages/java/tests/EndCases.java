// The shared table of end cases (tests/fixtures/end_cases.tsv), each row through the library's own
// classification, line splitting and key state, natively: one PASS or FAIL line per row.
package example.desktopnativehelpers;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

public final class EndCases {
    static byte[] unescape(String field) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c != '\\' || i + 1 >= field.length()) {
                out.write(c);
                continue;
            }
            char e = field.charAt(++i);
            switch (e) {
                case 't': out.write('\t'); break;
                case 'n': out.write('\n'); break;
                case 'r': out.write('\r'); break;
                case '\\': out.write('\\'); break;
                case 'x': out.write(Integer.parseInt(field.substring(i + 1, i + 3), 16)); i += 2; break;
                default: throw new IllegalArgumentException("escape \\" + e);
            }
        }
        return out.toByteArray();
    }

    static String text(String field) {
        return new String(unescape(field), StandardCharsets.UTF_8);
    }

    static List<String> list(String field) {
        List<String> got = new ArrayList<>();
        if (field.isEmpty()) return got;
        for (String item : field.split("\\|", -1)) got.add(text(item));
        return got;
    }

    static int status(String field) {
        return field.startsWith("0x") ? (int) Long.parseLong(field.substring(2), 16) : (int) Long.parseLong(field);
    }

    static HelperException.Kind kind(String kind) {
        switch (kind) {
            case "abnormal": return HelperException.Kind.ABNORMAL_END;
            case "no-argument": case "bad-key": return HelperException.Kind.BAD_KEY;
            case "ended": return HelperException.Kind.ENDED;
            default: return null;
        }
    }

    public static void main(String[] args) throws Exception {
        List<String> lines = Files.readAllLines(Paths.get(args[0]), StandardCharsets.US_ASCII);
        boolean header = true;
        int rows = 0;
        for (String line : lines) {
            if (line.startsWith("#") || line.isEmpty()) continue;
            if (header) {
                header = false;
                continue;
            }
            String[] f = line.split("\t", -1);
            String name = "java-end-case-" + f[0] + "-" + f[1];
            rows++;
            try {
                String why = row(f);
                System.out.println(why.isEmpty() ? "PASS " + name : "FAIL " + name + ":" + why);
            } catch (Exception e) {
                System.out.println("FAIL " + name + ": " + e);
            }
        }
        if (rows == 0) System.out.println("FAIL java-end-cases: no row in " + args[0]);
    }

    static String row(String[] f) {
        StringBuilder why = new StringBuilder();
        int status = status(f[2]);
        byte[] stdout = unescape(f[3]), stderr = unescape(f[4]);
        HelperException e = null;
        List<String> events = new ArrayList<>();
        if (f[0].equals("probe")) {
            try {
                String answer = Protocol.probeOutcome(status, stdout, stderr);
                if (!f[5].equals("answer")) why.append(" answered ").append(answer);
                else if (!answer.equals(text(f[6]))) why.append(" answer ").append(answer).append(", not ").append(text(f[6]));
            } catch (HelperException x) {
                e = x;
            }
        } else {
            Protocol.LineSplitter split = new Protocol.LineSplitter();
            Protocol.KeyLines keys = new Protocol.KeyLines();
            java.util.function.Consumer<String> tell = l -> {
                char ev = keys.feed(l);
                events.add(ev == 'D' ? "down" : ev == 'U' ? "up" : "output");
            };
            split.feed(stdout, stdout.length, tell);
            split.finish(tell);
            if (keys.end()) events.add("final-up");
            e = Protocol.watcherError(status, stderr, 65);
            String want = f[10];
            if (!String.join(" ", events).equals(want)) why.append(" events ").append(events).append(", not ").append(want);
            boolean restart = RestartPolicy.standard().allows(e, 0);
            if (restart != f[11].equals("yes")) why.append(" restart ").append(restart);
        }
        HelperException.Kind want = kind(f[5]);
        if (want == null) {
            if (e != null) why.append(" failed: ").append(e.getMessage());
            return why.toString();
        }
        if (e == null) return why.append(" no error").toString();
        if (e.kind() != want) why.append(" kind ").append(e.kind()).append(", not ").append(want);
        if (e.status() != status) why.append(" status ").append(e.status());
        if (!e.diagnostic().equals(text(f[7]))) why.append(" diagnostic [").append(e.diagnostic()).append("]");
        for (String has : list(f[8])) if (!e.getMessage().contains(has)) why.append(" the message lacks [").append(has).append("]: ").append(e.getMessage());
        for (String lacks : list(f[9])) if (e.getMessage().contains(lacks)) why.append(" the message has [").append(lacks).append("]: ").append(e.getMessage());
        return why.toString();
    }

}
