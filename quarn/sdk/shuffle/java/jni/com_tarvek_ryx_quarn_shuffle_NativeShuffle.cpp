// The shuffle bridge: the natives of com/tarvek/ryx/quarn/shuffle/NativeShuffle.
// Each converts its Java arguments, calls one C function of libryx_shuffle
// and turns the result into Java values; no Java exception is thrown, and one
// raised by a JNI call is cleared and reported as the native's failure.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/rpc/rpc_setter.h"
#include "common/util/ref.h"
#include "common/version/version_record.h"
#include "quarn/sdk/java_bridge/jni_bridge.h"
#include "quarn/sdk/shuffle/base/read_records.h"
#include "quarn/sdk/shuffle/base/shuffle_api.h"
#include "quarn/sdk/shuffle/java/jni/map_task_handles.h"

// Gives a function C linkage and default visibility, so its plain, unmangled name is exported from
// the shared library and can be looked up by that name.
#define SHUFFLE_JNI_API extern "C" __attribute__((visibility("default")))
// Pastes the method name onto the JNI prefix of the NativeShuffle class, so the JVM binds the
// function to that Java native by name; every native here takes a jclass second because the Java
// methods are static.
#define SHUFFLE_NATIVE(type, name) \
    extern "C" JNIEXPORT type JNICALL Java_com_tarvek_ryx_quarn_shuffle_NativeShuffle_##name

// Every line carries the bridge's class name as its tag; pieces is a stream expression whose parts
// are joined with <<, as in RecordOf's handle message.
#define JNI_LOG_AT(level, pieces) RYX_JNI_LOG_AT("com_tarvek_ryx_quarn_shuffle_NativeShuffle", level, pieces)
#define JNI_LOG_DEBUG(pieces) JNI_LOG_AT(::ryx::common::LOG_LEVEL_DEBUG, pieces)
#define JNI_LOG_ERROR(pieces) JNI_LOG_AT(::ryx::common::LOG_LEVEL_ERROR, pieces)

// The field id of java.lang.Long.value, which SetHolder writes through; it stays null until
// nativeShuffleInitialize succeeds, so every native that fills a holder needs that call to have
// run first.
__attribute__((visibility("default"))) jfieldID gLongValueFieldId = nullptr;

using ryx::common::Ref;
using ryx::quarn::ShuffleMapTaskInfo;

namespace {

// Returned by many natives for an argument that cannot be read; others use -1 for the same case.
constexpr jint RESULT_INVALID = 2080001;
// The library result that nativeShuffleStreamReadSizesGet reports to Java as -1.
constexpr jint RESULT_FETCH_FAILED = 2080019;
// What nativeShuffleStreamReadSizesGet reports for any other library failure, so Java sees only -1
// or this code.
constexpr jint RESULT_READ_FAILED = 2080013;

// Loading the bridge loads UCX, whose SIGSEGV handler would take the JVM's
// implicit null checks until the transport settings run; hand the signals
// back at once (a no-op outside a JVM or with UCX_ERROR_SIGNALS set).
__attribute__((constructor)) void ReleaseJvmSignalsAtLoad()
{
    ryx::common::RpcSetter::ReleaseJvmSignals();
}

using ryx::quarn::jni::Raised;
using ryx::quarn::jni::TakeText;

// Checks all holders before the library is called, so a missing one means no library call and no
// holder is written; it logs once, at the first null, and an empty list passes.
bool HoldersPresent(std::initializer_list<jobject> holders)
{
    for (jobject holder : holders) {
        if (holder == nullptr) {
            JNI_LOG_ERROR("Invalid Long holder as nullptr");
            return false;
        }
    }
    return true;
}

// Writes the value field inside the boxed java.lang.Long that Java passed, which is how these
// natives hand back results beyond their single return value.
void SetHolder(JNIEnv *env, jobject holder, jlong value)
{
    env->SetLongField(holder, gLongValueFieldId, value);
}

// Widens without sign extension: a library value of 4294967295 arrives in Java as 4294967295, not
// as -1 as a signed cast would give.
jlong Unsigned(uint32_t value)
{
    return static_cast<jlong>(value);
}

// The record of a live map-task handle, held for the call; null (logged) for
// any other number.
Ref<ShuffleMapTaskInfo> RecordOf(jlong handle)
{
    Ref<ShuffleMapTaskInfo> record = ryx::quarn::jni::FindMapTaskHandle(handle);
    // The empty Ref goes back as it is; each caller tests it and returns its own failure code.
    if (!record) {
        JNI_LOG_ERROR("Invalid map task info handle: " << handle);
    }
    return record;
}

// A String[] of the texts, or null after logging failureLine.
jobjectArray TextArray(JNIEnv *env, const std::vector<std::string> &texts, const char *failureLine)
{
    // The String class is looked up on every call; Raised is checked before the null result, so a
    // pending exception is always dealt with first.
    jclass stringClass = env->FindClass("java/lang/String");
    if (Raised(env) || stringClass == nullptr) {
        JNI_LOG_ERROR(failureLine);
        return nullptr;
    }
    // Every slot of the new array starts as this one empty String; the loop below then overwrites
    // each slot in turn.
    jstring empty = env->NewStringUTF("");
    jobjectArray array = nullptr;
    if (empty != nullptr && !Raised(env)) {
        array = env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass, empty);
        if (Raised(env)) {
            array = nullptr;
        }
    }
    // Both helper references are dropped on every path; the array keeps whatever it needs of the
    // class on its own.
    env->DeleteLocalRef(empty);
    env->DeleteLocalRef(stringClass);
    if (array == nullptr) {
        // When NewStringUTF gave null at 200, the short-circuit at 202 never called Raised, so its
        // pending exception is cleared here before the failure is logged.
        Raised(env);
        JNI_LOG_ERROR(failureLine);
        return nullptr;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        // Each element's local reference is deleted inside the loop, so a long list does not pile
        // up local references for the length of the native call.
        jstring element = env->NewStringUTF(texts[i].c_str());
        if (Raised(env) || element == nullptr) {
            // A partly filled array is dropped: Java gets either the full String[] or null.
            env->DeleteLocalRef(array);
            JNI_LOG_ERROR(failureLine);
            return nullptr;
        }
        env->SetObjectArrayElement(array, static_cast<jsize>(i), element);
        env->DeleteLocalRef(element);
    }
    return array;
}

