// The shuffle bridge in a JVM, against the recording stand-in of
// libryx_shuffle: what crosses the bridge in each direction, refusals before
// any C call, the map-task record's references, and a quiet -Xcheck:jni.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "common/util/log_line.h"
#include "tests/support/embedded_jvm.h"
#include "tests/support/fake_shuffle.h"
#include "tests/support/jvm_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_process.h"

namespace ryx::test {
namespace {

// The JNI name of the class whose static natives the cases call. The nested holder classes are
// found by appending "$" and their name.
constexpr const char *CLASS = "com/tarvek/ryx/quarn/shuffle/NativeShuffle";
// HasLine accepts only bridge log lines that begin with this text.
constexpr const char *PREFIX = "com_tarvek_ryx_quarn_shuffle_NativeShuffle:";
// 2^32 - 1 as a jlong. As an out value it shows which results widen as unsigned 32-bit and which
// come back as -1.
constexpr jlong U32_MAX = 4294967295LL;

using Args = std::vector<std::string>;

// Shares one JVM, the fake library and a global class reference across the whole suite. Each case
// runs inside its own local frame with a freshly reset fake, so recorded calls and answers never
// leak between cases.
class ShuffleJniTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // The fake is loaded first. Java's load method then gets the bridge library's path, and
        // any exception it throws fails the suite setup.
        sFake = LoadFakeShuffle(RYX_FAKE_SHUFFLE_LIB);
        ASSERT_NE(sFake, nullptr) << dlerror();
        JNIEnv *env = EmbeddedJvm::Env(RYX_JVM_CLASSES);
        ASSERT_NE(env, nullptr);
        jclass local = env->FindClass(CLASS);
        ASSERT_NE(local, nullptr);
        // Turned into a global reference because every case pops its local frame, and a local
        // class reference would not survive that.
        sClass = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        jstring path = env->NewStringUTF(RYX_SHUFFLE_JNI_LIB);
        env->CallStaticVoidMethod(sClass, env->GetStaticMethodID(sClass, "load", "(Ljava/lang/String;)V"), path);
        ASSERT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(path);
    }

    void SetUp() override
    {
        ASSERT_NE(sFake, nullptr);
        mEnv = EmbeddedJvm::Env(RYX_JVM_CLASSES);
        // Marks how much JVM output existed before this case, so TearDown checks only the output
        // the case produced.
        mOutputBefore = EmbeddedJvm::Output().size();
        // The local references each case creates are freed in one step by PopLocalFrame in
        // TearDown. Long tables and loops therefore do not pile up references.
        ASSERT_EQ(mEnv->PushLocalFrame(512), 0);
        sFake->Reset();
        // The holders need the field id a successful start-up caches.
        ASSERT_EQ(Int("nativeShuffleInitialize", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
                      Str("/h"), Str("24.0.0"), Str("linux-x86_64"), 1),
                  0);
        // A second reset drops the recorded initialize call and its answer, so Calls() in a case
        // shows only that case's own calls.
        sFake->Reset();
    }

    void TearDown() override
    {
        // Any exception still pending here would have reached Java, which counts as a failure. It
        // is cleared so PopLocalFrame and the next case run cleanly.
        EXPECT_FALSE(mEnv->ExceptionCheck()) << "a Throwable reached Java";
        mEnv->ExceptionClear();
        mEnv->PopLocalFrame(nullptr);
        sFake->Reset();
        std::string output = EmbeddedJvm::Output().substr(mOutputBefore);
        // JvmComplained checks only this case's share of the JVM output.
        EXPECT_FALSE(JvmComplained(output)) << output;
    }

    // The table rows call these.

    jmethodID Method(const char *name, const char *signature)
    {
        // Every helper looks up its method id again by name and signature.
        return mEnv->GetStaticMethodID(sClass, name, signature);
    }
    template <typename... A>
    jint Int(const char *name, const char *signature, A... args)
    {
        // The arguments go as C varargs straight to Call*Method, so each one must have the type
        // the signature names: jlong{9} for J and jbyte for B. A plain int in a J slot would be
        // read wrongly.
        return Checked(mEnv->CallStaticIntMethod(sClass, Method(name, signature), args...));
    }
    template <typename... A>
    jlong Long(const char *name, const char *signature, A... args)
    {
        return Checked(mEnv->CallStaticLongMethod(sClass, Method(name, signature), args...));
    }
    template <typename... A>
    jobject Object(const char *name, const char *signature, A... args)
    {
        return Checked(mEnv->CallStaticObjectMethod(sClass, Method(name, signature), args...));
    }
    template <typename... A>
    void Void(const char *name, const char *signature, A... args)
    {
        mEnv->CallStaticVoidMethod(sClass, Method(name, signature), args...);
        // A void call has no value to pass along; Checked(0) is there only to run the exception
        // check.
        Checked(0);
    }
    // A Throwable that reaches Java fails the case; it is cleared so the
    // case can go on.
    template <typename T>
    T Checked(T value)
    {
        // ExceptionDescribe prints the Throwable before it is cleared, so the failure message
        // carries its stack.
        if (mEnv->ExceptionCheck()) {
            mEnv->ExceptionDescribe();
            ADD_FAILURE() << "a Throwable reached Java";
            mEnv->ExceptionClear();
        }
        return value;
    }
    // A null pointer becomes a Java null rather than an empty string, so refusal cases can send
    // both null and "".
    jstring Str(const char *text) { return text == nullptr ? nullptr : Checked(mEnv->NewStringUTF(text)); }
    std::string Text(jobject text)
    {
        if (text == nullptr) {
            // Gives null a text of its own, so a null result and an empty string compare
            // differently.
            return "(null)";
        }
        const char *chars = mEnv->GetStringUTFChars(static_cast<jstring>(text), nullptr);
        std::string copy(chars);
        // The chars are copied before they are released, and the release must come after the copy.
        mEnv->ReleaseStringUTFChars(static_cast<jstring>(text), chars);
        return copy;
    }
    // A fresh holder, as `new Long(0)`: never a cached, shared one.
    jobject Holder(jlong value = 0)
    {
        jclass longClass = mEnv->FindClass("java/lang/Long");
        // NewObject always makes a new Long. Long.valueOf can hand out a cached instance, and
        // because the bridge writes the holder's value field, writing a cached one would change
        // that Long for every other user of it.
        return Checked(mEnv->NewObject(longClass, mEnv->GetMethodID(longClass, "<init>", "(J)V"), value));
    }
    jlong Value(jobject holder)
    {
        jclass longClass = mEnv->FindClass("java/lang/Long");
        // Reads the field the bridge writes, named "value" with type J, directly instead of
        // calling a method on the Long.
        return mEnv->GetLongField(holder, mEnv->GetFieldID(longClass, "value", "J"));
    }
    std::vector<std::string> Strings(jobject array)
    {
        std::vector<std::string> texts;
        auto objects = static_cast<jobjectArray>(array);
        // A null array gives an empty vector. Each element's local reference is deleted inside the
        // loop, so a 1000-element list leaves no extra references behind.
        for (jsize i = 0; array != nullptr && i < mEnv->GetArrayLength(objects); ++i) {
            jobject element = mEnv->GetObjectArrayElement(objects, i);
            texts.push_back(Text(element));
            mEnv->DeleteLocalRef(element);
        }
        return texts;
    }
    std::vector<jint> Ints(jobject array)
    {
        std::vector<jint> values;
        // A null array gives an empty vector. Otherwise the whole region is copied in a single
        // call.
        if (array != nullptr) {
            auto ints = static_cast<jintArray>(array);
            values.resize(mEnv->GetArrayLength(ints));
            mEnv->GetIntArrayRegion(ints, 0, static_cast<jsize>(values.size()), values.data());
        }
        return values;
    }
    // A stages holder of the given class with the ids as Integers (null
    // entries where an id is negative).
    jobject StagesHolder(const std::vector<int> &ids, const char *holderClass = "Stages")
    {
        jclass listClass = mEnv->FindClass("java/util/ArrayList");
        jobject list = Checked(mEnv->NewObject(listClass, mEnv->GetMethodID(listClass, "<init>", "()V")));
        jmethodID add = mEnv->GetMethodID(listClass, "add", "(Ljava/lang/Object;)Z");
        jclass integerClass = mEnv->FindClass("java/lang/Integer");
        jmethodID box = mEnv->GetStaticMethodID(integerClass, "valueOf", "(I)Ljava/lang/Integer;");
        for (int id : ids) {
            // A negative id adds a null element, which the bad-list case needs. Other ids are
            // boxed through Integer.valueOf.
            jobject value = id < 0 ? nullptr : Checked(mEnv->CallStaticObjectMethod(integerClass, box, id));
            Checked(mEnv->CallBooleanMethod(list, add, value));
        }
        std::string name = std::string(CLASS) + "$" + holderClass;
        jclass cls = mEnv->FindClass(name.c_str());
        jobject holder = Checked(mEnv->NewObject(cls, mEnv->GetMethodID(cls, "<init>", "()V")));
        // Only the "Stages" class gets its stages field set. A "NoStages" holder stays a bare
        // object, so the missing-field case can be built with the same helper.
        if (std::string(holderClass) == "Stages") {
            mEnv->SetObjectField(holder, mEnv->GetFieldID(cls, "stages", "Ljava/util/ArrayList;"), list);
        }
        return holder;
    }

