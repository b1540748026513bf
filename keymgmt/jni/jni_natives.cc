// The operation natives of NativeAPI: each checks its handle and arguments,
// borrows its arrays, calls one Ex function of the extension, hands the
// result back and wipes what was secret. A Java exception raised on the way
// is taken aside and thrown again as the last step before returning.
#include <cstdlib>
#include <cstring>

#include "chkmem.h"
#include "keymgmt/jni/vyqjni_internal.h"

namespace {

// Maps the jlong handle to a live JniContext through JniHandleLive. A null text suppresses the log
// line, which HmacVerify relies on.
JniContext *Handle(JNIEnv *env, jobject self, jlong handle, const char *text)
{
    JniContext *ctx = JniHandleLive(handle);
    if (ctx == nullptr && text != nullptr) {
        JniLogError(env, self, text);
    }
    return ctx;
}

// Zeroes and then frees a malloc'd buffer. Null is skipped, and len 0 frees without zeroing.
// memset_s is used so the zeroing is not removed as a dead store before free.
void WipeFree(void *p, uint64_t len)
{
    if (p != nullptr) {
        if (len > 0) {
            memset_s(p, len, 0, len);
        }
        free(p);
    }
}

// Per-operation settings for ArrayInBytesOut: the log text for each failure point, the minimum
// input length with the code returned below it, and whether the input elements and the output
// buffer are wiped.
struct ArrayOp {
    const char *handleText;
    // minLen 0 lets an empty input through to the Ex call. minLen 1 rejects it with lenCode.
    jsize minLen;
    uint32_t lenCode;
    const char *nullText;
    const char *lenText;
    const char *elemText;
    const char *failText;
    // wipeIn clears the borrowed input before release. wipeOut zeroes the output before free.
    bool wipeIn;
    bool wipeOut;
};

// Array in, bytes out. call(ctx, elements, length, &out, &outLen) is the Ex call.
template <typename Call>
uint32_t ArrayInBytesOut(JNIEnv *env, jobject self, jlong handle, jbyteArray data, jobject ref, const ArrayOp &op,
                         bool refChecked, Call call)
{
    // The steps run in this order: handle, nulls, length, borrow, Ex call, hand-back through
    // SetStringVal, free the output, wipe the input, release. The result is the Ex code on
    // failure, otherwise SetStringVal's code.
    JniContext *ctx = Handle(env, self, handle, op.handleText);
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    // ref is checked up front only when refChecked is set. Otherwise a null ref is caught later by
    // SetStringVal, after the Ex call has already run, and gives KE_RET_FAILURE.
    if (data == nullptr || (refChecked && ref == nullptr)) {
        JniLogError(env, self, op.nullText);
        return KE_RET_INVALID_PARAM;
    }
    jsize len = env->GetArrayLength(data);
    if (len < op.minLen) {
        JniLogError(env, self, op.lenText);
        return op.lenCode;
    }
    jboolean isCopy = JNI_FALSE;
    jbyte *elements = env->GetByteArrayElements(data, &isCopy);
    if (elements == nullptr) {
        JniTakeAside(env);
        JniLogError(env, self, op.elemText);
        return JNI_RET_ARRAY_ELEMENTS;
    }
    void *out = nullptr;
    uint64_t outLen = 0;
    // call must leave *out null or set it to a buffer that free accepts, because it is freed below
    // on success and on failure alike. elements and len are passed as borrowed.
    uint32_t rc = call(ctx->keCtx, elements, len, &out, &outLen);
    if (rc != 0) {
        // The Ex code fills the %i in failText.
        JniLogF(env, self, JNI_LEVEL_ERROR, op.failText, static_cast<int>(rc));
    } else {
        rc = SetStringVal(env, self, ref, out, static_cast<int64_t>(outLen));
    }
    // SetStringVal has already copied the output into a Java array, so the native buffer is
    // released here whatever the result.
    if (op.wipeOut) {
        WipeFree(out, outLen);
    } else {
        free(out);
    }
    if (op.wipeIn) {
        JniCleanMemory(isCopy, elements, static_cast<uint64_t>(len));
    }
    // JNI_ABORT releases without copying the native buffer back into the Java array.
    env->ReleaseByteArrayElements(data, elements, JNI_ABORT);
    return rc;
}

// Encryption allows empty plaintext and wipes the plaintext. The ciphertext is freed without
// zeroing.
const ArrayOp kEncrypt = {"JniKeEncryptByDomain failed, ctx is NULL.",
                          0,
                          JNI_RET_LENGTH,
                          "JniKeEncryptByDomain failed, jplainText is NULL.",
                          "Vyq Encrypt byte data cipherText exceed the max range",
                          "JniKeEncryptByDomain ExceptionOccurred for jbyteArray plainText",
                          "Vyq Encrypt byte data with domain failed result= %i",
                          true,
                          false};
// Decryption leaves the ciphertext input as is but zeroes the plaintext output before free.
const ArrayOp kDecrypt = {"JniKeDecryptByDomain failed, ctx is NULL.",
                          0,
                          JNI_RET_LENGTH,
                          "JniKeDecryptByDomain failed, jcipherText is NULL.",
                          "Vyq Decrypt byte data cipherText exceed the max range",
                          "KeDecryptByteByDomain ExceptionOccurred for jcipherText",
                          "Vyq Decrypt byte data with domain result= %i",
                          false,
                          true};
// Re-encryption needs at least one byte and wipes neither side.
const ArrayOp kReEncrypt = {"JniKeReEncryptByDomain failed, ctx is NULL.",
                            1,
                            KE_RET_LENGTH_RANGE,
                            "JniKeReEncryptByDomain failed, jcipherText is NULL.",
                            "re-encrypt cipherTextLen exceed range",
                            "ReEncryptByDomain ExceptionOccurred for jcipherText",
                            " Vyq REencrypt with domain result= %i",
                            false,
                            false};
// HMAC allows empty input and wipes the input. The MAC output is freed without zeroing.
const ArrayOp kHmac = {"HmacByDomainInner failed, ctx is null",
                       0,
                       KE_RET_LENGTH_RANGE,
                       "HmacByDomainInner failed, jplainText is null",
                       "Vyq Hmac By Domain plainText exceed the max range",
                       "Vyq Hmac By Domain for jbyteArray plainText null.",
                       "Vyq Hmac by domain result= %i",
                       true,
                       false};
// Password protection needs at least one byte and wipes the password. Its native passes refChecked
// true, so a null ref is rejected before the Ex call.
const ArrayOp kProtect = {"JnikeProtectPwdEx failed, ctx is null.",
                          1,
                          KE_RET_LENGTH_RANGE,
                          "JnikeProtectPwdEx failed, jpwd or jrefProtectPwd is null.",
                          "JnikeProtectPwdEx jpwd len is error",
                          "JnikeProtectPwdEx jpwd is null",
                          "call JnikeProtectPwdEx error result = %i",
                          true,
                          false};

// Shared by both HMAC natives. version 1 selects KeHmacByDomainEx and any other value selects
// KeHmacByDomainV2Ex.
uint32_t HmacByDomainInner(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jobject ref,
                           int version)
{
    return ArrayInBytesOut(env, self, handle, data, ref, kHmac, false,
                           [&](KeContext *c, const jbyte *in, jsize n, void **out, uint64_t *outLen) {
                               char *mac = nullptr;
                               // The conditional picks the function itself; both take the same
                               // arguments, so one call expression serves both versions.
                               uint32_t rc = (version == 1 ? KeHmacByDomainEx : KeHmacByDomainV2Ex)(
                                   c, static_cast<uint32_t>(domain), reinterpret_cast<const uint8_t *>(in), n, &mac,
                                   outLen);
                               *out = mac;
                               return rc;
                           });
}

// Bytes out without input: the output is wiped before it is freed.
uint32_t BytesOut(JNIEnv *env, jobject self, jobject ref, uint32_t rc, void *out, uint64_t outLen, const char *failText)
{
    // rc is the result of an Ex call that has already run. On failure out is still wiped and
    // freed, and ref is not written.
    if (rc != 0) {
        JniLogF(env, self, JNI_LEVEL_ERROR, failText, static_cast<int>(rc));
        WipeFree(out, outLen);
        return rc;
    }
    rc = SetStringVal(env, self, ref, out, static_cast<int64_t>(outLen));
    WipeFree(out, outLen);
    return rc;
}

// Log texts for RegisterKey, plus nullCode, the code returned for a null key. The two register
// natives set it differently: KE_RET_FAILURE in one, KE_RET_INVALID_PARAM in the other.
struct RegisterTexts {
    const char *handleText;
    const char *nullText;
    uint32_t nullCode;
    const char *lenText;
    const char *elemText;
};

// Passes a non-empty key array to call and returns its code unchanged. There is no output to hand
// back.
template <typename Call>
uint32_t RegisterKey(JNIEnv *env, jobject self, jlong handle, jbyteArray key, const RegisterTexts &t, Call call)
{
    JniContext *ctx = Handle(env, self, handle, t.handleText);
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    if (key == nullptr) {
        JniLogError(env, self, t.nullText);
        return t.nullCode;
    }
    jsize len = env->GetArrayLength(key);
    if (len < 1) {
        JniLogError(env, self, t.lenText);
        return KE_RET_LENGTH_RANGE;
    }
    jboolean isCopy = JNI_FALSE;
    jbyte *elements = env->GetByteArrayElements(key, &isCopy);
    if (elements == nullptr) {
        JniTakeAside(env);
        JniLogError(env, self, t.elemText);
        return JNI_RET_ARRAY_ELEMENTS;
    }
    uint32_t rc = call(ctx->keCtx, elements, len);
    // The key bytes are wiped on success and on failure alike, before release.
    JniCleanMemory(isCopy, elements, static_cast<uint64_t>(len));
    env->ReleaseByteArrayElements(key, elements, JNI_ABORT);
    return rc;
}

// Log texts for MkFile: missing handle, a bad file array, a bad password array, and Ex failure
// with %i.
struct MkFileTexts {
    const char *handleText;
    const char *fileText;
    const char *pwdText;
    const char *failText;
};

// The path is copied up to its first zero byte into a buffer of our own, so
// an array without a terminating zero is never read past its end.
template <typename Call>
uint32_t MkFile(JNIEnv *env, jobject self, jlong handle, jbyteArray file, jbyteArray pwd, const MkFileTexts &t,
                Call call)
{
    JniContext *ctx = Handle(env, self, handle, t.handleText);
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    JniArray fileRec;
    JniArray pwdRec;
    // Both records start zeroed, so JniReleaseArray on a record that CheckArray never filled sees
    // null elements and does nothing.
    memset(&fileRec, 0, sizeof(fileRec));
    memset(&pwdRec, 0, sizeof(pwdRec));
    uint32_t rc = CheckArray(env, self, file, &fileRec);
    if (rc != 0) {
        JniLogError(env, self, t.fileText);
        return rc;
    }
    rc = CheckArray(env, self, pwd, &pwdRec);
    if (rc != 0) {
        JniLogError(env, self, t.pwdText);
        // Only the file array is borrowed at this point, so only it is released.
        JniReleaseArray(env, file, &fileRec, 1);
        return rc;
    }
    // strnlen stops at the array's end, so the path ends at the first zero byte or at the last
    // element. For example, the five bytes "a/b", 0, "x" give path "a/b". Three bytes with no zero
    // give all three plus an added terminator.
    size_t pathLen = strnlen(reinterpret_cast<const char *>(fileRec.elements), fileRec.length);
    auto *path = static_cast<char *>(malloc(pathLen + 1));
    if (path == nullptr) {
        rc = KE_RET_NO_MEMORY;
    } else {
        memcpy(path, fileRec.elements, pathLen);
        path[pathLen] = '\0';
        // The password length comes from a positive jsize, so narrowing it to uint32_t keeps its
        // value.
        rc = call(ctx->keCtx, path, reinterpret_cast<const uint8_t *>(pwdRec.elements),
                  static_cast<uint32_t>(pwdRec.length));
        if (rc != 0) {
            JniLogF(env, self, JNI_LEVEL_ERROR, t.failText, static_cast<int>(rc));
        }
        // The path copy is zeroed before it is freed, as is the password below.
        WipeFree(path, pathLen + 1);
    }
    // Both arrays are wiped and released on every path after both were borrowed, including a
    // malloc failure.
    JniReleaseArray(env, file, &fileRec, 1);
    JniReleaseArray(env, pwd, &pwdRec, 1);
    return rc;
}

// Imports a key store file described by a VyqImportCfg. When ksfMode is 1, image must be a
// non-empty array. It is borrowed, and importKsfName is formatted from its element address and
// length with "%p_%u". In any other mode image is ignored and the name is read from the Java field
// importKsfName.
uint32_t ImportKsf(JNIEnv *env, jobject self, jlong handle, jobject jconf, jbyteArray image)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeImportKsf failed, ctx is null.");
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    if (jconf == nullptr) {
        JniLogError(env, self, "JniKeImportKsf failed, jconf is null.");
        return KE_RET_INVALID_PARAM;
    }
    jbyte *elements = nullptr;
    jsize len = 0;
    jboolean isCopy = JNI_FALSE;
    // Outside mode 1, elements stays null, so the wipe and release at the end are skipped.
    if (ctx->ksfMode == 1) {
        if (image == nullptr) {
            JniLogError(env, self, "JniKeImportKsf failed, jksfByte is null.");
            return KE_RET_INVALID_PARAM;
        }
        uint32_t rc = KeGetByteArray(env, self, image, &elements, &len, &isCopy);
        if (rc != 0) {
            JniLogError(env, self, "JniKeImportKsf failed, KeGetByteArray failed.");
            return rc;
        }
    }
    uint32_t rc = 0;
    KeImportCfg cfg;
    // cfg is zeroed so any field not read from Java reaches KeImportKsfEx as zero.
    memset(&cfg, 0, sizeof(cfg));
    jclass cls = env->FindClass("com/tarvek/vyq/entity/VyqImportCfg");
    if (cls == nullptr) {
        JniTakeAside(env);
        JniLogError(env, self, "Find class error for VyqImportCfg");
        rc = JNI_RET_CLASS;
    } else {
        // The fields are read in the order domainId, importMode, then the name. The first failure
        // stops the chain with KE_RET_FAILURE. Java ints arrive as uint32_t.
        if (JniReadIntField(env, self, jconf, cls, "domainId", &cfg.domainId) != 0) {
            JniLogError(env, self, "import domain Id failed");
            rc = KE_RET_FAILURE;
        } else if (JniReadIntField(env, self, jconf, cls, "importMode", &cfg.importMode) != 0) {
            JniLogError(env, self, "import mode failed");
            rc = KE_RET_FAILURE;
        } else if (ctx->ksfMode == 1) {
            // The image stays borrowed across the KeImportKsfEx call below and is wiped and
            // released only after it returns.
            snprintf_s(cfg.importKsfName, KE_PATH_LEN, KE_PATH_LEN - 1, "%p_%u", static_cast<void *>(elements),
                       static_cast<uint32_t>(len));
        } else if (JniReadName(env, self, jconf, cls, "importKsfName", cfg.importKsfName) != 0) {
            JniLogError(env, self, "import ksf name failed");
            rc = KE_RET_FAILURE;
        }
        env->DeleteLocalRef(cls);
    }
    if (rc == 0) {
        rc = KeImportKsfEx(ctx->keCtx, &cfg);
    }
    // The image is wiped on every path after it was borrowed, including a class lookup failure.
    if (elements != nullptr) {
        JniCleanMemory(isCopy, elements, static_cast<uint64_t>(len));
        env->ReleaseByteArrayElements(image, elements, JNI_ABORT);
    }
    return rc;
}

