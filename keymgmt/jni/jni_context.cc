// keInitializeNative and keFinalize: one caller-held key-management context
// per handle, with its Java callback records and, in image mode, the copies
// of the two key-store images.
#include <cstdlib>
#include <cstring>

#include "chkmem.h"
#include "keymgmt/jni/vyqjni_internal.h"

namespace {

// Pairs the Java name of an int config field with the line logged when its field id is not found.
struct IntField {
    const char *name;
    const char *missing;
};

// Field order of the configuration, as read.
enum ConfField {
    kDomainCount,
    kRole,
    kQndAlgId,
    kHmacAlgId,
    kInnerSymm,
    kInnerHash,
    kInnerHmac,
    kInnerKdf,
    kWorkKeyIter,
    kRootKeyIter,
    kProcLockPerm,
    kEnableHw,
    kSemKey,
    // Counts the members above and sizes kIntFields, ConfIds::ints and FillConfig's value array. A
    // new member needs a kIntFields entry at the same position.
    kIntFieldCount
};

// Entries are indexed by ConfField, so their order must follow the enum exactly.
const IntField kIntFields[kIntFieldCount] = {
    {"domainCount", "find domainCount fid error"},
    {"role", "find role fid error"},
    {"qndAlgId", "find qndAlgId fid error"},
    {"hmacAlgId", "find hmacAlgId fid error"},
    {"innerSymmAlgId", "find innerSymmAlgId fid error"},
    {"innerHashAlgId", "find innerHashAlgId fid error"},
    {"innerHmacAlgId", "find innerHmacAlgId fid error"},
    {"innerKdfAlgId", "find innerKdfAlgId fid error"},
    {"workKeyIter", "find workKeyIter fid error"},
    {"rootKeyIter", "find rootKeyIter fid error"},
    {"procLockPerm", "find procLockPerm fid error"},
    {"enableHw", "find keyProtectScheme fid error"},
    {"semKey", "find sem key fid error"},
};

// Holds the field ids of the two path strings and, indexed by ConfField, of the thirteen int
// fields.
struct ConfIds {
    jfieldID primary;
    jfieldID standby;
    jfieldID ints[kIntFieldCount];
};

// Looks up every field id on the config class and stops at the first one that is missing. It
// returns true only when all fifteen ids are set.
bool GetFieldIds(JNIEnv *env, jobject self, ConfIds *ids)
{
    jclass cls = env->FindClass("com/tarvek/vyq/entity/VyqInitConfig");
    if (cls == nullptr) {
        JniTakeAside(env);
        JniLogError(env, self, "find class error for VyqInitConfig");
        JniLogError(env, self, "get field id from jclass error");
        return false;
    }
    bool ok = false;
    ids->primary = env->GetFieldID(cls, "primaryKeyStoreFile", "Ljava/lang/String;");
    if (ids->primary == nullptr) {
        JniLogError(env, self, "find primaryKsf fid error");
    } else if ((ids->standby = env->GetFieldID(cls, "standbyKeyStoreFile", "Ljava/lang/String;")) == nullptr) {
        JniLogError(env, self, "find standbyKsf fid error");
    } else {
        ok = true;
        for (int i = 0; i < kIntFieldCount && ok; ++i) {
            ids->ints[i] = env->GetFieldID(cls, kIntFields[i].name, "I");
            if (ids->ints[i] == nullptr) {
                JniTakeAside(env);
                JniLogError(env, self, kIntFields[i].missing);
                // For indexes qndAlgId through enableHw, an extra summary line is written after
                // the field's own line.
                if (i >= kQndAlgId && i <= kEnableHw) {
                    JniLogError(env, self, "get fid alg or get fid proc perm or get key protect scheme error");
                }
                ok = false;
            }
        }
    }
    // Takes aside any exception still pending, including one from a failed string-field lookup,
    // which was not taken aside when it happened.
    JniTakeAside(env);
    if (!ok) {
        JniLogError(env, self, "get field id from jclass error");
    }
    env->DeleteLocalRef(cls);
    return ok;
}

// The eleven integer members besides domainCount and role; every line is
// written whatever the verdict.
bool CheckMembers(JNIEnv *env, jobject self, const uint32_t *v)
{
    // enableHw accepts only 0 or 1.
    bool ok = v[kEnableHw] <= 1;
    if (!ok) {
        JniLogError(env, self, "enableHw must 0 or 1");
    }
    // procLockPerm must lie in 384..432 inclusive. This and the next two checks fail with no line
    // of their own, leaving only the final summary.
    if (v[kProcLockPerm] < 384 || v[kProcLockPerm] > 432) {
        ok = false;
    }
    if (v[kSemKey] < KE_SEM_KEY_MIN || v[kSemKey] > KE_SEM_KEY_MAX) {
        ok = false;
    }
    // The ids are compared as signed, so a negative Java value fails. For example, -1 is read as
    // 0xFFFFFFFF, then cast back to -1, which is below 1.
    if (static_cast<int32_t>(v[kQndAlgId]) < 1 || static_cast<int32_t>(v[kHmacAlgId]) < 1) {
        ok = false;
    }
    if (static_cast<int32_t>(v[kInnerSymm]) < 1) {
        JniLogError(env, self, "innerSymFlag failed");
        ok = false;
    }
    if (static_cast<int32_t>(v[kInnerHash]) < 1) {
        JniLogError(env, self, "innerHashFlag failed");
        ok = false;
    }
    if (static_cast<int32_t>(v[kInnerHmac]) < 1) {
        JniLogError(env, self, "innerHmacFlag failed");
        ok = false;
    }
    if (static_cast<int32_t>(v[kInnerKdf]) < 1) {
        JniLogF(env, self, JNI_LEVEL_ERROR, " innerKdfFlag failed algId= %i", static_cast<int32_t>(v[kInnerKdf]));
        ok = false;
    }
    if (static_cast<int32_t>(v[kWorkKeyIter]) < 1) {
        JniLogError(env, self, "workKeyIterFlag failed");
        ok = false;
    }
    if (static_cast<int32_t>(v[kRootKeyIter]) < 1) {
        JniLogError(env, self, "rootKeyIterFlag failed");
        ok = false;
    }
    if (!ok) {
        JniLogError(env, self, "check config member failed");
    }
    return ok;
}

// Holds both Java path strings and their UTF chars. ReleaseNames undoes whichever parts are
// non-null, so it is safe after a partial read.
struct Names {
    jstring primary = nullptr;
    jstring standby = nullptr;
    const char *primaryChars = nullptr;
    const char *standbyChars = nullptr;
};

void ReleaseNames(JNIEnv *env, Names *n)
{
    if (n->primaryChars != nullptr) {
        env->ReleaseStringUTFChars(n->primary, n->primaryChars);
    }
    if (n->standbyChars != nullptr) {
        env->ReleaseStringUTFChars(n->standby, n->standbyChars);
    }
    if (n->primary != nullptr) {
        env->DeleteLocalRef(n->primary);
    }
    if (n->standby != nullptr) {
        env->DeleteLocalRef(n->standby);
    }
}

bool ReadNames(JNIEnv *env, jobject self, jobject jconf, const ConfIds &ids, Names *n)
{
    n->primary = static_cast<jstring>(env->GetObjectField(jconf, ids.primary));
    if (n->primary == nullptr) {
        JniLogError(env, self, "get fid primaryKeyStoreFile error");
        return false;
    }
    n->standby = static_cast<jstring>(env->GetObjectField(jconf, ids.standby));
    if (n->standby == nullptr) {
        JniLogError(env, self, "get fid standbyKeyStoreFile error");
        return false;
    }
    n->primaryChars = env->GetStringUTFChars(n->primary, nullptr);
    // The standby chars are fetched only when the primary ones were, so a null standbyChars stands
    // for either failure.
    n->standbyChars = n->primaryChars != nullptr ? env->GetStringUTFChars(n->standby, nullptr) : nullptr;
    if (n->standbyChars == nullptr) {
        JniTakeAside(env);
        return false;
    }
    return true;
}

// Both char pointers must be non-null, which ReadNames guarantees on success. Each path must be
// shorter than KE_PATH_LEN so it fits with its terminator.
bool CheckNames(JNIEnv *env, jobject self, const Names &n)
{
    if (n.primaryChars[0] == '\0' || n.standbyChars[0] == '\0') {
        JniLogError(env, self, "ksf null or empty");
        JniLogError(env, self, "check config member failed");
        return false;
    }
    if (strlen(n.primaryChars) >= KE_PATH_LEN || strlen(n.standbyChars) >= KE_PATH_LEN) {
        JniLogError(env, self, "ksf length check error");
        JniLogError(env, self, "check config member failed");
        return false;
    }
    return true;
}

// With files false (image mode), the path strings are neither read nor copied. domainCount and
// role are read and checked before the other eleven ints are read. cfg is written only after every
// check has passed.
bool FillConfig(JNIEnv *env, jobject self, jobject jconf, const ConfIds &ids, bool files, KeInitConfigEx *cfg)
{
    Names names;
    if (files && !ReadNames(env, self, jconf, ids, &names)) {
        ReleaseNames(env, &names);
        return false;
    }
    uint32_t v[kIntFieldCount];
    v[kDomainCount] = static_cast<uint32_t>(env->GetIntField(jconf, ids.ints[kDomainCount]));
    v[kRole] = static_cast<uint32_t>(env->GetIntField(jconf, ids.ints[kRole]));
    bool ok = !files || CheckNames(env, self, names);
    // Unsigned wraparound makes this a range test of 2..1023. For example, 1 gives 0xFFFFFFFF and
    // is rejected, 2 gives 0 and 1023 gives 1021 and both pass, and 1024 gives 1022 and is
    // rejected.
    if (ok && v[kDomainCount] - 2u > 1021u) {
        JniLogError(env, self, "domainCount check error");
        JniLogError(env, self, "check config member failed");
        ok = false;
    }
    if (ok && v[kRole] > 1) {
        JniLogError(env, self, "vyq init role check error");
        JniLogError(env, self, "check config member failed");
        ok = false;
    }
    if (ok) {
        for (int i = kQndAlgId; i < kIntFieldCount; ++i) {
            v[i] = static_cast<uint32_t>(env->GetIntField(jconf, ids.ints[i]));
        }
        ok = CheckMembers(env, self, v);
    }
    if (ok && files) {
        // The bounded copies cannot overrun the paths, whose lengths CheckNames already limited.
        if (strncpy_s(cfg->config.primaryKeyStoreFile, KE_PATH_LEN, names.primaryChars, KE_PATH_LEN - 1) != 0) {
            JniLogError(env, self, "copy primaryKsf error");
            ok = false;
        } else if (strncpy_s(cfg->config.standbyKeyStoreFile, KE_PATH_LEN, names.standbyChars, KE_PATH_LEN - 1) != 0) {
            JniLogError(env, self, "copy standbyKsf error");
            ok = false;
        }
    }
    if (ok) {
        KeInitConfig &c = cfg->config;
        c.domainCount = static_cast<int32_t>(v[kDomainCount]);
        c.role = v[kRole];
        c.qndAlgId = v[kQndAlgId];
        c.hmacAlgId = v[kHmacAlgId];
        c.innerSymmAlgId = v[kInnerSymm];
        c.innerHashAlgId = v[kInnerHash];
        c.innerHmacAlgId = v[kInnerHmac];
        c.innerKdfAlgId = v[kInnerKdf];
        c.workKeyIter = v[kWorkKeyIter];
        c.rootKeyIter = static_cast<int32_t>(v[kRootKeyIter]);
        c.procLockPerm = v[kProcLockPerm];
        c.semKey = v[kSemKey];
        cfg->enableHw = v[kEnableHw];
        cfg->hwParam32 = 0;
        cfg->hwParam64 = 0;
    }
    // In image mode the Names stay default-initialized, so this release does nothing.
    ReleaseNames(env, &names);
    return ok;
}

bool GetCfgFromJconf(JNIEnv *env, jobject self, jobject jconf, const JniContext *imgs, KeInitConfigEx *cfg)
{
    ConfIds ids;
    memset(&ids, 0, sizeof(ids));
    // Image mode is chosen when a primary image was copied. The extension then gets version 1 and,
    // instead of paths, text holding each image's address and length in the form "%p_%u".
    bool files = imgs->primaryImage == nullptr;
    bool ok = GetFieldIds(env, self, &ids) && FillConfig(env, self, jconf, ids, files, cfg);
    if (ok && !files) {
        cfg->config.version = 1;
        memset(cfg->config.primaryKeyStoreFile, 0, KE_PATH_LEN);
        memset(cfg->config.standbyKeyStoreFile, 0, KE_PATH_LEN);
        snprintf_s(cfg->config.primaryKeyStoreFile, KE_PATH_LEN, KE_PATH_LEN - 1, "%p_%u",
                   static_cast<void *>(imgs->primaryImage), imgs->primaryImageLen);
        snprintf_s(cfg->config.standbyKeyStoreFile, KE_PATH_LEN, KE_PATH_LEN - 1, "%p_%u",
                   static_cast<void *>(imgs->standbyImage), imgs->standbyImageLen);
    }
    if (!ok) {
        JniLogError(env, self, "GetCfgFromJconf failed.");
    }
    return ok;
}

// Copies the Java array into a malloc'd buffer owned by the caller. The Java elements are always
// released with JNI_ABORT, since they were only read.
uint32_t CopyImage(JNIEnv *env, jobject self, jbyteArray array, uint8_t **copy, uint32_t *copyLen)
{
    jbyte *elements = nullptr;
    jsize len = 0;
    jboolean isCopy = JNI_FALSE;
    uint32_t rc = KeGetByteArray(env, self, array, &elements, &len, &isCopy);
    if (rc != 0) {
        return rc;
    }
    *copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(len)));
    if (*copy == nullptr) {
        rc = KE_RET_NO_MEMORY;
    } else {
        memcpy(*copy, elements, static_cast<size_t>(len));
        *copyLen = static_cast<uint32_t>(len);
    }
    JniCleanMemory(isCopy, elements, static_cast<uint64_t>(len));
    env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
    return rc;
}

