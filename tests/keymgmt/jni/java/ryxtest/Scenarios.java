package ryxtest;

import com.tarvek.vyq.common.JNIRefObj;
import com.tarvek.vyq.common.VyqMkInfo;
import com.tarvek.vyq.crypt.NativeAPI;
import com.tarvek.vyq.entity.VyqExportCfg;
import com.tarvek.vyq.entity.VyqImportCfg;
import com.tarvek.vyq.entity.VyqInitConfig;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The JVM cases of the key-management bridge. Each method returns the
 * failed checks (empty when all held); the C++ side runs one per process
 * and checks what the bridge wrote to standard error.
 */
public final class Scenarios {
    static final int HANDLE = 3012;
    static final byte[] PLAIN = {'a', 0, 'b', 0, 0, 'c', (byte) 0xff};

    private Scenarios() {}

    static byte[] b(String s) {
        return s.getBytes(StandardCharsets.UTF_8);
    }

    static String s(byte[] b) {
        return new String(b, StandardCharsets.UTF_8);
    }

    static VyqInitConfig valid(String dir, int semKey) {
        VyqInitConfig c = new VyqInitConfig();
        c.primaryKeyStoreFile = dir + "/primary.ksf";
        c.standbyKeyStoreFile = dir + "/standby.ksf";
        c.domainCount = 4;
        c.role = 1;
        c.qndAlgId = 9;
        c.hmacAlgId = 2054;
        c.innerSymmAlgId = 1;
        c.innerHashAlgId = 1;
        c.innerHmacAlgId = 1;
        c.innerKdfAlgId = 1;
        c.workKeyIter = 1;
        c.rootKeyIter = 1;
        c.procLockPerm = 384;
        c.enableHw = 0;
        c.semKey = semKey;
        return c;
    }

    static CapturingLogger capture(int level) {
        CapturingLogger log = new CapturingLogger();
        NativeAPI.logger = log;
        new NativeAPI().keSetLogLevel(level);
        return log;
    }

    static NativeAPI open(Checks c, VyqInitConfig cfg) {
        NativeAPI api = openBare(c, cfg);
        // A master key for the domain the cases use.
        c.eq("first key of domain 1", 0, api.keActiveNewKey(api.context, 1));
        return api;
    }

    static NativeAPI openBare(Checks c, VyqInitConfig cfg) {
        NativeAPI api = new NativeAPI();
        c.eq("init " + cfg.primaryKeyStoreFile, 0, api.keInitializeNative(cfg, null, null));
        c.ok("context set", api.context != 0);
        return api;
    }

    static String mode(String file) throws Exception {
        return PosixFilePermissions.toString(Files.getPosixFilePermissions(Path.of(file)));
    }

    /** Sets the level through the native; the C++ side reads it back. */
    public static void setLevel(int level) {
        new NativeAPI().keSetLogLevel(level);
    }

    public static void useCapturingLogger() {
        NativeAPI.logger = new CapturingLogger();
    }

    public static void useNoLogger() {
        NativeAPI.logger = null;
    }

    public static String deleteSems(int[] keys) {
        NativeAPI api = new NativeAPI();
        for (int k : keys) {
            api.keDeleteSem(k, 384);
        }
        return "";
    }

    /** A native after unload: the JVM has nothing bound any more. */
    public static String callAfterUnload() {
        try {
            new NativeAPI().keGetMkCount(0);
            return "native still bound";
        } catch (UnsatisfiedLinkError e) {
            return "";
        }
    }

