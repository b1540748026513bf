// Calls of the extension back into Java: its log lines, two notifications
// and the twelve hardware key-manager operations, each forwarded to the Java
// object held in the context's record.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "chkmem.h"
#include "keymgmt/jni/vyqjni_internal.h"

namespace {

// A Java call failed when it left an exception; it is cleared here, since
// callbacks return to the extension with nothing pending.
bool Failed(JNIEnv *env)
{
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return true;
    }
    return false;
}

// Pairs a pointer-to-member of HwCallBackCtx with a Java method name and JNI signature, so
// SetHwMethods fills every method-id field in one loop.
struct HwMethod {
    jmethodID HwCallBackCtx::*member;
    const char *name;
    const char *signature;
};

// Each signature must match the Java interface exactly, or GetMethodID returns null and the whole
// hardware setup fails. The order only decides which lookup is tried first.
const HwMethod kHwMethods[] = {
    {&HwCallBackCtx::hwInitKeyMgr, "hwInitKeyMgr", "()I"},
    {&HwCallBackCtx::hwNewRootKey, "hwNewRootKey", "()Lcom/tarvek/vyq/common/JNIRefObj;"},
    {&HwCallBackCtx::hwEncData, "hwEncData", "(I[B[B)[B"},
    {&HwCallBackCtx::hwDecData, "hwDecData", "(I[B[B)[B"},
    {&HwCallBackCtx::hwRemoveKey, "hwRemoveKey", "(I)I"},
    {&HwCallBackCtx::hwLoadRootKey, "hwLoadRootKey", "([B)I"},
    {&HwCallBackCtx::hwUnLoadRootKey, "hwUnLoadRootKey", "(I)I"},
    {&HwCallBackCtx::hwUinitKeyMgr, "hwUinitKeyMgr", "()I"},
    {&HwCallBackCtx::hwGetEncExtraData, "hwGetEncExtraData", "()[B"},
    {&HwCallBackCtx::hwGetDecExtraData, "hwGetDecExtraData", "()[B"},
    {&HwCallBackCtx::hwGetPersistentDataLen, "hwGetPersistentDataLen", "()I"},
    {&HwCallBackCtx::hwGetCipherLen, "hwGetCipherLen", "(I)I"},
};

// Resolves the ids on the interface class rather than on the object's own class. It stops at the
// first missing method, so later members keep the zero that calloc gave them. On false, the caller
// deletes the global ref and frees the record.
bool SetHwMethods(JNIEnv *env, jobject receiver, HwCallBackCtx *hw)
{
    jclass cls = env->FindClass("com/tarvek/vyq/common/IHardwareCallback");
    if (cls == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "SetHwCbImpMethods not find HwCallbackClass\n");
        return false;
    }
    bool ok = true;
    for (const HwMethod &m : kHwMethods) {
        // Writes through the pointer-to-member into the matching field of the caller's record.
        hw->*m.member = env->GetMethodID(cls, m.name, m.signature);
        if (hw->*m.member == nullptr) {
            JniTakeAside(env);
            JniLogError(env, receiver, "SetHwCbImpMethods can't find  Mid");
            ok = false;
            break;
        }
    }
    // The class ref is released on both the success and the failure path.
    env->DeleteLocalRef(cls);
    return ok;
}

// An int method of the hardware object; data methods return their value,
// the others fail on a non-zero one.
bool CallHwInt(JNIEnv *env, const HwCallBackCtx *hw, jmethodID mid, bool valueIsData, jint *value, ...)
{
    va_list ap;
    va_start(ap, value);
    // Forwards the variadic arguments unchanged, so each caller must pass jint or jobject values
    // in the order of the method's signature.
    jint v = env->CallIntMethodV(hw->ref, mid, ap);
    va_end(ap);
    if (Failed(env)) {
        *value = v;
        return false;
    }
    *value = v;
    // With valueIsData the int is the answer itself, for example a length of 48, and any value
    // passes. Otherwise only 0 passes, so a status of 1 from hwInitKeyMgr fails.
    return valueIsData || v == 0;
}

// CheckEnvAndHwCtx, then the callback's own method id.
uint32_t CheckMethod(const HwCallBackCtx *hw, jmethodID HwCallBackCtx::*method, const char *missing, JNIEnv **env)
{
    uint32_t rc = CheckEnvAndHwCtx(hw, env);
    // The method id is checked only once env and ref exist, so a record without a ref reports
    // JNI_RET_HW_NO_REF, not KE_RET_HW_CALLBACK.
    if (rc == 0 && hw->*method == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, missing);
        rc = KE_RET_HW_CALLBACK;
    }
    return rc;
}

// A key handle given to the extension is a malloc'd block holding the Java int. The caller owns it
// until HandleOp frees it. Returns null when malloc fails.
uint32_t *NewHandle(jint value)
{
    auto *block = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (block != nullptr) {
        *block = static_cast<uint32_t>(value);
    }
    return block;
}