// Reads exportKsfName and then domainId from a VyqExportCfg. KeExportKsfEx runs only if both reads
// succeed. Otherwise the result is KE_RET_FAILURE, or JNI_RET_CLASS when the class is missing.
uint32_t ExportKsf(JNIEnv *env, jobject self, jlong handle, jobject jconf)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeExportKsf failed, ctx is null.");
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    if (jconf == nullptr) {
        JniLogError(env, self, "JniKeExportKsf failed, jconf is null.");
        return KE_RET_INVALID_PARAM;
    }
    jclass cls = env->FindClass("com/tarvek/vyq/entity/VyqExportCfg");
    if (cls == nullptr) {
        JniTakeAside(env);
        JniLogError(env, self, "find class error for VyqExportCfg");
        return JNI_RET_CLASS;
    }
    KeExportCfg cfg;
    memset(&cfg, 0, sizeof(cfg));
    uint32_t rc = 0;
    if (JniReadName(env, self, jconf, cls, "exportKsfName", cfg.exportKsfName) != 0) {
        JniLogError(env, self, "export ksf name failed");
        rc = KE_RET_FAILURE;
    } else if (JniReadIntField(env, self, jconf, cls, "domainId", &cfg.domainId) != 0) {
        JniLogError(env, self, "export domain Id failed");
        rc = KE_RET_FAILURE;
    }
    env->DeleteLocalRef(cls);
    return rc == 0 ? KeExportKsfEx(ctx->keCtx, &cfg) : rc;
}

