// Conversions every native shares: borrowed byte arrays, the JNIRefObj
// out-parameter, the VyqMkInfo description and config fields.
#include <cstring>

#include "chkmem.h"
#include "keymgmt/jni/vyqjni_internal.h"

namespace {

// Field names in the order FillTime writes them. Entry i here pairs with entry i of the values
// array there, so both lists must keep the same length and order. Each name is looked up as a Java
// int field.
const char *const kTimeFields[] = {"year", "month", "date", "hour", "minute", "second", "week"};

// Writes the seven date-time parts into a time object that has already been constructed, one int
// field at a time. It returns false if a field lookup fails or if a Java exception is pending
// after the loop. In both cases the exception is taken aside, not left pending in env.
bool FillTime(JNIEnv *env, jclass timeClass, jobject time, const KeDateTime &t)
{
    // t.day goes to the Java field "date" and t.weekday to "week", so the C and Java names differ
    // at these two positions.
    const jint values[] = {t.year, t.month, t.day, t.hour, t.minute, t.second, t.weekday};
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
        jfieldID fid = env->GetFieldID(timeClass, kTimeFields[i], "I");
        if (fid == nullptr) {
            JniTakeAside(env);
            return false;
        }
        env->SetIntField(time, fid, values[i]);
    }
    // The SetIntField calls are not checked one by one. Whatever JniTakeAside reports at the end
    // counts as a failure of the whole fill.
    return !JniTakeAside(env);
}

// Builds a time object with the no-argument constructor init and then fills it. On any failure the
// new local reference is deleted and nullptr returned, so the caller owns a reference only on
// success.
jobject NewTime(JNIEnv *env, jclass timeClass, jmethodID init, const KeDateTime &t)
{
    jobject time = env->NewObject(timeClass, init);
    if (time == nullptr) {
        JniTakeAside(env);
        return nullptr;
    }
    if (!FillTime(env, timeClass, time, t)) {
        env->DeleteLocalRef(time);
        return nullptr;
    }
    return time;
}

}  // namespace

extern "C" {

// Borrows the elements of a non-empty array. *elements and *length are written only on success,
// and the caller must then release them with ReleaseByteArrayElements. An empty array gives
// KE_RET_LENGTH_RANGE and a failed borrow gives JNI_RET_ARRAY_ELEMENTS. array goes straight to
// GetArrayLength, so callers check it for null first.
uint32_t KeGetByteArray(JNIEnv *env, jobject receiver, jbyteArray array, jbyte **elements, jsize *length,
                        jboolean *isCopy)
{
    jsize len = env->GetArrayLength(array);
    if (len < 1) {
        JniLogError(env, receiver, "KeGetByteArray ksf len error");
        return KE_RET_LENGTH_RANGE;
    }
    jbyte *p = env->GetByteArrayElements(array, isCopy);
    if (p == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "KeGetByteArray ksfText null");
        return JNI_RET_ARRAY_ELEMENTS;
    }
    *elements = p;
    *length = len;
    return 0;
}

// Fills a JniArray record with borrowed elements, its copy flag and its length, for later release
// by JniReleaseArray. The record is zeroed only after the null and length checks pass. On those
// two early failures it keeps whatever the caller put in it.
uint32_t CheckArray(JNIEnv *env, jobject receiver, jbyteArray array, JniArray *record)
{
    if (array == nullptr) {
        JniLogError(env, receiver, "CheckArray byteData param is NULL.");
        return KE_RET_FAILURE;
    }
    jsize len = env->GetArrayLength(array);
    if (len < 1) {
        JniLogError(env, receiver, "CheckArray occurred exp data len illegal.");
        return KE_RET_FAILURE;
    }
    memset(record, 0, sizeof(*record));
    record->elements = env->GetByteArrayElements(array, &record->isCopy);
    if (record->elements == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "CheckArray occurred exp data is NULL.");
        return JNI_RET_ARRAY_ELEMENTS;
    }
    // len is known to be at least 1 here, so widening it to uint64_t keeps its value.
    record->length = static_cast<uint64_t>(len);
    return 0;
}

// Releases a record filled by CheckArray. A record whose elements is null, because it was never
// borrowed or was already released, is skipped. A nonzero wipe clears the bytes through
// JniCleanMemory, which also gets the copy flag. JNI_ABORT releases without copying the buffer
// back into the Java array.
void JniReleaseArray(JNIEnv *env, jbyteArray array, JniArray *record, int wipe)
{
    if (record->elements == nullptr) {
        return;
    }
    if (wipe) {
        JniCleanMemory(record->isCopy, record->elements, record->length);
    }
    env->ReleaseByteArrayElements(array, record->elements, JNI_ABORT);
    // Clearing the pointer makes a second release of the same record do nothing.
    record->elements = nullptr;
}