    /** Every native with a handle refuses 0, with its text and code. */
    public static String refusesHandleZero(String dir, int[] keys) {
        Checks c = new Checks();
        CapturingLogger log = capture(1);
        NativeAPI a = new NativeAPI();
        JNIRefObj r = new JNIRefObj();
        byte[] d = {1, 2, 3};
        Object[][] rows = {
            {a.keEncryptByDomain(0, 1, d, r), "JniKeEncryptByDomain failed, ctx is NULL."},
            {a.keDecryptByDomain(0, 1, d, r), "JniKeDecryptByDomain failed, ctx is NULL."},
            {a.keReEncryptByDomain(0, 1, d, r), "JniKeReEncryptByDomain failed, ctx is NULL."},
            {a.keHmacByDomain(0, 1, d, r), "HmacByDomainInner failed, ctx is null"},
            {a.keHmacByDomainV2(0, 1, d, r), "HmacByDomainInner failed, ctx is null"},
            {a.keProtectPwdEx(0, 3076, 1, d, r), "JnikeProtectPwdEx failed, ctx is null."},
            {a.keGenSecKey(0, 32, r), "JniKeGenSecKey failed, ctx is null."},
            {a.keGenSecByteKey(0, 32, r), "JniKeGenSecByteKey failed, ctx is null."},
            {a.keGetKeyByID(0, 1, 0, r, 0), "JniKeGetKeyByID failed, ctx is null."},
            {a.keGetMaxMkID(0, 1, r), "JniKeGetMaxMkID failed, ctx null"},
            {a.keIsExistMkID(0, 1, 1, r), "JniKeIsExistMkID fiailed, ctx is null."},
            {a.keRegisterKey(0, 1, 0, d), "JniKeRegisterKey failed, ctx is null"},
            {a.keRegisterByteKey(0, 1, 0, d), "JniKeRegisterByteKey failed, ctx is null."},
            {a.keVerifyPwdEx(0, d, d), "JnikeVerifyPwdEx failed, ctx is null."},
            {a.keImportMkFile(0, d, d), "JniKeImportMkFile ctx null"},
            {a.keExportMkFile(0, d, d), "JniKeExportMkFile failed, ctx is null."},
            {a.keImportKsf(0, new VyqImportCfg(), d), "JniKeImportKsf failed, ctx is null."},
            {a.keExportKsf(0, new VyqExportCfg()), "JniKeExportKsf failed, ctx is null."},
            {a.keActiveNewKey(0, 1), "JniKeActiveNewKey failed, ctx is null."},
            {a.keCheckAndUpdateMk(0, 1, 1), "JniKeCheckAndUpdateMk failed, ctx null"},
            {a.keRemoveKeyByID(0, 1, 1), "JniKeRemoveKeyByID ctx null"},
            {a.keRefreshMkMask(0), "JniKeRefreshMkMask ctx null"},
            {a.keUpdateRootKey(0), "JniKeUpdateRootKey ctx null"},
            {a.keSecEraseKeystore(0), "JniKeSecEraseKeystore ctx null"},
            {a.keFinalize(0), "JniKeFinalize failed, ctx is NULL."},
        };
        List<String> lines = log.lines();
        c.eq("one line per row", rows.length, lines.size());
        for (int i = 0; i < rows.length && i < lines.size(); ++i) {
            c.eq("code of " + rows[i][1], HANDLE, rows[i][0]);
            c.eq("line " + i, "error:" + rows[i][1], lines.get(i));
        }
        log.clear();
        c.eq("keGetMkCount", -1, a.keGetMkCount(0));
        c.eq("keGetMkCount line", "error:JniKeGetMkCount ctx null", log.last());
        c.eq("keGetMkInfo", null, a.keGetMkInfo(0, 0));
        c.eq("keGetMkInfo line", "error:JniKeGetMkInfo ctx null", log.last());
        a.kePrintAllInfoToLog(0);
        c.eq("kePrintAllInfoToLog line", "error:JniKePrintAllInfoToLog ctx null", log.last());
        log.clear();
        c.eq("keHmacVerifyByDomain", HANDLE, a.keHmacVerifyByDomain(0, 1, d, d, r));
        c.eq("keHmacVerifyByDomain writes no line", 0, log.lines().size());
        c.eq("keDeleteSem out of range", 3601, a.keDeleteSem(0x20161110, 384));
        // The 32nd native: refused for its null configuration, not for a handle.
        c.eq("keInitializeNative", 1, a.keInitializeNative(null, null, null));
        c.eq("keInitializeNative line", "error:JniKeInitialize invalid parameter", log.last());
        return c.result();
    }

    /** Bridge lines from level 1; the extension's info line at 3, not at 2. */
    public static String levelsReachTheLogger(String dir, int[] keys) {
        Checks c = new Checks();
        CapturingLogger log = capture(0);
        NativeAPI a = new NativeAPI();
        a.keEncryptByDomain(0, 1, PLAIN, new JNIRefObj());
        c.eq("level 0 writes nothing", 0, log.lines().size());
        a.keSetLogLevel(1);
        a.keEncryptByDomain(0, 1, PLAIN, new JNIRefObj());
        c.eq("level 1", "error:JniKeEncryptByDomain failed, ctx is NULL.", log.last());
        a.keSetLogLevel(2);
        NativeAPI first = open(c, valid(dir + "/a", keys[0]));
        c.ok("no info line at 2", !log.has("info:init vyq with role master"));
        a.keSetLogLevel(3);
        NativeAPI second = open(c, valid(dir + "/b", keys[1]));
        c.ok("info line at 3", log.has("info:init vyq with role master"));
        c.eq("finalize", 0, first.keFinalize(first.context));
        c.eq("finalize second", 0, second.keFinalize(second.context));
        return c.result();
    }

    /** With logger null, lines are dropped (the C++ side reads the trace). */
    public static String nullLoggerDropsLines(String dir, int[] keys) {
        NativeAPI.logger = null;
        NativeAPI a = new NativeAPI();
        a.keSetLogLevel(5);
        a.keEncryptByDomain(0, 1, PLAIN, new JNIRefObj());
        return "";
    }

    interface Row {
        void apply(VyqInitConfig c);
    }

    static void initRow(Checks c, CapturingLogger log, String name, VyqInitConfig cfg, int code, String... lines) {
        initRow(c, log, name, cfg, code, true, lines);
    }