// Shared by the encrypt and decrypt getters. It copies the Java bytes into a malloc'd buffer that
// the caller must free. A null or empty Java array still returns 0, with *data null and *len 0.
int64_t GetExtraData(void *p, uint8_t **data, uint32_t *len, bool forEnc)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc = CheckEnvAndHwCtx(hw, &env);
    if (rc == 0) {
        // The method id and the out pointers are checked only after env and ref, so they are never
        // looked at for a record without a ref.
        rc = CheckHwGetEncDecExtraDataParams(hw, forEnc ? 1 : 0, data, len);
    }
    if (rc != 0) {
        return rc;
    }
    auto result =
        static_cast<jbyteArray>(env->CallObjectMethod(hw->ref, forEnc ? hw->hwGetEncExtraData : hw->hwGetDecExtraData));
    if (Failed(env)) {
        JniStreamLine(JNI_LEVEL_ERROR,
                      forEnc ? "call hwGetEncExtraData java exception" : "call hwGetDecExtraData java exception");
        return forEnc ? 3500 : 3501;
    }
    *data = nullptr;
    *len = 0;
    if (result == nullptr) {
        return 0;
    }
    jsize n = env->GetArrayLength(result);
    // A zero-length array skips the element fetch and the allocation, and returns 0 with empty
    // outputs.
    if (n > 0) {
        jbyte *elements = env->GetByteArrayElements(result, nullptr);
        if (elements == nullptr) {
            Failed(env);
            JniStreamLine(JNI_LEVEL_ERROR, "get env or error param failed");
            rc = KE_RET_FAILURE;
        } else {
            // The result is copied into native memory because the Java elements are released
            // before returning.
            auto *copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
            if (copy == nullptr) {
                JniStreamLine(JNI_LEVEL_ERROR, "malloc failed");
                rc = KE_RET_NO_MEMORY;
            } else {
                memcpy(copy, elements, static_cast<size_t>(n));
                *data = copy;
                *len = static_cast<uint32_t>(n);
            }
            // JNI_ABORT releases the elements without writing back, since they were only read.
            env->ReleaseByteArrayElements(result, elements, JNI_ABORT);
        }
    }
    env->DeleteLocalRef(result);
    return rc;
}

// Builds a Java array of len bytes. With null data or len 0 nothing is copied in, so a null data
// pointer with a non-zero len gives an array of zeros. On failure the exception is cleared and
// null is returned.
jbyteArray NewArrayOf(JNIEnv *env, const uint8_t *data, uint32_t len)
{
    jbyteArray array = env->NewByteArray(static_cast<jsize>(len));
    if (array == nullptr) {
        Failed(env);
        return nullptr;
    }
    if (data != nullptr && len > 0) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(len), reinterpret_cast<const jbyte *>(data));
    }
    return array;
}

// Takes ownership of extra and frees it on every path, including a parameter failure. It calls the
// Java method with the handle's int, the extra bytes and the input bytes. The result is copied
// into buffs->out only if it fits in *buffs->outLen, and *buffs->outLen is then set to the bytes
// written.
int64_t EncDecData(void *p, void *handle, uint8_t *extra, uint32_t extraLen, KeHwBuffs *buffs, bool forEnc)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc = CheckBridgeHwEncDecDataParams(hw, forEnc ? 1 : 0, handle, buffs, &env);
    if (rc != 0) {
        free(extra);
        return rc;
    }
    jbyteArray extraArray = NewArrayOf(env, extra, extraLen);
    // The input array is built only when the extra array exists, so one null test covers both
    // allocation failures.
    jbyteArray inArray = extraArray != nullptr ? NewArrayOf(env, buffs->in, buffs->inLen) : nullptr;
    jbyteArray result = nullptr;
    if (inArray == nullptr) {
        rc = JNI_RET_ARRAY_NEW;
    } else {
        // The handle points at a block from NewHandle, and its stored uint32_t is what Java sees
        // as the key handle.
        jint h = static_cast<jint>(*static_cast<uint32_t *>(handle));
        result = static_cast<jbyteArray>(
            env->CallObjectMethod(hw->ref, forEnc ? hw->hwEncData : hw->hwDecData, h, extraArray, inArray));
        // A null result counts as a failure just like an exception, because there would be nothing
        // to copy.
        if (Failed(env) || result == nullptr) {
            JniStreamLine(JNI_LEVEL_ERROR, forEnc ? "call java hwEncData exception" : "call java hwDecData exception");
            rc = forEnc ? 3507 : 3508;
        }
    }
    if (rc == 0) {
        jsize n = env->GetArrayLength(result);
        // For example, with *outLen at 32 and a 48-byte result, this returns JNI_RET_LENGTH and
        // leaves both out and *outLen untouched.
        if (n < 0 || static_cast<uint32_t>(n) > *buffs->outLen) {
            rc = JNI_RET_LENGTH;
        } else {
            jboolean isCopy = JNI_FALSE;
            jbyte *elements = env->GetByteArrayElements(result, &isCopy);
            if (elements == nullptr) {
                Failed(env);
                rc = JNI_RET_FIELD;
            } else {
                if (n > 0) {
                    memcpy(buffs->out, elements, static_cast<size_t>(n));
                }
                *buffs->outLen = static_cast<uint32_t>(n);
                JniCleanMemory(isCopy, elements, static_cast<uint64_t>(n));
                env->ReleaseByteArrayElements(result, elements, JNI_ABORT);
            }
        }
    }
    free(extra);
    // One loop deletes whichever of the three local refs were created, skipping the ones left null
    // by an earlier failure.
    for (jobject local :
         {static_cast<jobject>(extraArray), static_cast<jobject>(inArray), static_cast<jobject>(result)}) {
        if (local != nullptr) {
            env->DeleteLocalRef(local);
        }
    }
    return rc;
}