// Zeroes the image before freeing it, then leaves the pointer null and the length 0, so a second
// call does nothing.
void WipeImage(uint8_t **image, uint32_t *len)
{
    if (*image != nullptr) {
        memset_s(*image, *len, 0, *len);
        free(*image);
    }
    *image = nullptr;
    *len = 0;
}

// Either both images are kept, or both are wiped and freed.
uint32_t KeGetKsfMemFromJni(JNIEnv *env, jobject self, jbyteArray primary, jbyteArray standby, JniContext *imgs)
{
    uint32_t rc = CopyImage(env, self, primary, &imgs->primaryImage, &imgs->primaryImageLen);
    if (rc == 0) {
        rc = CopyImage(env, self, standby, &imgs->standbyImage, &imgs->standbyImageLen);
    }
    if (rc != 0) {
        WipeImage(&imgs->primaryImage, &imgs->primaryImageLen);
        WipeImage(&imgs->standbyImage, &imgs->standbyImageLen);
    }
    return rc;
}

// Stores the native handle in the receiver's long field context. It fails when the class or field
// cannot be found or an exception is pending.
bool SetLongVal(JNIEnv *env, jobject self, jlong value)
{
    jclass cls = env->GetObjectClass(self);
    if (cls == nullptr) {
        JniLogError(env, self, "SetLongVal failed.");
        return false;
    }
    jfieldID fid = env->GetFieldID(cls, "context", "J");
    if (JniTakeAside(env) || fid == nullptr) {
        JniLogError(env, self, "SetLongVal ExceptionOccurred for context");
        JniLogError(env, self, "SetLongVal failed.");
        env->DeleteLocalRef(cls);
        return false;
    }
    env->SetLongField(self, fid, value);
    env->DeleteLocalRef(cls);
    return true;
}