    /** Not exact: the extension's own lines come first, the given ones last. */
    static void initRow(Checks c, CapturingLogger log, String name, VyqInitConfig cfg, int code, boolean exact,
                        String... lines) {
        NativeAPI api = new NativeAPI();
        log.clear();
        int rc = api.keInitializeNative(cfg, null, null);
        c.eq(name + " result", code, rc);
        if (rc == 0) {
            c.ok(name + " context", api.context != 0);
            c.eq(name + " finalize", 0, api.keFinalize(api.context));
            return;
        }
        c.eq(name + " context untouched", 0L, api.context);
        List<String> expected = new ArrayList<>();
        for (String l : lines) {
            expected.add("error:" + l);
        }
        List<String> got = log.lines();
        if (!exact && got.size() > expected.size()) {
            got = got.subList(got.size() - expected.size(), got.size());
        }
        c.eq(name + " lines", expected, got);
    }

    public static String initialisationTable(String dir, int[] keys) throws Exception {
        Checks c = new Checks();
        CapturingLogger log = capture(1);
        NativeAPI.notifyCallback = new RecordingNotify();
        int[] n = {0};
        java.util.function.Function<Row, VyqInitConfig> make = row -> {
            VyqInitConfig cfg = valid(dir + "/row" + (n[0]++), keys[0]);
            row.apply(cfg);
            return cfg;
        };
        // Passes.
        NativeAPI api = new NativeAPI();
        VyqInitConfig good = make.apply(x -> {});
        c.eq("valid", 0, api.keInitializeNative(good, null, null));
        c.ok("valid context", api.context != 0);
        c.eq("primary mode", "rw-------", mode(good.primaryKeyStoreFile));
        c.eq("standby mode", "rw-------", mode(good.standbyKeyStoreFile));
        c.eq("finalize", 0, api.keFinalize(api.context));
        initRow(c, log, "domainCount 2", make.apply(x -> x.domainCount = 2), 0);
        initRow(c, log, "domainCount 1023", make.apply(x -> x.domainCount = 1023), 0);
        initRow(c, log, "procLockPerm 416", make.apply(x -> x.procLockPerm = 416), 0);
        initRow(c, log, "semKey low", make.apply(x -> x.semKey = 0x20161111), 0);
        new NativeAPI().keDeleteSem(0x20161111, 384);
        initRow(c, log, "semKey high", make.apply(x -> x.semKey = 0x20169999), 0);
        new NativeAPI().keDeleteSem(0x20169999, 384);
        NativeAPI one = new NativeAPI();
        VyqInitConfig oneImage = make.apply(x -> {});
        c.eq("one image array", 0, one.keInitializeNative(oneImage, new byte[] {1, 2}, null));
        c.ok("one image array uses the files", new File(oneImage.primaryKeyStoreFile).exists());
        c.eq("one image finalize", 0, one.keFinalize(one.context));
        // Refused with 1.
        String check = "check config member failed";
        String get = "GetCfgFromJconf failed.";
        initRow(c, log, "domainCount 1", make.apply(x -> x.domainCount = 1), 1, "domainCount check error", check, get);
        initRow(c, log, "domainCount 1024", make.apply(x -> x.domainCount = 1024), 1, "domainCount check error",
                check, get);
        initRow(c, log, "procLockPerm 448", make.apply(x -> x.procLockPerm = 448), 1, check, get);
        initRow(c, log, "semKey below", make.apply(x -> x.semKey = 0x20161110), 1, check, get);
        initRow(c, log, "semKey above", make.apply(x -> x.semKey = 0x2016999a), 1, check, get);
        initRow(c, log, "enableHw 2", make.apply(x -> x.enableHw = 2), 1, "enableHw must 0 or 1", check, get);
        initRow(c, log, "role 2", make.apply(x -> x.role = 2), 1, "vyq init role check error", check, get);
        initRow(c, log, "innerKdfAlgId 0", make.apply(x -> x.innerKdfAlgId = 0), 1, " innerKdfFlag failed algId= 0",
                check, get);
        initRow(c, log, "empty primary", make.apply(x -> x.primaryKeyStoreFile = ""), 1, "ksf null or empty", check,
                get);
        initRow(c, log, "long primary", make.apply(x -> x.primaryKeyStoreFile = "p".repeat(4096)), 1,
                "ksf length check error", check, get);
        // Other refusals.
        initRow(c, log, "null config", null, 1, "JniKeInitialize invalid parameter");
        initRow(c, log, "enableHw without object", make.apply(x -> x.enableHw = 1), 1004,
                "EnableHw need java object of hw callback");
        initRow(c, log, "qndAlgId 6", make.apply(x -> x.qndAlgId = 6), 1003, false, "init VyqExt failed.");
        // After a failure the same object initialises.
        NativeAPI again = new NativeAPI();
        VyqInitConfig bad = make.apply(x -> x.role = 2);
        c.eq("failed first", 1, again.keInitializeNative(bad, null, null));
        c.eq("context unchanged", 0L, again.context);
        c.eq("then valid", 0, again.keInitializeNative(make.apply(x -> {}), null, null));
        // A second initialisation gives an independent handle.
        long firstHandle = again.context;
        c.eq("second init", 0, again.keInitializeNative(make.apply(x -> {}), null, null));
        long secondHandle = again.context;
        c.ok("independent handle", firstHandle != secondHandle && secondHandle != 0);
        new NativeAPI().keSetLogLevel(5);
        log.clear();
        c.eq("finalize first", 0, again.keFinalize(firstHandle));
        c.ok("finalize line", log.has("trace:Vyq Finalize result = success"));
        c.eq("context kept (holds the second)", secondHandle, again.context);
        c.eq("second still works", 0, again.keGenSecByteKey(secondHandle, 0, new JNIRefObj()));
        c.eq("finalize second", 0, again.keFinalize(secondHandle));
        c.eq("context cleared", 0L, again.context);
        new NativeAPI().keSetLogLevel(1);
        log.clear();
        // A stale handle is refused like 0, not freed twice.
        c.eq("finalize again", HANDLE, again.keFinalize(secondHandle));
        c.eq("stale line", "error:JniKeFinalize failed, ctx is NULL.", log.last());
        c.eq("stale native", HANDLE, again.keEncryptByDomain(secondHandle, 1, PLAIN, new JNIRefObj()));
        return c.result();
    }

