// Delivery on the UI threads of JavaFX and Compose Desktop, in Windows java.exe under Wine against the
// real watcher: a watcher given Platform::runLater, and the README's Compose function (whose
// executor is Dispatchers.Main.asExecutor(), kotlinx-coroutines-swing's Swing event thread), each
// get a down and an up from keys pressed by press_key.exe, and each event must come on that thread.
//   UiThreads <label> <press_key.exe>: prints PASS or FAIL java-<label>-<case> for each case.
import example.desktopnativehelpers.HelperException;
import example.desktopnativehelpers.KeyListener;
import example.desktopnativehelpers.KeyWatcher;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import javafx.application.Platform;
import javax.swing.SwingUtilities;
import kotlin.Unit;

public final class UiThreads {
    static final int VK_F24 = 0x87; // no key of the desktop's own
    static final int VK_F8 = 0x77; // the README's talk key

    static OutputStream presserIn;
    static BufferedReader presserOut;

    static void press(int vk, boolean down) throws IOException {
        presserIn.write(((down ? "down " : "up ") + vk + "\n").getBytes(StandardCharsets.US_ASCII));
        presserIn.flush();
        String answer = presserOut.readLine();
        if (!"ok".equals(answer)) throw new IllegalStateException("the presser answered " + answer);
    }

    /** Each event as "<name> on <thread kind>" or "<name> off <thread kind>". */
    static final class Events {
        final BlockingQueue<String> queue = new LinkedBlockingQueue<>();
        final List<String> seen = new ArrayList<>();
        final BooleanSupplier onThread;
        final String thread;

        Events(BooleanSupplier onThread, String thread) {
            this.onThread = onThread;
            this.thread = thread;
        }

        void put(String what) {
            queue.add(what + (onThread.getAsBoolean() ? " on " : " off ") + thread + " (" + Thread.currentThread().getName() + ")");
        }

        /** null when the next events are these, each on the thread; else what came. */
        String expect(String... names) throws InterruptedException {
            for (String name : names) {
                String got = queue.poll(10, TimeUnit.SECONDS);
                seen.add(String.valueOf(got));
                if (got == null || !got.startsWith(name + " on " + thread + " ")) return "expected " + name + " on " + thread + ", got " + seen;
            }
            return null;
        }
    }

    static String javafx() throws Exception {
        CountDownLatch up = new CountDownLatch(1);
        Platform.startup(up::countDown);
        if (!up.await(30, TimeUnit.SECONDS)) return "the JavaFX toolkit did not start";
        Platform.setImplicitExit(false);
        Events e = new Events(Platform::isFxApplicationThread, "the FX application thread");
        KeyWatcher w = KeyWatcher.builder(VK_F24)
            .listener(new KeyListener() {
                @Override public void onDown() { e.put("down"); }
                @Override public void onUp(boolean fromKey) { e.put(fromKey ? "up" : "final-up"); }
                @Override public void onEnd(int status, HelperException error) { e.put("end"); }
            })
            .executor(Platform::runLater)
            .start();
        press(VK_F24, true);
        String why = e.expect("down");
        press(VK_F24, false);
        if (why == null) why = e.expect("up");
        w.close();
        if (why == null) why = e.expect("end");
        Platform.exit();
        return why;
    }

    static String compose() throws Exception {
        Events e = new Events(SwingUtilities::isEventDispatchThread, "the Swing event thread");
        KeyWatcher w = TalkKeyComposeKt.watchTalkKeyInCompose(talking -> {
            e.put(talking ? "down" : "up");
            return Unit.INSTANCE;
        });
        String why;
        try {
            press(VK_F8, true);
            why = e.expect("down");
            press(VK_F8, false);
            if (why == null) why = e.expect("up");
        } finally {
            w.close();
        }
        return why;
    }

    interface Case {
        String run() throws Exception;
    }

    static void report(String label, String name, Case c) {
        String why;
        try {
            why = c.run();
        } catch (Throwable t) {
            why = t.toString();
        }
        System.out.println((why == null ? "PASS java-" : "FAIL java-") + label + "-" + name + (why == null ? "" : ": " + why));
        System.out.flush();
    }

    public static void main(String[] args) throws Exception {
        String label = args[0];
        Process presser = new ProcessBuilder(args[1]).start();
        presserIn = presser.getOutputStream();
        presserOut = new BufferedReader(new InputStreamReader(presser.getInputStream(), StandardCharsets.US_ASCII));
        report(label, "javafx-events-come-on-the-fx-application-thread-through-platform-runlater", UiThreads::javafx);
        report(label, "the-readme-compose-watcher-delivers-on-the-swing-event-thread", UiThreads::compose);
        presserIn.close();
        presser.waitFor(10, TimeUnit.SECONDS);
        System.exit(0);
    }
}