    // Returns the calls the fake has recorded since its last Reset, each with its function name
    // and its arguments as text.
    std::vector<FakeShuffleCall> Calls() { return sFake->Calls(); }
    // Sets the result word, out values and error text that the fake gives for one function. Every
    // other answer field keeps its default.
    void Answer(const char *name, uint32_t result, std::vector<uint64_t> outs = {}, std::string error = "")
    {
        FakeShuffleAnswer answer;
        answer.result = result;
        answer.outs = std::move(outs);
        answer.error = std::move(error);
        sFake->Answer(name, answer);
    }

    // Static so that suite setup and every case share the one loaded fake; SetUp and TearDown
    // reset it around each case.
    static inline FakeShuffle *sFake = nullptr;
    static inline jclass sClass = nullptr;
    JNIEnv *mEnv = nullptr;
    size_t mOutputBefore = 0;
};

bool HasLine(LogCapture &log, const std::string &text)
{
    for (const auto &line : log.Texts()) {
        // The line must begin with PREFIX and end with text, and text must start right after the
        // first "] ". A message of "x shuffle_uninitialize start" therefore does not match
        // "shuffle_uninitialize start".
        if (line.rfind(PREFIX, 0) == 0 && line.size() >= text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0 &&
            line.find("] ") + 2 == line.size() - text.size()) {
            return true;
        }
    }
    return false;
}

// ---- shape ----

TEST(ShuffleJniShape, ExportsOnlyTheNativesTheFieldIdAndTheVersion)
{
    // Lists the library's exported dynamic symbols, one per line, with the symbol name as the last
    // space-separated field.
    auto nm = RunProcess({"/bin/sh", "-c", std::string("nm -D --defined-only ") + RYX_SHUFFLE_JNI_LIB}, {});
    ASSERT_EQ(nm.status, 0);
    int natives = 0;
    std::vector<std::string> others;
    size_t start = 0;
    while (start < nm.out.size()) {
        size_t end = nm.out.find('\n', start);
        std::string line = nm.out.substr(start, end - start);
        // A last line that has no newline ends the loop instead of being read again.
        start = end == std::string::npos ? nm.out.size() : end + 1;
        std::string name = line.substr(line.rfind(' ') + 1);
        // The 32 natives are counted by their JNI mangled prefix. Every other defined symbol must
        // be one of exactly the two names listed below.
        if (name.rfind("Java_com_tarvek_ryx_quarn_shuffle_NativeShuffle_", 0) == 0) {
            ++natives;
        } else if (!name.empty()) {
            others.push_back(name);
        }
    }
    EXPECT_EQ(natives, 32);
    EXPECT_EQ(others, (std::vector<std::string>{"RyxShuffleJniVersion", "gLongValueFieldId"}));
    auto readelf = RunProcess({"/bin/sh", "-c", std::string("readelf -d ") + RYX_SHUFFLE_JNI_LIB}, {});
    // The dynamic section must name libryx_shuffle.so as a dependency and carry $ORIGIN as its
    // search path.
    EXPECT_NE(readelf.out.find("[libryx_shuffle.so]"), std::string::npos) << readelf.out;
    EXPECT_NE(readelf.out.find("[$ORIGIN]"), std::string::npos) << readelf.out;
}