    static String enc(Checks c, NativeAPI a, int domain, byte[] plain) {
        JNIRefObj r = new JNIRefObj();
        c.eq("encrypt", 0, a.keEncryptByDomain(a.context, domain, plain, r));
        c.eq("cipher length", r.byteArr == null ? -1 : r.byteArr.length, r.intVal);
        return r.byteArr == null ? "" : s(r.byteArr);
    }

    static byte[] dec(NativeAPI a, int domain, String cipher, int[] rc) {
        JNIRefObj r = new JNIRefObj();
        rc[0] = a.keDecryptByDomain(a.context, domain, b(cipher), r);
        return r.byteArr;
    }

    public static String operations(String dir, int[] keys) throws Exception {
        Checks c = new Checks();
        CapturingLogger log = capture(1);
        NativeAPI a = open(c, valid(dir + "/ops", keys[0]));
        long h = a.context;
        int[] rc = {0};
        // Encryption.
        String cipher = enc(c, a, 1, PLAIN);
        c.ok("base64", Base64.getDecoder().decode(cipher).length > 0);
        c.ok("byte-exact", Arrays.equals(PLAIN, dec(a, 1, cipher, rc)));
        c.eq("decrypt", 0, rc[0]);
        JNIRefObj re = new JNIRefObj();
        c.eq("re-encrypt", 0, a.keReEncryptByDomain(h, 1, b(cipher), re));
        c.ok("re-encrypted decrypts", Arrays.equals(PLAIN, dec(a, 1, s(re.byteArr), rc)));
        // MACs.
        for (int v = 1; v <= 2; ++v) {
            JNIRefObj mac = new JNIRefObj();
            c.eq("hmac v" + v, 0, v == 1 ? a.keHmacByDomain(h, 1, PLAIN, mac) : a.keHmacByDomainV2(h, 1, PLAIN, mac));
            JNIRefObj ok = new JNIRefObj();
            c.eq("verify v" + v, 0, a.keHmacVerifyByDomain(h, 1, PLAIN, mac.byteArr, ok));
            c.eq("verify v" + v + " intVal", 1, ok.intVal);
            byte[] changed = PLAIN.clone();
            changed[0] ^= 1;
            ok.intVal = 7;
            c.eq("changed byte", 0, a.keHmacVerifyByDomain(h, 1, changed, mac.byteArr, ok));
            c.eq("changed byte intVal", 0, ok.intVal);
        }
        // Passwords.
        for (int alg = 3076; alg <= 3079; ++alg) {
            JNIRefObj prot = new JNIRefObj();
            c.eq("protect " + alg, 0, a.keProtectPwdEx(h, alg, 1, b("secret"), prot));
            c.eq("verify " + alg, 0, a.keVerifyPwdEx(h, b("secret"), prot.byteArr));
            c.ok("wrong password " + alg, a.keVerifyPwdEx(h, b("secreT"), prot.byteArr) != 0);
        }
        c.eq("protect 3080", 2008, a.keProtectPwdEx(h, 3080, 1, b("secret"), new JNIRefObj()));
        c.eq("protect 3080 line", "error:call JnikeProtectPwdEx error result = 2008", log.last());
        // Keys.
        JNIRefObj key = new JNIRefObj();
        c.eq("gen 0", 0, a.keGenSecByteKey(h, 0, key));
        c.eq("gen 0 length", 32, key.byteArr.length);
        c.eq("gen 16", 0, a.keGenSecByteKey(h, 16, key));
        c.eq("gen 112", 0, a.keGenSecByteKey(h, 112, key));
        c.eq("gen 15", 3001, a.keGenSecByteKey(h, 15, key));
        c.eq("gen 15 line", "error:Vyq Get SecByte Key result= 3001", log.last());
        c.eq("gen base64", 0, a.keGenSecKey(h, 32, key));
        JNIRefObj max = new JNIRefObj();
        c.eq("max before", 0, a.keGetMaxMkID(h, 1, max));
        int before = max.intVal;
        byte[] raw = new byte[32];
        Arrays.fill(raw, (byte) 0x5a);
        c.eq("register byte key", 0, a.keRegisterByteKey(h, 1, 0, raw));
        c.eq("max after", 0, a.keGetMaxMkID(h, 1, max));
        c.eq("max raised", before + 1, max.intVal);
        int id = max.intVal;
        JNIRefObj got = new JNIRefObj();
        c.eq("get raw", 0, a.keGetKeyByID(h, 1, id, got, 0));
        c.ok("raw bytes", Arrays.equals(raw, got.byteArr));
        c.eq("get base64", 0, a.keGetKeyByID(h, 1, id, got, 1));
        c.eq("base64 text", Base64.getEncoder().encodeToString(raw), s(got.byteArr));
        JNIRefObj exists = new JNIRefObj();
        c.eq("exists", 0, a.keIsExistMkID(h, 1, id, exists));
        c.eq("exists intVal", 1, exists.intVal);
        int countBefore = a.keGetMkCount(h);
        c.eq("register base64 key", 0, a.keRegisterKey(h, 1, 0, b(Base64.getEncoder().encodeToString(raw))));
        c.eq("count grows", countBefore + 1, a.keGetMkCount(h));
        int count = a.keGetMkCount(h);
        boolean found = false;
        for (int i = 0; i < count; ++i) {
            VyqMkInfo info = a.keGetMkInfo(h, i);
            c.ok("info " + i, info != null && info.mkCreateTimeUtc != null && info.mkExpiredTimeUtc != null);
            if (info != null && info.domainId == 1 && info.keyId == id) {
                found = true;
                c.ok("creation year", info.mkCreateTimeUtc.year >= 2024);
            }
        }
        c.ok("registered key listed", found);
        log.clear();
        c.eq("info -1", null, a.keGetMkInfo(h, -1));
        new NativeAPI().keSetLogLevel(2);
        c.eq("info -1 again", null, a.keGetMkInfo(h, -1));
        c.eq("info -1 warn only", List.of("warn:id < 0 when get Mk info"), log.lines());
        new NativeAPI().keSetLogLevel(1);
        c.eq("remove", 0, a.keRemoveKeyByID(h, 1, id));
        c.eq("gone", 0, a.keIsExistMkID(h, 1, id, exists));
        c.eq("gone intVal", 0, exists.intVal);
        c.eq("empty domain max", 0, a.keGetMaxMkID(h, 0, max));
        // Master-key life: more days than any key's life makes a new one.
        c.eq("max of 1", 0, a.keGetMaxMkID(h, 1, max));
        int maxBefore = max.intVal;
        c.eq("check and update", 0, a.keCheckAndUpdateMk(h, 1, 100000));
        a.keGetMaxMkID(h, 1, max);
        c.ok("new key made", max.intVal > maxBefore);
        new NativeAPI().keSetLogLevel(5);
        log.clear();
        c.eq("refresh", 0, a.keRefreshMkMask(h));
        c.ok("refresh line", log.has("trace:Vyq refresh mk mask result = success"));
        log.clear();
        a.kePrintAllInfoToLog(h);
        c.ok("dump reaches info", log.lines().stream().filter(l -> l.startsWith("info:")).count() > 3);
        new NativeAPI().keSetLogLevel(1);
        c.eq("update root key", 0, a.keUpdateRootKey(h));
        c.ok("still decrypts", Arrays.equals(PLAIN, dec(a, 1, cipher, rc)));
        refusals(c, log, a);
        // Key stores.
        String mk = dir + "/ops.mk";
        c.eq("export mk", 0, a.keExportMkFile(h, b(mk), b("pw")));
        NativeAPI fresh = openBare(c, valid(dir + "/fresh", keys[1]));
        c.ok("wrong password", fresh.keImportMkFile(fresh.context, b(mk), b("px")) != 0);
        c.eq("import mk", 0, fresh.keImportMkFile(fresh.context, (mk + "\0trailing").getBytes(), b("pw")));
        c.ok("old text decrypts in the fresh store", Arrays.equals(PLAIN, dec(fresh, 1, cipher, rc)));
        c.eq("erase", 0, fresh.keSecEraseKeystore(fresh.context));
        c.ok("primary gone", !new File(dir + "/fresh/primary.ksf").exists());
        c.ok("standby gone", !new File(dir + "/fresh/standby.ksf").exists());
        c.eq("finalize fresh", 0, fresh.keFinalize(fresh.context));
        c.eq("finalize", 0, a.keFinalize(h));
        c.eq("delete sem", 0, a.keDeleteSem(keys[1], 384));
        c.eq("delete sem again", 3600, a.keDeleteSem(keys[1], 384));
        return c.result();
    }