// Stores a copy of data as a new byte array in refObj's "byteArr" field and the length in its
// "intVal" field. For example, length 16 gives a byte[16] filled from data and intVal 16. Length 0
// passes and gives an empty array, but data must still be non-null. The result is 0 only when both
// fields were written.
uint32_t SetStringVal(JNIEnv *env, jobject receiver, jobject refObj, const void *data, int64_t length)
{
    if (env == nullptr || receiver == nullptr || refObj == nullptr || data == nullptr) {
        JniLogError(env, receiver, "SetStringVal param check error");
        return KE_RET_FAILURE;
    }
    if (length < 0) {
        JniLogError(env, receiver, "SetStringVal strValue less than zero");
        return KE_RET_FAILURE;
    }
    jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
    if (array == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "SetStringVal NewByteArray error");
        return KE_RET_FAILURE;
    }
    // SetByteArrayRegion copies the bytes, so the caller keeps data and may wipe and free it after
    // this returns.
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), static_cast<const jbyte *>(data));
    jclass cls = env->GetObjectClass(refObj);
    if (cls == nullptr) {
        JniLogError(env, receiver, "SetStringVal cant find object class");
        env->DeleteLocalRef(array);
        return KE_RET_FAILURE;
    }
    // rc stays a failure unless both field writes happen. The local references below are dropped
    // on every path that created them.
    uint32_t rc = KE_RET_FAILURE;
    jfieldID fid = env->GetFieldID(cls, "byteArr", "[B");
    if (JniTakeAside(env) || fid == nullptr) {
        JniLogError(env, receiver, "SetStringVal ExceptionOccurred for byteArr");
    } else {
        env->SetObjectField(refObj, fid, array);
        fid = env->GetFieldID(cls, "intVal", "I");
        if (JniTakeAside(env) || fid == nullptr) {
            JniLogError(env, receiver, "SetStringVal ExceptionOccurred for intVal");
        } else {
            env->SetIntField(refObj, fid, static_cast<jint>(length));
            rc = 0;
        }
    }
    // The field now holds its own reference to the array, so deleting the local one here is fine.
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(cls);
    return rc;
}

// Writes value into refObj's "intVal" int field, which serves as an out-parameter for flags and
// ids. A null refObj or a failed class lookup returns KE_RET_FAILURE without logging.
uint32_t SetIntVal(JNIEnv *env, jobject receiver, jobject refObj, jint value)
{
    if (refObj == nullptr) {
        return KE_RET_FAILURE;
    }
    jclass cls = env->GetObjectClass(refObj);
    if (cls == nullptr) {
        return KE_RET_FAILURE;
    }
    jfieldID fid = env->GetFieldID(cls, "intVal", "I");
    if (JniTakeAside(env) || fid == nullptr) {
        JniLogError(env, receiver, "SetIntVal ExceptionOccurred for intVal");
        env->DeleteLocalRef(cls);
        return KE_RET_FAILURE;
    }
    env->SetIntField(refObj, fid, value);
    env->DeleteLocalRef(cls);
    return 0;
}