// The stage ids of holder.stages (a java.util.ArrayList of Integer); false
// after logging when the holder, its list or an element is missing.
bool ReadStages(JNIEnv *env, jobject holder, std::unique_ptr<uint32_t[]> &ids, jint &count)
{
    // A null holder is refused before any JNI call is made.
    if (holder == nullptr) {
        JNI_LOG_ERROR("Invalid stages list");
        return false;
    }
    // The class is taken from the object itself, so any holder with a field named stages of type
    // ArrayList is accepted.
    jclass holderClass = env->GetObjectClass(holder);
    jfieldID stagesField = env->GetFieldID(holderClass, "stages", "Ljava/util/ArrayList;");
    env->DeleteLocalRef(holderClass);
    if (Raised(env) || stagesField == nullptr) {
        JNI_LOG_ERROR("Invalid stages list");
        return false;
    }
    jobject list = env->GetObjectField(holder, stagesField);
    if (list == nullptr) {
        JNI_LOG_ERROR("Invalid stages list");
        return false;
    }
    jclass listClass = env->GetObjectClass(list);
    jmethodID get = env->GetMethodID(listClass, "get", "(I)Ljava/lang/Object;");
    // Each lookup runs only when the one before it succeeded, so after a failure no further JNI
    // call is made while its exception is pending.
    jmethodID size = get == nullptr ? nullptr : env->GetMethodID(listClass, "size", "()I");
    env->DeleteLocalRef(listClass);
    jclass integerClass = size == nullptr ? nullptr : env->FindClass("java/lang/Integer");
    jmethodID intValue = integerClass == nullptr ? nullptr : env->GetMethodID(integerClass, "intValue", "()I");
    env->DeleteLocalRef(integerClass);
    // -1 marks a failed lookup chain, so the single test below covers a pending exception, a
    // missing method and a negative size together.
    count = intValue == nullptr ? -1 : env->CallIntMethod(list, size);
    if (Raised(env) || intValue == nullptr || count < 0) {
        env->DeleteLocalRef(list);
        JNI_LOG_ERROR("Mark Stages Completed failed");
        return false;
    }
    // count + 1 slots, so an empty list still gets a real, non-null buffer: count 0 allocates one
    // slot.
    ids.reset(new (std::nothrow) uint32_t[static_cast<size_t>(count) + 1]);
    if (!ids) {
        env->DeleteLocalRef(list);
        JNI_LOG_ERROR("Failed to new stages list, maybe out of memory");
        return false;
    }
    for (jint i = 0; i < count; ++i) {
        // Any exception from get is cleared and reported as a failure before the null test, so a
        // null element and an exception are logged differently.
        jobject element = env->CallObjectMethod(list, get, i);
        if (Raised(env)) {
            env->DeleteLocalRef(list);
            JNI_LOG_ERROR("Mark Stages Completed failed");
            return false;
        }
        if (element == nullptr) {
            env->DeleteLocalRef(list);
            JNI_LOG_ERROR("Invalid stages list");
            return false;
        }
        // The Integer is reinterpreted as unsigned: a stage of -1 becomes 4294967295.
        ids[i] = static_cast<uint32_t>(env->CallIntMethod(element, intValue));
        env->DeleteLocalRef(element);
        // The local reference is released before the exception test, so it is never leaked on
        // either path.
        if (Raised(env)) {
            env->DeleteLocalRef(list);
            JNI_LOG_ERROR("Mark Stages Completed failed");
            return false;
        }
    }
    env->DeleteLocalRef(list);
    return true;
}

}  // namespace

