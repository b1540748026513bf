// Makes compiled code take the JVM's implicit null checks: a read made hot
// with no null seen, then reads of null. A JVM whose SIGSEGV handler was
// taken by a native library dies here instead of throwing.
public final class NullChecks {
    private static final class Holder {
        int value = 1;
    }

    public static volatile long sink;

    private static int read(Holder holder) {
        return holder.value;
    }

    // How many of the nulls came back as NullPointerExceptions.
    public static int run(int nulls) {
        Holder holder = new Holder();
        long sum = 0;
        for (int i = 0; i < 200000; i++) {
            sum += read(holder);
        }
        int caught = 0;
        for (int i = 0; i < nulls; i++) {
            try {
                sum += read(null);
            } catch (NullPointerException e) {
                caught++;
            }
        }
        sink = sum;
        return caught;
    }
}
