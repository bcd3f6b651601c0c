// Where the programs run from: a path given, a folder named by a setting, a copy beside the app, or
// the jar's own copy written out to a per-user cache and checked before every start.
package example.desktopnativehelpers;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;

/** The programs this jar carries, and where a call finds them. */
public final class Programs {
    /** The system property naming a folder that holds both programs (an installed, signed copy). */
    public static final String DIR_PROPERTY = "desktop.native.helpers.dir";

    private static final Map<String, byte[]> EMBEDDED = new HashMap<>();
    private static final AtomicLong SERIAL = new AtomicLong();

    private Programs() {}

    /** This library's version, which also names its cache folder. */
    public static String version() {
        try (InputStream in = Programs.class.getResourceAsStream("VERSION")) {
            return in == null ? "0.0.0" : new String(in.readAllBytes(), StandardCharsets.US_ASCII).trim();
        } catch (IOException e) {
            return "0.0.0";
        }
    }

    /** The jar's resource folder for this JVM's os.arch, as JNA names them, or null. */
    static String archFolder() {
        switch (System.getProperty("os.arch", "").toLowerCase(Locale.ROOT)) {
            case "amd64": case "x86_64": return "win32-x86-64";
            case "aarch64": case "arm64": return "win32-aarch64";
            default: return null;
        }
    }

    /**
     * The SHA-256 (lower-case hex) of the copy of the program this jar carries for this JVM's
     * architecture, {@code "tarvel_foreground"} or {@code "zol_ptt_hook"}, or null when it carries none.
     */
    public static String embeddedSha256(String program) {
        byte[] data = embedded(program);
        return data == null ? null : hex(sha256(data));
    }

    private static synchronized byte[] embedded(String program) {
        if (EMBEDDED.containsKey(program)) return EMBEDDED.get(program);
        String folder = archFolder();
        byte[] data = null;
        if (folder != null) {
            try (InputStream in = Programs.class.getResourceAsStream(folder + "/" + program + ".exe")) {
                if (in != null) data = in.readAllBytes();
            } catch (IOException e) {
                data = null;
            }
        }
        EMBEDDED.put(program, data);
        return data;
    }

    /** The copies beside the app: a jpackage image's folder, Compose Desktop's resources folder. */
    static Path beside(String program) {
        for (String property : new String[] {"compose.application.resources.dir", "jpackage.app-path"}) {
            String value = System.getProperty(property);
            if (value == null || value.isEmpty()) continue;
            Path dir = Paths.get(value);
            if (property.equals("jpackage.app-path")) dir = dir.getParent();
            if (dir == null) continue;
            // A jpackage image keeps the app's files in app\ beside its launcher.
            for (Path d : new Path[] {dir, dir.resolve("app")}) {
                Path p = d.resolve(program + ".exe");
                if (Files.isRegularFile(p)) return p;
            }
        }
        return null;
    }

    /** The per-user cache folder of this version and architecture. */
    static Path cacheDir() throws IOException {
        String local = System.getenv("LOCALAPPDATA");
        Path base = local != null && !local.isEmpty() ? Paths.get(local) : Paths.get(System.getProperty("user.home"), "AppData", "Local");
        return base.resolve("desktop-native-helpers").resolve(version() + "-" + archFolder());
    }

    /** Where the program runs from for this start. */
    static Path locate(String program, Path given) throws HelperException {
        if (given != null) return given;
        String dir = System.getProperty(DIR_PROPERTY);
        if (dir != null && !dir.isEmpty()) return Paths.get(dir, program + ".exe");
        Path p = beside(program);
        if (p != null) return p;
        byte[] data = embedded(program);
        if (data == null) {
            throw new HelperException(program, HelperException.Kind.START, "this jar carries no " + program + ".exe for os.arch "
                + System.getProperty("os.arch") + ", and none is beside the app: set " + DIR_PROPERTY + " or give a path", null);
        }
        try {
            return writeOut(cacheDir(), program + ".exe", data);
        } catch (IOException e) {
            throw new HelperException(program, HelperException.Kind.START, "cannot write out " + program + ".exe", e);
        }
    }

    /**
     * Makes dir/name hold exactly data, and gives its path. A file there with other bytes (damaged,
     * or replaced by someone) is replaced. Every write goes to a file of a temporary name of our own
     * (no File.createTempFile: its random name seeds SecureRandom, which ends the JVM under Wine 8),
     * renamed into place only once whole, so that two apps starting at once never run half a file.
     * Nothing but our own temporary files is ever removed.
     */
    static Path writeOut(Path dir, String name, byte[] data) throws IOException {
        Path path = dir.resolve(name);
        byte[] want = sha256(data);
        if (same(path, want)) return path;
        Files.createDirectories(dir);
        Path tmp = dir.resolve(name + "." + ProcessHandle.current().pid() + "." + System.nanoTime() + "." + SERIAL.incrementAndGet() + ".partial");
        IOException failed = null;
        try {
            try (OutputStream out = Files.newOutputStream(tmp, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE)) {
                out.write(data);
            }
            if (!same(tmp, want)) throw new IOException("the written copy of " + name + " reads back differently");
            // Windows refuses to replace a file that is open or being replaced: another app may be
            // putting the same bytes there, or running them. Wait for a whole copy, and try again now
            // and then while there is none.
            for (int attempt = 0; ; attempt++) {
                try {
                    Files.move(tmp, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
                    break;
                } catch (IOException e) {
                    if (attempt >= 50) throw e;
                }
                try {
                    Thread.sleep(10);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new IOException("interrupted while writing out " + name, e);
                }
                if (same(path, want)) break;
            }
        } catch (IOException e) {
            failed = e;
        } finally {
            Files.deleteIfExists(tmp);
        }
        if (failed != null) throw failed;
        return path;
    }

    private static boolean same(Path path, byte[] want) {
        try {
            return Files.isRegularFile(path) && Arrays.equals(sha256(Files.readAllBytes(path)), want);
        } catch (IOException e) {
            return false;
        }
    }

    static byte[] sha256(byte[] data) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(data);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02x", x));
        return s.toString();
    }
}
