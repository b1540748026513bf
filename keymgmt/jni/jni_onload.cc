// Library entry: the natives of NativeAPI are bound by registration at load
// and unbound at unload; no native is found by its exported name.
#include "keymgmt/jni/vyqjni_internal.h"

namespace {

// Builds one JNINativeMethod initializer from a Java name, a JNI type signature and a C function;
// the casts let string literals and a function pointer fill the struct's pointer fields.
#define JNI_NATIVE(name, signature, fn)                                                       \
    {                                                                                         \
        const_cast<char *>(name), const_cast<char *>(signature), reinterpret_cast<void *>(fn) \
    }
// String-literal concatenation splices this into signatures, so "(JI[B" REF ")I" becomes
// "(JI[BLcom/tarvek/vyq/common/JNIRefObj;)I", a native taking long, int, byte[] and a JNIRefObj
// and returning int.
#define REF "Lcom/tarvek/vyq/common/JNIRefObj;"

// Every name and signature must match a native method declared in VYQJNI_CLASS. RegisterNatives
// binds the whole table in one call, so a single mismatch fails it and JNI_OnLoad then fails the
// library load.
const JNINativeMethod kNatives[] = {
    JNI_NATIVE("keInitializeNative", "(Lcom/tarvek/vyq/entity/VyqInitConfig;[B[B)I", JniKeInitialize),
    JNI_NATIVE("keFinalize", "(J)I", JniKeFinalize),
    JNI_NATIVE("keEncryptByDomain", "(JI[B" REF ")I", JniKeEncryptByDomain),
    JNI_NATIVE("keDecryptByDomain", "(JI[B" REF ")I", JniKeDecryptByDomain),
    JNI_NATIVE("keReEncryptByDomain", "(JI[B" REF ")I", JniKeReEncryptByDomain),
    JNI_NATIVE("keActiveNewKey", "(JI)I", JniKeActiveNewKey),
    JNI_NATIVE("keGenSecKey", "(JI" REF ")I", JniKeGenSecKey),
    JNI_NATIVE("keGenSecByteKey", "(JI" REF ")I", JniKeGenSecByteKey),
    JNI_NATIVE("keRegisterKey", "(JII[B)I", JniKeRegisterKey),
    JNI_NATIVE("keRegisterByteKey", "(JII[B)I", JniKeRegisterByteKey),
    JNI_NATIVE("keGetKeyByID", "(JII" REF "I)I", JniKeGetKeyByID),
    JNI_NATIVE("keGetMaxMkID", "(JI" REF ")I", JniKeGetMaxMkID),
    JNI_NATIVE("keIsExistMkID", "(JII" REF ")I", JniKeIsExistMkID),
    JNI_NATIVE("keHmacByDomain", "(JI[B" REF ")I", JniKeHmacByDomain),
    JNI_NATIVE("keHmacByDomainV2", "(JI[B" REF ")I", JniKeHmacByDomainV2),
    JNI_NATIVE("keHmacVerifyByDomain", "(JI[B[B" REF ")I", JniKeHmacVerifyByDomain),
    JNI_NATIVE("kePrintAllInfoToLog", "(J)V", JniKePrintAllInfoToLog),
    JNI_NATIVE("keSetLogLevel", "(I)V", JniKeSetLogLevel),
    JNI_NATIVE("keCheckAndUpdateMk", "(JII)I", JniKeCheckAndUpdateMk),
    JNI_NATIVE("keImportMkFile", "(J[B[B)I", JniKeImportMkFile),
    JNI_NATIVE("keExportMkFile", "(J[B[B)I", JniKeExportMkFile),
    JNI_NATIVE("keGetMkCount", "(J)I", JniKeGetMkCount),
    JNI_NATIVE("keGetMkInfo", "(JI)Lcom/tarvek/vyq/common/VyqMkInfo;", JniKeGetMkInfo),
    JNI_NATIVE("keRemoveKeyByID", "(JII)I", JniKeRemoveKeyByID),
    JNI_NATIVE("keRefreshMkMask", "(J)I", JniKeRefreshMkMask),
    JNI_NATIVE("keUpdateRootKey", "(J)I", JniKeUpdateRootKey),
    JNI_NATIVE("keSecEraseKeystore", "(J)I", JniKeSecEraseKeystore),
    JNI_NATIVE("keImportKsf", "(JLcom/tarvek/vyq/entity/VyqImportCfg;[B)I", JniKeImportKsf),
    JNI_NATIVE("keExportKsf", "(JLcom/tarvek/vyq/entity/VyqExportCfg;)I", JniKeExportKsf),
    JNI_NATIVE("keProtectPwdEx", "(JII[B" REF ")I", JnikeProtectPwdEx),
    JNI_NATIVE("keVerifyPwdEx", "(J[B[B)I", JnikeVerifyPwdEx),
    JNI_NATIVE("keDeleteSem", "(II)I", JnikeDeleteSem),
};
// Pins the table at 32 entries, so adding or removing a native fails the build until this count is
// changed with it.
static_assert(sizeof(kNatives) / sizeof(kNatives[0]) == 32, "NativeAPI has 32 natives");

// A failed FindClass leaves NoClassDefFoundError pending; the load fails
// by its result, not by that exception.
jclass FindApiClass(JNIEnv *env)
{
    jclass cls = env->FindClass(VYQJNI_CLASS);
    if (cls == nullptr) {
        // Clearing the pending NoClassDefFoundError lets the caller keep making JNI calls and
        // return its own failure code.
        env->ExceptionClear();
        JniStreamLine(JNI_LEVEL_ERROR, "not find class\n");
    }
    // A non-null result is a local reference that the caller must delete.
    return cls;
}

}  // namespace

