// The broadcast bridge: the natives of com/tarvek/ryx/quarn/broadcast/NativeBroadcast.
// Each converts its Java arguments, calls one C function of libryx_broadcast
// and turns the result into Java values. Nothing reaches Java as an
// exception: one raised by a JNI call is cleared and reported as the
// native's failure, and a C++ one gives the native's refusal value.
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "common/rpc/rpc_setter.h"
#include "common/version/version_record.h"
#include "quarn/sdk/java_bridge/jni_bridge.h"
#include "quarn/sdk/broadcast/base/broadcast_api.h"

#define BROADCAST_JNI_API extern "C" __attribute__((visibility("default")))
// Builds the JNI symbol the JVM binds to a NativeBroadcast native. For example,
// BROADCAST_NATIVE(jint, nativeHeartBeat) declares
// Java_com_tarvek_ryx_quarn_broadcast_NativeBroadcast_nativeHeartBeat with C linkage.
#define BROADCAST_NATIVE(type, name) \
    extern "C" JNIEXPORT type JNICALL Java_com_tarvek_ryx_quarn_broadcast_NativeBroadcast_##name

// Every bridge log line is tagged with the Java class name. The DEBUG and ERROR forms only fix the
// level.
#define JNI_LOG_AT(level, pieces) RYX_JNI_LOG_AT("com_tarvek_ryx_quarn_broadcast_NativeBroadcast", level, pieces)
#define JNI_LOG_DEBUG(pieces) JNI_LOG_AT(::ryx::common::LOG_LEVEL_DEBUG, pieces)
#define JNI_LOG_ERROR(pieces) JNI_LOG_AT(::ryx::common::LOG_LEVEL_ERROR, pieces)

namespace {

// The bridge's own refusal value for initialisation, variable creation and variable deletion. The
// other int natives refuse with -1 instead.
constexpr jint RESULT_INVALID = 2080001;
// Compared with the requested size in nativeReadRemoteBlock, after the library read has succeeded.
constexpr jlong MAX_READ_SIZE = 10000000000000000LL;  // 10^16
// Far beyond any variable's blocks (one big-memory object each); a larger
// count from Java is refused rather than allocated.
constexpr jint MAX_FETCH_BLOCKS = 1 << 20;

// java.lang.Long's value field, looked up by nativeBroadcastInitialize.
std::atomic<jfieldID> gLongValueFieldId{nullptr};

// Loading the bridge loads UCX, whose SIGSEGV handler would take the JVM's
// implicit null checks until the transport settings run; hand the signals
// back at once (a no-op outside a JVM or with UCX_ERROR_SIGNALS set).
__attribute__((constructor)) void ReleaseJvmSignalsAtLoad()
{
    ryx::common::RpcSetter::ReleaseJvmSignals();
}

using ryx::quarn::jni::Raised;
using ryx::quarn::jni::TakeText;

// Runs a native's body; a C++ exception (allocation, conversion) gives the
// refusal value instead of leaving through the JVM.
template <typename Result, typename Body>
Result Guarded(Result refusal, Body body)
{
    try {
        return body();
    } catch (const std::exception &e) {
        JNI_LOG_ERROR("The broadcast bridge failed: " << e.what());
    } catch (...) {
        JNI_LOG_ERROR("The broadcast bridge failed");
    }
    // Both handlers log and then fall through to here. A body that threw is therefore seen by Java
    // exactly like a body that returned the refusal value itself.
    return refusal;
}

// The elements of a Java array, given back in abort mode (nothing copied
// back) whichever way the native ends.
template <typename Array, typename Element>
class Elements {
public:
    Elements(JNIEnv *env, Array array) : mEnv(env), mArray(array)
    {
        // The JNI getter is chosen at compile time from the array type. The null isCopy argument
        // means the code never asks whether the JVM pinned or copied the elements.
        if constexpr (std::is_same_v<Array, jlongArray>) {
            mData = env->GetLongArrayElements(array, nullptr);
        } else {
            mData = env->GetByteArrayElements(array, nullptr);
        }
        // A null pointer means the JVM could not supply the elements. Raised deals with the
        // pending exception so the native can return normally. Every caller checks Data() for null
        // before use.
        if (mData == nullptr) {
            Raised(env);
        }
    }
    ~Elements()
    {
        // Nothing was obtained, so nothing is handed back.
        if (mData == nullptr) {
            return;
        }
        if constexpr (std::is_same_v<Array, jlongArray>) {
            // JNI_ABORT frees any copy without writing it back. Bytes written through Data() may
            // therefore never reach the Java array. This is why nativeReadRemoteBlock copies what
            // it read into a new array while these elements are still held.
            mEnv->ReleaseLongArrayElements(mArray, mData, JNI_ABORT);
        } else {
            mEnv->ReleaseByteArrayElements(mArray, mData, JNI_ABORT);
        }
    }
    // A copy would release the same elements a second time, so copying is deleted.
    Elements(const Elements &) = delete;
    Elements &operator=(const Elements &) = delete;