// Checks mac against data. The outcome goes into ref's intVal: 1 for a match, 0 for a mismatch,
// and both of these return 0. Any other Ex code is returned as is, with ref untouched. A dead
// handle is not logged here.
uint32_t HmacVerify(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jbyteArray mac, jobject ref)
{
    JniContext *ctx = Handle(env, self, handle, nullptr);
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    if (data == nullptr || mac == nullptr) {
        JniLogError(env, self, "Vyq Verify Hmac jplainText or jhmacData is null.");
        return KE_RET_INVALID_PARAM;
    }
    if (ref == nullptr) {
        JniLogError(env, self, "Vyq Verify Hmac jrefResult is null.");
        return KE_RET_INVALID_PARAM;
    }
    jsize dataLen = env->GetArrayLength(data);
    jsize macLen = env->GetArrayLength(mac);
    // A Java array never reports a negative length, so empty plaintext passes. The MAC needs at
    // least one byte.
    if (dataLen < 0) {
        JniLogError(env, self, "Vyq Verify Hmac plainText lower than the lower limit.");
        return KE_RET_LENGTH_RANGE;
    }
    if (macLen < 1) {
        JniLogError(env, self, "Vyq Verify Hmac hmacData  lower than the lower limit.");
        return KE_RET_LENGTH_RANGE;
    }
    jboolean dataCopy = JNI_FALSE;
    jbyte *dataElements = env->GetByteArrayElements(data, &dataCopy);
    if (dataElements == nullptr) {
        JniTakeAside(env);
        JniLogError(env, self, "Vyq Verify Hmac ExceptionOccurred for jbyteArray plainText");
        return JNI_RET_ARRAY_ELEMENTS;
    }
    // The MAC elements are borrowed without a copy flag and released unwiped. Only the plaintext
    // is cleared.
    jbyte *macElements = env->GetByteArrayElements(mac, nullptr);
    uint32_t rc = 0;
    if (macElements == nullptr) {
        JniTakeAside(env);
        JniCleanMemory(dataCopy, dataElements, static_cast<uint64_t>(dataLen));
        env->ReleaseByteArrayElements(data, dataElements, JNI_ABORT);
        JniLogError(env, self, "Vyq Verify Hmac ExceptionOccurred for jbyteArray jhmacData");
        return JNI_RET_ARRAY_ELEMENTS;
    }
    rc = KeHmacVerifyByDomainEx(ctx->keCtx, static_cast<uint32_t>(domain),
                                reinterpret_cast<const uint8_t *>(dataElements), dataLen,
                                reinterpret_cast<const char *>(macElements), static_cast<uint64_t>(macLen));
    JniCleanMemory(dataCopy, dataElements, static_cast<uint64_t>(dataLen));
    env->ReleaseByteArrayElements(data, dataElements, JNI_ABORT);
    env->ReleaseByteArrayElements(mac, macElements, JNI_ABORT);
    if (rc == 0) {
        SetIntVal(env, self, ref, 1);
    } else if (rc == KE_RET_MAC_MISMATCH) {
        SetIntVal(env, self, ref, 0);
        rc = 0;
    } else {
        JniLogF(env, self, JNI_LEVEL_ERROR, "Vyq Hmac Verify by domain result= %i", static_cast<int>(rc));
    }
    return rc;
}

