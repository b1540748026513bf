import com.github.luben.zstd.Zstd;
import com.github.luben.zstd.ZstdCompressCtx;
import com.github.luben.zstd.ZstdDecompressCtx;
import com.tarvek.ryx.quarn.shuffle.NativeShuffle;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.locks.LockSupport;

import sun.misc.Unsafe;

// The shuffle path's tasks in a JVM, as an engine's executor runs them: map
// and reduce tasks through the shuffle bridge ("ours"), and the engine's file
// shuffle writer and reader written in Java doing the same work ("file"),
// zstd through zstd-jni over the system's libzstd. The benchmark runs each as
//   java ShufflePathJava ROLE SCRATCH FILES SHUFFLE INDEX COUNT RECORDS PARTITIONS SLOT EXTRA
// (the fields of its C++ roles) in the worker's namespace with the node's
// environment; a role prepares, says it is ready, waits for the go, measures
// and leaves one result line, in the C++ roles' files and format. The records,
// tasks and blob layout are those of bench/shuffle_path/records.h, byte for
// byte.
public final class ShufflePathJava {
    static final int RECORD = 100;
    static final int KEY = 10;
    static final String APP_NS = "app_1700000000_77";
    static final String APP_TOKEN = "shufflepathbenchtoken0123456789a";
    static final Unsafe UNSAFE = unsafe();
    static final long BYTES = Unsafe.ARRAY_BYTE_BASE_OFFSET;
    static final byte[] ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789".getBytes();
    static final byte[][] WORDS = vocabulary();

    final String name;
    final String scratch;
    final String files;
    final int shuffle;
    final int index;
    final int count;
    final long records;
    final int partitions;
    final int slot;

    ShufflePathJava(String[] args) {
        name = args[0];
        scratch = args[1];
        files = args[2];
        shuffle = Integer.parseInt(args[3]);
        index = Integer.parseInt(args[4]);
        count = Integer.parseInt(args[5]);
        records = Long.parseLong(args[6]);
        partitions = Integer.parseInt(args[7]);
        slot = Integer.parseInt(args[8]);
    }

    // Why a role failed.
    static final class Failure extends Exception {
        Failure(String why) {
            super(why);
        }
    }

    // What a role measured: the fields of the C++ RoleResult.
    static final class Result {
        long startNs;
        long endNs;
        long bytes;
        long records;
        long sum;
        long compressed;
        long blobs;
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

    // ---- the records of records.h ----

    static byte[][] vocabulary() {
        byte[][] words = new byte[1024][];
        long state = 0x5DEECE66DL;
        for (int i = 0; i < words.length; ++i) {
            state = state * 6364136223846793005L + 1442695040888963407L;
            byte[] word = new byte[2 + (int) ((state >>> 33) % 8)];
            for (int c = 0; c < word.length; ++c) {
                state = state * 6364136223846793005L + 1442695040888963407L;
                word[c] = (byte) ('a' + (state >>> 35) % 26);
            }
            words[i] = word;
        }
        return words;
    }

    static final class RecordSource {
        long state;

        RecordSource(long seed) {
            state = seed * 0x9E3779B97F4A7C15L + 0x632BE59BD9B4E019L;
        }

        long step() {
            state ^= state << 13;
            state ^= state >>> 7;
            state ^= state << 17;
            return state * 0x2545F4914F6CDD1DL;
        }

        void next(byte[] out, int base) {
            long key = step();
            for (int i = 0; i < KEY; ++i) {
                out[base + i] = ALPHABET[(int) Long.remainderUnsigned(key >>> (6 * i), 36)];
            }
            int at = KEY;
            while (at < RECORD) {
                // Skewed towards the first words, as natural text is.
                long r = step();
                long index = ((r & 0xFFF) * ((r >>> 12) & 0xFFF)) >>> 12;
                byte[] word = WORDS[(int) (index % WORDS.length)];
                for (int c = 0; c < word.length && at < RECORD; ++c) {
                    out[base + at++] = word[c];
                }
                if (at < RECORD) {
                    out[base + at++] = (byte) ((r >>> 40) % 11 == 0 ? ',' : ' ');
                }
            }
        }
    }