    Element *Data() const { return mData; }

private:
    JNIEnv *mEnv;
    Array mArray;
    Element *mData = nullptr;
};
using LongElements = Elements<jlongArray, jlong>;
using ByteElements = Elements<jbyteArray, jbyte>;

// A block-size array that holds count sizes: not null, count not below 0
// and not above its length.
bool SizesCover(JNIEnv *env, jlongArray sizes, jint count)
{
    // The && order means GetArrayLength runs only on a non-null array. Example: for a 5-element
    // array, count 3 or 5 passes, while count 6 or -1 is refused.
    return sizes != nullptr && count >= 0 && count <= env->GetArrayLength(sizes);
}

const uint64_t *SizesOf(const LongElements &elements)
{
    // The Java sizes are handed to the library in place, not converted. The assertion ties the
    // widths together, and each signed long is read as unsigned bit for bit, so -1 arrives as
    // 2^64-1.
    static_assert(sizeof(jlong) == sizeof(uint64_t));
    return reinterpret_cast<const uint64_t *>(elements.Data());
}

std::string LastError()
{
    const char *message = BroadcastGetLastErrorMessage();
    // A null message becomes an empty string so it can be streamed into a log line.
    return message == nullptr ? "" : message;
}

// A String[] of the texts' C strings (so a 64-byte id with its NUL padding
// reaches Java as its 60 characters), or null after logging failureLine.
jobjectArray TextArray(JNIEnv *env, const std::vector<std::string> &texts, const char *failureLine)
{
    jclass stringClass = env->FindClass("java/lang/String");
    if (Raised(env) || stringClass == nullptr) {
        JNI_LOG_ERROR(failureLine);
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass, nullptr);
    // The class reference is not needed once the array exists. Deleting local references as they
    // fall out of use keeps a long list from filling the JNI local reference table.
    env->DeleteLocalRef(stringClass);
    if (Raised(env) || array == nullptr) {
        JNI_LOG_ERROR(failureLine);
        return nullptr;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        jstring element = env->NewStringUTF(texts[i].c_str());
        if (Raised(env) || element == nullptr) {
            // On any failure the partly filled array is dropped and null is returned. Java never
            // receives an array with missing elements.
            env->DeleteLocalRef(array);
            JNI_LOG_ERROR(failureLine);
            return nullptr;
        }
        env->SetObjectArrayElement(array, static_cast<jsize>(i), element);
        // The array holds its own reference to the element, so the local one is deleted at once.
        env->DeleteLocalRef(element);
        if (Raised(env)) {
            env->DeleteLocalRef(array);
            JNI_LOG_ERROR(failureLine);
            return nullptr;
        }
    }
    return array;
}

// The texts of a String[]; false for a null array or element, or one whose
// characters the JVM cannot give.
bool ReadTexts(JNIEnv *env, jobjectArray array, std::vector<std::string> &texts)
{
    // Only a null array is refused. An empty array returns true and adds no texts.
    if (array == nullptr) {
        return false;
    }
    jsize length = env->GetArrayLength(array);
    for (jsize i = 0; i < length; ++i) {
        auto element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
        if (Raised(env)) {
            return false;
        }
        std::string text;
        bool taken = TakeText(env, element, text, true);
        // The element reference is deleted before the result is checked, so it is released on both
        // paths.
        env->DeleteLocalRef(element);
        if (!taken) {
            return false;
        }
        // Texts are appended to the caller's vector. A failure part way through leaves the earlier
        // texts in it, and callers drop the vector once ReadTexts returns false.
        texts.push_back(std::move(text));
    }
    return true;
}

void PrintLine(const char *line)
{
    // Flushed at once, because these lines are printed before the library's logging is running.
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

BROADCAST_JNI_API int RyxBroadcastJniVersion(void)
{
    // Prints the bridge's version record with the full build id and returns what
    // PrintVersionRecord returns.
    return ryx::common::PrintVersionRecord("ryx_broadcast_jni", ryx::common::BuildIdForm::FULL);
}

BROADCAST_NATIVE(jint, nativeBroadcastInitialize)
(JNIEnv *env, jclass, jstring home, jstring version, jstring binaryType, jint flag)
{
    // Logging starts inside BroadcastInitialize: these lines go to standard output.
    try {
        std::string homeText;
        std::string versionText;
        std::string typeText;
        const char *refusal = nullptr;
        // The texts are taken in order and the first failure names its argument. The texts after
        // that failure are not read.
        if (!TakeText(env, home, homeText)) {
            refusal = "Invalid ryxHome";
        } else if (!TakeText(env, version, versionText)) {
            refusal = "Invalid ryxVersion";
        } else if (!TakeText(env, binaryType, typeText)) {
            refusal = "Invalid ryxBinaryType";
        }
        if (refusal != nullptr) {
            // Printed instead of logged, because logging only starts inside BroadcastInitialize.
            PrintLine(refusal);
            return RESULT_INVALID;
        }
        uint32_t result =
            BroadcastInitialize(homeText.c_str(), versionText.c_str(), typeText.c_str(), static_cast<uint32_t>(flag));
        if (result != 0) {
            PrintLine("broadcast_initialize failed");
            // The library's result word is returned unchanged, so Java can tell it apart from the
            // bridge's own refusals.
            return static_cast<jint>(result);
        }
        // This lookup runs only after the library has initialised. A failure here returns -1 while
        // the library stays initialised.
        jclass longClass = env->FindClass("java/lang/Long");
        if (Raised(env) || longClass == nullptr) {
            PrintLine("broadcast_initialize failed, failed to find class java/lang/Long");
            return -1;
        }
        jfieldID valueField = env->GetFieldID(longClass, "value", "J");
        env->DeleteLocalRef(longClass);
        if (Raised(env) || valueField == nullptr) {
            PrintLine("broadcast_initialize failed, failed to get field id <value> of class java/lang/Long");
            return -1;
        }
        // The field id is stored atomically, so natives on other threads can read it without a
        // lock.
        gLongValueFieldId.store(valueField);
        return 0;
    } catch (const std::exception &e) {
        std::printf("broadcast_initialize failed: %s\n", e.what());
        std::fflush(stdout);
    }
    // Reached only after a std::exception was caught. Java then gets the same value as for an
    // unreadable argument.
    return RESULT_INVALID;
}

BROADCAST_NATIVE(jstring, getLastErrorMessage)(JNIEnv *env, jclass)
{
    // The library keeps the last error per thread. This native therefore reports the failure of
    // the last call made on the same Java thread, and returns null when there is none.
    const char *message = BroadcastGetLastErrorMessage();
    if (message == nullptr) {
        return static_cast<jstring>(nullptr);
    }
    jstring text = env->NewStringUTF(message);
    // If NewStringUTF raised, Raised handles the exception and Java receives null instead of a
    // half-made string.
    return Raised(env) ? nullptr : text;
}

BROADCAST_NATIVE(jint, nativeRegisterBroadcastApp)(JNIEnv *env, jclass, jstring application, jboolean flag,
                                                   jstring token)
{
    return Guarded<jint>(-1, [&]() -> jint {
        std::string appText;
        std::string tokenText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid application");
            return -1;
        }
        if (!TakeText(env, token, tokenText, true)) {
            JNI_LOG_ERROR("Invalid token ID");
            return -1;
        }
        // The library sets supported to false outside the memory fabric. Java therefore gets 1 for
        // supported, 0 for registered but unsupported, and -1 for any failure.
        bool supported = true;
        uint32_t result = RegisterBroadcastApp(appText.c_str(), flag != 0, tokenText.c_str(), &supported);
        if (result != 0) {
            // Every library failure becomes -1 here, so the result word is lost. The message
            // remains available through getLastErrorMessage on the same thread.
            JNI_LOG_ERROR("broadcast_application_register failed");
            return -1;
        }
        return supported ? 1 : 0;
    });
}

BROADCAST_NATIVE(jint, nativeUnRegisterBroadcastApp)(JNIEnv *env, jclass, jstring application)
{
    return Guarded<jint>(-1, [&]() -> jint {
        JNI_LOG_DEBUG("broadcast_application_unregister start");
        std::string appText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid application");
            return -1;
        }
        uint32_t result = UnRegisterBroadcastApp(appText.c_str());
        if (result != 0) {
            JNI_LOG_ERROR("broadcast_application_unregister failed");
        }
        return static_cast<jint>(result);
    });
}