// Verifies a password against its protected form, both non-empty. The password is wiped and the
// protected form is released unwiped. rc starts as JNI_RET_ARRAY_ELEMENTS, so a failed second
// borrow returns that code.
uint32_t VerifyPwd(JNIEnv *env, jobject self, jlong handle, jbyteArray pwd, jbyteArray prot)
{
    JniContext *ctx = Handle(env, self, handle, "JnikeVerifyPwdEx failed, ctx is null.");
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    if (pwd == nullptr || prot == nullptr) {
        JniLogError(env, self, "JnikeVerifyPwdEx failed, jpwd or jproPwd is null.");
        return KE_RET_INVALID_PARAM;
    }
    jsize pwdLen = env->GetArrayLength(pwd);
    jsize protLen = env->GetArrayLength(prot);
    if (pwdLen < 1 || protLen < 1) {
        JniLogError(env, self, "JnikeVerifyPwdEx pwd len or proPwd len error");
        return KE_RET_LENGTH_RANGE;
    }
    jboolean pwdCopy = JNI_FALSE;
    jbyte *pwdElements = env->GetByteArrayElements(pwd, &pwdCopy);
    if (pwdElements == nullptr) {
        JniTakeAside(env);
        JniLogError(env, self, "JnikeVerifyPwdEx pwd null.");
        return JNI_RET_ARRAY_ELEMENTS;
    }
    jbyte *protElements = env->GetByteArrayElements(prot, nullptr);
    uint32_t rc = JNI_RET_ARRAY_ELEMENTS;
    if (protElements == nullptr) {
        JniTakeAside(env);
    } else {
        rc = KeVerifyPwdEx(ctx->keCtx, reinterpret_cast<const uint8_t *>(pwdElements), static_cast<uint32_t>(pwdLen),
                           reinterpret_cast<const char *>(protElements), static_cast<uint32_t>(protLen));
    }
    JniCleanMemory(pwdCopy, pwdElements, static_cast<uint64_t>(pwdLen));
    env->ReleaseByteArrayElements(pwd, pwdElements, JNI_ABORT);
    // The log for a failed second borrow is written only after the password has been wiped and
    // released.
    if (protElements == nullptr) {
        JniLogError(env, self, "JnikeVerifyPwdEx proPwd null");
    } else {
        env->ReleaseByteArrayElements(prot, protElements, JNI_ABORT);
    }
    return rc;
}