// Builds a VyqMkInfo from a KeMkInfo. It first looks up the class and constructor, then the seven
// fields, then VyqSysTime, then creates the two time objects, and only then writes the fields.
// Every failure jumps to out, which deletes all local references except info. info survives only
// when ok, so the caller gets a new local reference or nullptr.
jobject NewMkInfo(JNIEnv *env, const KeMkInfo *mkInfo)
{
    if (env == nullptr || mkInfo == nullptr) {
        return nullptr;
    }
    jclass infoClass = env->FindClass("com/tarvek/vyq/common/VyqMkInfo");
    if (infoClass == nullptr) {
        JniTakeAside(env);
        return nullptr;
    }
    // These locals are all declared before the first goto. Jumping forward past an initialized
    // declaration into its scope is ill-formed, and out reads every one of them.
    jclass timeClass = nullptr;
    jobject created = nullptr;
    jobject expired = nullptr;
    bool ok = false;
    jfieldID domainId = nullptr;
    jfieldID keyId = nullptr;
    jfieldID keyType = nullptr;
    jfieldID status = nullptr;
    jfieldID generateType = nullptr;
    jfieldID createTime = nullptr;
    jfieldID expireTime = nullptr;
    jmethodID timeInit = nullptr;
    jobject info = nullptr;
    jmethodID init = env->GetMethodID(infoClass, "<init>", "()V");
    if (init == nullptr || (info = env->NewObject(infoClass, init)) == nullptr) {
        JniTakeAside(env);
        goto out;
    }
    domainId = env->GetFieldID(infoClass, "domainId", "J");
    // Each lookup runs only if the one before it succeeded. Once one yields null, all later ones
    // stay null, so the single check on expireTime covers all seven. No further JNI lookup runs
    // while a failed lookup's exception is pending.
    keyId = domainId != nullptr ? env->GetFieldID(infoClass, "keyId", "J") : nullptr;
    keyType = keyId != nullptr ? env->GetFieldID(infoClass, "keyType", "I") : nullptr;
    status = keyType != nullptr ? env->GetFieldID(infoClass, "status", "I") : nullptr;
    generateType = status != nullptr ? env->GetFieldID(infoClass, "generateType", "I") : nullptr;
    createTime = generateType != nullptr
                     ? env->GetFieldID(infoClass, "mkCreateTimeUtc", "Lcom/tarvek/vyq/common/VyqSysTime;")
                     : nullptr;
    expireTime = createTime != nullptr
                     ? env->GetFieldID(infoClass, "mkExpiredTimeUtc", "Lcom/tarvek/vyq/common/VyqSysTime;")
                     : nullptr;
    if (expireTime == nullptr) {
        JniTakeAside(env);
        goto out;
    }
    timeClass = env->FindClass("com/tarvek/vyq/common/VyqSysTime");
    timeInit = timeClass != nullptr ? env->GetMethodID(timeClass, "<init>", "()V") : nullptr;
    if (timeInit == nullptr) {
        JniTakeAside(env);
        goto out;
    }
    created = NewTime(env, timeClass, timeInit, mkInfo->createTime);
    // The expiry object is attempted only after the creation object exists, so one null check
    // covers both.
    expired = created != nullptr ? NewTime(env, timeClass, timeInit, mkInfo->expireTime) : nullptr;
    if (expired == nullptr) {
        goto out;
    }
    // Unsigned values widen without sign.
    env->SetLongField(info, domainId, static_cast<jlong>(mkInfo->domainId));
    env->SetLongField(info, keyId, static_cast<jlong>(mkInfo->keyId));
    env->SetIntField(info, keyType, mkInfo->keyType);
    env->SetIntField(info, status, mkInfo->status);
    // KeMkInfo's origin is what fills the Java field generateType.
    env->SetIntField(info, generateType, mkInfo->origin);
    env->SetObjectField(info, createTime, created);
    env->SetObjectField(info, expireTime, expired);
    // The Set calls are not checked one by one. A pending exception after them marks the whole
    // object as failed.
    ok = !JniTakeAside(env);
out:
    env->DeleteLocalRef(infoClass);
    if (timeClass != nullptr) {
        env->DeleteLocalRef(timeClass);
    }
    if (created != nullptr) {
        env->DeleteLocalRef(created);
    }
    if (expired != nullptr) {
        env->DeleteLocalRef(expired);
    }
    // On failure the half-filled object is discarded, so Java never sees a partly set VyqMkInfo.
    if (!ok && info != nullptr) {
        env->DeleteLocalRef(info);
        info = nullptr;
    }
    return info;
}

// Copies a Java String field into out, which must hold KE_PATH_LEN bytes. A name of KE_PATH_LEN -
// 1 bytes fits together with its terminator. One byte longer is refused, not truncated. A missing
// field, a null value or a failed conversion each return KE_RET_FAILURE.
uint32_t JniReadName(JNIEnv *env, jobject receiver, jobject obj, jclass cls, const char *field, char *out)
{
    jfieldID fid = env->GetFieldID(cls, field, "Ljava/lang/String;");
    if (fid == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "find String fid error");
        return KE_RET_FAILURE;
    }
    auto name = static_cast<jstring>(env->GetObjectField(obj, fid));
    // A null field value and a failed read both land here. No exception is taken aside on this
    // path.
    if (name == nullptr) {
        JniLogError(env, receiver, "get java string field value error");
        return KE_RET_FAILURE;
    }
    uint32_t rc = KE_RET_FAILURE;
    const char *chars = env->GetStringUTFChars(name, nullptr);
    if (chars == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "get java string field value error");
    } else {
        // strlen counts the bytes of the modified UTF-8 form, so non-ASCII characters take more
        // than one byte each against the limit.
        if (strlen(chars) >= KE_PATH_LEN || strncpy_s(out, KE_PATH_LEN, chars, KE_PATH_LEN - 1) != 0) {
            JniLogError(env, receiver, "copy ksf name error");
        } else {
            rc = 0;
        }
        env->ReleaseStringUTFChars(name, chars);
    }
    env->DeleteLocalRef(name);
    return rc;
}

// Reads a Java int and reinterprets it as uint32_t, so -1 becomes 4294967295. On lookup failure
// *out is left unchanged.
uint32_t JniReadIntField(JNIEnv *env, jobject receiver, jobject obj, jclass cls, const char *field, uint32_t *out)
{
    jfieldID fid = env->GetFieldID(cls, field, "I");
    if (fid == nullptr) {
        JniTakeAside(env);
        JniLogError(env, receiver, "find int fid error");
        return KE_RET_FAILURE;
    }
    *out = static_cast<uint32_t>(env->GetIntField(obj, fid));
    return 0;
}

}  // extern "C"