TEST_F(ShuffleJniTest, VersionRecordPrintsFiveLinesAndReturnsTheLastLength)
{
    // RTLD_NOLOAD succeeds only because the JVM already loaded the library in SetUpTestSuite. It
    // adds a reference without loading a second copy, and dlclose only drops that extra reference.
    void *image = dlopen(RYX_SHUFFLE_JNI_LIB, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(image, nullptr);
    auto version = reinterpret_cast<int (*)()>(dlsym(image, "RyxShuffleJniVersion"));
    ASSERT_NE(version, nullptr);
    testing::internal::CaptureStdout();
    int n = version();
    std::string out = testing::internal::GetCapturedStdout();
    dlclose(image);
    // The returned length is compared with 60.
    EXPECT_EQ(n, 60);
    // rfind with position 0 checks that the output begins with these fixed lines. Whatever follows
    // the build id label is not checked.
    EXPECT_EQ(out.rfind("Component Name: Pellmar-ryx-bigdata-spark\nComponent version: 2.0.0\n"
                        "Component AppendInfo: _aarch64\nSoftWare Name: ryx_shuffle_jni\nSoftWare Build Id: ",
                        0),
              0u)
        << out;
}

// ---- values across the bridge ----

struct ValueRow {
    const char *name;
    // Each row's lambda turns the Java result, and any holder values, into one string so the table
    // can compare it.
    std::function<std::string(ShuffleJniTest &)> call;  // the Java result as text
    const char *function;
    // The fake's text form of the arguments it received, in the order it recorded them.
    Args args;
    std::string result;
};

TEST_F(ShuffleJniTest, EachValidCallReachesItsFunctionOnceWithItsArguments)
{
    // Long holders preset to 7 show what is written and what is left.
    const std::vector<ValueRow> rows = {
        {"uninitialize",
         [](auto &t) { return std::to_string(t.Int("nativeShuffleUninitialize", "()I")); },
         "ShuffleUninitialize",
         {},
         "0"},
        {"set arg",
         [](auto &t) {
             t.Void("nativeShuffleSetArg", "(ILjava/lang/String;)V", 0, t.Str("zstd"));
             // A void native has no result, so "-" stands in the result column.
             return std::string("-");
         },
         "ShuffleSetArg",
         {"0", "zstd"},
         "-"},
        {"register",
         [](auto &t) {
             jobject h = t.Holder(7);
             jint r = t.Int("nativeRegisterShuffleAPP", "(Ljava/lang/String;ZLjava/lang/String;Ljava/lang/Long;)I",
                            t.Str("app"), JNI_TRUE, t.Str(""), h);
             // The holder preset to 7 now reads 4294967295 from the first out value, which shows
             // it widened as unsigned rather than to -1. JNI_TRUE is recorded as "1".
             return std::to_string(r) + " " + std::to_string(t.Value(h));
         },
         "RegisterShuffleApp",
         {"app", "1", "", "0"},
         "0 4294967295"},
        {"unregister",
         [](auto &t) {
             return std::to_string(t.Int("nativeUnRegisterShuffleAPP", "(Ljava/lang/String;)I", t.Str("app")));
         },
         "UnRegisterShuffleApp",
         {"app"},
         "0"},
        {"heartbeat",
         [](auto &t) {
             // 0x1FF is 511, yet the fake records "255": only the low 8 bits of this int reach the
             // library.
             return std::to_string(t.Int("nativeHeartBeat",
                                         "(Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;Z)I", t.Str("app"),
                                         0x1FF, t.Str("executor"), t.Str("d"), JNI_FALSE));
         },
         "HeartBeat",
         {"app", "255", "executor", "d", "0"},
         "0"},
        {"application completed",
         [](auto &t) {
             return std::to_string(t.Int("nativeMarkApplicationCompleted", "(Ljava/lang/String;)I", t.Str("app")));
         },
         "MarkApplicationCompleted",
         {"app"},
         "0"},
        {"bag batch create",
         [](auto &t) {
             // -2 is recorded as "-2", so this argument passes signed, unlike the -1 in the map
             // task status row.
             return std::to_string(t.Int("nativeShuffleBagBatchCreate", "(Ljava/lang/String;Ljava/lang/String;III)I",
                                         t.Str("ns"), t.Str("bag"), 4, -2, 3));
         },
         "ShuffleBagBatchCreate",
         {"ns", "bag", "4", "-2", "3"},
         "0"},
        {"bag batch remove",
         [](auto &t) {
             return std::to_string(t.Int("nativeShuffleBagBatchRemove", "(Ljava/lang/String;Ljava/lang/String;I)I",
                                         t.Str("ns"), t.Str("bag"), 4));
         },
         "ShuffleBagBatchRemove",
         {"ns", "bag", "4"},
         "0"},
        {"local blob get",
         [](auto &t) {
             // 1 << 40 goes across in full in both directions, as the argument and as the value
             // the fake answers with.
             return std::to_string(t.Long("nativeShuffleLocalBlobGet", "(Ljava/lang/String;Ljava/lang/String;JII)J",
                                          t.Str("ns"), t.Str("task"), jlong{1} << 40, 8, 0));
         },
         "ShuffleLocalBlobGet",
         {"ns", "task", "1099511627776", "8", "0", "0"},
         "1099511627776"},
        {"obtain raw address",
         [](auto &t) {
             return std::to_string(
                 t.Long("nativeShuffleBlobObtainRawAddress", "(JLjava/lang/String;)J", jlong{9}, t.Str("ns")));
         },
         "ShuffleBlobObtainRawAddress",
         {"9", "0", "ns"},
         "1099511627776"},
        {"commit",
         [](auto &t) {
             jobject h = t.Holder(7);
             // jbyte -1 is recorded as "255", so the byte passes unsigned. The holder again reads
             // 4294967295.
             jint r = t.Int("nativeShuffleLocalBlobCommit", "(Ljava/lang/String;JIIIIIBILjava/lang/Long;)I",
                            t.Str("ns"), jlong{9}, 0, 1, 2, 3, 4, jbyte{-1}, 5, h);
             return std::to_string(r) + " " + std::to_string(t.Value(h));
         },
         "ShuffleLocalBlobCommit",
         {"ns", "9", "0", "1", "2", "3", "4", "255", "5", "0"},
         "0 4294967295"},
        {"release raw address",
         [](auto &t) {
             return std::to_string(
                 t.Int("nativeShuffleBlobReleaseRawAddress", "(JJ)I", jlong{9}, jlong{0x7f0000001000}));
         },
         "ShuffleBlobReleaseRawAddress",
         {"9", "139637976731648"},
         "0"},
        {"map task status",
         [](auto &t) {
             // The int -1 is recorded as 4294967295 and jbyte -1 as 255, so both pass as unsigned
             // values.
             return std::to_string(t.Int("nativeShuffleMapTaskUpdateStatus", "(Ljava/lang/String;IIIIIB)I",
                                         t.Str("app"), -1, 2, 3, 4, 5, jbyte{-1}));
         },
         "MapTaskStatusUpdate",
         {"app", "4294967295", "2", "3", "4", "5", "255"},
         "0"},
        {"read start",
         [](auto &t) {
             return std::to_string(t.Int("nativeShuffleStreamReadStart", "(Ljava/lang/String;I)I", t.Str("seq"), 16));
         },
         "ShuffleStreamReadStart",
         {"seq", "16"},
         "0"},
        {"gather flush",
         [](auto &t) {
             return std::to_string(
                 t.Int("nativeShuffleStreamReadGatherFlush", "(Ljava/lang/String;J)I", t.Str("seq"), jlong{77}));
         },
         "ShuffleStreamReadGatherFlush",
         {"seq", "77"},
         "0"},
        {"read stop",
         [](auto &t) {
             // The Java result is the first out value. That value is 2^32 - 1, which comes back to
             // Java as the int -1.
             return std::to_string(t.Int("nativeShuffleStreamReadStop", "(Ljava/lang/String;)I", t.Str("seq")));
         },
         "ShuffleStreamReadStop",
         {"seq", "0"},
         "-1"},
        {"fetch error",
         [](auto &t) {
             jobject a = t.Holder(7);
             jobject b = t.Holder(7);
             jobject c = t.Holder(7);
             jint r =
                 t.Int("nativeGetFetchError", "(Ljava/lang/String;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;)I",
                       t.Str("seq"), a, b, c);
             // The three holders take the out values 65535, 4294967295 and 0 in order, each
             // widened as unsigned.
             return std::to_string(r) + " " + std::to_string(t.Value(a)) + " " + std::to_string(t.Value(b)) + " " +
                    std::to_string(t.Value(c));
         },
         "ShuffleStreamReadGatherError",
         {"seq", "0", "0", "0"},
         "0 65535 4294967295 0"},
        {"stage shuffle id",
         [](auto &t) {
             return std::to_string(
                 t.Int("nativeShuffleStageSetShuffleId", "(Ljava/lang/String;II)I", t.Str("app"), 3, 4));
         },
         "SetStageShuffleId",
         {"app", "3", "4"},
         "0"},
        {"stage failed task",
         [](auto &t) {
             return std::to_string(t.Int("nativeMarkStageHasFailedTask", "(Ljava/lang/String;I)I", t.Str("app"), 3));
         },
         "MarkStageHasFailedTask",
         {"app", "3"},
         "0"},
        {"stage all done",
         [](auto &t) {
             return std::to_string(t.Int("nativeMarkStageAllTaskDone", "(Ljava/lang/String;I)I", t.Str("app"), 3));
         },
         "MarkStageAllTaskDone",
         {"app", "3"},
         "0"},
        {"worker removed",
         [](auto &t) {
             return std::to_string(t.Int("nativeShuffleMarkWorkerRemoved", "(Ljava/lang/String;I)I", t.Str("app"), 2));
         },
         "MarkWorkerRemoved",
         {"app", "2"},
         "0"},
        {"worker name",
         [](auto &t) {
             // The fake answers with the single text "worker-2" for this function, and it comes
             // back as a Java string.
             return t.Text(
                 t.Object("nativeShuffleFindWorkerName", "(Ljava/lang/String;I)Ljava/lang/String;", t.Str("app"), 2));
         },
         "FindWorkerName",
         {"app", "2", "0", "0"},
         "worker-2"},
        {"unavailable nodes",
         [](auto &t) {
             // The fake answers "b", "a", and the same order arriving in Java shows the bridge
             // does not sort the list.
             auto texts = t.Strings(
                 t.Object("nativeGetUnavailableNodeList", "(Ljava/lang/String;)[Ljava/lang/String;", t.Str("app")));
             return texts.size() == 2 ? texts[0] + "," + texts[1] : "?";
         },
         "GetUnavailableNodeList",
         {"app", "0"},
         "b,a"},
        {"capacities",
         [](auto &t) {
             auto texts = t.Strings(
                 t.Object("nativeGetMfCapacityList", "(Ljava/lang/String;)[Ljava/lang/String;", t.Str("app")));
             return texts.size() == 2 ? texts[0] + "," + texts[1] : "?";
         },
         "GetMfCapacityInfo",
         {"app", "0"},
         "b,a"},
    };
    // The DEBUG line each native writes before it reads an argument.
    const std::map<std::string, std::string> startLines = {
        {"ShuffleUninitialize", "shuffle_uninitialize start"},
        {"RegisterShuffleApp", "shuffle_application_register start"},
        {"UnRegisterShuffleApp", "shuffle_application_unregister start"},
        {"HeartBeat", "Start to send heart beat"},
        {"MarkApplicationCompleted", "Start to mark application completed"},
        {"ShuffleBagBatchCreate", "shuffle_bag_batch_create start"},
        {"ShuffleBagBatchRemove", "shuffle_bag_batch_remove start"},
        {"ShuffleLocalBlobGet", "shuffle_local_blob_get start"},
        {"ShuffleBlobObtainRawAddress", "shuffle_blob_obtain_raw_address start"},
        {"ShuffleLocalBlobCommit", "shuffle_local_blob_commit start"},
        {"ShuffleBlobReleaseRawAddress", "shuffle_blob_release_raw_address start"},
        {"MapTaskStatusUpdate", "shuffle_map_task_update_status start"},
        {"ShuffleStreamReadStart", "shuffle_stream_read_start start"},
        {"ShuffleStreamReadGatherFlush", "shuffle_bag_gather_data_blob_push start"},
        {"ShuffleStreamReadStop", "shuffle_stream_read_stop start"},
        {"SetStageShuffleId", "native_set_stage_shuffleId start"},
        {"MarkStageHasFailedTask", "start to mark stage has failed task"},
        {"MarkStageAllTaskDone", "start to mark stage has done all tasks"},
        {"MarkWorkerRemoved", "start to clear all shuffle blob in worker"},
        {"FindWorkerName", "start to find worker name"},
        {"GetUnavailableNodeList", "start to get unavailable node list"},
        {"GetMfCapacityInfo", "start to get mf capacity list"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The fake is reset for each row, so exactly one recorded call belongs to it.
        sFake->Reset();
        // With the debug switch on, a successful native writes only its start line. Natives
        // missing from startLines, such as SetArg and GetFetchError, write nothing.
        LogCapture log(common::LOG_LEVEL_DEBUG, true);
        FakeShuffleAnswer answer;
        // The default out values put 2^32 - 1 in the first two slots, so the rows can show how
        // each value widens.
        answer.outs = {U32_MAX, U32_MAX, 0};
        if (std::string(row.function) == "ShuffleLocalBlobGet" ||
            std::string(row.function) == "ShuffleBlobObtainRawAddress") {
            // These two natives return a 64-bit value, so 1 << 40 tests that all 64 bits survive.
            answer.outs = {uint64_t{1} << 40};
        }
        if (std::string(row.function) == "ShuffleStreamReadGatherError") {
            answer.outs = {65535, U32_MAX, 0};
        }
        // FindWorkerName gets one name. Every other row gets two names in reverse order, which
        // catches any sorting.
        answer.texts = std::string(row.function) == "FindWorkerName" ? Args{"worker-2"} : Args{"b", "a"};
        sFake->Answer(row.function, answer);
        // ASSERT, not EXPECT, because a pending exception would break the JNI calls that come
        // after it.
        std::string result = row.call(*this);
        ASSERT_FALSE(mEnv->ExceptionCheck());
        EXPECT_EQ(result, row.result);
        auto calls = Calls();
        // One call per row proves the native neither retries nor makes a second library call.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, row.function);
        EXPECT_EQ(calls[0].args, row.args);
        auto start = startLines.find(row.function);
        if (start != startLines.end()) {
            EXPECT_TRUE(HasLine(log, start->second));
            EXPECT_EQ(log.Texts().size(), 1u);
        } else {
            EXPECT_TRUE(log.Texts().empty());
        }
    }
}

// Checks that on failure the bridge returns the library's word, writes one INFO line, and leaves
// the holders at 7.
TEST_F(ShuffleJniTest, FailuresReturnTheWordWithTheRowsLineAndLeaveHolders)
{
    LogCapture log(common::LOG_LEVEL_INFO, false);
    Answer("ShuffleLocalBlobCommit", 2080013);
    jobject holder = Holder(7);
    // The failure word comes back unchanged and the holder keeps its 7, so holders are written
    // only on success.
    EXPECT_EQ(Int("nativeShuffleLocalBlobCommit", "(Ljava/lang/String;JIIIIIBILjava/lang/Long;)I", Str("ns"), jlong{9},
                  0, 1, 2, 3, 4, jbyte{0}, 5, holder),
              2080013);
    EXPECT_EQ(Value(holder), 7);
    EXPECT_TRUE(HasLine(log, "shuffle_local_blob_commit failed"));

    Answer("ShuffleLocalBlobGet", 2080001);
    // This native returns a jlong and gives -1 on failure instead of passing the word through.
    EXPECT_EQ(Long("nativeShuffleLocalBlobGet", "(Ljava/lang/String;Ljava/lang/String;JII)J", Str("ns"), Str("t"),
                   jlong{1}, 1, 0),
              -1);
    EXPECT_TRUE(HasLine(log, "shuffle_local_blob_get failed"));

    Answer("ShuffleBagBatchRemove", 2080013, {}, "no such bag");
    EXPECT_EQ(Int("nativeShuffleBagBatchRemove", "(Ljava/lang/String;Ljava/lang/String;I)I", Str("ns"), Str("b"), 1),
              2080013);
    // The library's error text is appended to the failure line after "message:".
    EXPECT_TRUE(HasLine(log, "shuffle_bag_batch_remove failed, message:no such bag"));

    const char *sizes = "(Ljava/lang/String;Ljava/lang/Long;IIZIIIIJ)I";
    // The Java result is not always the word: 2080019 comes back as -1, and 1 comes back as
    // 2080013. In both cases the count holder ignores the out value 5.
    for (auto [word, expected] : {std::pair<uint32_t, jint>{2080019, -1}, {1, 2080013}}) {
        Answer("ShuffleStreamReadSizesGet", word, {5});
        jobject count = Holder(7);
        EXPECT_EQ(Int("nativeShuffleStreamReadSizesGet", sizes, Str("seq"), count, 1, 2, JNI_TRUE, 0, 2147483647, 0, 4,
                      jlong{0}),
                  expected);
        EXPECT_EQ(Value(count), 7);
    }
    EXPECT_TRUE(HasLine(log, "shuffle_blob_num_get failed"));

    Answer("FindWorkerName", 2080013);
    // A failed name lookup gives an empty Java string, not null, because Text would turn null into
    // "(null)".
    EXPECT_EQ(Text(Object("nativeShuffleFindWorkerName", "(Ljava/lang/String;I)Ljava/lang/String;", Str("a"), 1)), "");
    Answer("GetUnavailableNodeList", 2080013);
    // A failed list lookup gives a null array, not an empty one.
    EXPECT_EQ(Object("nativeGetUnavailableNodeList", "(Ljava/lang/String;)[Ljava/lang/String;", Str("a")), nullptr);

    Answer("ShuffleStreamReadStop", 0, {42});
    // Even when the word is 0, the result is the first out value.
    EXPECT_EQ(Int("nativeShuffleStreamReadStop", "(Ljava/lang/String;)I", Str("seq")), 42);
}

// Checks how SizesGet hands its ints, flag and map-task handle to the library, and that the 64-bit
// count comes back in full.
TEST_F(ShuffleJniTest, SizesGetPacksTheFetchParametersAndTheHandle)
{
    Answer("ShuffleStreamReadSizesGet", 0, {uint64_t{1} << 40});
    jobject count = Holder(7);
    EXPECT_EQ(Int("nativeShuffleStreamReadSizesGet", "(Ljava/lang/String;Ljava/lang/Long;IIZIIIIJ)I", Str("seq"), count,
                  11, -1, JNI_TRUE, 0, 2147483647, 3, 4, jlong{0}),
              0);
    // The count holder takes all 64 bits of the out value.
    EXPECT_EQ(Value(count), jlong{1} << 40);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    // -1 is recorded as 4294967295 and JNI_TRUE as "1". Handle 0 is recorded as "0", followed by
    // "(null)" where a map-task record's text would go.
    EXPECT_EQ(calls[0].args, (Args{"seq", "0", "11", "4294967295", "1", "0", "2147483647", "3", "4", "0", "(null)"}));
}

TEST_F(ShuffleJniTest, GatherOneBlobWritesAllFiveHoldersEvenOnFailure)
{
    const char *gather =
        "(Ljava/lang/String;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;)I";
    // A failing word together with out values: the cast turns -1 into 4294967295, the same bits as
    // U32_MAX.
    Answer("ShuffleStreamReadGatherOneBlob", 1, {static_cast<uint32_t>(-1), 0, 0, 0, 0});
    std::vector<jobject> holders = {Holder(7), Holder(7), Holder(7), Holder(7), Holder(7)};
    EXPECT_EQ(Int("nativeShuffleStreamReadGatherOneBlob", gather, Str("seq"), holders[0], holders[1], holders[2],
                  holders[3], holders[4]),
              -1);
    // The first holder reads -1, so unlike the register holder it is filled as a signed 32-bit
    // value. It is written even though the call failed.
    EXPECT_EQ(Value(holders[0]), -1);
    for (size_t i = 1; i < holders.size(); ++i) {
        EXPECT_EQ(Value(holders[i]), 0);
    }
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (Args{"seq", "0", "0", "0", "0", "0"}));

    Answer("ShuffleStreamReadGatherOneBlob", 0, {1, 77, U32_MAX, uint64_t{1} << 40, 0x1000});
    EXPECT_EQ(Int("nativeShuffleStreamReadGatherOneBlob", gather, Str("seq"), holders[0], holders[1], holders[2],
                  holders[3], holders[4]),
              0);
    EXPECT_EQ(Value(holders[0]), 1);
    EXPECT_EQ(Value(holders[1]), 77);
    // The third holder keeps 4294967295 unsigned, and the fourth keeps 1 << 40, so only the first
    // holder sign-extends.
    EXPECT_EQ(Value(holders[2]), U32_MAX);
    EXPECT_EQ(Value(holders[3]), jlong{1} << 40);
    EXPECT_EQ(Value(holders[4]), 0x1000);
}

TEST_F(ShuffleJniTest, MarkStagesCompletedReturnsTheFailedIds)
{
    LogCapture log(common::LOG_LEVEL_INFO, false);
    // The stages argument is typed Object, and its element ids reach the library as a list text
    // followed by its count.
    const char *mark = "(Ljava/lang/String;Ljava/lang/Object;ZII)[I";
    FakeShuffleAnswer answer;
    answer.failedStages = {5};
    sFake->Answer("MarkStagesCompleted", answer);
    // The library reports stage 5 as failed, and the Java side gets back an int array holding only
    // 5.
    EXPECT_EQ(Ints(Object("nativeMarkStagesCompleted", mark, Str("app"), StagesHolder({3, 5, 7}), JNI_TRUE, 8, 9)),
              std::vector<jint>{5});
    // A default answer reports no failed stages.
    sFake->Answer("MarkStagesCompleted", {});
    jobject none = Object("nativeMarkStagesCompleted", mark, Str("app"), StagesHolder({}), JNI_FALSE, 8, 9);
    ASSERT_NE(none, nullptr);
    // No failed stages gives an empty array, not null; a null result means the call failed.
    EXPECT_EQ(mEnv->GetArrayLength(static_cast<jintArray>(none)), 0);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    // [3,5,7] comes with count 3 and JNI_TRUE as "1". The empty list below is recorded as "[]"
    // with count "0".
    EXPECT_EQ(calls[0].args, (Args{"app", "[3,5,7]", "3", "1", "0", "8", "9"}));
    EXPECT_EQ(calls[1].args, (Args{"app", "[]", "0", "0", "0", "8", "9"}));

    Answer("MarkStagesCompleted", 2080013);
    // A failing word gives a null array together with the failure line.
    EXPECT_EQ(Object("nativeMarkStagesCompleted", mark, Str("app"), StagesHolder({1}), JNI_TRUE, 0, 0), nullptr);
    EXPECT_TRUE(HasLine(log, "Mark Stages Completed failed"));
}

TEST_F(ShuffleJniTest, ListsKeepTheirOrderAndLength)
{
    FakeShuffleAnswer answer;
    // 1000 names in descending order, so any reordering or truncation of the list shows up.
    for (int i = 0; i < 1000; ++i) {
        answer.texts.push_back("node-" + std::to_string(999 - i));
    }
    sFake->Answer("GetMfCapacityInfo", answer);
    auto texts = Strings(Object("nativeGetMfCapacityList", "(Ljava/lang/String;)[Ljava/lang/String;", Str("app")));
    EXPECT_EQ(texts, answer.texts);
}

TEST_F(ShuffleJniTest, StartLinesOnlyWithTheDebugSwitch)
{
    {
        // With the debug switch on, these three natives each write their start line.
        LogCapture log(common::LOG_LEVEL_DEBUG, true);
        Int("nativeShuffleUninitialize", "()I");
        Int("nativeShuffleStreamReadGatherFlush", "(Ljava/lang/String;J)I", Str("s"), jlong{1});
        Int("nativeShuffleMarkWorkerRemoved", "(Ljava/lang/String;I)I", Str("a"), 1);
        EXPECT_TRUE(HasLine(log, "shuffle_uninitialize start"));
        EXPECT_TRUE(HasLine(log, "shuffle_bag_gather_data_blob_push start"));
        EXPECT_TRUE(HasLine(log, "start to clear all shuffle blob in worker"));
    }
    // At INFO with the switch off, the same successful call writes nothing.
    LogCapture log(common::LOG_LEVEL_INFO, false);
    Int("nativeShuffleUninitialize", "()I");
    EXPECT_TRUE(log.Texts().empty());
}

// ---- refusals ----

struct RefusalRow {
    const char *name;
    // Takes the row's text argument, Java null or "", in whichever position that row tests.
    std::function<std::string(ShuffleJniTest &, jstring)> call;
    std::string result;
    // The line text is checked with HasLine, so it must be the whole message.
    const char *line;  // nullptr: no line
};

TEST_F(ShuffleJniTest, NullOrEmptyTextsAreRefusedBeforeAnyCall)
{
    // Every row must answer from the bridge alone, with no call reaching the fake. The refusal
    // result differs by native: -1, 2080001, null, "" or nothing at all.
    const std::vector<RefusalRow> rows = {
        {"register app",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeRegisterShuffleAPP",
                                         "(Ljava/lang/String;ZLjava/lang/String;Ljava/lang/Long;)I", s, JNI_TRUE,
                                         t.Str("tok"), t.Holder()));
         },
         "-1", "Invalid application"},
        {"unregister",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeUnRegisterShuffleAPP", "(Ljava/lang/String;)I", s));
         },
         "-1", "Invalid application"},
        {"heartbeat detail",
         [](auto &t, jstring s) {
             // Here the text under test is the fourth argument, and the expected message is the
             // one listed for this row.
             return std::to_string(t.Int("nativeHeartBeat",
                                         "(Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;Z)I", t.Str("a"), 1,
                                         t.Str("p"), s, JNI_TRUE));
         },
         "2080001", "Invalid application id"},
        {"application completed",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeMarkApplicationCompleted", "(Ljava/lang/String;)I", s));
         },
         "2080001", "Invalid application id"},
        {"bag create part name",
         [](auto &t, jstring s) {
             // This row sends the second text as null or empty and expects the namespace message.
             return std::to_string(t.Int("nativeShuffleBagBatchCreate", "(Ljava/lang/String;Ljava/lang/String;III)I",
                                         t.Str("ns"), s, 1, 1, 1));
         },
         "2080001", "Invalid namespace"},
        {"bag remove",
         [](auto &t, jstring s) {
             return std::to_string(
                 t.Int("nativeShuffleBagBatchRemove", "(Ljava/lang/String;Ljava/lang/String;I)I", s, t.Str("b"), 1));
         },
         "2080001", "Invalid namespace"},
        {"local blob get token",
         [](auto &t, jstring s) {
             return std::to_string(t.Long("nativeShuffleLocalBlobGet", "(Ljava/lang/String;Ljava/lang/String;JII)J",
                                          t.Str("ns"), s, jlong{1}, 1, 0));
         },
         "-1", "Invalid namespace"},
        {"obtain raw address",
         [](auto &t, jstring s) {
             return std::to_string(t.Long("nativeShuffleBlobObtainRawAddress", "(JLjava/lang/String;)J", jlong{1}, s));
         },
         "-1", "Invalid namespace"},
        {"commit",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeShuffleLocalBlobCommit",
                                         "(Ljava/lang/String;JIIIIIBILjava/lang/Long;)I", s, jlong{1}, 0, 0, 0, 0, 0,
                                         jbyte{0}, 0, t.Holder()));
         },
         "2080001", "Invalid namespace"},
        {"map task status",
         [](auto &t, jstring s) {
             return std::to_string(
                 t.Int("nativeShuffleMapTaskUpdateStatus", "(Ljava/lang/String;IIIIIB)I", s, 1, 1, 1, 1, 1, jbyte{0}));
         },
         "-1", "Invalid namespace"},
        {"sizes get",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeShuffleStreamReadSizesGet",
                                         "(Ljava/lang/String;Ljava/lang/Long;IIZIIIIJ)I", s, t.Holder(), 1, 1, JNI_TRUE,
                                         0, 1, 0, 1, jlong{0}));
         },
         "2080001", "Invalid sequenceId"},
        {"read start",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeShuffleStreamReadStart", "(Ljava/lang/String;I)I", s, 1));
         },
         "-1", "Invalid sequenceId"},
        {"gather one blob",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeShuffleStreamReadGatherOneBlob",
                                         "(Ljava/lang/String;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;Ljava/"
                                         "lang/Long;Ljava/lang/Long;)I",
                                         s, t.Holder(), t.Holder(), t.Holder(), t.Holder(), t.Holder()));
         },
         "-1", "Invalid sequenceId"},
        {"gather flush",
         [](auto &t, jstring s) {
             // The flush refusal names a bag even though its text argument is the first one.
             return std::to_string(t.Int("nativeShuffleStreamReadGatherFlush", "(Ljava/lang/String;J)I", s, jlong{1}));
         },
         "-1", "Invalid bagName"},
        {"read stop",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeShuffleStreamReadStop", "(Ljava/lang/String;)I", s));
         },
         "-1", "Invalid sequenceId"},
        {"fetch error",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeGetFetchError",
                                         "(Ljava/lang/String;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;)I", s,
                                         t.Holder(), t.Holder(), t.Holder()));
         },
         "-1", "Invalid sequenceId"},
        {"stage shuffle id",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeShuffleStageSetShuffleId", "(Ljava/lang/String;II)I", s, 1, 1));
         },
         "2080001", "Invalid stage"},
        {"stage failed task",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeMarkStageHasFailedTask", "(Ljava/lang/String;I)I", s, 1));
         },
         "2080001", "Invalid appId"},
        {"stage all done",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeMarkStageAllTaskDone", "(Ljava/lang/String;I)I", s, 1));
         },
         "2080001", "Invalid appId"},
        {"stages completed",
         [](auto &t, jstring s) {
             jobject r = t.Object("nativeMarkStagesCompleted", "(Ljava/lang/String;Ljava/lang/Object;ZII)[I", s,
                                  t.StagesHolder({1}), JNI_TRUE, 0, 0);
             // A refusal gives a null array, the same result a library failure gives.
             return std::string(r == nullptr ? "null" : "array");
         },
         "null", "Invalid appId"},
        {"worker removed",
         [](auto &t, jstring s) {
             return std::to_string(t.Int("nativeShuffleMarkWorkerRemoved", "(Ljava/lang/String;I)I", s, 1));
         },
         "-1", "Invalid appName"},
        {"worker name",
         [](auto &t, jstring s) {
             return "[" +
                    t.Text(t.Object("nativeShuffleFindWorkerName", "(Ljava/lang/String;I)Ljava/lang/String;", s, 1)) +
                    "]";
         },
         "[]", "Invalid appName"},
        {"unavailable nodes",
         [](auto &t, jstring s) {
             jobject r = t.Object("nativeGetUnavailableNodeList", "(Ljava/lang/String;)[Ljava/lang/String;", s);
             return std::string(r == nullptr ? "null" : "array");
         },
         "null", "Invalid appId"},
        {"capacities",
         [](auto &t, jstring s) {
             jobject r = t.Object("nativeGetMfCapacityList", "(Ljava/lang/String;)[Ljava/lang/String;", s);
             return std::string(r == nullptr ? "null" : "array");
         },
         "null", "Invalid appId"},
        {"set arg (no line)",
         [](auto &t, jstring s) {
             // SetArg refuses a null or empty text without a line and without a call.
             t.Void("nativeShuffleSetArg", "(ILjava/lang/String;)V", 0, s);
             return std::string("-");
         },
         "-", nullptr},
    };
    for (const auto &row : rows) {
        // Each row runs twice, once with a Java null and once with "", and each pass gets a fresh
        // fake and a fresh log.
        for (const char *text : {static_cast<const char *>(nullptr), ""}) {
            SCOPED_TRACE(std::string(row.name) + (text == nullptr ? " null" : " empty"));
            sFake->Reset();
            LogCapture log(common::LOG_LEVEL_INFO, false);
            EXPECT_EQ(row.call(*this, Str(text)), row.result);
            EXPECT_TRUE(Calls().empty());
            if (row.line != nullptr) {
                EXPECT_TRUE(HasLine(log, row.line));
            } else {
                EXPECT_TRUE(log.Texts().empty());
            }
        }
    }
}

