// Loads the shuffle bridge (and with it UCX), then makes compiled code take
// the JVM's implicit null checks before any native of the bridge runs.
// Exits 0 only when every null check came back as a NullPointerException.
public final class ShuffleSignalProbe {
    private static native String segvHandlerLibrary();

    public static void main(String[] args) {
        System.load(args[0]);
        System.load(args[1]);
        System.out.println("SEGV HANDLER " + segvHandlerLibrary());
        final int nulls = 2000;
        int caught = NullChecks.run(nulls);
        System.out.println("CAUGHT " + caught + " of " + nulls);
        System.exit(caught == nulls ? 0 : 1);
    }
}
