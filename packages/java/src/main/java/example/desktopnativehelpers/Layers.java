// Which native layer serves: JNA before Java 22 (this jar's versions/22 has FFM instead).
package example.desktopnativehelpers;

final class Layers {
    private Layers() {}

    static NativeLayer make() {
        bootJna();
        return new JnaLayer();
    }

    /**
     * Points JNA at a copy of its own jnidispatch.dll in our cache folder, written and checked as
     * the programs are, unless the app names one itself (jna.boot.library.path). Left to itself,
     * JNA writes it out with File.createTempFile, whose random name seeds SecureRandom from the
     * network interfaces: that ends the JVM under Wine 8 and fails where Windows lists none.
     */
    static void bootJna() {
        if (System.getProperty("jna.boot.library.path") != null) return;
        String folder = Programs.archFolder();
        if (folder == null) return;
        ClassLoader loader = Layers.class.getClassLoader();
        try (java.io.InputStream in = loader == null ? null : loader.getResourceAsStream("com/sun/jna/" + folder + "/jnidispatch.dll")) {
            if (in == null) return;
            byte[] data = in.readAllBytes();
            java.nio.file.Path dir = Programs.cacheDir().resolve("jnidispatch-" + Programs.hex(Programs.sha256(data)).substring(0, 16));
            Programs.writeOut(dir, "jnidispatch.dll", data);
            System.setProperty("jna.boot.library.path", dir.toString());
        } catch (java.io.IOException e) {
            // JNA then writes out its own copy, as it always does.
        }
    }
}