// Exported under its C name; it returns whatever PrintVersionRecord reports for this bridge.
SHUFFLE_JNI_API int RyxShuffleJniVersion(void)
{
    return ryx::common::PrintVersionRecord("ryx_shuffle_jni", ryx::common::BuildIdForm::FULL);
}

// ---- set-up, applications and the map side ----

SHUFFLE_NATIVE(jint, nativeShuffleInitialize)
(JNIEnv *env, jclass, jstring home, jstring version, jstring binaryType, jint flag)
{
    // Logging starts inside ShuffleInitialize: these lines go to standard output.
    std::string homeText;
    // The three texts are read in order and only the first failure is reported; ShuffleInitialize
    // is never called when any of them fails.
    std::string versionText;
    std::string typeText;
    const char *refusal = nullptr;
    if (!TakeText(env, home, homeText)) {
        refusal = "Invalid ryxHome";
    } else if (!TakeText(env, version, versionText)) {
        refusal = "Invalid ryxVersion";
    } else if (!TakeText(env, binaryType, typeText)) {
        refusal = "Invalid ryxBinaryType";
    }
    if (refusal != nullptr) {
        std::printf("%s\n", refusal);
        std::fflush(stdout);
        return RESULT_INVALID;
    }
    // The flag's bits are passed on unchanged as an unsigned value.
    uint32_t result =
        ShuffleInitialize(homeText.c_str(), versionText.c_str(), typeText.c_str(), static_cast<uint32_t>(flag));
    // A nonzero library result goes back to Java unchanged, and the Long field id is left
    // uncached.
    if (result != 0) {
        std::printf("shuffle_initialize failed\n");
        std::fflush(stdout);
        return static_cast<jint>(result);
    }
    // The Long lookups come after ShuffleInitialize, and either failure returns -1 with
    // gLongValueFieldId left null.
    jclass longClass = env->FindClass("java/lang/Long");
    if (Raised(env) || longClass == nullptr) {
        std::printf("shuffle_initialize failed, failed to find class java/lang/Long\n");
        std::fflush(stdout);
        return -1;
    }
    jfieldID valueField = env->GetFieldID(longClass, "value", "J");
    env->DeleteLocalRef(longClass);
    if (Raised(env) || valueField == nullptr) {
        std::printf("shuffle_initialize failed, failed to get field id <value> of class java/lang/Long\n");
        std::fflush(stdout);
        return -1;
    }
    // Cached only when both lookups succeeded; a field id stays valid while its class is loaded,
    // and java.lang.Long, as a bootstrap class, is never unloaded.
    gLongValueFieldId = valueField;
    return 0;
}

SHUFFLE_NATIVE(void, nativeShuffleSetArg)(JNIEnv *env, jclass, jint kind, jstring value)
{
    // An unreadable value returns silently; ShuffleSetArg is then never called, and kind is passed
    // on unchanged.
    std::string valueText;
    if (!TakeText(env, value, valueText)) {
        return;
    }
    ShuffleSetArg(kind, valueText.c_str());
}

SHUFFLE_NATIVE(jstring, getLastErrorMessage)(JNIEnv *env, jclass)
{
    // A null message from the library reaches Java as null; otherwise NewStringUTF copies the text
    // into a new Java string.
    const char *message = ShuffleGetLastErrorMessage();
    if (message == nullptr) {
        return static_cast<jstring>(nullptr);
    }
    jstring text = env->NewStringUTF(message);
    return Raised(env) ? nullptr : text;
}

SHUFFLE_NATIVE(jint, nativeShuffleUninitialize)(JNIEnv *, jclass)
{
    JNI_LOG_DEBUG("shuffle_uninitialize start");
    // The library's result goes back to Java unchanged, and failure is logged only.
    uint32_t result = ShuffleUninitialize();
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_uninitialize failed");
    }
    return static_cast<jint>(result);
}

SHUFFLE_NATIVE(jint, nativeRegisterShuffleAPP)
(JNIEnv *env, jclass, jstring application, jboolean flag, jstring token, jobject nodeIdHolder)
{
    JNI_LOG_DEBUG("shuffle_application_register start");
    std::string appText;
    std::string tokenText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid application");
        return -1;
    }
    if (!TakeText(env, token, tokenText, true)) {
        JNI_LOG_ERROR("Invalid token id as nullptr");
        return -1;
    }
    if (!HoldersPresent({nodeIdHolder})) {
        return -1;
    }
    // The node id comes back signed, and is cast to uint32 before Unsigned, so -1 reaches Java as
    // 4294967295.
    int32_t nodeId = 0;
    uint32_t result = RegisterShuffleApp(appText.c_str(), flag != 0, tokenText.c_str(), &nodeId);
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_application_register failed");
        return static_cast<jint>(result);
    }
    SetHolder(env, nodeIdHolder, Unsigned(static_cast<uint32_t>(nodeId)));
    return 0;
}