BROADCAST_NATIVE(jint, nativeCreateBroadcastVar)(JNIEnv *env, jclass, jstring application, jint broadcastId,
                                                 jint blockCount)
{
    return Guarded<jint>(RESULT_INVALID, [&]() -> jint {
        JNI_LOG_DEBUG("broadcastVar_create start");
        std::string appText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return RESULT_INVALID;
        }
        // The jint arguments are cast to uint32_t without a range check, so a blockCount of -1
        // reaches the library as 4294967295.
        uint32_t result = CreateBroadcastVar(appText.c_str(), static_cast<uint32_t>(broadcastId),
                                             static_cast<uint32_t>(blockCount));
        if (result != 0) {
            // LastError adds the library's message for this thread to the log line.
            JNI_LOG_ERROR("BroadcastVar_create failed " << LastError());
        }
        return static_cast<jint>(result);
    });
}

BROADCAST_NATIVE(jint, nativeDeleteBroadcastVar)(JNIEnv *env, jclass, jstring application, jint broadcastId)
{
    return Guarded<jint>(RESULT_INVALID, [&]() -> jint {
        JNI_LOG_DEBUG("broadcastVar_remove start");
        std::string appText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return RESULT_INVALID;
        }
        uint32_t result = DeleteBroadcastVar(appText.c_str(), static_cast<uint32_t>(broadcastId));
        if (result != 0) {
            JNI_LOG_ERROR("BroadcastVar_remove failed, message:" << LastError());
        }
        return static_cast<jint>(result);
    });
}