// Unload and remove free the handle block in every case.
int64_t HandleOp(void *p, void *handle, bool remove)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc = CheckEnvAndHwCtxAndHandle(hw, handle, &env);
    // A method is chosen only when the checks passed, because hw may be null otherwise.
    jmethodID mid = rc == 0 ? (remove ? hw->hwRemoveKey : hw->hwUnLoadRootKey) : nullptr;
    if (rc == 0 && mid == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, remove ? "BridgeHwRemoveKey failed, hwCallBackCtx->hwRemoveKey is NULL"
                                              : "BridgeHwUnloadKey failed, hwCallBackCtx->hwUnLoadRootKey is NULL");
        rc = KE_RET_HW_CALLBACK;
    }
    if (rc == 0) {
        jint value = 0;
        // valueIsData is false here, so the Java method must return 0 for the operation to count
        // as done.
        if (!CallHwInt(env, hw, mid, false, &value, static_cast<jint>(*static_cast<uint32_t *>(handle)))) {
            JniStreamLine(JNI_LEVEL_ERROR, remove ? "call hwRemoveKey failed" : "call hwUnLoadRootKey failed");
            rc = remove ? 3510 : 3509;
        }
    }
    // After either call the handle block is gone, so the caller must not pass this handle again. A
    // null handle makes this free a no-op.
    free(handle);
    return rc;
}

}  // namespace

extern "C" {

// The record is allocated before the checks so that one test covers both bad parameters and a
// failed calloc. A missing static logger instance is not an error: the record is stored with a
// null ref, and BridgeLogger then drops every line. On failure ctx->loggerCtx is left unchanged.
jboolean InitJniLogger(JNIEnv *env, jobject receiver, JniContext *ctx)
{
    auto *rec = static_cast<JniLoggerCtx *>(calloc(1, sizeof(JniLoggerCtx)));
    if (env == nullptr || receiver == nullptr || ctx == nullptr || rec == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "InitJniLogger error due to param check or malloc failed\n");
        free(rec);
        return JNI_FALSE;
    }
    jclass loggerClass = nullptr;
    jobject logger = nullptr;
    // Failure here has already been reported, so only the record needs freeing.
    if (!JniFindStaticLogger(env, receiver, "InitJniLogger not find loggerClass\n", &loggerClass, &logger)) {
        free(rec);
        return JNI_FALSE;
    }
    jboolean ok = JNI_TRUE;
    if (logger == nullptr) {
        JniStreamLine(JNI_LEVEL_WARN, "not find static jnilogger instance, disable debug in jni\n");
    } else if ((rec->ref = env->NewGlobalRef(logger)) == nullptr) {
        JniTakeAside(env);
        JniStreamLine(JNI_LEVEL_ERROR, "InitJniLogger New NewGlobalRef error\n");
        ok = JNI_FALSE;
    } else {
        // A missing method stays null: lines of its level are dropped.
        for (int level = JNI_LEVEL_ERROR; level <= JNI_LEVEL_TRACE; ++level) {
            // The pending exception is taken aside after each lookup, so the next GetMethodID runs
            // with none pending even when a method is absent.
            rec->methods[level] = env->GetMethodID(loggerClass, JniLoggerMethod(level), "(Ljava/lang/String;)V");
            JniTakeAside(env);
        }
    }
    // The record is stored in the context only on success, so on a failure nothing in ctx points
    // at freed memory.
    if (ok) {
        ctx->loggerCtx = rec;
    } else {
        free(rec);
    }
    env->DeleteLocalRef(loggerClass);
    if (logger != nullptr) {
        env->DeleteLocalRef(logger);
    }
    return ok;
}

void UninitJniLogger(JNIEnv *env, JniContext *ctx)
{
    if (ctx == nullptr || ctx->loggerCtx == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "JNIEnv env is NULL when UninitJniLogger\n");
        return;
    }
    // Called with a null env, the global ref is not deleted, but the record is still cleared and
    // freed.
    JniLoggerCtx *rec = ctx->loggerCtx;
    // The logger lock keeps a line of another thread off the record while it
    // goes.
    LockLogger();
    if (rec->ref != nullptr && env != nullptr) {
        JniStreamLine(JNI_LEVEL_TRACE, "delete DeleteGlobalRef Done \n");
        env->DeleteGlobalRef(rec->ref);
    }
    ctx->loggerCtx = nullptr;
    UnLockLogger();
    // The record is zeroed before it is freed, so its stale method ids and ref do not linger in
    // freed memory.
    memset(rec, 0, sizeof(*rec));
    free(rec);
    JniStreamLine(JNI_LEVEL_TRACE, "UninitJniLogger done\n");
}