TEST_F(ShuffleJniTest, InitializeRefusalsGoToStandardOutput)
{
    const char *init = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I";
    // Each case makes exactly one of the three texts null or empty, and expects the matching line
    // on standard output.
    struct {
        const char *home;
        const char *version;
        const char *type;
        const char *line;
    } cases[] = {{nullptr, "v", "t", "Invalid ryxHome\n"},
                 {"h", "", "t", "Invalid ryxVersion\n"},
                 {"h", "v", nullptr, "Invalid ryxBinaryType\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStdout();
        jint result = Int("nativeShuffleInitialize", init, Str(c.home), Str(c.version), Str(c.type), 0);
        // The refusal goes to standard output as one line with a newline, not to the log capture.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(result, 2080001);
    }
    // Once the texts pass, a library failure is printed the same way, and the library's word is
    // returned.
    Answer("ShuffleInitialize", 2080011);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Int("nativeShuffleInitialize", init, Str("h"), Str("v"), Str("t"), 0), 2080011);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shuffle_initialize failed\n");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The texts and the int are passed to the library as given.
    EXPECT_EQ(calls[0].args, (Args{"h", "v", "t", "0"}));
}

TEST_F(ShuffleJniTest, TokenMayBeEmptyButNotNull)
{
    LogCapture log(common::LOG_LEVEL_INFO, false);
    const char *reg = "(Ljava/lang/String;ZLjava/lang/String;Ljava/lang/Long;)I";
    // A null token is refused with -1 and never reaches the library.
    EXPECT_EQ(Int("nativeRegisterShuffleAPP", reg, Str("app"), JNI_FALSE, Str(nullptr), Holder()), -1);
    EXPECT_TRUE(HasLine(log, "Invalid token id as nullptr"));
    EXPECT_TRUE(Calls().empty());
    // An empty token goes through to the library and the result is 0.
    EXPECT_EQ(Int("nativeRegisterShuffleAPP", reg, Str("app"), JNI_FALSE, Str(""), Holder()), 0);
    ASSERT_EQ(Calls().size(), 1u);
    // The token never reaches a log line.
    Answer("RegisterShuffleApp", 2080013);
    // A failing call, so the failure path's log lines are searched for the token text as well.
    Int("nativeRegisterShuffleAPP", reg, Str("app"), JNI_FALSE, Str("secret-token"), Holder());
    for (const auto &line : log.Texts()) {
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    }
}