// Writes the largest id into ref only when the Ex call succeeds and the id fits a non-negative
// jint. For example, id 0x80000000 reads as negative and gives KE_RET_FAILURE even with rc 0.
// Every failure here returns KE_RET_FAILURE, not the Ex code.
uint32_t GetMaxMkID(JNIEnv *env, jobject self, jlong handle, jint domain, jobject ref)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeGetMaxMkID failed, ctx null");
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    if (ref == nullptr) {
        JniLogError(env, self, "JniKeGetMaxMkID failed, jrefResult is null.");
        return KE_RET_INVALID_PARAM;
    }
    uint32_t id = 0;
    uint32_t rc = KeGetMaxMkIDEx(ctx->keCtx, static_cast<uint32_t>(domain), &id);
    if (rc == 0 && static_cast<int32_t>(id) >= 0) {
        return SetIntVal(env, self, ref, static_cast<jint>(id));
    }
    JniLogF(env, self, JNI_LEVEL_ERROR, "Vyq get max id result= %i keyId %x", static_cast<int>(rc), id);
    return KE_RET_FAILURE;
}

// Ex result 0 sets flag 1. KE_RET_KEY_NOT_EXIST sets flag 0 and returns 0. Other codes are
// returned with ref untouched. SetIntVal's result is not checked.
uint32_t IsExistMkID(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jobject ref)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeIsExistMkID fiailed, ctx is null.");
    if (ctx == nullptr) {
        return JNI_RET_HANDLE;
    }
    if (ref == nullptr) {
        JniLogError(env, self, "JniKeIsExistMkID fiailed, jrefResult is null.");
        return KE_RET_INVALID_PARAM;
    }
    uint32_t rc = KeIsExistMkIDEx(ctx->keCtx, static_cast<uint32_t>(domain), static_cast<uint32_t>(keyId));
    JniLogF(env, self, JNI_LEVEL_INFO, "call KeIsExistMkID result= %i", static_cast<int>(rc));
    if (rc == 0) {
        SetIntVal(env, self, ref, 1);
    } else if (rc == KE_RET_KEY_NOT_EXIST) {
        SetIntVal(env, self, ref, 0);
        rc = 0;
    }
    return rc;
}

