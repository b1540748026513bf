// Loads a library that starts UCX inside this JVM, initialises a tuning
// engine, then makes compiled code take the JVM's implicit null checks
// before it registers at the stub. Exits 0 only when every step worked.
public final class TuningJvmProbe {
    private static final class Holder {
        int value = 1;
    }

    private static native int prepare(String confPath);

    private static native int register();

    private static native String segvHandlerLibrary();

    private static int read(Holder holder) {
        return holder.value;
    }

    public static void main(String[] args) {
        System.load(args[0]);
        int init = prepare(args[1]);
        System.out.println("INIT " + init);
        System.out.println("SEGV HANDLER " + segvHandlerLibrary());
        // Hot enough to be compiled, with no null seen yet.
        Holder holder = new Holder();
        long sum = 0;
        for (int i = 0; i < 200000; i++) {
            sum += read(holder);
        }
        int caught = 0;
        final int nulls = 3000;
        for (int i = 0; i < nulls; i++) {
            try {
                sum += read(null);
            } catch (NullPointerException e) {
                caught++;
            }
        }
        System.out.println("CAUGHT " + caught + " SUM " + sum);
        int registered = register();
        System.out.println("REGISTER " + registered);
        System.exit(init == 0 && caught == nulls && registered == 0 ? 0 : 1);
    }
}