// The last error text on a thread of its own.
std::string LastErrorOnNewThread(jclass cls)
{
    // "unset" remains only if the thread never assigns a result.
    std::string text = "unset";
    std::thread([&] {
        // EmbeddedJvm::Env is called on the new thread, and the thread is detached before it ends.
        JNIEnv *env = EmbeddedJvm::Env(RYX_JVM_CLASSES);
        auto message = static_cast<jstring>(env->CallStaticObjectMethod(
            cls, env->GetStaticMethodID(cls, "getLastErrorMessage", "()Ljava/lang/String;")));
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            // An exception thrown by the getter is cleared here and reported as "thrown", so it
            // never reaches the joining thread.
            text = "thrown";
        } else if (message == nullptr) {
            text = "(null)";
        } else {
            const char *chars = env->GetStringUTFChars(message, nullptr);
            text = chars;
            env->ReleaseStringUTFChars(message, chars);
        }
        JavaVM *vm = nullptr;
        env->GetJavaVM(&vm);
        // The thread is detached from the JVM before it exits, so nothing stays attached after
        // join.
        vm->DetachCurrentThread();
    }).join();
    return text;
}

TEST_F(ShuffleJniTest, LastErrorBelongsToTheFailingThread)
{
    // A new thread sees null before any failure. After the failure below it still sees null, while
    // the failing thread sees its own text.
    EXPECT_EQ(LastErrorOnNewThread(sClass), "(null)");
    Answer("UnRegisterShuffleApp", 2080013, {}, "not registered");
    EXPECT_EQ(Int("nativeUnRegisterShuffleAPP", "(Ljava/lang/String;)I", Str("app")), 2080013);
    EXPECT_EQ(Text(Object("getLastErrorMessage", "()Ljava/lang/String;")), "not registered");
    EXPECT_EQ(LastErrorOnNewThread(sClass), "(null)");
}

