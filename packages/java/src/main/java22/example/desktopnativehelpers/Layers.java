// Which native layer serves: on Java 22 and later the FFM API, which needs no dependency.
package example.desktopnativehelpers;

final class Layers {
    private Layers() {}

    static NativeLayer make() {
        return new FfmLayer();
    }
}