SHUFFLE_NATIVE(jint, nativeUnRegisterShuffleAPP)(JNIEnv *env, jclass, jstring application)
{
    JNI_LOG_DEBUG("shuffle_application_unregister start");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid application");
        return -1;
    }
    uint32_t result = UnRegisterShuffleApp(appText.c_str());
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_application_unregister failed");
    }
    return static_cast<jint>(result);
}

SHUFFLE_NATIVE(jint, nativeHeartBeat)
(JNIEnv *env, jclass, jstring application, jint processType, jstring processName, jstring detail, jboolean start)
{
    JNI_LOG_DEBUG("Start to send heart beat");
    std::string appText;
    std::string nameText;
    std::string detailText;
    // Any of the three texts failing gives the same log line and RESULT_INVALID, and no heartbeat
    // is sent.
    if (!TakeText(env, application, appText) || !TakeText(env, processName, nameText) ||
        !TakeText(env, detail, detailText)) {
        JNI_LOG_ERROR("Invalid application id");
        return RESULT_INVALID;
    }
    // Only the low byte of the process type travels.
    auto type = static_cast<uint8_t>(processType);
    // Any nonzero jboolean is sent as 1 and zero as 0; the library's result goes back unchanged.
    return static_cast<jint>(
        HeartBeat(appText.c_str(), type, nameText.c_str(), detailText.c_str(), start != 0 ? 1U : 0U));
}

SHUFFLE_NATIVE(jint, nativeMarkApplicationCompleted)(JNIEnv *env, jclass, jstring application)
{
    JNI_LOG_DEBUG("Start to mark application completed");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid application id");
        return RESULT_INVALID;
    }
    return static_cast<jint>(MarkApplicationCompleted(appText.c_str()));
}

SHUFFLE_NATIVE(jint, nativeShuffleBagBatchCreate)
(JNIEnv *env, jclass, jstring ns, jstring bagPartName, jint partitionCount, jint priority, jint flags)
{
    JNI_LOG_DEBUG("shuffle_bag_batch_create start");
    std::string nsText;
    std::string bagText;
    if (!TakeText(env, ns, nsText) || !TakeText(env, bagPartName, bagText)) {
        JNI_LOG_ERROR("Invalid namespace");
        return RESULT_INVALID;
    }
    // The partition count and flags are cast to unsigned, so -1 becomes 4294967295, while priority
    // keeps its sign.
    uint32_t result = ShuffleBagBatchCreate(nsText.c_str(), bagText.c_str(), static_cast<uint32_t>(partitionCount),
                                            priority, static_cast<uint32_t>(flags));
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_bag_batch_create failed");
    }
    return static_cast<jint>(result);
}

SHUFFLE_NATIVE(jint, nativeShuffleBagBatchRemove)
(JNIEnv *env, jclass, jstring ns, jstring bagPartName, jint partitionCount)
{
    JNI_LOG_DEBUG("shuffle_bag_batch_remove start");
    std::string nsText;
    std::string bagText;
    if (!TakeText(env, ns, nsText) || !TakeText(env, bagPartName, bagText)) {
        JNI_LOG_ERROR("Invalid namespace");
        return RESULT_INVALID;
    }
    uint32_t result = ShuffleBagBatchRemove(nsText.c_str(), bagText.c_str(), static_cast<uint32_t>(partitionCount));
    if (result != 0) {
        // After a failed removal the library's last error text is added to the log, with an empty
        // text when it gives null.
        const char *message = ShuffleGetLastErrorMessage();
        JNI_LOG_ERROR("shuffle_bag_batch_remove failed, message:" << (message == nullptr ? "" : message));
    }
    return static_cast<jint>(result);
}

SHUFFLE_NATIVE(jlong, nativeShuffleLocalBlobGet)
(JNIEnv *env, jclass, jstring ns, jstring token, jlong size, jint partitionCount, jint aggregateType)
{
    JNI_LOG_DEBUG("shuffle_local_blob_get start");
    std::string nsText;
    std::string tokenText;
    if (!TakeText(env, ns, nsText) || !TakeText(env, token, tokenText)) {
        JNI_LOG_ERROR("Invalid namespace");
        return -1;
    }
    uint64_t blobId = 0;
    // The size's bits are passed as uint64, so a negative jlong becomes a very large size; on
    // failure Java gets -1 in place of a blob id.
    uint32_t result =
        ShuffleLocalBlobGet(nsText.c_str(), tokenText.c_str(), static_cast<uint64_t>(size),
                            static_cast<uint32_t>(partitionCount), static_cast<uint32_t>(aggregateType), &blobId);
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_local_blob_get failed");
        return -1;
    }
    return static_cast<jlong>(blobId);
}