// Takes the same lock as UninitJniLogger for the whole call, so the record cannot be freed while a
// line is being delivered. The level is bounds-checked before it indexes methods, and a level
// whose method was not found is silently dropped.
void BridgeLogger(void *loggerCtx, int level, const char *text)
{
    auto *rec = static_cast<JniLoggerCtx *>(loggerCtx);
    LockLogger();
    if (rec == nullptr || rec->ref == nullptr || level < 0 || level > JNI_LEVEL_TRACE ||
        rec->methods[level] == nullptr) {
        UnLockLogger();
        return;
    }
    JNIEnv *env = nullptr;
    // These failures are reported through JniStreamLine instead of the Java logger, which avoids
    // calling back into this same path.
    if (text == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "LoggerViaRef param empty");
    } else if ((env = GetJniEnv()) == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "get env failed");
    } else {
        jstring message = env->NewStringUTF(text);
        if (message != nullptr) {
            env->CallVoidMethod(rec->ref, rec->methods[level], message);
        }
        // This one check also covers the exception left by a failed NewStringUTF, when no Java
        // call was made.
        if (env->ExceptionCheck()) {
            JniStreamLine(JNI_LEVEL_ERROR, "call BridgeLogger java exception");
            env->ExceptionClear();
        }
        if (message != nullptr) {
            env->DeleteLocalRef(message);
        }
    }
    UnLockLogger();
}

// Reads the static notifyCallback field of the receiver's class. A null instance still stores an
// empty record and returns true, so notifications are dropped instead of failing. When the
// instance exists, both method ids are required; otherwise the global ref and the record are
// released.
jboolean InitJniNotifyCallback(JNIEnv *env, jobject receiver, JniContext *ctx)
{
    if (env == nullptr || receiver == nullptr || ctx == nullptr) {
        JniLogError(env, receiver, "InitNotifyCallback error due to param check\n");
        return JNI_FALSE;
    }
    auto *rec = static_cast<JniNotifyCtx *>(calloc(1, sizeof(JniNotifyCtx)));
    if (rec == nullptr) {
        JniLogError(env, receiver, "malloc failed\n");
        return JNI_FALSE;
    }
    jclass apiClass = env->GetObjectClass(receiver);
    if (apiClass == nullptr) {
        JniLogError(env, receiver, "not find CryptoAPI class\n");
        JniLogError(env, receiver, "InitNotifyCallback SetNotifyCbImpRef failed\n");
        free(rec);
        return JNI_FALSE;
    }
    jfieldID fid = env->GetStaticFieldID(apiClass, "notifyCallback", "Lcom/tarvek/vyq/common/INotifyCallback;");
    jobject callback = nullptr;
    if (fid == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "field id notifyCallback is null\n");
        JniLogError(env, receiver, "InitNotifyCallback SetNotifyCbImpRef failed\n");
    } else {
        callback = env->GetStaticObjectField(apiClass, fid);
    }
    // The class ref is released before the field-id outcome is acted on, so both paths release it
    // once.
    env->DeleteLocalRef(apiClass);
    if (fid == nullptr) {
        free(rec);
        return JNI_FALSE;
    }
    if (callback == nullptr) {
        JniLogError(env, receiver, "not find static jniNotifyCallback instance, disable notify Callback in jni\n");
        ctx->notifyCtx = rec;
        return JNI_TRUE;
    }
    // The field value is promoted to a global ref so it survives this native call. The local ref
    // is dropped at once.
    rec->ref = env->NewGlobalRef(callback);
    env->DeleteLocalRef(callback);
    if (rec->ref == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "SetNotifyCbImpRef New NewGlobalRef error\n");
        JniLogError(env, receiver, "InitNotifyCallback SetNotifyCbImpRef failed\n");
        free(rec);
        return JNI_FALSE;
    }
    jclass cls = env->FindClass("com/tarvek/vyq/common/INotifyCallback");
    bool ok = false;
    if (cls == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "SetNotifyCbImpRef not find NotifyCallbackClass\n");
    } else {
        // mkHasChanged is looked up only when updateKsfDone was found, so ok is true only when
        // both ids are set.
        rec->updateKsfDone = env->GetMethodID(cls, "updateKsfDone", "(Ljava/lang/String;)V");
        if (rec->updateKsfDone == nullptr) {
            JniTakeAside(env);
            JniLogWarn(env, receiver, "SetNotifyCbImpRef can't find updateKsfDoneMid Mid");
        } else {
            rec->mkHasChanged = env->GetMethodID(cls, "mkHasChanged", "(Lcom/tarvek/vyq/common/VyqMkInfo;)V");
            if (rec->mkHasChanged == nullptr) {
                JniTakeAside(env);
                JniLogWarn(env, receiver, "SetNotifyCbImpRef can't find mkHasChangedMid Mid");
            } else {
                ok = true;
            }
        }
        env->DeleteLocalRef(cls);
    }
    if (!ok) {
        JniLogError(env, receiver, "InitNotifyCallback SetNotifyCbImpMethods failed\n");
        // The global ref is deleted before the record is freed, so no ref is left without an
        // owner.
        env->DeleteGlobalRef(rec->ref);
        free(rec);
        return JNI_FALSE;
    }
    ctx->notifyCtx = rec;
    JniLogTrace(env, receiver, "InitJniNotifyCallback done\n");
    return JNI_TRUE;
}

