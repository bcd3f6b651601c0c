// The Java library's cost under Wine, figures only, in one JVM: the probe through the library
// against the fastest raw start of it in the same run (CreateProcessW with flags 0 or
// DETACHED_PROCESS and no job, its pipes read to their end, or its process waited for and then its
// pipes drained), and the watcher's release latency through the library against a raw watcher's
// pipe on the same presses, in blocks taken in turn, and the hand-off from the library's read to
// its listener on every down and up of them. In the library's package, for its native layer.
//   java Bench <dist folder> <press_key.exe> [runs] [presses]
package example.desktopnativehelpers;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

final class Bench {
    static final int VK = 65;
    static final NativeLayer OS = NativeLayer.get();
    static Path probe, watcher;
    static OutputStream presserIn;
    static BufferedReader presserOut;

    static double ms(long nanos) { return nanos / 1e6; }

    /** Prints the median, p95, max and mean; gives the median and the mean. */
    static double[] line(String label, List<Double> s) {
        List<Double> v = new ArrayList<>(s);
        Collections.sort(v);
        double sum = 0;
        for (double x : v) sum += x;
        double median = v.get((int) ((v.size() - 1) * 0.5 + 0.5)), p95 = v.get((int) ((v.size() - 1) * 0.95 + 0.5));
        System.out.printf("  %-56s median=%.2fms p95=%.2fms max=%.2fms mean=%.2fms%n", label, median, p95, v.get(v.size() - 1), sum / v.size());
        return new double[] {median, sum / v.size()};
    }

    static void key(boolean down) throws Exception {
        presserIn.write(((down ? "down " : "up ") + VK + "\n").getBytes(StandardCharsets.US_ASCII));
        presserIn.flush();
        if (!"ok".equals(presserOut.readLine())) throw new IllegalStateException("the presser failed");
    }

    static long job;

    /**
     * A raw start: no job, not suspended; read: its pipes read to their end, else waited for and
     * drained. With steps, the library's own steps instead (suspended, handle list, job, resumed),
     * without the rest of the library: where its cost lies.
     */
    static void raw(Path program, int flags, boolean read, boolean steps) throws Exception {
        long[] out = OS.createPipe(), err = OS.createPipe();
        long[] pi = OS.createProcess(program.toString(), Child.quote(program.toString()), out[1], err[1],
            steps ? flags | NativeLayer.CREATE_SUSPENDED | NativeLayer.EXTENDED_STARTUPINFO_PRESENT : flags, steps);
        if (steps) {
            if (job == 0) job = OS.createKillOnCloseJob();
            OS.assign(job, pi[0]);
            OS.resumeThread(pi[1]);
        }
        OS.close(pi[1]);
        OS.close(out[1]);
        OS.close(err[1]);
        byte[] buf = new byte[4096];
        if (read) {
            while (OS.read(out[0], buf) > 0) continue;
            while (OS.read(err[0], buf) > 0) continue;
            OS.waitFor(pi[0], NativeLayer.INFINITE);
        } else {
            OS.waitFor(pi[0], NativeLayer.INFINITE);
            for (long p : new long[] {err[0], out[0]}) while (OS.available(p) > 0 && OS.read(p, buf) > 0) continue;
        }
        OS.exitCode(pi[0]);
        OS.close(pi[0]);
        OS.close(out[0]);
        OS.close(err[0]);
    }

