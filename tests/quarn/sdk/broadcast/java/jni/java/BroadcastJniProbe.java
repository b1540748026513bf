import com.tarvek.ryx.quarn.broadcast.NativeBroadcast;
import java.io.BufferedReader;
import java.io.InputStreamReader;

// Loads the bridge (args[0]) and runs one native per line of standard input,
// answering "WORD result". Tokens: "%N" null, "%E" empty; lists are "{}"
// (empty) or comma-joined, with "%N" for a null element; byte arrays are
// given by length ("%N" null) and filled with the fabric pattern of a seed.
public class BroadcastJniProbe {
    private static String text(String token) {
        return token.equals("%N") ? null : token.equals("%E") ? "" : token;
    }

    private static String[] texts(String token) {
        if (token.equals("%N")) {
            return null;
        }
        if (token.equals("{}")) {
            return new String[0];
        }
        String[] parts = token.split(",");
        for (int i = 0; i < parts.length; i++) {
            parts[i] = text(parts[i]);
        }
        return parts;
    }

    private static long[] longs(String token) {
        String[] parts = texts(token);
        if (parts == null) {
            return null;
        }
        long[] values = new long[parts.length];
        for (int i = 0; i < parts.length; i++) {
            values[i] = Long.parseLong(parts[i]);
        }
        return values;
    }

    static byte pattern(long i, long seed) {
        return (byte) ((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }

    private static byte[] bytes(String length, String seed) {
        if (length.equals("%N")) {
            return null;
        }
        byte[] data = new byte[Integer.parseInt(length)];
        for (int i = 0; i < data.length; i++) {
            data[i] = pattern(i, Long.parseLong(seed));
        }
        return data;
    }

    private static String show(String[] values) {
        return values == null ? "%N" : values.length == 0 ? "{}" : String.join(",", values);
    }

    private static String show(long[] values) {
        if (values == null) {
            return "%N";
        }
        StringBuilder out = new StringBuilder();
        for (long v : values) {
            out.append(out.length() == 0 ? "" : ",").append(v);
        }
        return out.toString();
    }

    // "%N", or the length and whether every byte is the seed's pattern.
    private static String check(byte[] data, long seed) {
        if (data == null) {
            return "%N";
        }
        for (int i = 0; i < data.length; i++) {
            if (data[i] != pattern(i, seed)) {
                return data.length + " differs-at-" + i;
            }
        }
        return data.length + " same";
    }

    private static boolean flag(String token) {
        return token.equals("1");
    }

    private static String run(String[] t) {
        switch (t[0]) {
            case "nulls":
                return "NULLS " + NullChecks.run(Integer.parseInt(t[1]));
            case "init":
                return "INIT " + NativeBroadcast.nativeBroadcastInitialize(text(t[1]), text(t[2]), text(t[3]),
                                                                            Integer.parseInt(t[4]));
            case "lasterror": {
                String message = NativeBroadcast.getLastErrorMessage();
                return "LASTERROR " + (message == null ? "%N" : message);
            }
            case "register":
                return "REGISTER " + NativeBroadcast.nativeRegisterBroadcastApp(text(t[1]), flag(t[2]), text(t[3]));
            case "unregister":
                return "UNREGISTER " + NativeBroadcast.nativeUnRegisterBroadcastApp(text(t[1]));
            case "createvar":
                return "CREATEVAR " + NativeBroadcast.nativeCreateBroadcastVar(text(t[1]), Integer.parseInt(t[2]),
                                                                               Integer.parseInt(t[3]));
            case "deletevar":
                return "DELETEVAR " + NativeBroadcast.nativeDeleteBroadcastVar(text(t[1]), Integer.parseInt(t[2]));
            case "heartbeat":
                return "HEARTBEAT " + NativeBroadcast.nativeHeartBeat(text(t[1]), Integer.parseInt(t[2]), text(t[3]),
                                                                      text(t[4]), flag(t[5]));
            case "create":
                return "CREATE " + NativeBroadcast.nativeCreateBroadcastBlockBatch(text(t[1]), Integer.parseInt(t[2]),
                                                                                   longs(t[3]), Integer.parseInt(t[4]));
            case "fetch":
                return "FETCH " + show(NativeBroadcast.nativeFetchBroadcastBlockBatch(text(t[1]),
                                                                                      Integer.parseInt(t[2]),
                                                                                      Integer.parseInt(t[3])));
            case "obtain":
                return "OBTAIN " + NativeBroadcast.nativeObtainBroadcastBlockAddr(text(t[1]), Integer.parseInt(t[2]),
                                                                                  Integer.parseInt(t[3]));
            case "release":
                return "RELEASE " + NativeBroadcast.nativeReleaseBroadcastBlockAddr(text(t[1]), Integer.parseInt(t[2]),
                                                                                    Integer.parseInt(t[3]),
                                                                                    Long.parseLong(t[4]));
            case "remoteinfo":
                return "REMOTEINFO " + show(NativeBroadcast.nativeGetRemoteNodeInfo(text(t[1]), texts(t[2]),
                                                                                    flag(t[3])));
            case "remotecreate":
                return "REMOTECREATE " + show(NativeBroadcast.nativeCreateBroadcastBlockBatchRemote(
                    text(t[1]), text(t[2]), Integer.parseInt(t[3]), longs(t[4]), Integer.parseInt(t[5]), text(t[6]),
                    Short.parseShort(t[7]), text(t[8])));
            case "write":
                return "WRITE " + NativeBroadcast.nativeWriteRemoteBlock(text(t[1]), text(t[2]), bytes(t[3], t[6]),
                                                                         Long.parseLong(t[4]), text(t[5]));
            case "read":
                return "READ " + check(NativeBroadcast.nativeReadRemoteBlock(text(t[1]), Integer.parseInt(t[2]),
                                                                             Integer.parseInt(t[3]),
                                                                             Long.parseLong(t[4]), text(t[5]),
                                                                             bytes(t[6], "0")),
                                       Long.parseLong(t[7]));
            case "mark":
                return "MARK " + NativeBroadcast.nativeMarkBroadcastApplicationCompleted(text(t[1]));
            case "uninit":
                return "UNINIT " + NativeBroadcast.nativeBroadcastUninitialize();
            default:
                return "UNKNOWN " + t[0];
        }
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        System.out.println("READY ");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String line; (line = in.readLine()) != null;) {
            System.out.println(run(line.split(" ")));
            System.out.flush();
        }
    }
}
