// Which native layer serves: JNA before Java 22 (this jar's versions/22 has FFM instead).
package example.desktopnativehelpers;

final class Layers {
    private Layers() {}

    static NativeLayer make() {
        return new JnaLayer();
    }
}