    static int partitionOf(byte[] records, int at, int partitions) {
        long h = 1469598103934665603L;
        for (int i = 0; i < KEY; ++i) {
            h = (h ^ (records[at + i] & 0xFF)) * 1099511628211L;
        }
        return (int) Long.remainderUnsigned(h, partitions);
    }

    // A record's share of the order-free checksum, at offset of base (an array, or null and an address).
    static long recordSum(Object base, long offset) {
        long h = 0;
        for (int i = 0; i + 8 <= RECORD; i += 8) {
            h = (h ^ UNSAFE.getLong(base, offset + i)) * 0x9E3779B97F4A7C15L;
        }
        h ^= UNSAFE.getInt(base, offset + RECORD - 4) & 0xFFFFFFFFL;
        return h ^ (h >>> 29);
    }

    // Sum and count of the whole records of size bytes at offset of base.
    static void sumRecords(Object base, long offset, long size, Result result) {
        for (long at = 0; at + RECORD <= size; at += RECORD) {
            result.sum += recordSum(base, offset + at);
            ++result.records;
        }
    }

    // The records of this map process, their sum in result.
    byte[] makeRecords(Result result) throws Failure {
        if (records * RECORD > Integer.MAX_VALUE - 8) {
            throw new Failure(records + " records do not fit one Java array: take more processes or fewer MiB");
        }
        byte[] out = new byte[(int) (records * RECORD)];
        RecordSource source = new RecordSource(1000 + index);
        for (int r = 0; r < records; ++r) {
            source.next(out, r * RECORD);
            result.sum += recordSum(out, BYTES + (long) r * RECORD);
        }
        return out;
    }

    // One map task: the record indexes in partition order, partition p at [start[p], start[p + 1]).
    static final class Task {
        int[] order;
        int[] start;
    }

    // A task ends when the next record's partition slot is full (CutTasks).
    List<Task> cutTasks(byte[] bytes) {
        final int perSlot = slot / RECORD;
        int[][] slots = new int[partitions][perSlot];
        int[] filled = new int[partitions];
        List<Task> tasks = new ArrayList<>();
        int held = 0;
        for (int r = 0; r < records; ++r) {
            int p = partitionOf(bytes, r * RECORD, partitions);
            if (filled[p] == perSlot) {
                tasks.add(seal(slots, filled, held));
                held = 0;
            }
            slots[p][filled[p]++] = r;
            ++held;
        }
        if (held != 0) {
            tasks.add(seal(slots, filled, held));
        }
        return tasks;
    }

    static Task seal(int[][] slots, int[] filled, int held) {
        Task task = new Task();
        task.order = new int[held];
        task.start = new int[slots.length + 1];
        int at = 0;
        for (int p = 0; p < slots.length; ++p) {
            task.start[p] = at;
            System.arraycopy(slots[p], 0, task.order, at, filled[p]);
            at += filled[p];
        }
        task.start[slots.length] = at;
        Arrays.fill(filled, 0);
        return task;
    }

    // The hash-mode local blob: 2H of room, P slots of H, partition ids and data lengths (big-endian).
    long dataOffset() {
        return 2L * slot;
    }

    long capacity() {
        return 2L * slot + (long) partitions * slot + 8L * partitions;
    }

    // Writes a task's records into the blob at address: the slots and the trailer (FillBlob).
    void fillBlob(long address, Task task, byte[] bytes) {
        final long capacity = capacity();
        for (int p = 0; p < partitions; ++p) {
            int length = (task.start[p + 1] - task.start[p]) * RECORD;
            long at = address + dataOffset() + (long) p * slot + (p % 2 == 0 ? 0 : slot - length);
            for (int i = task.start[p]; i < task.start[p + 1]; ++i) {
                UNSAFE.copyMemory(bytes, BYTES + (long) task.order[i] * RECORD, null, at, RECORD);
                at += RECORD;
            }
            UNSAFE.putInt(address + capacity - 8L * partitions + 4L * p, Integer.reverseBytes(p));
            UNSAFE.putInt(address + capacity - 4L * partitions + 4L * p, Integer.reverseBytes(length));
        }
    }

