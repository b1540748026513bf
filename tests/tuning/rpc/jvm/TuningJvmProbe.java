// Loads a library that starts UCX inside this JVM, initialises a tuning
// engine, then makes compiled code take the JVM's implicit null checks
// before it registers at the stub. Exits 0 only when every step worked.
public final class TuningJvmProbe {
    private static native int prepare(String confPath);

    private static native int register();

    private static native String segvHandlerLibrary();

    public static void main(String[] args) {
        System.load(args[0]);
        int init = prepare(args[1]);
        System.out.println("INIT " + init);
        System.out.println("SEGV HANDLER " + segvHandlerLibrary());
        final int nulls = 3000;
        int caught = NullChecks.run(nulls);
        System.out.println("CAUGHT " + caught + " of " + nulls);
        int registered = register();
        System.out.println("REGISTER " + registered);
        System.exit(init == 0 && caught == nulls && registered == 0 ? 0 : 1);
    }
}