// Returns a new VyqMkInfo local reference for a non-negative index, or nullptr on every failure.
// No error code reaches Java; only the log records why.
jobject GetMkInfo(JNIEnv *env, jobject self, jlong handle, jint index)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeGetMkInfo ctx null");
    if (ctx == nullptr) {
        return nullptr;
    }
    if (index < 0) {
        JniLogWarn(env, self, "id < 0 when get Mk info");
        return nullptr;
    }
    KeMkInfo info;
    if (memset_s(&info, sizeof(info), 0, sizeof(info)) != 0) {
        JniLogWarn(env, self, "memset_s for VyqMkinfo error");
        return nullptr;
    }
    uint32_t rc = KeGetMkEx(ctx->keCtx, static_cast<uint32_t>(index), &info);
    if (rc != 0) {
        JniLogF(env, self, JNI_LEVEL_ERROR, "get VyqMkinfo Error code = %d", static_cast<int>(rc));
        return nullptr;
    }
    return NewMkInfo(env, &info);
}

}  // namespace

// Evaluates expr completely, then throws again any exception taken aside, then returns from the
// enclosing function. The throw comes last so that no JNI work runs after it with the exception
// pending. Because it returns, code after it in the same branch never runs, which the natives use
// as an early exit.
#define JNI_RETURN(env, expr)                \
    do {                                     \
        auto jniResult = (expr);             \
        JniRaiseAside(env);                  \
        return static_cast<jint>(jniResult); \
    } while (0)

extern "C" {

jint JniKeEncryptByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jobject ref)
{
    JNI_RETURN(env, ArrayInBytesOut(env, self, handle, data, ref, kEncrypt, false,
                                    [&](KeContext *c, const jbyte *in, jsize n, void **out, uint64_t *outLen) {
                                        char *cipher = nullptr;
                                        uint32_t len = 0;
                                        // The Ex call reports a uint32_t length, which widens to
                                        // the uint64_t outLen.
                                        uint32_t rc = KeEncryptByDomainEx(c, static_cast<uint32_t>(domain),
                                                                          reinterpret_cast<const uint8_t *>(in), n,
                                                                          &cipher, &len);
                                        *out = cipher;
                                        *outLen = len;
                                        return rc;
                                    }));
}

jint JniKeDecryptByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jobject ref)
{
    JNI_RETURN(env, ArrayInBytesOut(env, self, handle, data, ref, kDecrypt, false,
                                    [&](KeContext *c, const jbyte *in, jsize n, void **out, uint64_t *outLen) {
                                        uint8_t *plain = nullptr;
                                        int32_t len = 0;
                                        uint32_t rc =
                                            KeDecryptByDomainEx(c, static_cast<uint32_t>(domain),
                                                                reinterpret_cast<const char *>(in), n, &plain, &len);
                                        *out = plain;
                                        *outLen = len > 0 ? static_cast<uint64_t>(len) : 0;
                                        return rc;
                                    }));
}

jint JniKeReEncryptByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jobject ref)
{
    JNI_RETURN(env, ArrayInBytesOut(env, self, handle, data, ref, kReEncrypt, false,
                                    [&](KeContext *c, const jbyte *in, jsize n, void **out, uint64_t *outLen) {
                                        char *cipher = nullptr;
                                        uint32_t len = 0;
                                        uint32_t rc =
                                            KeReEncryptByDomainEx(c, static_cast<uint32_t>(domain),
                                                                  reinterpret_cast<const char *>(in), n, &cipher, &len);
                                        *out = cipher;
                                        *outLen = len;
                                        return rc;
                                    }));
}

jint JniKeHmacByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jobject ref)
{
    JNI_RETURN(env, HmacByDomainInner(env, self, handle, domain, data, ref, 1));
}

jint JniKeHmacByDomainV2(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jobject ref)
{
    JNI_RETURN(env, HmacByDomainInner(env, self, handle, domain, data, ref, 2));
}

jint JnikeProtectPwdEx(JNIEnv *env, jobject self, jlong handle, jint algId, jint param, jbyteArray pwd, jobject ref)
{
    // This native is the only one that passes refChecked true. algId and param are reinterpreted
    // as uint32_t.
    JNI_RETURN(env, ArrayInBytesOut(env, self, handle, pwd, ref, kProtect, true,
                                    [&](KeContext *c, const jbyte *in, jsize n, void **out, uint64_t *outLen) {
                                        char *prot = nullptr;
                                        int32_t len = 0;
                                        uint32_t rc = KeProtectPwdEx(c, static_cast<uint32_t>(algId),
                                                                     static_cast<uint32_t>(param),
                                                                     reinterpret_cast<const uint8_t *>(in),
                                                                     static_cast<uint32_t>(n), &prot, &len);
                                        *out = prot;
                                        *outLen = len > 0 ? static_cast<uint64_t>(len) : 0;
                                        return rc;
                                    }));
}