// Clears the receiver's context field when it still holds this handle.
void ClearLongVal(JNIEnv *env, jobject self, jlong value)
{
    jclass cls = env->GetObjectClass(self);
    if (cls == nullptr) {
        return;
    }
    jfieldID fid = env->GetFieldID(cls, "context", "J");
    // The field is cleared only when it still equals this handle, so a receiver holding a
    // different handle keeps it.
    if (JniTakeAside(env) == 0 && fid != nullptr && env->GetLongField(self, fid) == value) {
        env->SetLongField(self, fid, 0);
    }
    env->DeleteLocalRef(cls);
}

// Positional initializer: each bridge lands in the KeHwCallBack member at its position, so the
// order must follow that struct and not the order of the Java methods.
const KeHwCallBack kHwTable = {
    BridgeHwDecData,
    BridgeHwEncData,
    BridgeHwGetCipherLen,
    BridgeHwGetEncExtraData,
    BridgeHwGetPersistentDataLen,
    BridgeHwLoadRootkey,
    BridgeHwNewRootKey,
    BridgeHwInitKeyMgr,
    BridgeHwUnloadKey,
    BridgeHwRemoveKey,
    BridgeHwGetDecExtraData,
    BridgeHwUninitKeyMgr,
};

// Runs in this order: copy the images, allocate the three blocks, set up the logger, notify and
// hardware records with their bridges, read the config, initialize the extension, register the
// handle, and store it in Java. Failures after allocation go to cleanup, which tears everything
// down. On success the images move into ctx and cfg and cbParam are freed.
uint32_t Initialize(JNIEnv *env, jobject self, jobject jconf, jbyteArray primary, jbyteArray standby)
{
    if (jconf == nullptr) {
        JniLogError(env, self, "JniKeInitialize invalid parameter");
        return KE_RET_FAILURE;
    }
    JniContext images;
    memset(&images, 0, sizeof(images));
    // Both arrays are needed for image mode; with either one null, key-store file paths are read
    // from the config instead.
    if (primary != nullptr && standby != nullptr) {
        uint32_t rc = KeGetKsfMemFromJni(env, self, primary, standby, &images);
        if (rc != 0) {
            JniLogError(env, self, "JniKeInitialize KeGetKsfMemFromJni failed");
            return rc;
        }
    }
    uint32_t rc = 0;
    auto *ctx = static_cast<JniContext *>(calloc(1, sizeof(JniContext)));
    auto *cfg = static_cast<KeInitConfigEx *>(calloc(1, sizeof(KeInitConfigEx)));
    auto *cbParam = static_cast<KeCbParam *>(calloc(1, sizeof(KeCbParam)));
    if (ctx == nullptr || cfg == nullptr || cbParam == nullptr) {
        JniLogError(env, self, "cfg or jniConText or cbParam malloc failed.");
        free(ctx);
        free(cfg);
        free(cbParam);
        rc = KE_RET_FAILURE;
        // Jumps past cleanup, which dereferences ctx, since ctx may be null here.
        goto final;
    }
    if (!InitJniLogger(env, self, ctx)) {
        JniStreamLine(JNI_LEVEL_ERROR, "Init Jni Logger failed");
        rc = KE_RET_FAILURE;
        goto cleanup;
    }
    // Each bridge is registered only after its record exists, since the record is what the bridge
    // reads.
    KeSetLoggerCallbackEx(BridgeLogger);
    if (!InitJniNotifyCallback(env, self, ctx)) {
        JniLogError(env, self, "init jni notify callabck failed");
        rc = KE_RET_FAILURE;
        goto cleanup;
    }
    KeSetUpdateKsfCallbackEx(BridgeUpdateKsfDone);
    KeSetMkHasChangedCallbackEx(BridgeMkHasChanged);
    if (!InitJniHwCallBack(env, self, ctx)) {
        JniLogError(env, self, "init jni HW callback failed");
        rc = KE_RET_FAILURE;
        goto cleanup;
    }
    if (KeSetHwCallBackEx(&kHwTable) != 0) {
        JniLogError(env, self, "set hw call back failure");
        rc = KE_RET_FAILURE;
        goto cleanup;
    }
    if (!GetCfgFromJconf(env, self, jconf, &images, cfg)) {
        rc = KE_RET_FAILURE;
        goto cleanup;
    }
    if (ctx->notifyCtx == nullptr || ctx->loggerCtx == nullptr || ctx->hwCtx == nullptr) {
        JniLogError(env, self, "SetCbParam param check error");
        rc = KE_RET_INVALID_PARAM;
        goto cleanup;
    }
    // enableHw 1 is refused when Java set no hardCallBack instance, because every hardware bridge
    // would then fail on the missing ref.
    if (cfg->enableHw == 1 && ctx->hwCtx->ref == nullptr) {
        JniLogError(env, self, "EnableHw need java object of hw callback");
        rc = KE_RET_INVALID_PARAM;
        goto cleanup;
    }
    cbParam->notifyParam = ctx->notifyCtx;
    cbParam->logParam = ctx->loggerCtx;
    cbParam->hwParam = ctx->hwCtx;
    cfg->cbParam = cbParam;
    rc = KeInitializeEx(cfg, &ctx->keCtx);
    if (rc != 0) {
        JniLogError(env, self, "init VyqExt failed.");
        goto cleanup;
    }
    if (!JniHandleAdd(ctx)) {
        JniLogError(env, self, "cfg or jniConText or cbParam malloc failed.");
        rc = KE_RET_NO_MEMORY;
        goto cleanup;
    }
    // The handle is the context's address. If storing it fails, it is first removed from the live
    // set so it cannot be looked up after the free.
    if (!SetLongVal(env, self, static_cast<jlong>(reinterpret_cast<uintptr_t>(ctx)))) {
        JniHandleRemove(ctx);
        rc = KE_RET_FAILURE;
        goto cleanup;
    }
    // ksfMode becomes 1 in image mode and stays 0 in file mode, because calloc zeroed cfg and only
    // GetCfgFromJconf sets the version.
    ctx->ksfMode = cfg->config.version;
    ctx->primaryImage = images.primaryImage;
    ctx->primaryImageLen = images.primaryImageLen;
    ctx->standbyImage = images.standbyImage;
    ctx->standbyImageLen = images.standbyImageLen;
    // cfg is wiped before it is freed, since it held the configuration handed to the extension.
    memset_s(cfg, sizeof(*cfg), 0, sizeof(*cfg));
    free(cfg);
    free(cbParam);
    JniStreamF(JNI_LEVEL_TRACE, "init vyq with ret %s", "success");
    return 0;

cleanup:
    memset_s(cfg, sizeof(*cfg), 0, sizeof(*cfg));
    free(cfg);
    free(cbParam);
    // The extension context is finalised before the callback records are torn down, while its
    // bridges can still reach them.
    if (ctx->keCtx != nullptr) {
        KeFinalizeEx(&ctx->keCtx);
    }
    // Each Uninit function returns early for a record that was never stored, so cleanup works from
    // any stage.
    UninitJniNotifyCallback(env, self, ctx);
    UninitJniHwCallBack(env, self, ctx);
    UninitJniLogger(env, ctx);
    free(ctx);
final:
    // Images reach this point only on failure; on success they have moved into ctx and are wiped
    // by JniKeFinalize instead.
    WipeImage(&images.primaryImage, &images.primaryImageLen);
    WipeImage(&images.standbyImage, &images.standbyImageLen);
    JniStreamF(JNI_LEVEL_TRACE, "init vyq with ret %s", "failed");
    return rc;
}

}  // namespace