// ---- map-task record ----

TEST_F(ShuffleJniTest, MapTaskRecordOutlivesItsHandleWhileTheLibraryKeepsIt)
{
    // A new record's handle. 0 is never a valid handle, as HandleZeroIsRefused shows.
    jlong handle = Long("nativeCreateMapTaskInfo", "()J");
    ASSERT_NE(handle, 0);
    const char *put = "(JIII)I";
    EXPECT_EQ(Int("nativePutValueIntoMapTaskInfo", put, handle, 1, 5, 41), 0);
    // A second value under the same keys does not replace the first: the record still holds 41, as
    // args[10] shows.
    EXPECT_EQ(Int("nativePutValueIntoMapTaskInfo", put, handle, 1, 5, 42), 0);
    EXPECT_EQ(Int("nativePutValueIntoMapTaskInfo", put, handle, 2, 5, 43), 0);
    FakeShuffleAnswer keep;
    // keepRecord makes the fake hold its own reference to the record, so the handle is no longer
    // the only owner.
    keep.keepRecord = true;
    sFake->Answer("ShuffleStreamReadSizesGet", keep);
    EXPECT_EQ(Int("nativeShuffleStreamReadSizesGet", "(Ljava/lang/String;Ljava/lang/Long;IIZIIIIJ)I", Str("seq"),
                  Holder(), 1, 0, JNI_FALSE, 0, 2147483647, 0, 1, handle),
              0);
    // Two references now exist, one for the handle and one kept by the library side.
    EXPECT_EQ(sFake->KeptRecordCount(), 2);
    Void("nativeDestroyMapTaskInfo", "(J)V", handle);
    // Destroying the handle drops only its own reference, so the record lives on while the library
    // keeps it.
    EXPECT_EQ(sFake->KeptRecordCount(), 1);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[9], std::to_string(handle));
    // The record's text reaches the library as the argument after the handle.
    EXPECT_EQ(calls[0].args[10], "{1: {5 -> 41}, 2: {5 -> 43}} {5 -> 41}");
    // The stand-in drops the last reference: the record goes (ASan watches
    // that it goes once).
    EXPECT_EQ(sFake->DropRecords(), 1u);
}