    String bagPart() {
        return "Spark_" + APP_NS + "_" + shuffle;
    }

    int mapIdOf(int task) {
        return index * 100000 + task;
    }

    // The bag part and the map id, as the engine names a map task: the worker
    // aggregates every map task of the shuffle into the same blobs of each
    // partition.
    String taskKey(int task) {
        return bagPart() + "_" + mapIdOf(task);
    }

    // The reducer's share [first, last) of the partitions.
    int first() {
        return (int) ((long) partitions * index / count);
    }

    int last() {
        return (int) ((long) partitions * (index + 1) / count);
    }

    // ---- the exchange with the benchmark (roles.cc) ----

    void readyAndWait() throws IOException {
        Files.write(Paths.get(scratch, "ready." + name + "." + index), "ready\n".getBytes());
        File go = new File(scratch, "go." + name);
        while (!go.exists()) {
            LockSupport.parkNanos(200_000);
        }
    }

    void leave(Result r) throws IOException {
        Path path = Paths.get(scratch, "result." + name + "." + index);
        Path tmp = Paths.get(scratch, "result." + name + "." + index + ".tmp");
        String line = r.startNs + " " + r.endNs + " " + r.bytes + " " + r.records + " " + Long.toUnsignedString(r.sum)
                + " " + r.compressed + " " + r.blobs + "\n";
        Files.write(tmp, line.getBytes());
        Files.move(tmp, path, StandardCopyOption.ATOMIC_MOVE);
    }

    // ---- through the shuffle bridge ----

    static void check(String step, long word) throws Failure {
        if (word != 0) {
            String last = NativeShuffle.getLastErrorMessage();
            throw new Failure(step + ": result word " + word + ": " + (last == null ? "<none>" : last));
        }
    }

    static String env(String name) {
        String value = System.getenv(name);
        return value == null ? "" : value;
    }

    // The bridge from the node's tree, initialised as an executor, the application registered.
    @SuppressWarnings("removal")
    static void startBridge() throws Failure {
        System.load(env("RYX_HOME") + "/quarn/" + env("RYX_VERSION") + "/" + env("RYX_BINARY_TYPE")
                + "/lib/libryx_shuffle_jni.so");
        check("initialize", NativeShuffle.nativeShuffleInitialize(env("RYX_HOME"), env("RYX_VERSION"),
                env("RYX_BINARY_TYPE"), 1));
        NativeShuffle.nativeShuffleSetArg(0, "zstd");
        check("register", NativeShuffle.nativeRegisterShuffleAPP(APP_NS, false, APP_TOKEN, new Long(0)));
    }

    // Map tasks through the bridge: get, obtain, fill, commit (waiting until the
    // worker has aggregated the blob and told the leader), release.
    @SuppressWarnings("removal")
    Result mapOurs() throws Failure, IOException {
        startBridge();
        if (index == 0) {
            check("bag batch", NativeShuffle.nativeShuffleBagBatchCreate(APP_NS, bagPart(), partitions, 0, 0));
        }
        Result result = new Result();
        byte[] bytes = makeRecords(result);
        List<Task> tasks = cutTasks(bytes);
        readyAndWait();
        result.startNs = System.nanoTime();
        for (int t = 0; t < tasks.size(); ++t) {
            int mapId = mapIdOf(t);
            long blob = NativeShuffle.nativeShuffleLocalBlobGet(APP_NS, taskKey(t), capacity(), partitions, 0);
            if (blob == -1) {
                check("get", -1);
            }
            long address = NativeShuffle.nativeShuffleBlobObtainRawAddress(blob, APP_NS);
            if (address == -1 || address == 0) {
                check("obtain", -1);
            }
            fillBlob(address, tasks.get(t), bytes);
            check("commit", NativeShuffle.nativeShuffleLocalBlobCommit(APP_NS, blob, 1, mapId, mapId, partitions,
                    shuffle, (byte) 0, (int) dataOffset(), new Long(0)));
            check("release", NativeShuffle.nativeShuffleBlobReleaseRawAddress(blob, address));
        }
        result.endNs = System.nanoTime();
        result.records = records;
        result.bytes = records * RECORD;
        return result;
    }

