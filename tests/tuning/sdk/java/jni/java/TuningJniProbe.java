import com.tarvek.ryx.tuning.BaseInfo;
import com.tarvek.ryx.tuning.NativeTuning;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.HashMap;
import java.util.Map;
import java.util.TreeMap;

// Loads the bridge (args[0]) and runs one native per line of standard input,
// answering "WORD result [map]". Tokens: "%N" null, "%E" empty; the field
// "%B" passes a null BaseInfo, "%T" one whose getQueryIdent throws; maps are "{}" or "k=v,k=v".
public class TuningJniProbe {
    private static String text(String token) {
        return token.equals("%N") ? null : token.equals("%E") ? "" : token;
    }

    private static BaseInfo info(String[] t) {
        if (t[1].equals("%T")) {
            return new ThrowingInfo();
        }
        return t[1].equals("%B") ? null : new BaseInfo(text(t[1]), text(t[2]), text(t[3]));
    }

    private static HashMap<String, String> map(String token) {
        if (token.equals("%N")) {
            return null;
        }
        HashMap<String, String> map = new HashMap<>();
        if (!token.equals("{}")) {
            for (String pair : token.split(",")) {
                String[] kv = pair.split("=", 2);
                map.put(text(kv[0]), text(kv[1]));
            }
        }
        return map;
    }

    private static String show(HashMap<String, String> map) {
        if (map == null) {
            return "%N";
        }
        StringBuilder out = new StringBuilder();
        for (Map.Entry<String, String> e : new TreeMap<>(map).entrySet()) {
            out.append(out.length() == 0 ? "" : ",").append(e.getKey()).append('=').append(e.getValue());
        }
        return out.length() == 0 ? "{}" : out.toString();
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        System.out.println("READY ");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String line; (line = in.readLine()) != null;) {
            String[] t = line.split(" ");
            String answer;
            switch (t[0]) {
                case "register": {
                    HashMap<String, String> result = map(t[6]);
                    int r = NativeTuning.nativeRegisterSqlHistory(info(t), text(t[4]), Integer.parseInt(t[5]), result);
                    answer = "REGISTER " + r + " " + show(result);
                    break;
                }
                case "unregister":
                    answer = "UNREGISTER " + NativeTuning.nativeUnRegisterSqlHistory(info(t), t[4].equals("1"));
                    break;
                case "report":
                    answer = "REPORT " + NativeTuning.nativeReportTuningMetrics(info(t), text(t[4]), text(t[5]), map(t[6]));
                    break;
                case "infer": {
                    HashMap<String, String> result = map(t[7]);
                    int r = NativeTuning.nativeInferByHistory(info(t), text(t[4]), text(t[5]), map(t[6]), result);
                    answer = "INFER " + r + " " + show(result);
                    break;
                }
                case "heartbeat":
                    answer = "HEARTBEAT " + NativeTuning.nativeHeartBeat(info(t), Integer.parseInt(t[4]), text(t[5]),
                                                                         text(t[6]), t[7].equals("1"));
                    break;
                default:
                    answer = "UNKNOWN";
            }
            System.out.println(answer);
            System.out.flush();
        }
    }
}