void UninitJniNotifyCallback(JNIEnv *env, jobject receiver, JniContext *ctx)
{
    if (ctx == nullptr || ctx->notifyCtx == nullptr) {
        JniLogError(env, receiver, "JNIEnv env is NULL when UninitJniNotifyCallback\n");
        return;
    }
    JniNotifyCtx *rec = ctx->notifyCtx;
    // With a null env the Java global ref cannot be deleted, but the record is still freed and the
    // context cleared.
    if (rec->ref != nullptr && env != nullptr) {
        JniLogTrace(env, receiver, "delete Notify GlobalRef Done \n");
        env->DeleteGlobalRef(rec->ref);
    }
    free(rec);
    ctx->notifyCtx = nullptr;
    JniLogTrace(env, receiver, "UninitJniNotifyCallback done\n");
}

// Reports that a key-store file was updated. A null text is sent to Java as an empty string, and a
// pending exception is cleared before returning.
void BridgeUpdateKsfDone(void *notifyCtx, const char *text)
{
    auto *rec = static_cast<JniNotifyCtx *>(notifyCtx);
    JNIEnv *env = GetJniEnv();
    if (env == nullptr || rec == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "get env or error param failed");
        return;
    }
    if (rec->ref == nullptr || rec->updateKsfDone == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "not set update ksf callback, function return");
        return;
    }
    jstring name = env->NewStringUTF(text != nullptr ? text : "");
    if (name != nullptr) {
        env->CallVoidMethod(rec->ref, rec->updateKsfDone, name);
    }
    if (Failed(env)) {
        JniStreamLine(JNI_LEVEL_ERROR, "call BridgeUpdateKsfDone java exception");
    }
    if (name != nullptr) {
        env->DeleteLocalRef(name);
    }
}

void BridgeMkHasChanged(void *notifyCtx, const KeMkInfo *info)
{
    auto *rec = static_cast<JniNotifyCtx *>(notifyCtx);
    // The record is checked before an env is fetched, so an unset callback costs no JNI work.
    if (rec == nullptr || rec->ref == nullptr || rec->mkHasChanged == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "not set mk has changed callback, function return");
        return;
    }
    if (info == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "mk info is null, function return");
        return;
    }
    JNIEnv *env = GetJniEnv();
    if (env == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "get env failed");
    }
    // NewMkInfo takes its exceptions aside; a callback leaves none behind,
    // but keeps one its native took aside before.
    bool asideBefore = JniHasAside() != 0;
    jobject mk = NewMkInfo(env, info);
    if (mk == nullptr) {
        // An exception taken aside by NewMkInfo is dropped only when none was aside before the
        // call, so an earlier one is still raised later.
        if (env != nullptr && !asideBefore) {
            JniDropAside(env);
        }
        JniStreamLine(JNI_LEVEL_ERROR, "failed to create VyqMkinfo in JNI");
        return;
    }
    env->CallVoidMethod(rec->ref, rec->mkHasChanged, mk);
    if (Failed(env)) {
        JniStreamLine(JNI_LEVEL_ERROR, "call BridgeMkHasChanged java exception");
    }
    env->DeleteLocalRef(mk);
}