BROADCAST_NATIVE(jint, nativeHeartBeat)
(JNIEnv *env, jclass, jstring application, jint processType, jstring processName, jstring content, jboolean start)
{
    return Guarded<jint>(-1, [&]() -> jint {
        JNI_LOG_DEBUG("Start to send heart beat");
        std::string appText;
        std::string nameText;
        std::string contentText;
        // The three texts are read in this order, and the || stops at the first failure. One log
        // line covers all three cases.
        if (!TakeText(env, application, appText) || !TakeText(env, processName, nameText) ||
            !TakeText(env, content, contentText)) {
            JNI_LOG_ERROR("Invalid application id");
            return -1;
        }
        // Only the low byte of the process type travels.
        auto type = static_cast<uint8_t>(processType);
        // start becomes exactly 1 or 0, and HeartBeat's result word is returned unchanged.
        return static_cast<jint>(
            HeartBeat(appText.c_str(), type, nameText.c_str(), contentText.c_str(), start != 0 ? 1U : 0U));
    });
}

BROADCAST_NATIVE(jint, nativeCreateBroadcastBlockBatch)
(JNIEnv *env, jclass, jstring application, jint broadcastId, jlongArray sizes, jint blockCount)
{
    return Guarded<jint>(-1, [&]() -> jint {
        JNI_LOG_DEBUG("shuffle_local_blob_get start");
        std::string appText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return -1;
        }
        // This is checked before the elements are taken, so the library is never given fewer sizes
        // than blockCount. For example, a 4-element array passes with blockCount 4 and is refused
        // with 5.
        if (!SizesCover(env, sizes, blockCount)) {
            JNI_LOG_ERROR("Invalid blockNums");
            return -1;
        }
        // The elements are held until the lambda returns. The sizes pointer therefore stays valid
        // through the library call and is released on every path, including a thrown exception.
        LongElements elements(env, sizes);
        if (elements.Data() == nullptr) {
            JNI_LOG_ERROR("Batch create broadcast block failed");
            return -1;
        }
        uint32_t result = CreateBroadcastBlockBatch(appText.c_str(), static_cast<uint32_t>(broadcastId),
                                                    SizesOf(elements), static_cast<uint32_t>(blockCount));
        if (result != 0) {
            JNI_LOG_ERROR("Batch create broadcast block failed");
        }
        return static_cast<jint>(result);
    });
}

