package ryxtest;

/** Loads the bridge from a class path without NativeAPI. */
public class BareLoader {
    public static String load() {
        try {
            System.loadLibrary("vyqjni");
            return "loaded";
        } catch (UnsatisfiedLinkError e) {
            return "";
        }
    }
}