    static void refusals(Checks c, CapturingLogger log, NativeAPI a) {
        long h = a.context;
        JNIRefObj r = new JNIRefObj();
        Object[][] rows = {
            {"encrypt null", a.keEncryptByDomain(h, 1, null, r), 1004,
             "JniKeEncryptByDomain failed, jplainText is NULL."},
            {"decrypt null", a.keDecryptByDomain(h, 1, null, r), 1004,
             "JniKeDecryptByDomain failed, jcipherText is NULL."},
            {"re-encrypt empty", a.keReEncryptByDomain(h, 1, new byte[0], r), 3001,
             "re-encrypt cipherTextLen exceed range"},
            {"hmac null", a.keHmacByDomain(h, 1, null, r), 1004, "HmacByDomainInner failed, jplainText is null"},
            {"protect null ref", a.keProtectPwdEx(h, 3076, 1, b("x"), null), 1004,
             "JnikeProtectPwdEx failed, jpwd or jrefProtectPwd is null."},
            {"protect empty", a.keProtectPwdEx(h, 3076, 1, new byte[0], r), 3001,
             "JnikeProtectPwdEx jpwd len is error"},
            {"register null", a.keRegisterKey(h, 1, 0, null), 1,
             "JniKeRegisterKey ExceptionOccurred for jbyteArray jkey is NULL."},
            {"register byte null", a.keRegisterByteKey(h, 1, 0, null), 1004,
             "JniKeRegisterByteKey ExceptionOccurred for jbyteArray jkey is NULL."},
            {"register byte empty", a.keRegisterByteKey(h, 1, 0, new byte[0]), 3001,
             "RegisterByteKey ExceptionOccurred for jkey , len = 0"},
            {"verify pwd null", a.keVerifyPwdEx(h, null, b("x")), 1004,
             "JnikeVerifyPwdEx failed, jpwd or jproPwd is null."},
            {"hmac verify null", a.keHmacVerifyByDomain(h, 1, null, b("x"), r), 1004,
             "Vyq Verify Hmac jplainText or jhmacData is null."},
            {"hmac verify null ref", a.keHmacVerifyByDomain(h, 1, b("x"), b("x"), null), 1004,
             "Vyq Verify Hmac jrefResult is null."},
            {"max id null ref", a.keGetMaxMkID(h, 1, null), 1004, "JniKeGetMaxMkID failed, jrefResult is null."},
            {"exists null ref", a.keIsExistMkID(h, 1, 1, null), 1004,
             "JniKeIsExistMkID fiailed, jrefResult is null."},
            {"import mk null path", a.keImportMkFile(h, null, b("x")), 1,
             "KeImportMkFile check array fileInfo failed"},
            {"export ksf null", a.keExportKsf(h, null), 1004, "JniKeExportKsf failed, jconf is null."},
            {"import ksf null", a.keImportKsf(h, null, null), 1004, "JniKeImportKsf failed, jconf is null."},
            {"encrypt null ref", a.keEncryptByDomain(h, 1, PLAIN, null), 1, "SetStringVal param check error"},
        };
        List<String> lines = log.lines();
        for (Object[] row : rows) {
            c.eq(row[0] + " code", row[2], row[1]);
            c.ok(row[0] + " line " + row[3], lines.contains("error:" + row[3]));
        }
        JNIRefObj empty = new JNIRefObj();
        c.eq("empty encrypt passes on", 0, a.keEncryptByDomain(h, 1, new byte[0], empty));
        log.clear();
    }

