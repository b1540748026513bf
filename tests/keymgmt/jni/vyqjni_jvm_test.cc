// libvyqjni inside a JVM: the Java cases (ryxtest.Scenarios) run one per
// process, and this side checks what the bridge wrote to standard error.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libgen.h>

#include <string>
#include <thread>
#include <vector>

#include "keymgmt/jni/vyqjni_internal.h"
#include "support/embedded_jvm.h"
#include "support/temp_dir.h"
#include "keymgmt/ke_test_util.h"

namespace {

using ryx::test::StderrCapture;

// dirname may modify its argument, so it works on a NUL-terminated copy. The result is the
// library's directory, passed to the JVM as its library search path.
std::string Dir(const std::string &path)
{
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return dirname(copy.data());
}

// With RTLD_NOLOAD, dlopen returns a handle only if the library is already loaded, so a null
// result means the JVM has not loaded it yet. dlclose drops only the reference taken here, and the
// symbol stays valid while the JVM keeps the library.
template <typename T>
T Sym(const char *name)
{
    void *lib = dlopen(VYQJNI_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) {
        return nullptr;
    }
    void *sym = dlsym(lib, name);
    dlclose(lib);
    return reinterpret_cast<T>(sym);
}

class VyqJniJvmTest : public ::testing::Test {
protected:
    // The class path picks which Java classes the JVM sees: the normal ones, a set without
    // NativeAPI, or one whose native signature does not match.
    void StartJvm(const std::string &classPath = VYQJNI_CLASSES)
    {
        mVm = ryx::test::StartEmbeddedJvm(classPath, Dir(VYQJNI_LIBRARY), &mEnv);
        ASSERT_NE(mVm, nullptr);
    }

    // Four semaphore keys, one per slot, are built before any JVM starts. They are handed to every
    // scenario and deleted in TearDown.
    void SetUp() override
    {
        for (uint32_t slot = 0; slot < 4; ++slot) {
            mKeys.push_back(static_cast<jint>(ryx::test::ke::SemKeyFor(slot)));
        }
    }

    // The semaphores are deleted only when a JVM exists and a scenario actually received the keys.
    void TearDown() override
    {
        if (mEnv != nullptr && mUsesKeys) {
            jintArray keys = Keys();
            Call("deleteSems", "([I)Ljava/lang/String;", keys);
            mEnv->DeleteLocalRef(keys);
        }
    }

    // Each call builds a new local array, and the caller must delete the local reference.
    jintArray Keys()
    {
        jintArray keys = mEnv->NewIntArray(static_cast<jsize>(mKeys.size()));
        mEnv->SetIntArrayRegion(keys, 0, static_cast<jsize>(mKeys.size()), mKeys.data());
        return keys;
    }

    // A static method of ryxtest.Scenarios returning a String; a thrown
    // exception comes back as its description.
    template <typename... Args>
    std::string Call(const char *name, const char *signature, Args... args)
    {
        jclass cls = mEnv->FindClass("ryxtest/Scenarios");
        if (cls == nullptr) {
            mEnv->ExceptionDescribe();
            return "no class ryxtest/Scenarios";
        }
        jmethodID mid = mEnv->GetStaticMethodID(cls, name, signature);
        if (mid == nullptr) {
            mEnv->ExceptionDescribe();
            mEnv->DeleteLocalRef(cls);
            return std::string("no method ") + name;
        }
        std::string out;
        jobject result = nullptr;
        // The last character of the JNI signature picks the call. For example, "(I)V" ends in 'V'
        // and is called as void, so it yields "" when nothing is thrown, which is why tests treat
        // "" as success.
        if (signature[strlen(signature) - 1] == 'V') {
            mEnv->CallStaticVoidMethod(cls, mid, args...);
        } else {
            result = mEnv->CallStaticObjectMethod(cls, mid, args...);
        }
        // A pending exception is printed and cleared by ExceptionDescribe before the result is
        // read. Without that, later JNI calls on this env would be illegal.
        if (mEnv->ExceptionCheck()) {
            mEnv->ExceptionDescribe();
            out = std::string("exception thrown by ") + name;
        } else if (result != nullptr) {
            const char *chars = mEnv->GetStringUTFChars(static_cast<jstring>(result), nullptr);
            out = chars;
            mEnv->ReleaseStringUTFChars(static_cast<jstring>(result), chars);
        }
        if (result != nullptr) {
            mEnv->DeleteLocalRef(result);
        }
        mEnv->DeleteLocalRef(cls);
        return out;
    }

