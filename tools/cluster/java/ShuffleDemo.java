import com.tarvek.ryx.quarn.shuffle.NativeShuffle;

import java.io.IOException;
import java.lang.reflect.Field;
import java.util.Locale;

import sun.misc.Unsafe;

// The demo's shuffle from a JVM, as an engine's tasks run it through the
// shuffle bridge: map tasks write records in hash mode into local blobs of
// the node's memory fabric, reduce tasks read their partitions back and check
// every record (count and checksum per partition).
//
//   java ShuffleDemo driver APP SHUFFLE PARTITIONS
//   java ShuffleDemo executor APP SHUFFLE PARTITIONS MIB NODE STEP...
//
// APP has the engine's form, three words joined by "_" (e.g. app_7_1): the
// shuffle server reads the shuffle id of a map task's name
// (Spark_APP_SHUFFLE_MAP) between its fourth and fifth "_".
// STEP is "map" (the map tasks); "read:FIRST:END" (reduce partitions FIRST up
// to END, of maps written on this node) or "read:FIRST:END:NODEID:NODE"
// (written on the node with that id and name); "hold" (wait until standard
// input ends: another node still reads); "unregister"; or "finish" (remove
// the bags, complete the application, unregister). The node's tree and
// version come from RYX_HOME, RYX_VERSION and RYX_BINARY_TYPE. Exit status 0
// when every step was verified.
public final class ShuffleDemo {
    public static final int MAPS = 4;
    public static final int STAGE = 1;
    public static final int EXECUTOR = 1;
    public static final int RECORD = 16;
    static final int ALL_MAPS = Integer.MAX_VALUE;
    static final Unsafe UNSAFE = unsafe();

    final String app;
    final int shuffle;
    final int partitions;
    final long bytes;
    final String node;
    int nodeId = -1;

    public ShuffleDemo(String app, int shuffle, int partitions, long bytes, String node) {
        this.app = app;
        this.shuffle = shuffle;
        this.partitions = partitions;
        this.bytes = bytes;
        this.node = node;
    }

    // A step that did not do what it should: its name, result word and why.
    public static final class Failure extends Exception {
        final String step;
        final long word;

        public Failure(String step, long word, String why) {
            super(why);
            this.step = step;
            this.word = word;
        }
    }