    /** Key stores read into Java arrays and a context over the images. */
    public static String imagesAndImport(String dir, int[] keys) throws Exception {
        Checks c = new Checks();
        CapturingLogger log = capture(1);
        VyqInitConfig fileCfg = valid(dir + "/file", keys[0]);
        NativeAPI file = open(c, fileCfg);
        String cipher = enc(c, file, 1, PLAIN);
        JNIRefObj mac = new JNIRefObj();
        c.eq("mac", 0, file.keHmacByDomain(file.context, 1, PLAIN, mac));
        byte[] primary = Files.readAllBytes(Path.of(fileCfg.primaryKeyStoreFile));
        byte[] standby = Files.readAllBytes(Path.of(fileCfg.standbyKeyStoreFile));
        NativeAPI mem = new NativeAPI();
        VyqInitConfig memCfg = valid(dir + "/unused", keys[1]);
        c.eq("image init", 0, mem.keInitializeNative(memCfg, primary, standby));
        Arrays.fill(primary, (byte) 0);
        Arrays.fill(standby, (byte) 0);
        int[] rc = {0};
        c.ok("image context decrypts", Arrays.equals(PLAIN, dec(mem, 1, cipher, rc)));
        JNIRefObj v = new JNIRefObj();
        c.eq("image context verifies", 0, mem.keHmacVerifyByDomain(mem.context, 1, PLAIN, mac.byteArr, v));
        c.eq("verified", 1, v.intVal);
        // A second store's one-domain export, imported from its image.
        NativeAPI other = open(c, valid(dir + "/other", keys[2]));
        c.eq("first key of domain 3", 0, other.keActiveNewKey(other.context, 3));
        String otherCipher = enc(c, other, 3, b("other store"));
        VyqExportCfg exp = new VyqExportCfg();
        exp.exportKsfName = dir + "/other.export";
        exp.domainId = 3;
        c.eq("export ksf", 0, other.keExportKsf(other.context, exp));
        VyqImportCfg imp = new VyqImportCfg();
        imp.domainId = 3;
        imp.importMode = 2;
        byte[] image = Files.readAllBytes(Path.of(exp.exportKsfName));
        c.eq("import ksf image", 0, mem.keImportKsf(mem.context, imp, image));
        c.ok("imported text decrypts", Arrays.equals(b("other store"), dec(mem, 3, otherCipher, rc)));
        c.eq("image without array", 1004, mem.keImportKsf(mem.context, imp, null));
        c.eq("image without array line", "error:JniKeImportKsf failed, jksfByte is null.", log.last());
        // A file context reads the name and ignores the array.
        imp.importKsfName = exp.exportKsfName;
        NativeAPI third = open(c, valid(dir + "/third", keys[3]));
        c.eq("file import, null array", 0, third.keImportKsf(third.context, imp, null));
        c.ok("file import decrypts", Arrays.equals(b("other store"), dec(third, 3, otherCipher, rc)));
        c.eq("null import config", 1004, third.keImportKsf(third.context, null, null));
        c.eq("null import config line", "error:JniKeImportKsf failed, jconf is null.", log.last());
        for (NativeAPI api : new NativeAPI[] {file, mem, other, third}) {
            c.eq("finalize", 0, api.keFinalize(api.context));
        }
        return c.result();
    }