    // A reduce task through the stream reader: its share of the partitions,
    // every blob decompressed by the library, every record summed.
    @SuppressWarnings("removal")
    Result readOurs() throws Failure, IOException {
        startBridge();
        String sequence = "jseq-" + shuffle + "-" + index;
        Result result = new Result();
        readyAndWait();
        result.startNs = System.nanoTime();
        if (first() < last()) {
            long handle = NativeShuffle.nativeCreateMapTaskInfo();
            Long blobs = new Long(0);
            try {
                check("sizes", NativeShuffle.nativeShuffleStreamReadSizesGet(sequence, blobs, shuffle, 0, false, 0,
                        Integer.MAX_VALUE, first(), last(), handle));
            } finally {
                NativeShuffle.nativeDestroyMapTaskInfo(handle);
            }
            check("start", NativeShuffle.nativeShuffleStreamReadStart(sequence, last() - first()));
            // Until the last piece (state 0): a blob may come in several pieces.
            for (long state = blobs.longValue() == 0 ? 0 : 1; state == 1;) {
                Long stateHolder = new Long(0);
                Long blob = new Long(0);
                Long size = new Long(0);
                Long blobSize = new Long(0);
                Long address = new Long(0);
                int word = NativeShuffle.nativeShuffleStreamReadGatherOneBlob(sequence, stateHolder, blob, size,
                        blobSize, address);
                state = stateHolder.longValue();
                if (word != 0 || state < 0) {
                    check("piece " + result.blobs, word != 0 ? word : state);
                }
                sumRecords(null, address.longValue(), size.longValue(), result);
                result.bytes += size.longValue();
                check("flush", NativeShuffle.nativeShuffleStreamReadGatherFlush(sequence, blob.longValue()));
                ++result.blobs;
            }
            int compressed = NativeShuffle.nativeShuffleStreamReadStop(sequence);
            if (compressed == -1) {
                check("stop", -1);
            }
            result.compressed = compressed & 0xFFFFFFFFL;
        }
        result.endNs = System.nanoTime();
        return result;
    }

    // ---- the engine's file shuffle ----

    // Per map task the same partitioned records, each partition one zstd
    // level 1 frame, one data file and one index file of partition offsets
    // (little-endian u64, as the C++ writer's); no fsync.
    Result mapFile() throws Failure, IOException {
        Result result = new Result();
        byte[] bytes = makeRecords(result);
        List<Task> tasks = cutTasks(bytes);
        byte[] staged = new byte[slot];
        byte[] out = new byte[(int) Zstd.compressBound(slot) * partitions];
        ByteBuffer offsets = ByteBuffer.allocate(8 * (partitions + 1)).order(ByteOrder.LITTLE_ENDIAN);
        ZstdCompressCtx cctx = new ZstdCompressCtx();
        cctx.setLevel(1);
        readyAndWait();
        result.startNs = System.nanoTime();
        for (int t = 0; t < tasks.size(); ++t) {
            Task task = tasks.get(t);
            int at = 0;
            offsets.clear();
            for (int p = 0; p < partitions; ++p) {
                offsets.putLong(at);
                int length = 0;
                for (int i = task.start[p]; i < task.start[p + 1]; ++i) {
                    System.arraycopy(bytes, task.order[i] * RECORD, staged, length, RECORD);
                    length += RECORD;
                }
                if (length != 0) {
                    at += cctx.compressByteArray(out, at, out.length - at, staged, 0, length);
                }
            }
            offsets.putLong(at);
            String base = files + "/" + taskKey(t);
            try (FileOutputStream data = new FileOutputStream(base + ".data");
                    FileOutputStream index = new FileOutputStream(base + ".index")) {
                data.write(out, 0, at);
                index.write(offsets.array());
            }
        }
        result.endNs = System.nanoTime();
        cctx.close();
        result.records = records;
        result.bytes = records * RECORD;
        return result;
    }

