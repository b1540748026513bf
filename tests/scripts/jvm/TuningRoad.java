import com.tarvek.ryx.tuning.BaseInfo;
import com.tarvek.ryx.tuning.NativeTuning;

import java.util.HashMap;

// The tuning bridge's main road on the cluster's meta node, from JVMs run as
// the worker's clients (field "f", query "q1"):
//   java TuningRoad first    a1 registers (no history yet), reports "s1" three times, unregisters
//   java TuningRoad second   a2 registers (history now), heartbeat, infers the partition number
// Prints "ROAD OK" and exits 0 when every call gave what it should.
public final class TuningRoad {
    static void expect(String what, boolean ok, String got) {
        if (!ok) {
            System.out.println("ROAD FAILED " + what + ": " + got);
            System.exit(1);
        }
    }

    static HashMap<String, String> map(String... pairs) {
        HashMap<String, String> map = new HashMap<>();
        for (int i = 0; i + 1 < pairs.length; i += 2) {
            map.put(pairs[i], pairs[i + 1]);
        }
        return map;
    }

    // The first registration waits (bounded) for the service: 2140003 until it is ready.
    static HashMap<String, String> register(BaseInfo info) throws InterruptedException {
        HashMap<String, String> result = new HashMap<>();
        int word = 0;
        for (int i = 0; i < 120; ++i) {
            result.clear();
            word = NativeTuning.nativeRegisterSqlHistory(info, System.getenv("RYX_HOME"), 0, result);
            if (word != 2140003) {
                break;
            }
            Thread.sleep(500);
        }
        expect("register " + info.getAppId(), word == 0, "" + word);
        return result;
    }

    public static void main(String[] args) throws InterruptedException {
        String home = System.getenv("RYX_HOME");
        System.load(home + "/quarn/" + System.getenv("RYX_VERSION") + "/" + System.getenv("RYX_BINARY_TYPE")
                + "/lib/libryx_tuning_jni.so");
        if (args.length == 1 && args[0].equals("first")) {
            BaseInfo info = new BaseInfo("f", "a1", "q1");
            HashMap<String, String> registered = register(info);
            expect("no history yet", map("existHistory", "false").equals(registered), registered.toString());
            expect("null checks in compiled code", NullChecks.run(2000) == 2000, "a JVM that survived");
            for (int i = 0; i < 3; ++i) {
                int word = NativeTuning.nativeReportTuningMetrics(info, "shuffle", "s1",
                        map("dataSize", "1000", "upstreamDataSize", "100", "shuffleRecordsWritten", "50000"));
                expect("report " + i, word == 0, "" + word);
            }
            int word = NativeTuning.nativeUnRegisterSqlHistory(info, true);
            expect("unregister", word == 0, "" + word);
        } else if (args.length == 1 && args[0].equals("second")) {
            BaseInfo info = new BaseInfo("f", "a2", "q1");
            HashMap<String, String> registered = register(info);
            expect("history of a1", map("existHistory", "true").equals(registered), registered.toString());
            expect("null checks in compiled code", NullChecks.run(2000) == 2000, "a JVM that survived");
            int word = NativeTuning.nativeHeartBeat(info, 1, "driver", "jvm", true);
            expect("heartbeat start", word == 0, "" + word);
            HashMap<String, String> result = new HashMap<>();
            word = NativeTuning.nativeInferByHistory(info, "ADAPTIVE_PARTITION_NUM", "s1", map("executionSize", "100",
                    "partitionRatio", "1", "upstreamDataSize", "200", "elementSpillThreshold", "1000"), result);
            expect("infer", word == 0 && map("partitionNum", "100").equals(result), word + " " + result);
            word = NativeTuning.nativeHeartBeat(info, 1, "driver", "jvm", false);
            expect("heartbeat stop", word == 0, "" + word);
            word = NativeTuning.nativeUnRegisterSqlHistory(info, true);
            expect("unregister", word == 0, "" + word);
        } else {
            System.err.println("usage: TuningRoad first|second");
            System.exit(2);
        }
        System.out.println("ROAD OK");
    }
}