    public static String notifications(String dir, int[] keys) {
        Checks c = new Checks();
        capture(1);
        RecordingNotify notify = new RecordingNotify();
        NativeAPI.notifyCallback = notify;
        VyqInitConfig cfg = valid(dir + "/n", keys[0]);
        NativeAPI a = open(c, cfg);
        synchronized (notify) {
            notify.updated.clear();
            notify.changed.clear();
        }
        c.eq("active new key", 0, a.keActiveNewKey(a.context, 2));
        JNIRefObj max = new JNIRefObj();
        a.keGetMaxMkID(a.context, 2, max);
        synchronized (notify) {
            c.ok("store name reported", notify.updated.contains(cfg.primaryKeyStoreFile)
                                        || notify.updated.contains(cfg.standbyKeyStoreFile));
            boolean seen = false;
            for (VyqMkInfo info : notify.changed) {
                if (info.domainId == 2 && info.keyId == max.intVal) {
                    seen = true;
                    c.eq("status", 1, info.status);
                }
            }
            c.ok("mk change reported " + notify.changed.size(), seen);
        }
        c.eq("finalize", 0, a.keFinalize(a.context));
        // Without a notify object every update writes its error line (checked by the C++ side).
        NativeAPI.notifyCallback = null;
        NativeAPI b = open(c, valid(dir + "/m", keys[1]));
        c.eq("active new key without notify", 0, b.keActiveNewKey(b.context, 2));
        c.eq("finalize", 0, b.keFinalize(b.context));
        return c.result();
    }

    public static String hardware(String dir, int[] keys) {
        Checks c = new Checks();
        CapturingLogger log = capture(1);
        FakeHardware.KeyState state = new FakeHardware.KeyState();
        FakeHardware first = new FakeHardware(state);
        NativeAPI a = new NativeAPI();
        a.hardCallBack = first;
        VyqInitConfig cfg = valid(dir + "/hw", keys[0]);
        cfg.enableHw = 1;
        c.eq("hw init", 0, a.keInitializeNative(cfg, null, null));
        c.eq("hw key", 0, a.keActiveNewKey(a.context, 1));
        for (String call : new String[] {"hwInitKeyMgr", "hwNewRootKey", "hwEncData"}) {
            c.ok("reached " + call, first.called(call));
        }
        String cipher = enc(c, a, 1, PLAIN);
        c.eq("hw finalize", 0, a.keFinalize(a.context));
        c.ok("reached hwUinitKeyMgr", first.called("hwUinitKeyMgr"));
        FakeHardware second = new FakeHardware(state);
        NativeAPI b = new NativeAPI();
        b.hardCallBack = second;
        c.eq("second hw init", 0, b.keInitializeNative(cfg, null, null));
        c.ok("loaded root key", second.called("hwLoadRootKey"));
        c.ok("unwrapped root key", second.called("hwDecData"));
        int[] rc = {0};
        c.ok("second decrypts the first's text", Arrays.equals(PLAIN, dec(b, 1, cipher, rc)));
        c.eq("second finalize", 0, b.keFinalize(b.context));
        FakeHardware refusing = new FakeHardware(new FakeHardware.KeyState());
        refusing.encFault = FakeHardware.Fault.THROW;
        NativeAPI d = new NativeAPI();
        d.hardCallBack = refusing;
        VyqInitConfig other = valid(dir + "/hw2", keys[1]);
        other.enableHw = 1;
        c.ok("throwing hwEncData fails init", d.keInitializeNative(other, null, null) != 0);
        c.eq("context untouched", 0L, d.context);
        return c.result();
    }