BROADCAST_NATIVE(jlongArray, nativeFetchBroadcastBlockBatch)
(JNIEnv *env, jclass, jstring application, jint broadcastId, jint blockCount)
{
    return Guarded<jlongArray>(nullptr, [&]() -> jlongArray {
        JNI_LOG_DEBUG("Batch fetch broadcast block start");
        std::string appText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid appId");
            return nullptr;
        }
        // Java's count sizes the buffer, so it is bounded before anything is
        // allocated; the library refuses a variable with more blocks.
        if (blockCount < 1 || blockCount > MAX_FETCH_BLOCKS) {
            JNI_LOG_ERROR("Invalid blockNums");
            return nullptr;
        }
        // The buffer is zeroed and sized exactly by Java's count, and the library is told that
        // capacity, so a variable with more blocks fails instead of overrunning the buffer. Any
        // entry the library does not write reaches Java as 0.
        std::vector<uint64_t> found(static_cast<size_t>(blockCount), 0);
        uint32_t result = FetchBroadcastBlockBatchWithin(appText.c_str(), static_cast<uint32_t>(broadcastId),
                                                         found.data(), found.size());
        if (result != 0) {
            JNI_LOG_ERROR("Batch fetch broadcast block failed");
            return nullptr;
        }
        jlongArray array = env->NewLongArray(blockCount);
        if (Raised(env) || array == nullptr) {
            JNI_LOG_ERROR("Out of memory");
            return nullptr;
        }
        // The unsigned sizes are copied into Java's signed longs bit for bit.
        env->SetLongArrayRegion(array, 0, blockCount, reinterpret_cast<const jlong *>(found.data()));
        if (Raised(env)) {
            // The unfinished array's local reference is deleted before returning null.
            env->DeleteLocalRef(array);
            JNI_LOG_ERROR("Out of memory");
            return nullptr;
        }
        return array;
    });
}

BROADCAST_NATIVE(jlong, nativeObtainBroadcastBlockAddr)
(JNIEnv *env, jclass, jstring application, jint broadcastId, jint blockId)
{
    return Guarded<jlong>(-1, [&]() -> jlong {
        JNI_LOG_DEBUG("broadcast_block_obtain_address start: bcId: " << broadcastId << " blockId: " << blockId);
        std::string appText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return -1;
        }
        uint64_t address = 0;
        // On success the mapped address is returned as a jlong carrying the same 64 bits. Java
        // receives -1 for any failure.
        uint32_t result = ObtainBroadcastBlockAddr(appText.c_str(), static_cast<uint32_t>(broadcastId),
                                                   static_cast<uint32_t>(blockId), &address);
        if (result != 0) {
            JNI_LOG_ERROR("broadcast_block_obtain_address failed");
            return -1;
        }
        return static_cast<jlong>(address);
    });
}

BROADCAST_NATIVE(jint, nativeReleaseBroadcastBlockAddr)
(JNIEnv *env, jclass, jstring application, jint broadcastId, jint blockId, jlong address)
{
    return Guarded<jint>(-1, [&]() -> jint {
        JNI_LOG_DEBUG("broadcast_block_release_address start");
        std::string appText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return -1;
        }
        uint32_t result = ReleaseBroadcastBlockAddr(appText.c_str(), static_cast<uint32_t>(broadcastId),
                                                    static_cast<uint32_t>(blockId), static_cast<uint64_t>(address));
        if (result != 0) {
            JNI_LOG_ERROR("broadcast_block_release_address failed");
        }
        return static_cast<jint>(result);
    });
}