extern "C" {

// Returning VYQJNI_VERSION accepts the load, and -1 rejects it. The version is recorded before
// registration, and the JavaVM only after registration succeeds.
jint JNI_OnLoad(JavaVM *vm, void *)
{
    void *env = nullptr;
    if (vm->GetEnv(&env, VYQJNI_VERSION) != JNI_OK) {
        return -1;
    }
    // Stored before registration, so a failure after this point leaves the version set but gJvm
    // null, and GetJniEnv then still returns null.
    SetJniVersion(VYQJNI_VERSION);
    if (vm->GetEnv(&env, VYQJNI_VERSION) != JNI_OK) {
        return -1;
    }
    auto *jenv = static_cast<JNIEnv *>(env);
    jclass cls = FindApiClass(jenv);
    if (cls == nullptr) {
        return -1;
    }
    // On failure the pending exception is cleared and the class reference is released before the
    // load is rejected.
    if (jenv->RegisterNatives(cls, kNatives, sizeof(kNatives) / sizeof(kNatives[0])) < 0) {
        jenv->ExceptionClear();
        JniStreamLine(JNI_LEVEL_ERROR, "RegisterNatives Error");
        jenv->DeleteLocalRef(cls);
        return -1;
    }
    // Publishing the VM only after every native is bound keeps GetJniEnv returning null for any
    // caller that runs before registration completes.
    SetJvm(vm);
    jenv->DeleteLocalRef(cls);
    return VYQJNI_VERSION;
}

void JNI_OnUnload(JavaVM *vm, void *)
{
    void *env = nullptr;
    // A version of 0 means none was recorded, for example when the first GetEnv in JNI_OnLoad
    // failed. The code probes VYQJNI_VERSION once more rather than calling GetEnv with version 0.
    if (GetJniVersion() == 0) {
        SetJniVersion(vm->GetEnv(&env, VYQJNI_VERSION) == JNI_OK ? VYQJNI_VERSION : 0);
        if (GetJniVersion() == 0) {
            JniStreamLine(JNI_LEVEL_ERROR, "FATAL ERROR not save the currentJniVersion\n");
            return;
        }
    }
    if (vm->GetEnv(&env, GetJniVersion()) != JNI_OK) {
        JniStreamLine(JNI_LEVEL_ERROR, "FATAL ERROR JNI GET ENV ERROR\n");
        return;
    }
    if (env == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "GET ENV ERROR NULL\n");
        return;
    }
    auto *jenv = static_cast<JNIEnv *>(env);
    jclass cls = FindApiClass(jenv);
    if (cls == nullptr) {
        return;
    }
    // The class reference is deleted before rc is checked, so it is released on both the success
    // path and the failure path.
    jint rc = jenv->UnregisterNatives(cls);
    jenv->DeleteLocalRef(cls);
    if (rc != 0) {
        JniStreamLine(JNI_LEVEL_ERROR, "FATAL ERROR UnregisterNatives Failed");
        return;
    }
    // The VM and the version are cleared only after unbinding succeeds; if UnregisterNatives
    // fails, both stay set and GetJniEnv keeps working.
    SetJvm(nullptr);
    SetJniVersion(0);
    JniStreamLine(JNI_LEVEL_TRACE, "UnregisterNatives Done\n");
}

}  // extern "C"