// ref is not checked before generation. A null ref is caught by SetStringVal after the key is
// made, and the key is wiped either way.
jint JniKeGenSecKey(JNIEnv *env, jobject self, jlong handle, jint length, jobject ref)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeGenSecKey failed, ctx is null.");
    if (ctx == nullptr) {
        JNI_RETURN(env, JNI_RET_HANDLE);
    }
    char *key = nullptr;
    uint32_t len = 0;
    uint32_t rc = KeGenSecKeyEx(ctx->keCtx, static_cast<uint32_t>(length), &key, &len);
    JNI_RETURN(env, BytesOut(env, self, ref, rc, key, len, "Vyq Get Sec Key result= %i"));
}

jint JniKeGenSecByteKey(JNIEnv *env, jobject self, jlong handle, jint length, jobject ref)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeGenSecByteKey failed, ctx is null.");
    if (ctx == nullptr) {
        JNI_RETURN(env, JNI_RET_HANDLE);
    }
    uint8_t *key = nullptr;
    // len carries the requested length in and the Ex result out. On failure 0 is passed on, so
    // WipeFree only frees.
    auto len = static_cast<uint32_t>(length);
    uint32_t rc = KeGenSecByteKeyEx(ctx->keCtx, &len, &key);
    JNI_RETURN(env, BytesOut(env, self, ref, rc, key, rc == 0 ? len : 0, "Vyq Get SecByte Key result= %i"));
}

jint JniKeGetKeyByID(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jobject ref, jint form)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeGetKeyByID failed, ctx is null.");
    if (ctx == nullptr) {
        JNI_RETURN(env, JNI_RET_HANDLE);
    }
    uint8_t *key = nullptr;
    uint32_t len = 0;
    // form is passed through unchanged as a jint.
    uint32_t rc =
        KeGetKeyByIDEx(ctx->keCtx, static_cast<uint32_t>(domain), static_cast<uint32_t>(keyId), &key, &len, form);
    JNI_RETURN(env, BytesOut(env, self, ref, rc, key, len, "Vyq get key by id result= %i"));
}

jint JniKeGetMaxMkID(JNIEnv *env, jobject self, jlong handle, jint domain, jobject ref)
{
    JNI_RETURN(env, GetMaxMkID(env, self, handle, domain, ref));
}

jint JniKeIsExistMkID(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jobject ref)
{
    JNI_RETURN(env, IsExistMkID(env, self, handle, domain, keyId, ref));
}

jint JniKeHmacVerifyByDomain(JNIEnv *env, jobject self, jlong handle, jint domain, jbyteArray data, jbyteArray mac,
                             jobject ref)
{
    JNI_RETURN(env, HmacVerify(env, self, handle, domain, data, mac, ref));
}

jint JniKeRegisterKey(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jbyteArray key)
{
    // The static table is built once and shared by all calls.
    static const RegisterTexts kTexts = {"JniKeRegisterKey failed, ctx is null",
                                         "JniKeRegisterKey ExceptionOccurred for jbyteArray jkey is NULL.",
                                         KE_RET_FAILURE, "KeRegisterKey jbyteArray key exceed the max range.",
                                         "KeRegisterKey ExceptionOccurred for jbyteArray key."};
    JNI_RETURN(env, RegisterKey(env, self, handle, key, kTexts, [&](KeContext *c, const jbyte *k, jsize n) {
                   return KeRegisterKeyEx(c, static_cast<uint32_t>(domain), static_cast<uint32_t>(keyId),
                                          reinterpret_cast<const char *>(k), n);
               }));
}

jint JniKeRegisterByteKey(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId, jbyteArray key)
{
    static const RegisterTexts kTexts = {"JniKeRegisterByteKey failed, ctx is null.",
                                         "JniKeRegisterByteKey ExceptionOccurred for jbyteArray jkey is NULL.",
                                         KE_RET_INVALID_PARAM, "RegisterByteKey ExceptionOccurred for jkey , len = 0",
                                         "RegisterByteKey ExceptionOccurred for jkey is NULL."};
    JNI_RETURN(env, RegisterKey(env, self, handle, key, kTexts, [&](KeContext *c, const jbyte *k, jsize n) {
                   return KeRegisterByteKeyEx(c, static_cast<uint32_t>(domain), static_cast<uint32_t>(keyId),
                                              reinterpret_cast<const uint8_t *>(k), n);
               }));
}

jint JnikeVerifyPwdEx(JNIEnv *env, jobject self, jlong handle, jbyteArray pwd, jbyteArray prot)
{
    JNI_RETURN(env, VerifyPwd(env, self, handle, pwd, prot));
}

jint JniKeImportMkFile(JNIEnv *env, jobject self, jlong handle, jbyteArray file, jbyteArray pwd)
{
    static const MkFileTexts kTexts = {"JniKeImportMkFile ctx null", "KeImportMkFile check array fileInfo failed",
                                       "KeImportMkFile check array pwdInfo failed", "Vyq import mk file result = %i"};
    // The Ex function is passed directly as the call. It receives the context, the zero-terminated
    // path copy, the password bytes and their length.
    JNI_RETURN(env, MkFile(env, self, handle, file, pwd, kTexts, KeImportMkFileEx));
}