BROADCAST_NATIVE(jobjectArray, nativeGetRemoteNodeInfo)
(JNIEnv *env, jclass, jstring application, jobjectArray candidates, jboolean flag)
{
    return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
        JNI_LOG_DEBUG("Get remote node info start");
        std::string appText;
        std::vector<std::string> candidateTexts;
        // ReadTexts refuses a null array or element. Both this failure and a bad application
        // produce the same log line.
        if (!TakeText(env, application, appText) || !ReadTexts(env, candidates, candidateTexts)) {
            JNI_LOG_ERROR("Invalid namespace");
            return nullptr;
        }
        std::vector<std::string> addresses;
        std::vector<uint16_t> nodeIds;
        std::vector<std::string> hostNames;
        uint32_t result = GetRemoteNodeInfo(appText.c_str(), candidateTexts, addresses, nodeIds, hostNames, flag != 0);
        size_t n = addresses.size();
        // The three lists must be non-empty and of equal length, because they are laid out as
        // three runs of the same length in one array.
        if (result != 0 || n == 0 || nodeIds.size() != n || hostNames.size() != n) {
            JNI_LOG_ERROR("Get remote node information failed");
            return nullptr;
        }
        // Example: two nodes give [addr0, addr1, id0, id1, host0, host1], with the node ids
        // written as decimal strings.
        std::vector<std::string> texts = addresses;
        for (uint16_t id : nodeIds) {
            texts.push_back(std::to_string(id));
        }
        texts.insert(texts.end(), hostNames.begin(), hostNames.end());
        return TextArray(env, texts, "Get remote node information failed");
    });
}

BROADCAST_NATIVE(jobjectArray, nativeCreateBroadcastBlockBatchRemote)
(JNIEnv *env, jclass, jstring application, jstring token, jint broadcastId, jlongArray sizes, jint blockCount,
 jstring address, jshort nodeId, jstring hostName)
{
    return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
        // Null references are refused before anything is read. The TakeText calls below still
        // catch strings whose characters cannot be read.
        if (application == nullptr || token == nullptr || sizes == nullptr || address == nullptr ||
            hostName == nullptr) {
            JNI_LOG_ERROR("Invalid namespace");
            return nullptr;
        }
        JNI_LOG_DEBUG("Create broadcast block batch remotely start");
        std::string appText;
        std::string tokenText;
        std::string addressText;
        std::string hostText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return nullptr;
        }
        if (!TakeText(env, token, tokenText, true)) {
            JNI_LOG_ERROR("Invalid token ID");
            return nullptr;
        }
        if (!SizesCover(env, sizes, blockCount)) {
            JNI_LOG_ERROR("Invalid blockNums");
            return nullptr;
        }
        // The elements are taken before address and host are read, so if either of those fails the
        // destructor still releases the sizes.
        LongElements elements(env, sizes);
        if (elements.Data() == nullptr) {
            JNI_LOG_ERROR("Create broadcast block batch remotely failed");
            return nullptr;
        }
        if (!TakeText(env, address, addressText) || !TakeText(env, hostName, hostText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return nullptr;
        }
        std::vector<std::string> bmIds;
        uint32_t result = CreateBroadcastBlockBatchRemote(
            appText.c_str(), tokenText.c_str(), static_cast<uint32_t>(broadcastId), SizesOf(elements),
            static_cast<uint32_t>(blockCount), addressText.c_str(), hostText.c_str(), static_cast<uint16_t>(nodeId),
            bmIds);
        // Any nonzero result gives null. Ids the library may have placed in bmIds before reporting
        // the failure are not passed to Java.
        if (result != 0) {
            JNI_LOG_ERROR("Create broadcast block batch remotely failed");
            return nullptr;
        }
        // Each id reaches Java cut at its first NUL byte.
        return TextArray(env, bmIds, "Create broadcast block batch remotely failed");
    });
}

