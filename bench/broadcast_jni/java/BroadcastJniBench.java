// Loads the bridge from the application class loader, which also loads
// NativeBroadcast (a library loaded from native code binds to no class).
public final class BroadcastJniBench {
    public static void load(String path) {
        System.load(path);
    }
}