extern "C" {

jint JniKeInitialize(JNIEnv *env, jobject self, jobject jconf, jbyteArray primary, jbyteArray standby)
{
    uint32_t rc = Initialize(env, self, jconf, primary, standby);
    // Raises to Java any exception set aside during setup, so it is thrown after the native call
    // returns.
    JniRaiseAside(env);
    return static_cast<jint>(rc);
}

jint JniKeFinalize(JNIEnv *env, jobject self, jlong handle)
{
    JniContext *ctx = JniHandleLive(handle);
    // Taken out of the live set first, so a second finalisation of the same
    // handle is refused like handle 0.
    if (ctx == nullptr || !JniHandleRemove(ctx)) {
        JniLogError(env, self, "JniKeFinalize failed, ctx is NULL.");
        JniRaiseAside(env);
        return JNI_RET_HANDLE;
    }
    // Finalises the extension first, while its callback records still exist. The logger goes last,
    // so lines written during teardown still reach Java.
    uint32_t rc = KeFinalizeEx(&ctx->keCtx);
    UninitJniNotifyCallback(env, self, ctx);
    UninitJniHwCallBack(env, self, ctx);
    JniLogF(env, self, JNI_LEVEL_TRACE, "Vyq Finalize result = %s", rc == 0 ? "success" : "failed");
    // The images belong to the context only in image mode; in file mode both pointers are null.
    if (ctx->ksfMode == 1) {
        WipeImage(&ctx->primaryImage, &ctx->primaryImageLen);
        WipeImage(&ctx->standbyImage, &ctx->standbyImageLen);
    }
    UninitJniLogger(env, ctx);
    free(ctx);
    // Runs after the free and uses only the numeric handle, clearing the Java field when it still
    // holds that value.
    ClearLongVal(env, self, handle);
    JniRaiseAside(env);
    return static_cast<jint>(rc);
}

}  // extern "C"