BROADCAST_NATIVE(jint, nativeWriteRemoteBlock)
(JNIEnv *env, jclass, jstring application, jstring bmId, jbyteArray data, jlong size, jstring token)
{
    return Guarded<jint>(-1, [&]() -> jint {
        JNI_LOG_DEBUG("Write block remote start");
        std::string appText;
        std::string idText;
        std::string tokenText;
        if (!TakeText(env, application, appText) || !TakeText(env, bmId, idText) ||
            !TakeText(env, token, tokenText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return -1;
        }
        // size is the number of leading bytes sent. For example, a 100-byte array with size 60
        // sends its first 60 bytes, and size 0 is accepted.
        if (data == nullptr || size < 0 || size > env->GetArrayLength(data)) {
            JNI_LOG_ERROR("Invalid size");
            return -1;
        }
        ByteElements elements(env, data);
        if (elements.Data() == nullptr) {
            JNI_LOG_ERROR("Write Remote Block failed");
            return -1;
        }
        uint32_t result = WriteRemoteBlock(appText.c_str(), idText.c_str(), elements.Data(),
                                           static_cast<uint64_t>(size), tokenText.c_str());
        if (result != 0) {
            JNI_LOG_ERROR("Write Remote Block failed");
        }
        return static_cast<jint>(result);
    });
}

BROADCAST_NATIVE(jbyteArray, nativeReadRemoteBlock)
(JNIEnv *env, jclass, jstring application, jint broadcastId, jint blockId, jlong size, jstring token,
 jbyteArray buffer)
{
    return Guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
        JNI_LOG_DEBUG("Read block remote start");
        std::string appText;
        std::string tokenText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid namespace");
            return nullptr;
        }
        if (!TakeText(env, token, tokenText)) {
            JNI_LOG_ERROR("Invalid token");
            return nullptr;
        }
        // The library refuses a block larger than the buffer; a size beyond
        // the buffer is refused before the read.
        if (buffer == nullptr || size > env->GetArrayLength(buffer)) {
            JNI_LOG_ERROR("Invalid size");
            return nullptr;
        }
        ByteElements elements(env, buffer);
        if (elements.Data() == nullptr) {
            return nullptr;
        }
        // The library is told the whole Java buffer length as its capacity, not size. The block
        // must fit in the buffer whatever size Java passed.
        uint32_t result = ReadRemoteBlockWithin(appText.c_str(), static_cast<uint32_t>(broadcastId),
                                                static_cast<uint32_t>(blockId), elements.Data(),
                                                static_cast<uint64_t>(env->GetArrayLength(buffer)), tokenText.c_str());
        if (result != 0) {
            JNI_LOG_ERROR("Read remote block failed");
            return nullptr;
        }
        // This check runs after the read. size then sets how many leading bytes of the buffer are
        // returned; for example, size 10 with a 4096-byte buffer returns 10 bytes.
        if (size < 1 || size > MAX_READ_SIZE) {
            JNI_LOG_ERROR("Invalid size");
            return nullptr;
        }
        auto length = static_cast<jsize>(size);
        jbyteArray copy = env->NewByteArray(length);
        if (Raised(env) || copy == nullptr) {
            JNI_LOG_ERROR("New byte array failed because out of memory");
            return nullptr;
        }
        // The bytes are copied while the elements are still held. They are released with
        // JNI_ABORT, so the returned copy is the only place the read data is certain to appear.
        env->SetByteArrayRegion(copy, 0, length, elements.Data());
        if (Raised(env)) {
            env->DeleteLocalRef(copy);
            JNI_LOG_ERROR("New byte array failed because out of memory");
            return nullptr;
        }
        return copy;
    });
}

BROADCAST_NATIVE(jint, nativeMarkBroadcastApplicationCompleted)(JNIEnv *env, jclass, jstring application)
{
    return Guarded<jint>(-1, [&]() -> jint {
        JNI_LOG_DEBUG("Start to mark broadcast application completed");
        std::string appText;
        if (!TakeText(env, application, appText)) {
            JNI_LOG_ERROR("Invalid broadcast application id");
            return -1;
        }
        // The library's result word is returned unchanged, so the bridge's own refusal of -1 comes
        // only from an unreadable application id.
        return static_cast<jint>(MarkBroadcastApplicationCompleted(appText.c_str()));
    });
}

BROADCAST_NATIVE(jint, nativeBroadcastUninitialize)(JNIEnv *, jclass)
{
    // The lambda captures nothing, because uninitialising needs no Java arguments.
    return Guarded<jint>(-1, []() -> jint {
        JNI_LOG_DEBUG("broadcast_uninitialize start");
        uint32_t result = BroadcastUninitialize();
        if (result != 0) {
            JNI_LOG_ERROR("broadcast_uninitialize failed");
        }
        return static_cast<jint>(result);
    });
}
