// Loads the shuffle bridge (and with it UCX), then makes compiled code take
// the JVM's implicit null checks before any native of the bridge runs.
// Exits 0 only when every null check came back as a NullPointerException.
public final class ShuffleSignalProbe {
    private static final class Holder {
        int value = 1;
    }

    private static native String segvHandlerLibrary();

    private static int read(Holder holder) {
        return holder.value;
    }

    public static void main(String[] args) {
        System.load(args[0]);
        System.load(args[1]);
        System.out.println("SEGV HANDLER " + segvHandlerLibrary());
        Holder holder = new Holder();
        long sum = 0;
        // Hot enough to be compiled, with no null seen yet.
        for (int i = 0; i < 200000; i++) {
            sum += read(holder);
        }
        int caught = 0;
        final int nulls = 2000;
        for (int i = 0; i < nulls; i++) {
            try {
                sum += read(null);
            } catch (NullPointerException e) {
                caught++;
            }
        }
        System.out.println("CAUGHT " + caught + " SUM " + sum);
        System.exit(caught == nulls ? 0 : 1);
    }
}