TEST_F(ShuffleJniTest, HandleZeroIsRefused)
{
    LogCapture log(common::LOG_LEVEL_INFO, false);
    // Destroying handle 0 logs this message and makes no call.
    Void("nativeDestroyMapTaskInfo", "(J)V", jlong{0});
    EXPECT_TRUE(HasLine(log, "New ShuffleMapTaskInfoPtr failed, skip update Ref Count. "));
    // Putting into handle 0 returns the refusal word and logs the handle.
    EXPECT_EQ(Int("nativePutValueIntoMapTaskInfo", "(JIII)I", jlong{0}, 1, 1, 1), 2080001);
    EXPECT_TRUE(HasLine(log, "Invalid map task info handle: 0"));
}

// Destroyed twice, used after its destroy, or never made: a handle that is
// not live is refused before it reaches a record or the library.
TEST_F(ShuffleJniTest, HandlesThatAreNotLiveAreRefused)
{
    LogCapture log(common::LOG_LEVEL_INFO, false);
    jlong gone = Long("nativeCreateMapTaskInfo", "()J");
    ASSERT_NE(gone, 0);
    EXPECT_EQ(Int("nativePutValueIntoMapTaskInfo", "(JIII)I", gone, 1, 5, 41), 0);
    Void("nativeDestroyMapTaskInfo", "(J)V", gone);
    jlong live = Long("nativeCreateMapTaskInfo", "()J");
    ASSERT_NE(live, 0);
    // Values no create call returned: small, negative, an arbitrary address, and one just past a
    // live record's handle.
    const jlong madeUp[] = {jlong{1}, jlong{-1}, jlong{0x7fff00001000}, live + 8};
    std::vector<jlong> refused{gone};
    refused.insert(refused.end(), std::begin(madeUp), std::end(madeUp));
    for (jlong handle : refused) {
        SCOPED_TRACE(handle);
        // The allocator may hand the freed address to the live record. Gone is then a live handle
        // again, and refusing it would be wrong.
        if (handle == gone && live == gone) {
            continue;  // the freed address made the new record
        }
        Void("nativeDestroyMapTaskInfo", "(J)V", handle);
        EXPECT_EQ(Int("nativePutValueIntoMapTaskInfo", "(JIII)I", handle, 1, 5, 42), 2080001);
        jobject count = Holder(7);
        EXPECT_EQ(Int("nativeShuffleStreamReadSizesGet", "(Ljava/lang/String;Ljava/lang/Long;IIZIIIIJ)I", Str("seq"),
                      count, 1, 0, JNI_FALSE, 0, 2147483647, 0, 1, handle),
                  2080001);
        // A refused handle leaves the count holder at 7.
        EXPECT_EQ(Value(count), 7);
        EXPECT_TRUE(HasLine(log, "Invalid map task info handle: " + std::to_string(handle)));
    }
    // Not one refused handle led to a library call, not even through SizesGet.
    EXPECT_TRUE(Calls().empty());
    // The live record went untouched and still works to its end.
    EXPECT_EQ(Int("nativePutValueIntoMapTaskInfo", "(JIII)I", live, 2, 6, 43), 0);
    EXPECT_EQ(Int("nativeShuffleStreamReadSizesGet", "(Ljava/lang/String;Ljava/lang/Long;IIZIIIIJ)I", Str("seq"),
                  Holder(), 1, 0, JNI_FALSE, 0, 2147483647, 0, 1, live),
              0);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    // Only the live record's value appears, so the refused puts and destroys touched nothing.
    EXPECT_EQ(calls[0].args[10], "{2: {6 -> 43}} {6 -> 43}");
    Void("nativeDestroyMapTaskInfo", "(J)V", live);
    // A second destroy of the same handle is refused and logged instead of freeing the record
    // twice.
    Void("nativeDestroyMapTaskInfo", "(J)V", live);
    EXPECT_TRUE(HasLine(log, "Invalid map task info handle: " + std::to_string(live)));
}