SHUFFLE_NATIVE(jlong, nativeShuffleBlobObtainRawAddress)(JNIEnv *env, jclass, jlong blobId, jstring ns)
{
    JNI_LOG_DEBUG("shuffle_blob_obtain_raw_address start");
    std::string nsText;
    if (!TakeText(env, ns, nsText)) {
        JNI_LOG_ERROR("Invalid namespace");
        return -1;
    }
    void *address = nullptr;
    // The address travels to Java as a jlong through uintptr_t; nativeShuffleBlobReleaseRawAddress
    // turns that number back into the same pointer.
    uint32_t result = ShuffleBlobObtainRawAddress(static_cast<uint64_t>(blobId), &address, nsText.c_str());
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_blob_obtain_raw_address failed");
        return -1;
    }
    return static_cast<jlong>(reinterpret_cast<uintptr_t>(address));
}

SHUFFLE_NATIVE(jint, nativeShuffleLocalBlobCommit)
(JNIEnv *env, jclass, jstring ns, jlong blobId, jint aggregateType, jint mapId, jint taskId, jint partitionCount,
 jint stageId, jbyte stageAttempt, jint offset, jobject sizeHolder)
{
    JNI_LOG_DEBUG("shuffle_local_blob_commit start");
    std::string nsText;
    if (!TakeText(env, ns, nsText)) {
        JNI_LOG_ERROR("Invalid namespace");
        return RESULT_INVALID;
    }
    if (!HoldersPresent({sizeHolder})) {
        return RESULT_INVALID;
    }
    uint32_t total = 0;
    // The byte-wide stage attempt is cast to uint8, so -1 becomes 255; the total written comes
    // back through sizeHolder only on success.
    uint32_t result = ShuffleLocalBlobCommit(
        nsText.c_str(), static_cast<uint64_t>(blobId), static_cast<uint32_t>(aggregateType),
        static_cast<uint32_t>(mapId), static_cast<uint32_t>(taskId), static_cast<uint32_t>(partitionCount),
        static_cast<uint32_t>(stageId), static_cast<uint8_t>(stageAttempt), static_cast<uint32_t>(offset), &total);
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_local_blob_commit failed");
        return static_cast<jint>(result);
    }
    SetHolder(env, sizeHolder, Unsigned(total));
    return 0;
}

SHUFFLE_NATIVE(jint, nativeShuffleBlobReleaseRawAddress)(JNIEnv *, jclass, jlong blobId, jlong address)
{
    JNI_LOG_DEBUG("shuffle_blob_release_raw_address start");
    // Undoes the pointer-to-jlong conversion made by nativeShuffleBlobObtainRawAddress.
    uint32_t result = ShuffleBlobReleaseRawAddress(static_cast<uint64_t>(blobId),
                                                   reinterpret_cast<void *>(static_cast<uintptr_t>(address)));
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_blob_release_raw_address failed");
    }
    return static_cast<jint>(result);
}

SHUFFLE_NATIVE(jint, nativeShuffleMapTaskUpdateStatus)
(JNIEnv *env, jclass, jstring application, jint executorId, jint shuffleId, jint stageId, jint mapId, jint taskId,
 jbyte status)
{
    JNI_LOG_DEBUG("shuffle_map_task_update_status start");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid namespace");
        return -1;
    }
    // Status is cast to uint8, so a negative byte such as -2 becomes 254; the library's result is
    // returned unchanged.
    return static_cast<jint>(MapTaskStatusUpdate(appText.c_str(), static_cast<uint32_t>(executorId),
                                                 static_cast<uint32_t>(shuffleId), static_cast<uint32_t>(stageId),
                                                 static_cast<uint32_t>(mapId), static_cast<uint32_t>(taskId),
                                                 static_cast<uint8_t>(status)));
}

// ---- map-task records ----

SHUFFLE_NATIVE(jlong, nativeCreateMapTaskInfo)(JNIEnv *, jclass)
{
    // With nothrow the record may be null when memory runs out.
    Ref<ShuffleMapTaskInfo> record(new (std::nothrow) ShuffleMapTaskInfo());
    // Java's handle keeps the table's reference until nativeDestroyMapTaskInfo.
    jlong handle = ryx::quarn::jni::AddMapTaskHandle(record);
    // Handle 0 is the failure value Java gets back; nativeDestroyMapTaskInfo returns early for 0,
    // and nativeShuffleStreamReadSizesGet reads 0 as no record.
    if (handle == 0) {
        JNI_LOG_ERROR("New ShuffleMapTaskInfoPtr failed, skip update Ref Count. ");
    }
    return handle;
}

SHUFFLE_NATIVE(jint, nativePutValueIntoMapTaskInfo)
(JNIEnv *, jclass, jlong handle, jint nodeId, jint taskId, jint executorId)
{
    // Any number not returned by nativeCreateMapTaskInfo, or already destroyed, gives
    // RESULT_INVALID and leaves every record unchanged.
    Ref<ShuffleMapTaskInfo> info = RecordOf(handle);
    if (!info) {
        return RESULT_INVALID;
    }
    // emplace keeps an entry already there: the first executor id stays.
    info->mNodeTaskMap[nodeId].emplace(taskId, executorId);
    // This map is keyed by task alone, so a task id put under two nodes keeps the first executor
    // in it, while each node's own map gets its own entry.
    info->mTaskMap.emplace(taskId, executorId);
    return 0;
}

