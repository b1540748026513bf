import com.tarvek.ryx.quarn.broadcast.NativeBroadcast;

import java.io.IOException;
import java.util.Arrays;

import sun.misc.Unsafe;

// The broadcast bridge's main road on the worker's daemon, in two JVMs run as
// the worker's clients (application "app_1", variable 7 of {4096, 1048576, 17},
// the namespace token from RYX_ROAD_TOKEN):
//   java BroadcastRoad driver     initialise (flag 0), register, create the
//                                 variable, write a pattern into each block,
//                                 start the heartbeat and print "heartbeat
//                                 running"; stop it when standard input ends
//   java BroadcastRoad executor   initialise (flag 1), register, fetch, obtain,
//                                 check and release each block, then delete the
//                                 variable and complete the application
// Each ends with uninitialise; the JVM exits 0 and prints "ROAD OK" when every
// call gave what it should.
public final class BroadcastRoad {
    static final String APP = "app_1";
    static final int VAR = 7;
    static final long[] SIZES = {4096, 1048576, 17};
    // The leader may learn the worker as a fabric node a moment after the daemon starts.
    static final int REGISTER_TRIES = 120;
    // ShuffleDemo, beside it on the class path, holds the JVM's Unsafe.
    static final Unsafe UNSAFE = ShuffleDemo.UNSAFE;

    static byte pattern(long i, int block) {
        return (byte) ((i * 131 + block * 7 + (i >> 8)) & 0xFF);
    }

    static void expect(String what, boolean ok, String got) {
        if (!ok) {
            String last = NativeBroadcast.getLastErrorMessage();
            System.out.println("ROAD FAILED " + what + ": " + got + " (last error: " + last + ")");
            System.exit(1);
        }
    }

    static void zero(String what, int word) {
        expect(what, word == 0, "" + word);
    }

    static void initialize(int flag) {
        String home = System.getenv("RYX_HOME");
        String version = System.getenv("RYX_VERSION");
        String type = System.getenv("RYX_BINARY_TYPE");
        System.load(home + "/quarn/" + version + "/" + type + "/lib/libryx_broadcast_jni.so");
        zero("initialize flag " + flag, NativeBroadcast.nativeBroadcastInitialize(home, version, type, flag));
        // The bridge has handed UCX's signals back: compiled code's null checks stay the JVM's.
        expect("null checks in compiled code", NullChecks.run(2000) == 2000, "a JVM that survived");
    }

    static int register() {
        return NativeBroadcast.nativeRegisterBroadcastApp(APP, false, System.getenv("RYX_ROAD_TOKEN"));
    }

    // 0 means the node is not (yet) a fabric node to the leader: start anew, bounded.
    static void startDriver() throws InterruptedException {
        initialize(0);
        int word = register();
        for (int i = 1; word == 0 && i < REGISTER_TRIES; ++i) {
            zero("uninitialize before another try", NativeBroadcast.nativeBroadcastUninitialize());
            Thread.sleep(500);
            zero("initialize flag 0", NativeBroadcast.nativeBroadcastInitialize(System.getenv("RYX_HOME"),
                    System.getenv("RYX_VERSION"), System.getenv("RYX_BINARY_TYPE"), 0));
            word = register();
        }
        expect("register " + APP + " on a fabric node", word == 1, "" + word);
    }

    static void driver() throws InterruptedException, IOException {
        startDriver();
        zero("create variable", NativeBroadcast.nativeCreateBroadcastVar(APP, VAR, SIZES.length));
        zero("create blocks", NativeBroadcast.nativeCreateBroadcastBlockBatch(APP, VAR, SIZES, SIZES.length));
        for (int block = 0; block < SIZES.length; ++block) {
            long addr = NativeBroadcast.nativeObtainBroadcastBlockAddr(APP, VAR, block);
            expect("obtain block " + block, addr > 0, "" + addr);
            for (long i = 0; i < SIZES[block]; ++i) {
                UNSAFE.putByte(addr + i, pattern(i, block));
            }
        }
        zero("heartbeat start", NativeBroadcast.nativeHeartBeat(APP, 0, "driver", "c1", true));
        // The shell waits for the leader's heartbeat line, then ends this input.
        System.out.println("heartbeat running");
        System.out.flush();
        while (System.in.read() >= 0) {
        }
        zero("heartbeat stop", NativeBroadcast.nativeHeartBeat(APP, 0, "driver", "c1", false));
    }

    static void executor() {
        initialize(1);
        int word = register();
        expect("register " + APP + " on a fabric node", word == 1, "" + word);
        long[] sizes = NativeBroadcast.nativeFetchBroadcastBlockBatch(APP, VAR, SIZES.length);
        expect("fetch gives the sizes", Arrays.equals(sizes, SIZES), Arrays.toString(sizes));
        for (int block = 0; block < SIZES.length; ++block) {
            long addr = NativeBroadcast.nativeObtainBroadcastBlockAddr(APP, VAR, block);
            expect("obtain block " + block, addr > 0, "" + addr);
            long bad = -1;
            for (long i = 0; i < SIZES[block] && bad < 0; ++i) {
                if (UNSAFE.getByte(addr + i) != pattern(i, block)) {
                    bad = i;
                }
            }
            expect("block " + block + " holds the driver's pattern", bad < 0, "a difference at byte " + bad);
            zero("release block " + block, NativeBroadcast.nativeReleaseBroadcastBlockAddr(APP, VAR, block, addr));
        }
        System.out.println("ROAD fetched " + Arrays.toString(sizes) + ", each block holds the driver's pattern");
        zero("delete variable", NativeBroadcast.nativeDeleteBroadcastVar(APP, VAR));
        zero("mark completed", NativeBroadcast.nativeMarkBroadcastApplicationCompleted(APP));
    }

    public static void main(String[] args) throws InterruptedException, IOException {
        if (args.length == 1 && args[0].equals("driver")) {
            driver();
        } else if (args.length == 1 && args[0].equals("executor")) {
            executor();
        } else {
            System.err.println("usage: BroadcastRoad driver | executor");
            System.exit(2);
        }
        zero("uninitialize", NativeBroadcast.nativeBroadcastUninitialize());
        System.out.println("ROAD OK");
    }
}