// ---- mends ----

TEST_F(ShuffleJniTest, NullHoldersAreRefusedBeforeAnyCall)
{
    // Five natives, each given a null Long holder in a different position, must each refuse it
    // before any library call.
    LogCapture log(common::LOG_LEVEL_INFO, false);
    EXPECT_EQ(Int("nativeRegisterShuffleAPP", "(Ljava/lang/String;ZLjava/lang/String;Ljava/lang/Long;)I", Str("a"),
                  JNI_TRUE, Str("t"), nullptr),
              -1);
    EXPECT_EQ(Int("nativeShuffleLocalBlobCommit", "(Ljava/lang/String;JIIIIIBILjava/lang/Long;)I", Str("ns"), jlong{1},
                  0, 0, 0, 0, 0, jbyte{0}, 0, nullptr),
              2080001);
    EXPECT_EQ(Int("nativeShuffleStreamReadSizesGet", "(Ljava/lang/String;Ljava/lang/Long;IIZIIIIJ)I", Str("s"), nullptr,
                  1, 1, JNI_TRUE, 0, 1, 0, 1, jlong{0}),
              2080001);
    EXPECT_EQ(Int("nativeShuffleStreamReadGatherOneBlob",
                  "(Ljava/lang/String;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/"
                  "Long;)I",
                  Str("s"), Holder(), Holder(), Holder(), Holder(), nullptr),
              -1);
    EXPECT_EQ(Int("nativeGetFetchError", "(Ljava/lang/String;Ljava/lang/Long;Ljava/lang/Long;Ljava/lang/Long;)I",
                  Str("s"), Holder(), nullptr, Holder()),
              -1);
    EXPECT_TRUE(Calls().empty());
    int lines = 0;
    for (const auto &line : log.Texts()) {
        lines += line.find("Invalid Long holder as nullptr") != std::string::npos ? 1 : 0;
    }
    // Exactly five lines, one per refused call, so no native logs the refusal twice or skips it.
    EXPECT_EQ(lines, 5);
}

TEST_F(ShuffleJniTest, BadStageListsAreRefusedBeforeAnyCall)
{
    const char *mark = "(Ljava/lang/String;Ljava/lang/Object;ZII)[I";
    // A Stages object whose stages field is left null, for the null-list case.
    jclass stagesClass = mEnv->FindClass("com/tarvek/ryx/quarn/shuffle/NativeShuffle$Stages");
    jobject emptyHolder = Checked(mEnv->NewObject(stagesClass, mEnv->GetMethodID(stagesClass, "<init>", "()V")));
    const std::vector<std::pair<const char *, jobject>> holders = {
        {"null holder", nullptr},
        {"no stages field", StagesHolder({}, "NoStages")},
        {"null list", emptyHolder},
        {"null element", StagesHolder({1, -1, 3})},
    };
    // Each bad holder gives a null result and the same line, and no call reaches the fake.
    for (const auto &[name, holder] : holders) {
        SCOPED_TRACE(name);
        LogCapture log(common::LOG_LEVEL_INFO, false);
        EXPECT_EQ(Object("nativeMarkStagesCompleted", mark, Str("app"), holder, JNI_TRUE, 0, 0), nullptr);
        EXPECT_TRUE(HasLine(log, "Invalid stages list"));
        EXPECT_TRUE(Calls().empty());
    }
}

TEST_F(ShuffleJniTest, AThrowingStageListIsAFailureNotAThrowable)
{
    LogCapture log(common::LOG_LEVEL_INFO, false);
    // This list is built through the ArrayList methods, and its field is typed ArrayList, so it
    // must be an ArrayList for -Xcheck:jni to stay quiet.
    jclass listClass = mEnv->FindClass("com/tarvek/ryx/quarn/shuffle/NativeShuffle$ThrowingList");
    jobject list = Checked(mEnv->NewObject(listClass, mEnv->GetMethodID(listClass, "<init>", "()V")));
    jclass arrayList = mEnv->FindClass("java/util/ArrayList");
    jclass integerClass = mEnv->FindClass("java/lang/Integer");
    jobject one = Checked(mEnv->CallStaticObjectMethod(
        integerClass, mEnv->GetStaticMethodID(integerClass, "valueOf", "(I)Ljava/lang/Integer;"), 1));
    Checked(mEnv->CallBooleanMethod(list, mEnv->GetMethodID(arrayList, "add", "(Ljava/lang/Object;)Z"), one));
    jobject holder = StagesHolder({});
    jclass stagesClass = mEnv->GetObjectClass(holder);
    mEnv->SetObjectField(holder, mEnv->GetFieldID(stagesClass, "stages", "Ljava/util/ArrayList;"), list);
    // Checked fails the case if the exception reaches Java.
    EXPECT_EQ(Object("nativeMarkStagesCompleted", "(Ljava/lang/String;Ljava/lang/Object;ZII)[I", Str("app"), holder,
                     JNI_TRUE, 0, 0),
              nullptr);
    EXPECT_TRUE(HasLine(log, "Mark Stages Completed failed"));
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace ryx::test
