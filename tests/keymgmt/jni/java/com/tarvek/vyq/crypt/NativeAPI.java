package com.tarvek.vyq.crypt;

import com.tarvek.vyq.common.IHardwareCallback;
import com.tarvek.vyq.common.ILogger;
import com.tarvek.vyq.common.INotifyCallback;
import com.tarvek.vyq.common.JNIRefObj;
import com.tarvek.vyq.common.VyqMkInfo;
import com.tarvek.vyq.entity.VyqExportCfg;
import com.tarvek.vyq.entity.VyqImportCfg;
import com.tarvek.vyq.entity.VyqInitConfig;

public class NativeAPI {
    static {
        System.loadLibrary("vyqjni");
    }

    public static ILogger logger;
    public static INotifyCallback notifyCallback;
    public long context;
    public IHardwareCallback hardCallBack;

    public native int keInitializeNative(VyqInitConfig config, byte[] primaryKsf, byte[] standbyKsf);
    public native int keFinalize(long ctx);
    public native int keEncryptByDomain(long ctx, int domain, byte[] plain, JNIRefObj ref);
    public native int keDecryptByDomain(long ctx, int domain, byte[] cipher, JNIRefObj ref);
    public native int keReEncryptByDomain(long ctx, int domain, byte[] cipher, JNIRefObj ref);
    public native int keActiveNewKey(long ctx, int domain);
    public native int keGenSecKey(long ctx, int length, JNIRefObj ref);
    public native int keGenSecByteKey(long ctx, int length, JNIRefObj ref);
    public native int keRegisterKey(long ctx, int domain, int keyId, byte[] key);
    public native int keRegisterByteKey(long ctx, int domain, int keyId, byte[] key);
    public native int keGetKeyByID(long ctx, int domain, int keyId, JNIRefObj ref, int form);
    public native int keGetMaxMkID(long ctx, int domain, JNIRefObj ref);
    public native int keIsExistMkID(long ctx, int domain, int keyId, JNIRefObj ref);
    public native int keHmacByDomain(long ctx, int domain, byte[] data, JNIRefObj ref);
    public native int keHmacByDomainV2(long ctx, int domain, byte[] data, JNIRefObj ref);
    public native int keHmacVerifyByDomain(long ctx, int domain, byte[] data, byte[] mac, JNIRefObj ref);
    public native void kePrintAllInfoToLog(long ctx);
    public native void keSetLogLevel(int level);
    public native int keCheckAndUpdateMk(long ctx, int domain, int days);
    public native int keImportMkFile(long ctx, byte[] file, byte[] pwd);
    public native int keExportMkFile(long ctx, byte[] file, byte[] pwd);
    public native int keGetMkCount(long ctx);
    public native VyqMkInfo keGetMkInfo(long ctx, int index);
    public native int keRemoveKeyByID(long ctx, int domain, int keyId);
    public native int keRefreshMkMask(long ctx);
    public native int keUpdateRootKey(long ctx);
    public native int keSecEraseKeystore(long ctx);
    public native int keImportKsf(long ctx, VyqImportCfg config, byte[] ksf);
    public native int keExportKsf(long ctx, VyqExportCfg config);
    public native int keProtectPwdEx(long ctx, int algId, int param, byte[] pwd, JNIRefObj ref);
    public native int keVerifyPwdEx(long ctx, byte[] pwd, byte[] protectedPwd);
    public native int keDeleteSem(int semKey, int perm);
}