// Unlike the notify callback, this reads the instance field hardCallBack of the receiver. A null
// instance stores a record with a null ref and null ids and still succeeds. Initialize then
// refuses enableHw == 1 for it.
jboolean InitJniHwCallBack(JNIEnv *env, jobject receiver, JniContext *ctx)
{
    if (env == nullptr || receiver == nullptr || ctx == nullptr) {
        JniLogError(env, receiver, "InitJniHwCallBack error due to param check\n");
        return JNI_FALSE;
    }
    auto *rec = static_cast<HwCallBackCtx *>(calloc(1, sizeof(HwCallBackCtx)));
    if (rec == nullptr) {
        JniLogError(env, receiver, "malloc failed\n");
        return JNI_FALSE;
    }
    jclass apiClass = env->GetObjectClass(receiver);
    jfieldID fid = nullptr;
    if (apiClass == nullptr) {
        JniLogError(env, receiver, "not find CryptoAPI class\n");
    } else {
        fid = env->GetFieldID(apiClass, "hardCallBack", "Lcom/tarvek/vyq/common/IHardwareCallback;");
        if (fid == nullptr) {
            JniTakeAside(env);
            JniLogError(env, receiver, "field id hardCallBack is null\n");
        }
        env->DeleteLocalRef(apiClass);
    }
    if (fid == nullptr) {
        JniLogError(env, receiver, "InitJniHwCallBack SetHWCbImpRef failed\n");
        free(rec);
        return JNI_FALSE;
    }
    jobject callback = env->GetObjectField(receiver, fid);
    if (callback == nullptr) {
        JniLogWarn(env, receiver, "not find hardCallBack instance, disable hw Callback in jni\n");
        ctx->hwCtx = rec;
        return JNI_TRUE;
    }
    rec->ref = env->NewGlobalRef(callback);
    env->DeleteLocalRef(callback);
    if (rec->ref == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "SetHWCbImpRef New NewGlobalRef error\n");
        JniLogError(env, receiver, "InitJniHwCallBack SetHWCbImpRef failed\n");
        free(rec);
        return JNI_FALSE;
    }
    // The method ids are resolved only after the global ref exists. On failure that ref is deleted
    // before the record is freed.
    if (!SetHwMethods(env, receiver, rec)) {
        JniLogError(env, receiver, "InitJniHwCallBack SetHwCbImpMethods failed\n");
        env->DeleteGlobalRef(rec->ref);
        free(rec);
        return JNI_FALSE;
    }
    ctx->hwCtx = rec;
    return JNI_TRUE;
}

void UninitJniHwCallBack(JNIEnv *env, jobject receiver, JniContext *ctx)
{
    if (ctx == nullptr || ctx->hwCtx == nullptr) {
        JniLogError(env, receiver, "JNIEnv env is NULL when UninitJniHwCallBack\n");
        return;
    }
    HwCallBackCtx *rec = ctx->hwCtx;
    // As with the other records, a null env skips the DeleteGlobalRef but still frees the record.
    if (rec->ref != nullptr && env != nullptr) {
        JniLogTrace(env, receiver, "delete HwCallBack GlobalRef Done \n");
        env->DeleteGlobalRef(rec->ref);
    }
    free(rec);
    ctx->hwCtx = nullptr;
    JniLogTrace(env, receiver, "UninitJniHwCallBack done\n");
}

// *env is always written, and a missing env is reported before hw is looked at. Returns 0 only
// when env, hw and hw->ref are all present.
uint32_t CheckEnvAndHwCtx(const HwCallBackCtx *hw, JNIEnv **env)
{
    *env = GetJniEnv();
    if (*env == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "CheckEnvAndHwCtx failed, JniEnv is NULL.");
        return JNI_RET_NO_ENV;
    }
    if (hw == nullptr || hw->ref == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "CheckEnvAndHwCtx failed, hwCallBackCtx or hwCallBackCtx->ref is NULL.");
        return JNI_RET_HW_NO_REF;
    }
    return 0;
}

uint32_t CheckEnvAndHwCtxAndHandle(const HwCallBackCtx *hw, const void *handle, JNIEnv **env)
{
    uint32_t rc = CheckEnvAndHwCtx(hw, env);
    if (rc != 0) {
        return rc;
    }
    // This check comes after CheckEnvAndHwCtx, so a missing ref is reported ahead of a null
    // handle.
    if (handle == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "CheckEnvAndHwCtxAndHandle failed, handle is NULL.");
        return JNI_RET_HW_NO_HANDLE;
    }
    return 0;
}

// Dereferences hw without a null test, so it must run after CheckEnvAndHwCtx has passed, as
// GetExtraData does.
uint32_t CheckHwGetEncDecExtraDataParams(const HwCallBackCtx *hw, int forEnc, uint8_t **data, uint32_t *len)
{
    if ((forEnc ? hw->hwGetEncExtraData : hw->hwGetDecExtraData) == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR,
                      forEnc ? "CheckHwGetEncDecExtraDataParams failed, hwCallBackCtx->hwGetEncExtraData is NULL."
                             : "CheckHwGetEncDecExtraDataParams failed, hwCallBackCtx->hwGetDecExtraData is NULL.");
        return KE_RET_HW_CALLBACK;
    }
    if (data == nullptr || len == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "CheckHwGetEncDecExtraDataParams failed, dataBuff or dataLen is NULL.");
        return KE_RET_INVALID_PARAM;
    }
    return 0;
}

// The checks run in this order: env, ref, handle, then the buffer pointers, then the method id.
// The first failure decides the returned code.
uint32_t CheckBridgeHwEncDecDataParams(const HwCallBackCtx *hw, int forEnc, const void *handle, const KeHwBuffs *buffs,
                                       JNIEnv **env)
{
    uint32_t rc = CheckEnvAndHwCtxAndHandle(hw, handle, env);
    if (rc != 0) {
        return rc;
    }
    // buffs->outLen must be non-null, because it is both the capacity read before the copy and the
    // length written after it.
    if (buffs == nullptr || buffs->in == nullptr || buffs->out == nullptr || buffs->outLen == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "CheckBridgeHwEncDecDataParams failed, buffs param error.");
        return KE_RET_INVALID_PARAM;
    }
    if ((forEnc ? hw->hwEncData : hw->hwDecData) == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, forEnc
                                           ? "CheckBridgeHwEncDecDataParams failed, hwCallBackCtx->hwEncData is NULL"
                                           : "CheckBridgeHwEncDecDataParams failed, hwCallBackCtx->hwDecData is NULL");
        return KE_RET_HW_CALLBACK;
    }
    return 0;
}

