import com.tarvek.ryx.zookeeper.vyq.NativeZkServerPlugin;

// Loads the bridge (args[0]) and calls the native three times with the SSL
// and crypto paths args[1] and args[2] ("<null>" passes null); prints
// "RESULT a b c".
public class ZkauthProbe {
    private static String arg(String text) {
        return text.equals("<null>") ? null : text;
    }

    public static void main(String[] args) {
        System.load(args[0]);
        StringBuilder line = new StringBuilder("RESULT");
        for (int i = 0; i < 3; i++) {
            line.append(' ').append(NativeZkServerPlugin.nativeZkServerPreloadDLopenLibPath(arg(args[1]), arg(args[2])));
        }
        System.out.println(line);
        System.out.flush();
    }
}