    /** Builds the NativeAPI of the direct hardware calls. */
    public static NativeAPI hardwareReceiver(int fault, int extraLen) {
        FakeHardware hw = new FakeHardware(new FakeHardware.KeyState());
        hw.newRootFault = FakeHardware.Fault.values()[fault];
        hw.encFault = FakeHardware.Fault.values()[fault];
        hw.encExtra = new byte[extraLen];
        NativeAPI api = new NativeAPI();
        api.hardCallBack = hw;
        return api;
    }

    public static String throwingLogger(String dir, int[] keys) {
        Checks c = new Checks();
        NativeAPI.logger = null;
        new NativeAPI().keSetLogLevel(0);
        NativeAPI a = open(c, valid(dir + "/t", keys[0]));
        NativeAPI.logger = new ThrowingLogger();
        a.keSetLogLevel(1);
        try {
            a.keEncryptByDomain(0, 1, PLAIN, new JNIRefObj());
            c.ok("handle 0 throws the logger's exception", false);
        } catch (ThrowingLogger.LoggerFailure e) {
            c.eq("message", "JniKeEncryptByDomain failed, ctx is NULL.", e.getMessage());
        }
        a.keSetLogLevel(3);
        JNIRefObj r = new JNIRefObj();
        JNIRefObj max = new JNIRefObj();
        NativeAPI.logger = null;
        a.keGetMaxMkID(a.context, 1, max);
        NativeAPI.logger = new ThrowingLogger();
        try {
            a.keIsExistMkID(a.context, 1, max.intVal, r);
            c.ok("info line throws", false);
        } catch (ThrowingLogger.LoggerFailure e) {
            c.eq("info message", "call KeIsExistMkID result= 0", e.getMessage());
        }
        c.eq("intVal set all the same", 1, r.intVal);
        a.keSetLogLevel(0);
        NativeAPI.logger = null;
        c.eq("finalize", 0, a.keFinalize(a.context));
        return c.result();
    }

    public static String concurrency(String dir, int[] keys) throws Exception {
        Checks c = new Checks();
        capture(0);
        NativeAPI a = open(c, valid(dir + "/c", keys[0]));
        long h = a.context;
        AtomicReference<String> failure = new AtomicReference<>("");
        AtomicBoolean stop = new AtomicBoolean(false);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 8; ++t) {
            final int id = t;
            threads.add(new Thread(() -> {
                NativeAPI api = new NativeAPI();
                for (int i = 0; i < 40; ++i) {
                    byte[] plain = b("thread " + id + " round " + i);
                    JNIRefObj cipher = new JNIRefObj();
                    JNIRefObj plainOut = new JNIRefObj();
                    JNIRefObj mac = new JNIRefObj();
                    JNIRefObj ok = new JNIRefObj();
                    if (api.keEncryptByDomain(h, 1, plain, cipher) != 0
                        || api.keDecryptByDomain(h, 1, cipher.byteArr, plainOut) != 0
                        || !Arrays.equals(plain, plainOut.byteArr)
                        || api.keHmacByDomain(h, 1, plain, mac) != 0
                        || api.keHmacVerifyByDomain(h, 1, plain, mac.byteArr, ok) != 0 || ok.intVal != 1) {
                        failure.compareAndSet("", "thread " + id + " round " + i);
                        return;
                    }
                }
            }));
        }
        Thread toggler = new Thread(() -> {
            NativeAPI api = new NativeAPI();
            for (int i = 0; !stop.get() && i < 100000; ++i) {
                api.keSetLogLevel(i % 2 == 0 ? 5 : 0);
            }
        });
        toggler.start();
        threads.forEach(Thread::start);
        for (Thread t : threads) {
            t.join();
        }
        stop.set(true);
        toggler.join();
        a.keSetLogLevel(0);
        c.eq("every result correct", "", failure.get());
        c.eq("finalize", 0, a.keFinalize(h));
        return c.result();
    }
}