int64_t BridgeHwDecData(void *hw, void *handle, uint8_t *extra, uint32_t extraLen, KeHwBuffs *buffs)
{
    return EncDecData(hw, handle, extra, extraLen, buffs, false);
}

int64_t BridgeHwEncData(void *hw, void *handle, uint8_t *extra, uint32_t extraLen, KeHwBuffs *buffs)
{
    return EncDecData(hw, handle, extra, extraLen, buffs, true);
}

int64_t BridgeHwGetCipherLen(void *p, uint32_t plainLen, uint32_t *cipherLen)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc = CheckMethod(hw, &HwCallBackCtx::hwGetCipherLen,
                              "BridgeHwGetCipherLen failed, hwCallBackCtx->hwGetCipherLen is NULL.", &env);
    if (rc != 0) {
        return rc;
    }
    if (cipherLen == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "BridgeHwGetCipherLen failed, ciphertextLen is NULL.");
        return KE_RET_INVALID_PARAM;
    }
    jint value = 0;
    // The returned int is taken as the length as it is and converted to uint32_t. *cipherLen is
    // written even when the call failed.
    bool ok = CallHwInt(env, hw, hw->hwGetCipherLen, true, &value, static_cast<jint>(plainLen));
    *cipherLen = static_cast<uint32_t>(value);
    if (!ok) {
        JniStreamLine(JNI_LEVEL_ERROR, "call hwGetCipherLen exception");
        return 3506;
    }
    return 0;
}

int64_t BridgeHwGetEncExtraData(void *hw, uint8_t **data, uint32_t *len)
{
    return GetExtraData(hw, data, len, true);
}

int64_t BridgeHwGetDecExtraData(void *hw, uint8_t **data, uint32_t *len)
{
    return GetExtraData(hw, data, len, false);
}

int64_t BridgeHwGetPersistentDataLen(void *p, uint32_t *len)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc =
        CheckMethod(hw, &HwCallBackCtx::hwGetPersistentDataLen,
                    "BridgeHwGetPersistentDataLen failed, hwCallBackCtx->hwGetPersistentDataLen is NULL.", &env);
    if (rc != 0) {
        return rc;
    }
    if (len == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "BridgeHwGetPersistentDataLen failed, len is NULL.");
        return KE_RET_INVALID_PARAM;
    }
    jint value = 0;
    // *len is written only after a successful call, so a failure leaves the caller's value
    // untouched.
    if (!CallHwInt(env, hw, hw->hwGetPersistentDataLen, true, &value)) {
        JniStreamLine(JNI_LEVEL_ERROR, "call hwGetPersistentDataLen java exception");
        return 3502;
    }
    *len = static_cast<uint32_t>(value);
    return 0;
}

// *handle must be null on entry, so an existing handle is never overwritten. The Java int from
// hwLoadRootKey becomes the new handle block, and the caller owns it until unload or remove.
int64_t BridgeHwLoadRootkey(void *p, const uint8_t *data, uint32_t len, void **handle)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc = CheckMethod(hw, &HwCallBackCtx::hwLoadRootKey,
                              "BridgeHwLoadRootkey failed, hwCallBackCtx->hwLoadRootKey is NULL.", &env);
    if (rc != 0) {
        return rc;
    }
    if (len == 0 || handle == nullptr || data == nullptr || *handle != nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR,
                      "BridgeHwLoadRootkey failed, persistentData or persistentDataLen or handle is NULL.");
        return KE_RET_INVALID_PARAM;
    }
    jbyteArray array = NewArrayOf(env, data, len);
    if (array == nullptr) {
        return JNI_RET_ARRAY_NEW;
    }
    jint value = 0;
    if (!CallHwInt(env, hw, hw->hwLoadRootKey, true, &value, array)) {
        JniStreamLine(JNI_LEVEL_ERROR, "call hwLoadRootKey exception");
        rc = 3505;
    } else {
        // The handle is allocated only after Java accepted the data. A failed malloc therefore
        // leaves *handle null even though Java has already loaded the key.
        uint32_t *block = NewHandle(value);
        if (block == nullptr) {
            rc = KE_RET_NO_MEMORY;
        } else {
            *handle = block;
        }
    }
    env->DeleteLocalRef(array);
    return rc;
}

