import com.tarvek.ryx.quarn.shuffle.NativeShuffle;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.TreeSet;

// The shuffle bridge's main road on the cluster's daemons, in two JVMs run as
// the worker's clients (ShuffleDemo does the work of each task):
//   java ShuffleRoad driver APP      initialise (flag 0), a bag batch of 4
//   java ShuffleRoad executor APP HOST   map side, read side, the stage natives
//                                        (HOST: the worker's host name), clean-up
// Every call must succeed; the JVM exits 0 and prints "ROAD OK" then.
public final class ShuffleRoad {
    static final int SHUFFLE = 3;
    static final int PARTITIONS = 4;

    // The holder nativeMarkStagesCompleted reads its stage ids from.
    public static final class Stages {
        public ArrayList<Integer> stages = new ArrayList<>();
    }

    static void expect(String what, boolean ok, String got) {
        if (!ok) {
            System.out.println("ROAD FAILED " + what + ": " + got);
            System.exit(1);
        }
    }

    static void executor(String app, String hostName) throws ShuffleDemo.Failure {
        ShuffleDemo road = new ShuffleDemo(app, SHUFFLE, PARTITIONS, 1L << 20, "worker");
        ShuffleDemo.initialize(1);
        // The bridge has handed UCX's signals back: compiled code's null checks stay the JVM's.
        expect("null checks in compiled code", NullChecks.run(2000) == 2000, "a JVM that survived");
        road.register();
        expect("register gives the fabric's node id", road.nodeId >= 0, "" + road.nodeId);
        for (int m = 0; m < ShuffleDemo.MAPS; ++m) {
            road.mapTask(m);
        }
        // A release with no address is refused with its own text.
        long blob = NativeShuffle.nativeShuffleLocalBlobGet(app, road.bagPart() + "_9", road.blobSize(), PARTITIONS,
                0);
        expect("local blob get", blob > 0, "" + blob);
        int word = NativeShuffle.nativeShuffleBlobReleaseRawAddress(blob, 0);
        String text = NativeShuffle.getLastErrorMessage();
        expect("release with address 0", word == 2080001, "" + word);
        expect("its last error", text.equals("Invalid params, blobId  " + blob + " or ptr address is nullptr"), text);

        for (int p = 0; p < PARTITIONS; ++p) {
            road.readPartition(p, road.nodeId);
        }

        // The engine names a stage's application "Spark_" + application, as its bags.
        String stageApp = "Spark_" + app;
        ShuffleDemo.check("stage shuffle id", NativeShuffle.nativeShuffleStageSetShuffleId(stageApp,
                ShuffleDemo.STAGE, SHUFFLE));
        ShuffleDemo.check("stage has failed task", NativeShuffle.nativeMarkStageHasFailedTask(stageApp,
                ShuffleDemo.STAGE));
        ShuffleDemo.check("stage all task done", NativeShuffle.nativeMarkStageAllTaskDone(stageApp,
                ShuffleDemo.STAGE));
        Stages stages = new Stages();
        stages.stages.add(ShuffleDemo.STAGE);
        int[] failed = NativeShuffle.nativeMarkStagesCompleted(stageApp, stages, false, 0, 0);
        expect("stages completed", failed != null, NativeShuffle.getLastErrorMessage());
        // The leader knows the workers by their host name, and sees none down. The
        // cluster's workers share one host, whose name the leader keeps for one
        // of them only: every name found must be that host's, and it is found.
        TreeSet<String> names = new TreeSet<>();
        for (int node = 0; node < 8; ++node) {
            String name = NativeShuffle.nativeShuffleFindWorkerName(app, node);
            if (!name.isEmpty()) {
                names.add(name);
            }
        }
        String name = String.join(",", names);
        expect("worker names", name.equals(hostName), name);
        String[] unavailable = NativeShuffle.nativeGetUnavailableNodeList(app);
        expect("unavailable nodes", unavailable != null && unavailable.length == 0,
                Arrays.toString(unavailable) + " " + NativeShuffle.getLastErrorMessage());
        String[] capacities = NativeShuffle.nativeGetMfCapacityList(app);
        expect("capacity list", capacities != null, NativeShuffle.getLastErrorMessage());
        System.out.println("worker " + name + ", shuffles of the completed stages " + Arrays.toString(failed) + ", unavailable "
                + Arrays.toString(unavailable) + ", capacities " + Arrays.toString(capacities));
        road.finish();
    }

    public static void main(String[] args) {
        try {
            if (args.length == 2 && args[0].equals("driver")) {
                ShuffleDemo.initialize(0);
                ShuffleDemo road = new ShuffleDemo(args[1], SHUFFLE, PARTITIONS, 0, "");
                ShuffleDemo.check("bag batch create",
                        NativeShuffle.nativeShuffleBagBatchCreate(args[1], road.bagPart(), PARTITIONS, 1, 0));
            } else if (args.length == 3 && args[0].equals("executor")) {
                executor(args[1], args[2]);
            } else {
                System.err.println("usage: ShuffleRoad driver APP | executor APP HOST");
                System.exit(2);
            }
            ShuffleDemo.check("uninitialize", NativeShuffle.nativeShuffleUninitialize());
        } catch (ShuffleDemo.Failure f) {
            System.out.println("ROAD FAILED " + f.step + " result word " + f.word + ": " + f.getMessage());
            System.exit(1);
        }
        System.out.println("ROAD OK");
    }
}
