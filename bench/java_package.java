// The Java library's cost under Wine, figures only, in one JVM: the probe through the library
// against the fastest raw start of it in the same run (CreateProcessW with flags 0 or
// DETACHED_PROCESS and no job, its pipes read to their end, or its process waited for and then its
// pipes drained), and the watcher's release latency through the library against a raw watcher's
// pipe on the same presses, both watching at once, and against the library's own read of each of
// them, with the hand-off from that read to the listener on every down and up. In the library's
// package, for its native layer.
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

        System.out.println();
        System.out.printf("release latency: the presser's key-up until the app has the up, %d presses of key %d, holds 60-140 ms%n", presses, VK);
        System.out.println("and gaps 60-120 ms, watched at once by a watcher through the library and by a raw one (no job, not");
        System.out.println("suspended, its pipe read by a thread of the benchmark's own): each press is timed for both, in blocks");
        System.out.println("of 50 presses, both watchers started anew for each, the raw one first in every other block");
        // In blocks, each with both watchers started anew, the raw one first in every other block:
        // the two poll at the same ticks and ask the same wineserver, and the one that asks first
        // there sees the key first.
        List<double[]> ups = new ArrayList<>();
        int block = 50;
        for (int done = 0, round = 0; done < presses; done += block, round++) ups.addAll(releases(Math.min(block, presses - done), round % 2 == 0));
        List<Double> viaLibrary = new ArrayList<>(), ownRead = new ArrayList<>(), viaRaw = new ArrayList<>();
        for (double[] u : ups) {
            viaLibrary.add(u[0]);
            ownRead.add(u[1]);
            viaRaw.add(u[2]);
        }
        double[] w = line("through the library (onUp on its own thread):", viaLibrary);
        double[] o = line("the library's own read of that \"UP\" from its pipe:", ownRead);
        double[] r = line("the raw watcher's pipe (the read that brought \"UP\"):", viaRaw);
        System.out.printf("  ratio library/raw watcher's pipe: %.3f (medians), %.3f (means)%n", w[0] / r[0], w[1] / r[1]);
        System.out.printf("  ratio library/its own read, press by press: %.3f (medians), %.3f (means)%n", w[0] / o[0], w[1] / o[1]);
        System.out.println("hand-off from the library's read to the listener, on every down and up of those presses:");
        line("through the library (onDown and onUp on its own thread):", handOff);
        presserIn.close();
        System.exit(0);
    }

    static int pace = 12345;

    static long nextPace(int range) {
        pace = pace * 1103515245 + 12345;
        return ((pace >>> 16) % range);
    }

    static final List<Double> handOff = new ArrayList<>();

    /** Each release: {through the library, the library's own read of it, the raw watcher's read}, in ms. */
    static List<double[]> releases(int n, boolean rawFirst) throws Exception {
        BlockingQueue<long[]> library = new LinkedBlockingQueue<>(), raw = new LinkedBlockingQueue<>();
        KeyWatcher.Builder through = KeyWatcher.builder(VK).program(watcher).listener(new KeyListener() {
            @Override public void onDown() { tell(1); }
            @Override public void onUp(boolean fromKey) { tell(0); }
            void tell(int down) {
                long at = System.nanoTime(), read = KeyWatcher.lastRead;
                synchronized (handOff) { handOff.add(ms(at - read)); }
                library.add(new long[] {down, at, read});
            }
        });
        KeyWatcher first = rawFirst ? null : through.start();
        long[] out = OS.createPipe(), err = OS.createPipe();
        long[] pi = OS.createProcess(watcher.toString(), Child.quote(watcher.toString()) + " " + VK, out[1], err[1], 0, false);
        OS.close(pi[1]);
        OS.close(out[1]);
        OS.close(err[1]);
        Thread reader = new Thread(() -> {
            byte[] buf = new byte[64];
            for (int k; (k = OS.read(out[0], buf)) > 0; ) {
                long at = System.nanoTime();
                String s = new String(buf, 0, k, StandardCharsets.US_ASCII);
                if (s.contains("DOWN")) raw.add(new long[] {1, at});
                if (s.contains("UP")) raw.add(new long[] {0, at});
            }
        });
        reader.setDaemon(true);
        reader.start();
        List<double[]> samples = new ArrayList<>();
        try (KeyWatcher w = rawFirst ? through.start() : first) {
            Thread.sleep(200);
            for (int i = 0; i <= n; i++) {
                long hold = 60 + nextPace(81), gap = 60 + nextPace(61);
                long downAt = System.nanoTime();
                key(true);
                wait(library, true);
                wait(raw, true);
                long held = (System.nanoTime() - downAt) / 1_000_000;
                if (held < hold) Thread.sleep(hold - held);
                long sent = System.nanoTime();
                key(false);
                long[] l = wait(library, false), r = wait(raw, false);
                if (i > 0) samples.add(new double[] {ms(l[1] - sent), ms(l[2] - sent), ms(r[1] - sent)});
                Thread.sleep(gap);
            }
        } finally {
            OS.terminate(pi[0], 1);
            OS.waitFor(pi[0], NativeLayer.INFINITE);
            reader.join(2000);
            OS.close(pi[0]);
            OS.close(out[0]);
            OS.close(err[0]);
        }
        return samples;
    }

    static long[] wait(BlockingQueue<long[]> got, boolean down) throws Exception {
        while (true) {
            long[] e = got.poll(10, TimeUnit.SECONDS);
            if (e == null) throw new IllegalStateException("no " + (down ? "down" : "up"));
            if ((e[0] == 1) == down) return e;
        }
    }
}