SHUFFLE_NATIVE(void, nativeDestroyMapTaskInfo)(JNIEnv *, jclass, jlong handle)
{
    // 0 is refused before any table lookup.
    if (handle == 0) {
        JNI_LOG_ERROR("New ShuffleMapTaskInfoPtr failed, skip update Ref Count. ");
        return;
    }
    // The handle's reference comes back here and goes at the return; the
    // last of all references frees the record.
    if (!ryx::quarn::jni::RemoveMapTaskHandle(handle)) {
        JNI_LOG_ERROR("Invalid map task info handle: " << handle);
    }
}

// ---- the read side ----

SHUFFLE_NATIVE(jint, nativeShuffleStreamReadSizesGet)
(JNIEnv *env, jclass, jstring sequence, jobject countHolder, jint shuffleId, jint secondValue, jboolean flag,
 jint startMapId, jint endMapId, jint startPartition, jint endPartition, jlong handle)
{
    JNI_LOG_DEBUG("shuffle_blob_num_get start");
    std::string seqText;
    if (!TakeText(env, sequence, seqText)) {
        JNI_LOG_ERROR("Invalid sequenceId");
        return RESULT_INVALID;
    }
    if (!HoldersPresent({countHolder})) {
        return RESULT_INVALID;
    }
    // Brace order must follow the field order of FetchParameters; every jint becomes uint32, so a
    // negative id or bound such as -1 becomes 4294967295.
    FetchParameters parameters{
        static_cast<uint32_t>(shuffleId),   static_cast<uint32_t>(secondValue), flag != 0,
        static_cast<uint32_t>(startMapId),  static_cast<uint32_t>(endMapId),    static_cast<uint32_t>(startPartition),
        static_cast<uint32_t>(endPartition)};
    // 0 stands for no record.
    Ref<ShuffleMapTaskInfo> record;
    // Handle 0 means no record and is not looked up; any other number must name a live record or
    // the call fails with RESULT_INVALID.
    if (handle != 0) {
        record = RecordOf(handle);
        if (!record) {
            return RESULT_INVALID;
        }
    }
    uint64_t count = 0;
    // Get passes a raw pointer, null when there is no record; the local Ref keeps the record alive
    // until the call returns.
    uint32_t result = ShuffleStreamReadSizesGet(seqText.c_str(), &count, &parameters, record.Get());
    if (result != 0) {
        JNI_LOG_ERROR("shuffle_blob_num_get failed");
        // Only two failure values reach Java: -1 for RESULT_FETCH_FAILED and RESULT_READ_FAILED
        // for any other library error.
        return result == RESULT_FETCH_FAILED ? -1 : RESULT_READ_FAILED;
    }
    // The count is cast to jlong, so it is written only after a successful call.
    SetHolder(env, countHolder, static_cast<jlong>(count));
    return 0;
}

SHUFFLE_NATIVE(jint, nativeShuffleStreamReadStart)(JNIEnv *env, jclass, jstring sequence, jint partitionCount)
{
    JNI_LOG_DEBUG("shuffle_stream_read_start start");
    std::string seqText;
    if (!TakeText(env, sequence, seqText)) {
        JNI_LOG_ERROR("Invalid sequenceId");
        return -1;
    }
    // The library's result is returned unchanged; the partition count is cast to uint32.
    return static_cast<jint>(ShuffleStreamReadStart(seqText.c_str(), static_cast<uint32_t>(partitionCount)));
}

SHUFFLE_NATIVE(jint, nativeShuffleStreamReadGatherOneBlob)
(JNIEnv *env, jclass, jstring sequence, jobject stateHolder, jobject blobIdHolder, jobject dataSizeHolder,
 jobject blobSizeHolder, jobject addressHolder)
{
    JNI_LOG_DEBUG("shuffle_bag_gather_data_blob_get start");
    std::string seqText;
    if (!TakeText(env, sequence, seqText)) {
        JNI_LOG_ERROR("Invalid sequenceId");
        return -1;
    }
    // All five holders are checked before reading, so either every holder is written or none is.
    if (!HoldersPresent({stateHolder, blobIdHolder, dataSizeHolder, blobSizeHolder, addressHolder})) {
        return -1;
    }
    // Zero-initialised, so a holder gets 0 for any field the library leaves unset.
    StreamReadResult read{};
    uint32_t result = ShuffleStreamReadGatherOneBlob(seqText.c_str(), &read);
    // Written whatever the result: Java reads the state to stop.
    SetHolder(env, stateHolder, static_cast<jlong>(read.status));
    SetHolder(env, blobIdHolder, static_cast<jlong>(read.blobId));
    // The data size is uint32 and is widened without sign extension; blob id and capacity are cast
    // directly.
    SetHolder(env, dataSizeHolder, Unsigned(read.size));
    SetHolder(env, blobSizeHolder, static_cast<jlong>(read.capacity));
    SetHolder(env, addressHolder, static_cast<jlong>(reinterpret_cast<uintptr_t>(read.address)));
    // Any nonzero library result reaches Java as -1.
    return result == 0 ? 0 : -1;
}