    // One scenario over a fresh directory and this test's semaphore keys.
    std::string Scenario(const char *name)
    {
        // The flag is set before the call, so TearDown deletes the semaphores even when the
        // scenario fails.
        mUsesKeys = true;
        jstring dir = mEnv->NewStringUTF(mDir.Path().c_str());
        jintArray keys = Keys();
        std::string out = Call(name, "(Ljava/lang/String;[I)Ljava/lang/String;", dir, keys);
        mEnv->DeleteLocalRef(dir);
        mEnv->DeleteLocalRef(keys);
        return out;
    }

    JavaVM *mVm = nullptr;
    JNIEnv *mEnv = nullptr;
    ryx::test::TempDir mDir;
    std::vector<jint> mKeys;
    bool mUsesKeys = false;
};

// JNI_OnLoad must have stored the running VM and reported 0x10008, the JNI 1.8 version constant.
TEST_F(VyqJniJvmTest, LoadRegistersAllNativesAndHandleZeroIsRefused)
{
    StartJvm();
    EXPECT_EQ(Scenario("refusesHandleZero"), "");
    ASSERT_NE(Sym<JavaVM *(*)()>("GetJvm"), nullptr);
    EXPECT_EQ(Sym<JavaVM *(*)()>("GetJvm")(), mVm);
    EXPECT_EQ(Sym<jint (*)()>("GetJniVersion")(), 0x10008);
}

// Without NativeAPI classes, loading the library must neither throw nor write any bridge line.
TEST_F(VyqJniJvmTest, LoadFailsWithoutNativeApi)
{
    StartJvm(VYQJNI_BARE_CLASSES);
    jclass cls = mEnv->FindClass("ryxtest/BareLoader");
    ASSERT_NE(cls, nullptr);
    jmethodID load = mEnv->GetStaticMethodID(cls, "load", "()Ljava/lang/String;");
    ASSERT_NE(load, nullptr);
    StderrCapture err;
    auto result = static_cast<jstring>(mEnv->CallStaticObjectMethod(cls, load));
    ASSERT_FALSE(mEnv->ExceptionCheck());
    const char *chars = mEnv->GetStringUTFChars(result, nullptr);
    EXPECT_STREQ(chars, "");
    mEnv->ReleaseStringUTFChars(result, chars);
    EXPECT_EQ(err.Stop().find("[JNI]"), std::string::npos);
}

// A mismatched native signature must surface as UnsatisfiedLinkError, and the bridge itself must
// print nothing.
TEST_F(VyqJniJvmTest, LoadFailsWhenASignatureDoesNotMatch)
{
    StartJvm(VYQJNI_BAD_CLASSES);
    StderrCapture err;
    // The class's initialiser runs the load: at FindClass in this JVM, or
    // at the first static lookup.
    jclass cls = mEnv->FindClass("com/tarvek/vyq/crypt/NativeAPI");
    if (cls != nullptr) {
        EXPECT_EQ(mEnv->GetStaticFieldID(cls, "logger", "Lcom/tarvek/vyq/common/ILogger;"), nullptr);
    }
    jthrowable thrown = mEnv->ExceptionOccurred();
    EXPECT_NE(thrown, nullptr);
    mEnv->ExceptionClear();
    jclass linkError = mEnv->FindClass("java/lang/UnsatisfiedLinkError");
    EXPECT_TRUE(mEnv->IsInstanceOf(thrown, linkError));
    EXPECT_EQ(err.Stop().find("[JNI]"), std::string::npos);
}

// Through Java the same rule holds: 0 to 5 are stored, while 6 and -1 leave the earlier 3.
TEST_F(VyqJniJvmTest, LevelsZeroToFiveAreStoredOthersIgnored)
{
    StartJvm();
    Call("setLevel", "(I)V", 0);
    auto level = Sym<int (*)()>("GetJniLogLevel");
    ASSERT_NE(level, nullptr);
    for (int l : {0, 1, 2, 3, 4, 5}) {
        Call("setLevel", "(I)V", l);
        EXPECT_EQ(level(), l);
    }
    Call("setLevel", "(I)V", 3);
    for (int l : {6, -1}) {
        Call("setLevel", "(I)V", l);
        EXPECT_EQ(level(), 3) << l;
    }
}

// The trace line ends in two newlines, so the search includes both.
TEST_F(VyqJniJvmTest, NullLoggerDropsLinesAndTracesIt)
{
    StartJvm();
    StderrCapture err;
    EXPECT_EQ(Scenario("nullLoggerDropsLines"), "");
    EXPECT_NE(err.Stop().find("[JNI][trace][-]:find static logger instance but null, log disable\n\n"),
              std::string::npos);
}

// At level 5 the unload writes its trace. Afterwards the VM and version reads are reset to null
// and 0.
TEST_F(VyqJniJvmTest, UnloadUnregistersTheNatives)
{
    StartJvm();
    Call("useCapturingLogger", "()V");
    Call("setLevel", "(I)V", 5);
    auto unload = Sym<void (*)(JavaVM *, void *)>("JNI_OnUnload");
    ASSERT_NE(unload, nullptr);
    StderrCapture err;
    unload(mVm, nullptr);
    EXPECT_NE(err.Stop().find("[JNI][trace][-]:UnregisterNatives Done\n\n"), std::string::npos);
    EXPECT_EQ(Call("callAfterUnload", "()Ljava/lang/String;"), "");
    EXPECT_EQ(Sym<JavaVM *(*)()>("GetJvm")(), nullptr);
    EXPECT_EQ(Sym<jint (*)()>("GetJniVersion")(), 0);
}

TEST_F(VyqJniJvmTest, NotificationsReachJava)
{
    StartJvm();
    StderrCapture err;
    EXPECT_EQ(Scenario("notifications"), "");
    EXPECT_NE(err.Stop().find("[JNI][error][-]:not set update ksf callback, function return\n"), std::string::npos);
}

// The Java cases whose checks are all on the Java side, one JVM each.
class VyqJniScenarioTest : public VyqJniJvmTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(VyqJniScenarioTest, Holds)
{
    StartJvm();
    EXPECT_EQ(Scenario(GetParam()), "");
}

// The name generator turns each Java case name into the test name, so a failure names its
// scenario.
INSTANTIATE_TEST_SUITE_P(Java, VyqJniScenarioTest,
                         ::testing::Values("levelsReachTheLogger", "initialisationTable", "operations",
                                           "imagesAndImport", "hardware", "throwingLogger", "concurrency"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// The hardware record of a receiver whose Java fake is told to return one
// byte too many (a 17-byte root-key name, cipher texts of plain + 29).
TEST_F(VyqJniJvmTest, HardwareCallbacksCalledDirectly)
{
    // The fake is made with 3 and 0 as its two arguments. The init call builds a hardware record
    // in ctx.hwCtx, and uninit must clear it again.
    StartJvm();
    jclass cls = mEnv->FindClass("ryxtest/Scenarios");
    ASSERT_NE(cls, nullptr);
    jmethodID make = mEnv->GetStaticMethodID(cls, "hardwareReceiver", "(II)Lcom/tarvek/vyq/crypt/NativeAPI;");
    ASSERT_NE(make, nullptr);
    const jint kLong = 3;
    jobject receiver = mEnv->CallStaticObjectMethod(cls, make, kLong, 0);
    ASSERT_FALSE(mEnv->ExceptionCheck());
    auto init = Sym<jboolean (*)(JNIEnv *, jobject, JniContext *)>("InitJniHwCallBack");
    auto uninit = Sym<void (*)(JNIEnv *, jobject, JniContext *)>("UninitJniHwCallBack");
    auto newRoot = Sym<int64_t (*)(void *, uint8_t *, uint32_t *, void **)>("BridgeHwNewRootKey");
    auto enc = Sym<int64_t (*)(void *, void *, uint8_t *, uint32_t, KeHwBuffs *)>("BridgeHwEncData");
    auto extra = Sym<int64_t (*)(void *, uint8_t **, uint32_t *)>("BridgeHwGetEncExtraData");
    auto initMgr = Sym<int64_t (*)(void *, uint64_t, uint32_t)>("BridgeHwInitKeyMgr");
    auto unload = Sym<int64_t (*)(void *, void *)>("BridgeHwUnloadKey");
    ASSERT_TRUE(init && uninit && newRoot && enc && extra && initMgr && unload);
    JniContext ctx{};
    ASSERT_TRUE(init(mEnv, receiver, &ctx));
    HwCallBackCtx *hw = ctx.hwCtx;
    ASSERT_NE(hw, nullptr);

    uint8_t name[32] = {};
    uint32_t nameLen = 16;
    void *handle = nullptr;
    // A 16-byte capacity cannot hold the 17-byte name, so the call gives 3004 and leaves handle
    // null.
    EXPECT_EQ(newRoot(hw, name, &nameLen, &handle), 3004);
    EXPECT_EQ(handle, nullptr);
    nameLen = 17;
    ASSERT_EQ(newRoot(hw, name, &nameLen, &handle), 0);
    EXPECT_EQ(nameLen, 17u);
    ASSERT_NE(handle, nullptr);

    uint8_t in[5] = {1, 2, 3, 4, 5};
    uint8_t out[64] = {};
    struct Case {
        uint32_t capacity;
        int64_t result;
    } cases[] = {{sizeof(in) + 29, 0}, {sizeof(in) + 28, 3004}};
    for (const Case &c : cases) {
        uint32_t outLen = c.capacity;
        KeHwBuffs buffs{in, sizeof(in), out, &outLen};
        // The test never frees these two bytes, so the callback takes ownership in both cases.
        auto *extraData = static_cast<uint8_t *>(malloc(2));
        EXPECT_EQ(enc(hw, handle, extraData, 2, &buffs), c.result) << c.capacity;
        if (c.result == 0) {
            EXPECT_EQ(outLen, c.capacity);
        }
    }

    // Non-null sentinels show that the call overwrites both outputs, with null and 0.
    uint8_t *data = reinterpret_cast<uint8_t *>(1);
    uint32_t dataLen = 9;
    EXPECT_EQ(extra(hw, &data, &dataLen), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(dataLen, 0u);

    // A zeroed record with no Java side gives 3512 from InitKeyMgr.
    HwCallBackCtx empty{};
    EXPECT_EQ(initMgr(&empty, 0, 0), 3512);
    EXPECT_EQ(unload(hw, handle), 0);
    uninit(mEnv, receiver, &ctx);
    EXPECT_EQ(ctx.hwCtx, nullptr);
    EXPECT_FALSE(mEnv->ExceptionCheck());
}

TEST_F(VyqJniJvmTest, LoggerCallbackOnANeverAttachedThread)
{
    StartJvm();
    Call("useCapturingLogger", "()V");
    Call("setLevel", "(I)V", 1);
    jclass cls = mEnv->FindClass("ryxtest/Scenarios");
    jmethodID make = mEnv->GetStaticMethodID(cls, "hardwareReceiver", "(II)Lcom/tarvek/vyq/crypt/NativeAPI;");
    jobject receiver = mEnv->CallStaticObjectMethod(cls, make, 0, 0);
    ASSERT_FALSE(mEnv->ExceptionCheck());
    auto init = Sym<jboolean (*)(JNIEnv *, jobject, JniContext *)>("InitJniLogger");
    auto uninit = Sym<void (*)(JNIEnv *, JniContext *)>("UninitJniLogger");
    auto logger = Sym<void (*)(void *, int, const char *)>("BridgeLogger");
    ASSERT_TRUE(init && uninit && logger);
    JniContext ctx{};
    ASSERT_TRUE(init(mEnv, receiver, &ctx));
    ASSERT_NE(ctx.loggerCtx->ref, nullptr);
    StderrCapture err;
    // The thread is never attached to the JVM, so BridgeLogger gets no env and writes "get env
    // failed". Joining before Stop makes sure the line is captured.
    std::thread([&] { logger(ctx.loggerCtx, 1, "from a native thread"); }).join();
    EXPECT_EQ(err.Stop(), "[JNI][error][-]:get env failed\n");
    uninit(mEnv, &ctx);
}

}  // namespace