jint JniKeExportMkFile(JNIEnv *env, jobject self, jlong handle, jbyteArray file, jbyteArray pwd)
{
    static const MkFileTexts kTexts = {"JniKeExportMkFile failed, ctx is null.",
                                       "KeExportMkFile check array fileInfo failed.",
                                       "KeExportMkFile check array pwdInfo failed.", "Vyq export mk file result = %i"};
    JNI_RETURN(env, MkFile(env, self, handle, file, pwd, kTexts, KeExportMkFileEx));
}

jint JniKeImportKsf(JNIEnv *env, jobject self, jlong handle, jobject jconf, jbyteArray image)
{
    JNI_RETURN(env, ImportKsf(env, self, handle, jconf, image));
}

jint JniKeExportKsf(JNIEnv *env, jobject self, jlong handle, jobject jconf)
{
    JNI_RETURN(env, ExportKsf(env, self, handle, jconf));
}

jobject JniKeGetMkInfo(JNIEnv *env, jobject self, jlong handle, jint index)
{
    // The result is a jobject, so JNI_RETURN, which casts to jint, cannot be used. Any exception
    // is thrown again explicitly after the object is built.
    jobject info = GetMkInfo(env, self, handle, index);
    JniRaiseAside(env);
    return info;
}

jint JniKeGetMkCount(JNIEnv *env, jobject self, jlong handle)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeGetMkCount ctx null");
    // A dead handle gives -1 here, not JNI_RET_HANDLE as in the other natives.
    JNI_RETURN(env, ctx == nullptr ? -1 : KeGetMkCountEx(ctx->keCtx));
}

jint JniKeActiveNewKey(JNIEnv *env, jobject self, jlong handle, jint domain)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeActiveNewKey failed, ctx is null.");
    JNI_RETURN(env, ctx == nullptr ? JNI_RET_HANDLE : KeActiveNewKeyEx(ctx->keCtx, static_cast<uint32_t>(domain)));
}

jint JniKeCheckAndUpdateMk(JNIEnv *env, jobject self, jlong handle, jint domain, jint days)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeCheckAndUpdateMk failed, ctx null");
    JNI_RETURN(env, ctx == nullptr
                        ? JNI_RET_HANDLE
                        : KeCheckAndUpdateMkEx(ctx->keCtx, static_cast<uint32_t>(domain), static_cast<uint32_t>(days)));
}

jint JniKeRemoveKeyByID(JNIEnv *env, jobject self, jlong handle, jint domain, jint keyId)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeRemoveKeyByID ctx null");
    JNI_RETURN(env, ctx == nullptr
                        ? JNI_RET_HANDLE
                        : KeRemoveKeyByIDEx(ctx->keCtx, static_cast<uint32_t>(domain), static_cast<uint32_t>(keyId)));
}

jint JniKeRefreshMkMask(JNIEnv *env, jobject self, jlong handle)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeRefreshMkMask ctx null");
    if (ctx == nullptr) {
        JNI_RETURN(env, JNI_RET_HANDLE);
    }
    uint32_t rc = KeRefreshMkMaskEx(ctx->keCtx);
    // Only success or failure is logged, at trace level. The code itself is returned.
    JniLogF(env, self, JNI_LEVEL_TRACE, "Vyq refresh mk mask result = %s", rc == 0 ? "success" : "failed");
    JNI_RETURN(env, rc);
}

jint JniKeUpdateRootKey(JNIEnv *env, jobject self, jlong handle)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeUpdateRootKey ctx null");
    JNI_RETURN(env, ctx == nullptr ? JNI_RET_HANDLE : KeUpdateRootKeyEx(ctx->keCtx));
}

jint JniKeSecEraseKeystore(JNIEnv *env, jobject self, jlong handle)
{
    JniContext *ctx = Handle(env, self, handle, "JniKeSecEraseKeystore ctx null");
    JNI_RETURN(env, ctx == nullptr ? JNI_RET_HANDLE : KeSecureEraseKeystoreEx(ctx->keCtx));
}

// There is no result. A dead handle only logs, and any exception taken aside is still thrown
// again.
void JniKePrintAllInfoToLog(JNIEnv *env, jobject self, jlong handle)
{
    JniContext *ctx = Handle(env, self, handle, "JniKePrintAllInfoToLog ctx null");
    if (ctx != nullptr) {
        KeDumpAllInfoEx(ctx->keCtx);
    }
    JniRaiseAside(env);
}

// Neither env nor a handle is used, and there is no exception step. The level goes straight to
// SetJniLogLevel.
void JniKeSetLogLevel(JNIEnv *, jobject, jint level)
{
    SetJniLogLevel(level);
}

jint JnikeDeleteSem(JNIEnv *, jobject, jint semKey, jint perm)
{
    // No handle is resolved and no exception is thrown again. semKey and perm go to
    // KeDeleteSemInternal unchanged.
    return static_cast<jint>(KeDeleteSemInternal(semKey, perm));
}

}  // extern "C"