SHUFFLE_NATIVE(jint, nativeShuffleStreamReadGatherFlush)(JNIEnv *env, jclass, jstring sequence, jlong blobId)
{
    JNI_LOG_DEBUG("shuffle_bag_gather_data_blob_push start");
    std::string seqText;
    if (!TakeText(env, sequence, seqText)) {
        JNI_LOG_ERROR("Invalid bagName");
        return -1;
    }
    // The blob id's bits go back as uint64, matching the jlong written into blobIdHolder by the
    // gather read.
    if (ShuffleStreamReadGatherFlush(seqText.c_str(), static_cast<uint64_t>(blobId)) != 0) {
        JNI_LOG_ERROR("shuffle_bag_gather_data_blob_get failed");
        return -1;
    }
    return 0;
}

SHUFFLE_NATIVE(jint, nativeShuffleStreamReadStop)(JNIEnv *env, jclass, jstring sequence)
{
    JNI_LOG_DEBUG("shuffle_stream_read_stop start");
    std::string seqText;
    if (!TakeText(env, sequence, seqText)) {
        JNI_LOG_ERROR("Invalid sequenceId");
        return -1;
    }
    uint32_t count = 0;
    // On success Java receives the library's count as the return value, and -1 on failure.
    if (ShuffleStreamReadStop(seqText.c_str(), &count) != 0) {
        JNI_LOG_ERROR("shuffle_stream_read_stop failed");
        return -1;
    }
    return static_cast<jint>(count);
}

SHUFFLE_NATIVE(jint, nativeGetFetchError)
(JNIEnv *env, jclass, jstring sequence, jobject nodeIdHolder, jobject executorIdHolder, jobject thirdHolder)
{
    std::string seqText;
    if (!TakeText(env, sequence, seqText)) {
        JNI_LOG_ERROR("Invalid sequenceId");
        return -1;
    }
    // All three holders are checked before the library is called.
    if (!HoldersPresent({nodeIdHolder, executorIdHolder, thirdHolder})) {
        return -1;
    }
    int16_t nodeId = 0;
    int32_t executorId = 0;
    int32_t third = 0;
    if (ShuffleStreamReadGatherError(seqText.c_str(), &nodeId, &executorId, &third) != 0) {
        JNI_LOG_ERROR("Failed to get fetch error for " << seqText);
        return -1;
    }
    // The 16-bit node id passes through uint16, so -1 reaches Java as 65535 and not as -1.
    SetHolder(env, nodeIdHolder, static_cast<jlong>(static_cast<uint16_t>(nodeId)));
    SetHolder(env, executorIdHolder, Unsigned(static_cast<uint32_t>(executorId)));
    SetHolder(env, thirdHolder, Unsigned(static_cast<uint32_t>(third)));
    return 0;
}

// ---- stages and cluster queries ----

SHUFFLE_NATIVE(jint, nativeShuffleStageSetShuffleId)
(JNIEnv *env, jclass, jstring application, jint stageId, jint shuffleId)
{
    JNI_LOG_DEBUG("native_set_stage_shuffleId start");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid stage");
        return RESULT_INVALID;
    }
    // Both ids become uint32 and the library's result is returned unchanged.
    uint32_t result =
        SetStageShuffleId(appText.c_str(), static_cast<uint32_t>(stageId), static_cast<uint32_t>(shuffleId));
    if (result != 0) {
        JNI_LOG_ERROR("set_stage_life failed");
    }
    return static_cast<jint>(result);
}

SHUFFLE_NATIVE(jint, nativeMarkStageHasFailedTask)(JNIEnv *env, jclass, jstring application, jint stageId)
{
    JNI_LOG_DEBUG("start to mark stage has failed task");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid appId");
        return RESULT_INVALID;
    }
    // The library's result goes back unchanged; only an unreadable application is refused here.
    return static_cast<jint>(MarkStageHasFailedTask(appText.c_str(), static_cast<uint32_t>(stageId)));
}

SHUFFLE_NATIVE(jint, nativeMarkStageAllTaskDone)(JNIEnv *env, jclass, jstring application, jint stageId)
{
    JNI_LOG_DEBUG("start to mark stage has done all tasks");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid appId");
        return RESULT_INVALID;
    }
    // Like nativeMarkStageHasFailedTask, the library's result is returned as it is.
    return static_cast<jint>(MarkStageAllTaskDone(appText.c_str(), static_cast<uint32_t>(stageId)));
}