    // Its segment of every map task's data file through the index file, each
    // partition's frame decompressed.
    Result readFile() throws Failure, IOException {
        final int first = first();
        final int last = last();
        List<String> bases = new ArrayList<>();
        String[] names = new File(files).list();
        for (String file : names == null ? new String[0] : names) {
            if (file.endsWith(".index")) {
                bases.add(files + "/" + file.substring(0, file.length() - 6));
            }
        }
        ByteBuffer index = ByteBuffer.allocate(8 * (partitions + 1)).order(ByteOrder.LITTLE_ENDIAN);
        long[] offsets = new long[partitions + 1];
        byte[] segment = new byte[0];
        byte[] plain = new byte[slot];
        ZstdDecompressCtx dctx = new ZstdDecompressCtx();
        Result result = new Result();
        readyAndWait();
        result.startNs = System.nanoTime();
        for (String base : first < last ? bases : new ArrayList<String>()) {
            int length;
            try (FileChannel indexFile = FileChannel.open(Paths.get(base + ".index"), StandardOpenOption.READ);
                    FileChannel data = FileChannel.open(Paths.get(base + ".data"), StandardOpenOption.READ)) {
                index.clear();
                readFully(indexFile, index, 0, base);
                index.flip();
                for (int p = 0; p <= partitions; ++p) {
                    offsets[p] = index.getLong();
                }
                length = (int) (offsets[last] - offsets[first]);
                if (segment.length < length) {
                    segment = new byte[length];
                }
                readFully(data, ByteBuffer.wrap(segment, 0, length), offsets[first], base);
            }
            for (int p = first; p < last; ++p) {
                int frame = (int) (offsets[p + 1] - offsets[p]);
                if (frame == 0) {
                    continue;
                }
                int n = dctx.decompressByteArray(plain, 0, plain.length, segment, (int) (offsets[p] - offsets[first]),
                        frame);
                sumRecords(plain, BYTES, n, result);
                result.bytes += n;
            }
        }
        result.endNs = System.nanoTime();
        dctx.close();
        return result;
    }

    static void readFully(FileChannel file, ByteBuffer into, long at, String base) throws IOException, Failure {
        while (into.hasRemaining()) {
            int n = file.read(into, at);
            if (n <= 0) {
                throw new Failure("cannot read " + base);
            }
            at += n;
        }
    }

    public static void main(String[] args) {
        if (args.length != 10) {
            System.err.println("usage: ShufflePathJava ROLE SCRATCH FILES SHUFFLE INDEX COUNT RECORDS PARTITIONS SLOT "
                    + "EXTRA");
            System.exit(2);
        }
        ShufflePathJava role = new ShufflePathJava(args);
        boolean bridge = role.name.endsWith("-ours");
        int status = 0;
        try {
            Result result;
            if (role.name.equals("java-map-ours")) {
                result = role.mapOurs();
            } else if (role.name.equals("java-map-file")) {
                result = role.mapFile();
            } else if (role.name.equals("java-read-ours")) {
                result = role.readOurs();
            } else if (role.name.equals("java-read-file")) {
                result = role.readFile();
            } else {
                throw new Failure("no such role");
            }
            role.leave(result);
            if (bridge) {
                check("uninitialize", NativeShuffle.nativeShuffleUninitialize());
            }
        } catch (Failure | IOException | RuntimeException e) {
            System.err.println("shuffle_path " + role.name + ": " + e.getMessage());
            status = 1;
        }
        System.exit(status);
    }
}