// On entry *len is the capacity of data; on success it is the number of bytes written. Java
// returns an object whose byteArr holds the persistent data and whose intVal holds the handle. For
// example, with *len 64 and a 40-byte byteArr, 40 bytes are copied and *len becomes 40.
int64_t BridgeHwNewRootKey(void *p, uint8_t *data, uint32_t *len, void **handle)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc = CheckMethod(hw, &HwCallBackCtx::hwNewRootKey,
                              "BridgeHwNewRootKey failed, hwCallBackCtx->hwNewRootKey is NULL.", &env);
    if (rc != 0) {
        return rc;
    }
    if (data == nullptr || len == nullptr || handle == nullptr || *handle != nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR,
                      "BridgeHwNewRootKey failed, persistentData or persistentDataLen or handle is error.");
        return KE_RET_INVALID_PARAM;
    }
    jclass refClass = env->FindClass("com/tarvek/vyq/common/JNIRefObj");
    if (refClass == nullptr) {
        Failed(env);
        JniStreamLine(JNI_LEVEL_ERROR, "Find Integer class error");
        return JNI_RET_CLASS;
    }
    jfieldID intFid = env->GetFieldID(refClass, "intVal", "I");
    // byteArr is looked up only when intVal was found, so one null test on arrFid covers both
    // lookups.
    jfieldID arrFid = intFid != nullptr ? env->GetFieldID(refClass, "byteArr", "[B") : nullptr;
    env->DeleteLocalRef(refClass);
    if (arrFid == nullptr) {
        Failed(env);
        JniStreamLine(JNI_LEVEL_ERROR, "not find intVal or byteArr failed");
        return JNI_RET_FIELD;
    }
    jobject result = env->CallObjectMethod(hw->ref, hw->hwNewRootKey);
    jbyteArray array = nullptr;
    if (Failed(env) || result == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "call hwNewRootKey exception or return is null");
        rc = 3504;
    } else if ((array = static_cast<jbyteArray>(env->GetObjectField(result, arrFid))) == nullptr) {
        JniStreamLine(JNI_LEVEL_ERROR, "persist data is null");
        rc = JNI_RET_FIELD;
    } else {
        jsize n = env->GetArrayLength(array);
        // The size check comes before any output is touched, so a short buffer leaves data, *len
        // and *handle as they were.
        if (static_cast<uint32_t>(n) > *len) {
            JniStreamF(JNI_LEVEL_ERROR, "Buffer not enough the persistentDataLe %u the dest len %u", *len,
                       static_cast<uint32_t>(n));
            rc = JNI_RET_LENGTH;
        } else {
            jbyte *elements = env->GetByteArrayElements(array, nullptr);
            if (elements == nullptr) {
                Failed(env);
                JniStreamLine(JNI_LEVEL_ERROR, "get array element failed");
                rc = JNI_RET_ARRAY_ELEMENTS;
            } else {
                // The handle block is allocated before the copy, so a failed malloc leaves data,
                // *len and *handle unchanged.
                uint32_t *block = NewHandle(env->GetIntField(result, intFid));
                if (block == nullptr) {
                    JniStreamLine(JNI_LEVEL_ERROR, "malloc failed");
                    rc = KE_RET_NO_MEMORY;
                } else {
                    if (n > 0) {
                        memcpy(data, elements, static_cast<size_t>(n));
                    }
                    *len = static_cast<uint32_t>(n);
                    *handle = block;
                }
                env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
            }
        }
    }
    if (rc != 0) {
        JniStreamLine(JNI_LEVEL_ERROR, "GetPersistentData failed");
    }
    if (array != nullptr) {
        env->DeleteLocalRef(array);
    }
    if (result != nullptr) {
        env->DeleteLocalRef(result);
    }
    return rc;
}

// Both numeric parameters are ignored. The Java method must return 0 for success.
int64_t BridgeHwInitKeyMgr(void *p, uint64_t, uint32_t)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc = CheckMethod(hw, &HwCallBackCtx::hwInitKeyMgr,
                              "BridgeHwInitKeyMgr failed, hwCallBackCtx->hwInitKeyMgr is NULL.", &env);
    if (rc != 0) {
        return rc;
    }
    jint value = 0;
    if (!CallHwInt(env, hw, hw->hwInitKeyMgr, false, &value)) {
        JniStreamLine(JNI_LEVEL_ERROR, "call hwInitKeyMgr java failed");
        return 3503;
    }
    return 0;
}

int64_t BridgeHwUnloadKey(void *hw, void *handle)
{
    return HandleOp(hw, handle, false);
}

int64_t BridgeHwRemoveKey(void *hw, void *handle)
{
    return HandleOp(hw, handle, true);
}

int64_t BridgeHwUninitKeyMgr(void *p)
{
    auto *hw = static_cast<HwCallBackCtx *>(p);
    JNIEnv *env = nullptr;
    uint32_t rc = CheckMethod(hw, &HwCallBackCtx::hwUinitKeyMgr,
                              "BridgeHwUninitKeyMgr failed, hwCallBackCtx->hwUinitKeyMgr is NULL", &env);
    if (rc != 0) {
        return rc;
    }
    jint value = 0;
    // As with the other status calls, Java must return 0, or the call fails with its own code.
    if (!CallHwInt(env, hw, hw->hwUinitKeyMgr, false, &value)) {
        JniStreamLine(JNI_LEVEL_ERROR, "call hwUinitKeyMgr failed");
        return 3511;
    }
    return 0;
}

}  // extern "C"