SHUFFLE_NATIVE(jintArray, nativeMarkStagesCompleted)
(JNIEnv *env, jclass, jstring application, jobject stagesHolder, jboolean flag, jint first, jint second)
{
    JNI_LOG_DEBUG("Mark Stages Completed start");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid appId");
        return static_cast<jintArray>(nullptr);
    }
    std::unique_ptr<uint32_t[]> ids;
    jint count = 0;
    if (!ReadStages(env, stagesHolder, ids, count)) {
        return static_cast<jintArray>(nullptr);
    }
    // count + 1 zeroed slots, matching ReadStages, so an empty stage list still gets a non-null
    // result buffer.
    std::unique_ptr<uint32_t[]> failed(new (std::nothrow) uint32_t[static_cast<size_t>(count) + 1]());
    if (!failed) {
        JNI_LOG_ERROR("Failed to new stages list, maybe out of memory");
        return static_cast<jintArray>(nullptr);
    }
    int32_t failedCount = 0;
    // Only a jboolean of exactly 1, which is what Java true becomes, is passed as 1.
    uint32_t result =
        MarkStagesCompleted(appText.c_str(), ids.get(), static_cast<uint32_t>(count), flag == 1 ? 1 : 0, failed.get(),
                            &failedCount, static_cast<uint32_t>(first), static_cast<uint32_t>(second));
    // The stage ids are no longer needed once the library call has returned.
    ids.reset();
    if (result != 0) {
        JNI_LOG_ERROR("Mark Stages Completed failed");
        return static_cast<jintArray>(nullptr);
    }
    // The library never reports more than it was given; keep to the buffer anyway.
    jsize reported = failedCount < 0 ? 0 : (failedCount > count ? count : failedCount);
    jintArray array = env->NewIntArray(reported);
    if (Raised(env) || array == nullptr) {
        JNI_LOG_ERROR("Out of memory");
        return static_cast<jintArray>(nullptr);
    }
    if (reported > 0) {
        // uint32 and jint have the same size, so the buffer is copied bit for bit, and a failed
        // stage above INT32_MAX shows as negative in Java.
        env->SetIntArrayRegion(array, 0, reported, reinterpret_cast<const jint *>(failed.get()));
    }
    return array;
}

SHUFFLE_NATIVE(jint, nativeShuffleMarkWorkerRemoved)(JNIEnv *env, jclass, jstring application, jint nodeId)
{
    JNI_LOG_DEBUG("start to clear all shuffle blob in worker");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid appName");
        return -1;
    }
    // The library's result goes back unchanged; a negative node id is cast to uint32.
    return static_cast<jint>(MarkWorkerRemoved(appText.c_str(), static_cast<uint32_t>(nodeId)));
}

SHUFFLE_NATIVE(jstring, nativeShuffleFindWorkerName)(JNIEnv *env, jclass, jstring application, jint nodeId)
{
    JNI_LOG_DEBUG("start to find worker name");
    std::string appText;
    const char *name = nullptr;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid appName");
    } else {
        // Any failure, in the text or the lookup, ends in an empty string rather than null.
        int32_t length = 0;
        if (FindWorkerName(appText.c_str(), static_cast<uint32_t>(nodeId), &name, &length) != 0) {
            name = nullptr;
        }
    }
    // NewStringUTF copies the name, so the returned string holds no pointer into the library.
    jstring text = env->NewStringUTF(name == nullptr ? "" : name);
    return Raised(env) ? nullptr : text;
}

SHUFFLE_NATIVE(jobjectArray, nativeGetUnavailableNodeList)(JNIEnv *env, jclass, jstring application)
{
    JNI_LOG_DEBUG("start to get unavailable node list");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid appId");
        return static_cast<jobjectArray>(nullptr);
    }
    std::vector<std::string> nodes;
    // A library failure returns null without a log line from the bridge.
    if (GetUnavailableNodeList(appText.c_str(), &nodes) != 0) {
        return static_cast<jobjectArray>(nullptr);
    }
    // The log line is passed in so each query logs its own text if building the array fails.
    return TextArray(env, nodes, "New jobjectArray failed, can not get unavailable NodeList. ");
}

SHUFFLE_NATIVE(jobjectArray, nativeGetMfCapacityList)(JNIEnv *env, jclass, jstring application)
{
    JNI_LOG_DEBUG("start to get mf capacity list");
    std::string appText;
    if (!TakeText(env, application, appText)) {
        JNI_LOG_ERROR("Invalid appId");
        return static_cast<jobjectArray>(nullptr);
    }
    std::vector<std::string> capacities;
    if (GetMfCapacityInfo(appText.c_str(), &capacities) != 0) {
        return static_cast<jobjectArray>(nullptr);
    }
    // Built the same way as the node list, with all-or-nothing failure.
    return TextArray(env, capacities, "New jobjectArray failed, can not get mf capacity list. ");
}