    static Unsafe unsafe() {
        try {
            Field field = Unsafe.class.getDeclaredField("theUnsafe");
            field.setAccessible(true);
            return (Unsafe) field.get(null);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    static String env(String name) {
        String value = System.getenv(name);
        if (value == null || value.isEmpty()) {
            throw new IllegalStateException(name + " is not set");
        }
        return value;
    }

    public static String libraryDir() {
        return env("RYX_HOME") + "/quarn/" + env("RYX_VERSION") + "/" + env("RYX_BINARY_TYPE") + "/lib";
    }

    // Loads the bridge from the node's tree and initialises it (flag 0 driver, 1 executor).
    public static void initialize(int flag) throws Failure {
        System.load(libraryDir() + "/libryx_shuffle_jni.so");
        check("initialize", NativeShuffle.nativeShuffleInitialize(env("RYX_HOME"), env("RYX_VERSION"),
                env("RYX_BINARY_TYPE"), flag));
    }

    public static void check(String step, long word) throws Failure {
        if (word != 0) {
            String last = NativeShuffle.getLastErrorMessage();
            throw new Failure(step, word, last == null || last.isEmpty() ? "no error text" : last);
        }
    }

    public String bagPart() {
        return "Spark_" + app + "_" + shuffle;
    }

    public long slotBytes() {
        return bytes / (MAPS * partitions) / RECORD * RECORD;
    }

    public long recordsPerSlot() {
        return slotBytes() / RECORD;
    }

    // The hash-mode layout: data offset D (two slots share D bytes from both
    // ends, slot width D/2, from D on) and the index region (ids, then
    // lengths, big-endian) in the last 8 bytes per partition.
    public long dataOffset() {
        return 2 * slotBytes();
    }

    public long blobSize() {
        long need = dataOffset() + partitions * slotBytes() + 8L * partitions;
        long mib = 1L << 20;
        return (need + mib - 1) / mib * mib;
    }

    static long key(int map, int partition, long index) {
        return ((long) map << 40) | ((long) partition << 32) | index;
    }

    // The value stored with a key (a 64-bit mix, so a moved byte shows).
    public static long mix(long x) {
        x ^= x >>> 33;
        x *= 0xff51afd7ed558ccdL;
        x ^= x >>> 33;
        x *= 0xc4ceb9fe1a85ec53L;
        x ^= x >>> 33;
        return x;
    }

    // What the reduce side must find in a partition: its checksum (the sum of
    // the values; the order of the maps' data is free).
    public long expectedChecksum(int partition) {
        long sum = 0;
        for (int m = 0; m < MAPS; ++m) {
            for (long i = 0; i < recordsPerSlot(); ++i) {
                sum += mix(key(m, partition, i));
            }
        }
        return sum;
    }

    public static void putBigEndian(long address, int value) {
        UNSAFE.putInt(address, Integer.reverseBytes(value));
    }

    // Writes map task MAP's records into the blob at ADDRESS, one slot per partition.
    void writeRecords(int map, long address, long capacity) {
        long d = dataOffset();
        long base = d & ~1L;
        long width = d / 2;
        long len = slotBytes();
        for (int p = 0; p < partitions; ++p) {
            long start = p % 2 == 0 ? base + p * width : base + (p + 1) * width - len;
            for (long i = 0; i < recordsPerSlot(); ++i) {
                long k = key(map, p, i);
                UNSAFE.putLong(address + start + i * RECORD, k);
                UNSAFE.putLong(address + start + i * RECORD + 8, mix(k));
            }
            putBigEndian(address + capacity - 8L * partitions + 4L * p, p);
            putBigEndian(address + capacity - 4L * partitions + 4L * p, (int) len);
        }
    }

    public void register() throws Failure {
        Long holder = new Long(-1);
        check("register", NativeShuffle.nativeRegisterShuffleAPP(app, false, token(), holder));
        nodeId = (int) holder.longValue();
        check("heartbeat start", NativeShuffle.nativeHeartBeat(app, 0, "executor_" + EXECUTOR, "jvm_demo", true));
    }

    String token() {
        return String.format(Locale.ROOT, "%032x", mix(app.hashCode()) & Long.MAX_VALUE);
    }

    public static int taskId(int map) {
        return 100 + map;
    }

    // One map task: get, obtain, write, commit, release, status. The bytes committed.
    public long mapTask(int map) throws Failure {
        String step = "map task " + map;
        long capacity = blobSize();
        long blob = NativeShuffle.nativeShuffleLocalBlobGet(app, bagPart() + "_" + map, capacity, partitions, 0);
        if (blob == -1) {
            check(step + " local blob get", -1);
        }
        long address = NativeShuffle.nativeShuffleBlobObtainRawAddress(blob, app);
        if (address == -1 || address == 0) {
            check(step + " obtain address", -1);
        }
        writeRecords(map, address, capacity);
        Long size = new Long(0);
        check(step + " commit", NativeShuffle.nativeShuffleLocalBlobCommit(app, blob, 0, map, taskId(map),
                partitions, STAGE, (byte) 0, (int) dataOffset(), size));
        if (size.longValue() <= 0) {
            throw new Failure(step + " commit", 0, "the commit reported " + size + " bytes");
        }
        check(step + " release", NativeShuffle.nativeShuffleBlobReleaseRawAddress(blob, address));
        check(step + " status", NativeShuffle.nativeShuffleMapTaskUpdateStatus(app, EXECUTOR, shuffle, STAGE, map,
                taskId(map), (byte) 1));
        return size.longValue();
    }

    // What reduce tasks read: bytes, records, blobs and the zstd frames' bytes.
    public static final class Tally {
        long bytes;
        long records;
        long blobs;
        long compressed;

        void add(Tally t) {
            bytes += t.bytes;
            records += t.records;
            blobs += t.blobs;
            compressed += t.compressed;
        }
    }

    // One reduce task: reads PARTITION back, written by the maps on node MAPNODE;
    // fails on any record out of place, or a count or checksum not as written.
    public Tally readPartition(int partition, int mapNode) throws Failure {
        String step = "read partition " + partition;
        String seq = "jvm_" + app + "_" + shuffle + "_" + partition;
        long handle = NativeShuffle.nativeCreateMapTaskInfo();
        if (handle == 0) {
            throw new Failure(step + " map-task record", 0, "no record");
        }
        try {
            for (int m = 0; m < MAPS; ++m) {
                check(step + " map-task record", NativeShuffle.nativePutValueIntoMapTaskInfo(handle, mapNode,
                        taskId(m), EXECUTOR));
            }
            Long count = new Long(0);
            check(step + " sizes", NativeShuffle.nativeShuffleStreamReadSizesGet(seq, count, shuffle, 0, false, 0,
                    ALL_MAPS, partition, partition + 1, handle));
            if (count.longValue() <= 0) {
                throw new Failure(step + " sizes", 0, "no blob to read");
            }
        } finally {
            NativeShuffle.nativeDestroyMapTaskInfo(handle);
        }
        check(step + " start", NativeShuffle.nativeShuffleStreamReadStart(seq, partitions));
        Tally tally = new Tally();
        long records = 0;
        long sum = 0;
        Failure bad = null;
        for (long state = 1; state == 1 && bad == null;) {
            Long stateHolder = new Long(0);
            Long blob = new Long(0);
            Long size = new Long(0);
            Long capacity = new Long(0);
            Long address = new Long(0);
            int word = NativeShuffle.nativeShuffleStreamReadGatherOneBlob(seq, stateHolder, blob, size, capacity,
                    address);
            state = stateHolder.longValue();
            if (word != 0 || state == -1) {
                bad = new Failure(step + " gather", word, NativeShuffle.getLastErrorMessage());
                break;
            }
            long n = size.longValue();
            if (n % RECORD != 0) {
                bad = new Failure(step + " gather", 0, n + " bytes is no whole number of records");
            }
            for (long at = 0; bad == null && at < n; at += RECORD) {
                long k = UNSAFE.getLong(address.longValue() + at);
                long v = UNSAFE.getLong(address.longValue() + at + 8);
                if (v != mix(k) || (int) ((k >>> 32) & 0xff) != partition) {
                    bad = new Failure(step + " verify", 0,
                            String.format(Locale.ROOT, "record %d holds %016x %016x", records, k, v));
                }
                ++records;
                sum += v;
            }
            tally.bytes += n;
            tally.blobs++;
            int flushed = NativeShuffle.nativeShuffleStreamReadGatherFlush(seq, blob.longValue());
            if (bad == null && flushed != 0) {
                bad = new Failure(step + " flush", flushed, NativeShuffle.getLastErrorMessage());
            }
        }
        int stopped = NativeShuffle.nativeShuffleStreamReadStop(seq);
        if (bad != null) {
            throw bad;
        }
        // Stop answers the compressed bytes the sequence read, or -1.
        if (stopped == -1) {
            check(step + " stop", stopped);
        }
        long want = MAPS * recordsPerSlot();
        if (records != want || sum != expectedChecksum(partition)) {
            throw new Failure(step + " verify", 0, String.format(Locale.ROOT,
                    "%d records, checksum %016x; written: %d records, checksum %016x", records, sum, want,
                    expectedChecksum(partition)));
        }
        tally.records = records;
        tally.compressed = stopped;
        return tally;
    }

    public void finish() throws Failure {
        check("bag batch remove", NativeShuffle.nativeShuffleBagBatchRemove(app, bagPart(), partitions));
        check("application completed", NativeShuffle.nativeMarkApplicationCompleted(app));
        unregister();
    }

    public void unregister() throws Failure {
        check("heartbeat stop", NativeShuffle.nativeHeartBeat(app, 0, "executor_" + EXECUTOR, "jvm_demo", false));
        check("unregister", NativeShuffle.nativeUnRegisterShuffleAPP(app));
    }

    static String rate(long bytes, long nanos) {
        double seconds = Math.max(nanos, 1) / 1e9;
        return String.format(Locale.ROOT, "%.1f MiB in %.2f s, %.1f MB/s", bytes / 1048576.0, seconds,
                bytes / 1e6 / seconds);
    }

    void runStep(String step) throws Failure, IOException {
        if (step.equals("map")) {
            long start = System.nanoTime();
            long committed = 0;
            for (int m = 0; m < MAPS; ++m) {
                committed += mapTask(m);
            }
            long written = MAPS * partitions * slotBytes();
            System.out.printf(Locale.ROOT, "jvm: hash stage: %d map tasks on %s (node %d) wrote %d records to %d "
                    + "partitions in %d local blobs, zstd frames %.1f MiB: %s%n", MAPS, node, nodeId,
                    written / RECORD, partitions, MAPS, committed / 1048576.0, rate(written, System.nanoTime() - start));
        } else if (step.startsWith("read:")) {
            String[] parts = step.split(":");
            int first = Integer.parseInt(parts[1]);
            int end = Integer.parseInt(parts[2]);
            int mapNode = parts.length > 4 ? Integer.parseInt(parts[3]) : nodeId;
            String mapName = parts.length > 4 ? parts[4] : node;
            long start = System.nanoTime();
            Tally all = new Tally();
            for (int p = first; p < end; ++p) {
                all.add(readPartition(p, mapNode));
            }
            System.out.printf(Locale.ROOT, "jvm: hash stage: %d reduce tasks on %s (node %d) read partitions %d-%d "
                    + "from %s (node %d), %d blobs %s (zstd frames %.1f MiB): %d records, count and checksum "
                    + "verified per partition, %s%n", end - first, node, nodeId, first, end - 1, mapName, mapNode,
                    all.blobs, mapNode == nodeId ? "mapped in place" : "copied through the memory fabric",
                    all.compressed / 1048576.0, all.records, rate(all.bytes, System.nanoTime() - start));
        } else if (step.equals("hold")) {
            System.out.println("holding " + app);
            System.out.flush();
            while (System.in.read() != -1) {
                // Another node reads until it closes our input.
            }
        } else if (step.equals("unregister")) {
            unregister();
        } else if (step.equals("finish")) {
            finish();
            System.out.printf(Locale.ROOT, "jvm: application %s completed, its bags removed%n", app);
        } else {
            throw new Failure(step, 1, "unknown step");
        }
    }

    public static void main(String[] args) throws IOException {
        String role = args.length > 0 ? args[0] : "";
        try {
            if (role.equals("driver") && args.length == 4) {
                ShuffleDemo demo = new ShuffleDemo(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]), 0,
                        "");
                initialize(0);
                check("bag batch create", NativeShuffle.nativeShuffleBagBatchCreate(demo.app, demo.bagPart(), demo.partitions, 1,
                        0));
                System.out.printf(Locale.ROOT, "jvm: application %s, a bag batch of %d partitions at the metadata "
                        + "leader%n", demo.app, demo.partitions);
            } else if (role.equals("executor") && args.length >= 7) {
                ShuffleDemo demo = new ShuffleDemo(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]),
                        Long.parseLong(args[4]) << 20, args[5]);
                initialize(1);
                demo.register();
                for (int i = 6; i < args.length; ++i) {
                    demo.runStep(args[i]);
                }
            } else {
                System.err.println("usage: ShuffleDemo driver APP SHUFFLE PARTITIONS");
                System.err.println("       ShuffleDemo executor APP SHUFFLE PARTITIONS MIB NODE STEP...");
                System.exit(2);
            }
            check("uninitialize", NativeShuffle.nativeShuffleUninitialize());
        } catch (Failure f) {
            System.out.printf(Locale.ROOT, "FAILED  jvm result word %d: %s: %s%n", f.word, f.step, f.getMessage());
            System.out.flush();
            System.exit(1);
        }
    }
}