    public static void main(String[] args) throws Exception {
        probe = Paths.get(args[0], "tarvel_foreground.exe");
        watcher = Paths.get(args[0], "zol_ptt_hook.exe");
        int runs = args.length > 2 ? Integer.parseInt(args[2]) : 100, presses = args.length > 3 ? Integer.parseInt(args[3]) : 100;
        Process presser = new ProcessBuilder(args[1]).start();
        presserIn = presser.getOutputStream();
        presserOut = new BufferedReader(new InputStreamReader(presser.getInputStream(), StandardCharsets.US_ASCII));
        String[] labels = {"flags 0, pipes read to their end:", "flags 0, waited for, then drained:",
            "DETACHED_PROCESS, pipes read to their end:", "DETACHED_PROCESS, waited for, then drained:",
            "the library's steps alone, waited for, then drained:"};
        int[] flags = {0, 0, NativeLayer.DETACHED_PROCESS, NativeLayer.DETACHED_PROCESS, NativeLayer.DETACHED_PROCESS};
        boolean[] read = {true, false, true, false, false};
        int raws = 4; // the last kind is no raw start, and never the baseline
        System.out.printf("probe run: call to answer, %d runs of each, in turn (the order rotating), after one warm-up round%n", runs);
        List<Double> through = new ArrayList<>();
        List<List<Double>> direct = new ArrayList<>();
        for (int k = 0; k < labels.length; k++) direct.add(new ArrayList<>());
        for (int i = 0; i <= runs; i++) {
            for (int k = 0; k <= labels.length; k++) {
                int which = (i + k) % (labels.length + 1);
                long t = System.nanoTime();
                if (which == labels.length) ForegroundProbe.query(Duration.ofSeconds(30), probe);
                else raw(probe, flags[which], read[which], which >= raws);
                double took = ms(System.nanoTime() - t);
                if (i == 0) continue;
                (which == labels.length ? through : direct.get(which)).add(took);
            }
        }
        double[] m = line("through the library (suspended, job, resumed):", through);
        int best = 0;
        double[] b = null;
        for (int k = 0; k < labels.length; k++) {
            double[] d = line((k < raws ? "directly, " : "") + labels[k], direct.get(k));
            if (k < raws && (b == null || d[0] < b[0])) {
                best = k;
                b = d;
            }
        }
        System.out.printf("  baseline: the fastest raw start of this run by median, %s%n", labels[best].substring(0, labels[best].length() - 1));
        System.out.printf("  ratio library/baseline: %.3f (medians), %.3f (means)%n", m[0] / b[0], m[1] / b[1]);

        int block = 10;
        System.out.println();
        System.out.printf("release latency: the presser's key-up until the app has the up, %d presses of key %d each,%n", presses, VK);
        System.out.println("holds 60-140 ms and gaps 60-120 ms; in blocks of " + block + " presses, each block pressed the same way for a");
        System.out.println("watcher through the library and then for a raw one, or the other way round (one watcher at a time)");
        List<Double> viaLibrary = new ArrayList<>(), viaRaw = new ArrayList<>();
        for (int bl = 0; bl * block < presses; bl++) {
            int n = Math.min(block, presses - bl * block);
            int seed = 12345 + bl;
            for (int kind : new int[] {bl % 2, 1 - bl % 2}) {
                if (kind == 0) viaLibrary.addAll(libraryLatency(n, seed));
                else viaRaw.addAll(rawLatency(n, seed));
            }
        }
        double[] w = line("through the library (onUp on its own thread):", viaLibrary);
        double[] r = line("the raw pipe (the read that brought \"UP\"):", viaRaw);
        System.out.printf("  ratio library/raw: %.3f (medians), %.3f (means)%n", w[0] / r[0], w[1] / r[1]);
        System.out.println("hand-off from the library's read to the listener, on every down and up of those presses:");
        line("through the library (onDown and onUp on its own thread):", handOff);
        presserIn.close();
        System.exit(0);
    }

    interface Report {
        long next(boolean down) throws Exception;
    }

    static int pace;

    static long nextPace(int range) {
        pace = pace * 1103515245 + 12345;
        return ((pace >>> 16) % range);
    }

    static List<Double> pressAndTime(int n, int seed, Report report) throws Exception {
        pace = seed;
        List<Double> samples = new ArrayList<>();
        for (int i = 0; i <= n; i++) {
            long hold = 60 + nextPace(81), gap = 60 + nextPace(61);
            long downAt = System.nanoTime();
            key(true);
            report.next(true);
            long held = (System.nanoTime() - downAt) / 1_000_000;
            if (held < hold) Thread.sleep(hold - held);
            long sent = System.nanoTime();
            key(false);
            long at = report.next(false);
            if (i > 0) samples.add(ms(at - sent));
            Thread.sleep(gap);
        }
        return samples;
    }

    static final List<Double> handOff = new ArrayList<>();

    static List<Double> libraryLatency(int n, int seed) throws Exception {
        BlockingQueue<long[]> got = new LinkedBlockingQueue<>();
        try (KeyWatcher w = KeyWatcher.builder(VK).program(watcher).listener(new KeyListener() {
            @Override public void onDown() { tell(1); }
            @Override public void onUp(boolean fromKey) { tell(0); }
            void tell(int down) {
                long at = System.nanoTime();
                synchronized (handOff) { handOff.add(ms(at - KeyWatcher.lastRead)); }
                got.add(new long[] {down, at});
            }
        }).start()) {
            return pressAndTime(n, seed, down -> wait(got, down));
        }
    }

    static long wait(BlockingQueue<long[]> got, boolean down) throws Exception {
        while (true) {
            long[] e = got.poll(10, TimeUnit.SECONDS);
            if (e == null) throw new IllegalStateException("no " + (down ? "down" : "up"));
            if ((e[0] == 1) == down) return e[1];
        }
    }

    static List<Double> rawLatency(int n, int seed) throws Exception {
        long[] out = OS.createPipe(), err = OS.createPipe();
        long[] pi = OS.createProcess(watcher.toString(), Child.quote(watcher.toString()) + " " + VK, out[1], err[1], 0, false);
        OS.close(pi[1]);
        OS.close(out[1]);
        OS.close(err[1]);
        BlockingQueue<long[]> got = new LinkedBlockingQueue<>();
        Thread reader = new Thread(() -> {
            byte[] buf = new byte[64];
            for (int k; (k = OS.read(out[0], buf)) > 0; ) {
                long at = System.nanoTime();
                String s = new String(buf, 0, k, StandardCharsets.US_ASCII);
                if (s.contains("DOWN")) got.add(new long[] {1, at});
                if (s.contains("UP")) got.add(new long[] {0, at});
            }
        });
        reader.setDaemon(true);
        reader.start();
        try {
            return pressAndTime(n, seed, down -> wait(got, down));
        } finally {
            OS.terminate(pi[0], 1);
            OS.waitFor(pi[0], NativeLayer.INFINITE);
            reader.join(2000);
            OS.close(pi[0]);
            OS.close(out[0]);
            OS.close(err[0]);
        }
    }
}
