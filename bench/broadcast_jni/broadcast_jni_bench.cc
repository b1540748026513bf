// broadcast_jni: remote block writes and reads through the broadcast bridge,
// called from an embedded JVM (nativeWriteRemoteBlock, nativeReadRemoteBlock),
// against WriteRemoteBlock and ReadRemoteBlock of the same libryx_broadcast
// image on native buffers, in the same rounds. The driver stands outside the
// fabric: the remote node's fabric is bm_host, the leader an engine stub,
// all in a network namespace of the run's own with a ZooKeeper server there.
// The ratio shows what the JNI copies cost (the bridge copies the Java array
// in for a write; a read copies the block out twice: into the pinned copy
// of the buffer, then into the new array it returns).
//   broadcast_jni [--rounds=N]
// In the sanitizer build run it with
// ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0.
#include <dlfcn.h>
#include <jni.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "quarn/sdk/broadcast/broadcast_lib.h"
#include "support/bench_common.h"
#include "support/netns_zookeeper.h"
#include "support/bench_args.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

constexpr uint16_t FABRIC_PORT = 40000;
// Remote node's fabric address; FABRIC_PORT is also the port written into mf.conf.
const std::string kRemote = "127.0.0.1:" + std::to_string(FABRIC_PORT);
// Used both when creating the blocks and when reading them back by index.
constexpr uint32_t BROADCAST_ID = 9;
// About 64 MB per row and round.
const std::vector<uint64_t> kSizes = {64 * 1024, 1024 * 1024, 16 * 1024 * 1024};
// Calls per row are kBytesPerRow / size with a floor of 4: 1024 for 64 KiB, 64 for 1 MiB, 4 for 16
// MiB.
constexpr uint64_t kBytesPerRow = 64ULL * 1024 * 1024;

using WriteFn = uint32_t (*)(const char *, const char *, const void *, uint64_t, const char *);
using ReadFn = uint32_t (*)(const char *, uint32_t, uint32_t, void *, const char *);

// Starts a JVM whose only option is the class path; with ignoreUnrecognized false an unknown
// option makes creation fail. Returns null on failure and fills *env on success.
JavaVM *CreateJvm(JNIEnv **env)
{
    std::string classPath = std::string("-Djava.class.path=") + RYX_JVM_CLASSES;
    JavaVMOption options[] = {{classPath.data(), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM *vm = nullptr;
    return JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(env), &args) == JNI_OK ? vm : nullptr;
}

// Reports and clears a pending Java exception, since further JNI calls must not be made while one
// is pending; returns whether there was one.
bool Failed(JNIEnv *env, const char *what)
{
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        std::fprintf(stderr, "broadcast_jni: %s threw\n", what);
        return true;
    }
    return false;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 65536 gives "64 KiB", 16 << 20 gives "16 MiB".
std::string SizeName(uint64_t size)
{
    return size >= 1024 * 1024 ? std::to_string(size / (1024 * 1024)) + " MiB" : std::to_string(size / 1024) + " KiB";
}

// Owns the namespace's ZooKeeper, tree, fabric, leader stub, peer and JVM plus all buffers; Start
// must succeed before WarmUp or Round is called.
class Bench {
public:
    // Order matters: ZooKeeper first because the tree takes its hosts, mf.conf before the fabric
    // starts, the leader and election before the JVM, and the bridge file copied before it is
    // loaded.
    bool Start()
    {
        if (!mZk.Start()) {
            std::fprintf(stderr, "broadcast_jni: no ZooKeeper server\n");
            return false;
        }
        mTree =
            std::make_unique<BroadcastTree>(std::vector<std::pair<std::string, std::string>>{}, ZkHosts(), kZkLibDir);
        std::ofstream(mTree->Home() + "/conf/mf.conf") << BmHostConfOnPort(FABRIC_PORT);
        setenv("RYX_HOME", mTree->Home().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
        // Scripted answer for IS_MF_NODE marking this process as no fabric node, which matches the
        // driver standing outside the fabric.
        ryx::quarn::NodeIdResponse outside;
        outside.mNodeId = -1;
        outside.mIsMfNode = false;
        if (!mFabric.Start(mTree->Home()) ||
            !mLeader.Start(mTree->metaPort,
                           {"--ip=127.0.0.1", StubScript(op::IS_MF_NODE, 0, 0, SerializedBytes(outside)),
                            StubScript(op::BROADCAST_VAR_INFO_ADD, 0, 0)}) ||
            !mPeer.Start("127.0.0.1") || Field(mPeer.Ask("elect", "ELECT"), 2) != "1") {
            std::fprintf(stderr, "broadcast_jni: the fabric, leader or election did not start\n");
            return false;
        }
        mLibDir = mTree->Home() + "/quarn/24.0.0/linux-x86_64/lib";
        std::error_code ec;
        // With default options copy_file reports an error if the target already exists, and the
        // run stops.
        std::filesystem::copy_file(RYX_BROADCAST_JNI_LIB, mLibDir + "/libryx_broadcast_jni.so", ec);
        if (ec) {
            std::fprintf(stderr, "broadcast_jni: cannot copy the bridge: %s\n", ec.message().c_str());
            return false;
        }
        // Short-circuit: the bridge is loaded only if the JVM started, and buffers are prepared
        // only if the bridge loaded.
        return StartJvm() && LoadBridge() && Prepare();
    }

    // One untimed call of each kind per block (connections, first touches).
    void WarmUp()
    {
        for (size_t b = 0; b < kSizes.size(); ++b) {
            WriteJni(b, 1);
            WriteNative(b, 1);
            ReadJni(b, 1);
            ReadNative(b, 1);
        }
    }

    // One round of every row: ours and the baseline back to back, the
    // order turning each round.
    void Round(int round, std::vector<ryx::bench::Row> &rows)
    {
        for (size_t b = 0; b < kSizes.size(); ++b) {
            uint64_t size = kSizes[b];
            int calls = static_cast<int>(std::max<uint64_t>(4, kBytesPerRow / size));
            double mb = static_cast<double>(size) * calls / ryx::bench::MB;
            double write[2] = {0, 0};
            double read[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                // Round 0 runs JNI first then native; round 1 runs native first, and so on, so
                // neither side always goes first.
                bool ours = (k + round) % 2 == 0;
                write[ours ? 0 : 1] = mb / (ours ? WriteJni(b, calls) : WriteNative(b, calls));
                read[ours ? 0 : 1] = mb / (ours ? ReadJni(b, calls) : ReadNative(b, calls));
            }
            // Rows are laid out as write then read per size, the same order RunInNamespace builds
            // them.
            Add(rows[2 * b], write);
            Add(rows[2 * b + 1], read);
        }
    }

    // Uninitialises the bridge only if the JVM and class got that far; the peer is then finished.
    ~Bench()
    {
        if (mEnv != nullptr && mBridge != nullptr) {
            mEnv->CallStaticIntMethod(mBridge, Method("nativeBroadcastUninitialize", "()I"));
        }
        (void)mPeer.Finish();
    }

private:
    // The ratio is JNI / native, and 0 when the native figure is 0.
    static void Add(ryx::bench::Row &row, const double (&pair)[2])
    {
        row.ours.push_back(pair[0]);
        row.base.push_back(pair[1]);
        row.ratio.push_back(pair[1] > 0 ? pair[0] / pair[1] : 0);
    }

    bool StartJvm()
    {
        mVm = CreateJvm(&mEnv);
        if (mVm == nullptr) {
            std::fprintf(stderr, "broadcast_jni: no JVM\n");
            return false;
        }
        return true;
    }

    bool LoadBridge()
    {
        // FindClass or GetStaticMethodID failures leave a pending exception, which Failed reports
        // and clears.
        jclass loader = mEnv->FindClass("BroadcastJniBench");
        jmethodID load = loader == nullptr ? nullptr : mEnv->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V");
        if (Failed(mEnv, "BroadcastJniBench") || load == nullptr) {
            return false;
        }
        // The bridge library is loaded through the Java helper's load method, so the JVM loads it.
        mEnv->CallStaticVoidMethod(loader, load, Text(mLibDir + "/libryx_broadcast_jni.so"));
        if (Failed(mEnv, "System.load")) {
            return false;
        }
        mBridge = mEnv->FindClass("com/tarvek/ryx/quarn/broadcast/NativeBroadcast");
        // The baseline calls the libryx_broadcast image the bridge loaded.
        void *library = dlopen("libryx_broadcast.so", RTLD_NOW | RTLD_NOLOAD);
        mWrite = library == nullptr ? nullptr : reinterpret_cast<WriteFn>(dlsym(library, "WriteRemoteBlock"));
        mRead = library == nullptr ? nullptr : reinterpret_cast<ReadFn>(dlsym(library, "ReadRemoteBlock"));
        if (Failed(mEnv, "NativeBroadcast") || mBridge == nullptr || mWrite == nullptr || mRead == nullptr) {
            std::fprintf(stderr, "broadcast_jni: the bridge or libryx_broadcast's functions are missing\n");
            return false;
        }
        return true;
    }

    // Static method of the bridge class; null with a pending exception if the name or signature
    // does not match.
    jmethodID Method(const char *name, const char *signature)
    {
        return mEnv->GetStaticMethodID(mBridge, name, signature);
    }

    jstring Text(const std::string &text) { return mEnv->NewStringUTF(text.c_str()); }

    // Initialise as a driver, place the three blocks on the remote node and
    // make the Java and native buffers.
    bool Prepare()
    {
        // Initialises the bridge as a driver with the tree's home, version and platform.
        jint started = mEnv->CallStaticIntMethod(
            mBridge, Method("nativeBroadcastInitialize", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I"),
            Text(mTree->Home()), Text("24.0.0"), Text("linux-x86_64"), 0);
        if (Failed(mEnv, "initialize") || started != 0) {
            std::fprintf(stderr, "broadcast_jni: initialisation gave %d\n", started);
            return false;
        }
        mApp = Text(kApp);
        mToken = Text(kToken);
        jlongArray sizes = mEnv->NewLongArray(static_cast<jsize>(kSizes.size()));
        std::vector<jlong> values(kSizes.begin(), kSizes.end());
        mEnv->SetLongArrayRegion(sizes, 0, static_cast<jsize>(values.size()), values.data());
        // The signature must match the Java declaration exactly: app, token, id, sizes, count,
        // remote address, a short and the node name, returning the block ids.
        auto ids = static_cast<jobjectArray>(mEnv->CallStaticObjectMethod(
            mBridge,
            Method(
                "nativeCreateBroadcastBlockBatchRemote",
                "(Ljava/lang/String;Ljava/lang/String;I[JILjava/lang/String;SLjava/lang/String;)[Ljava/lang/String;"),
            mApp, mToken, static_cast<jint>(BROADCAST_ID), sizes, static_cast<jint>(kSizes.size()), Text(kRemote),
            static_cast<jshort>(0), Text("node0")));
        if (Failed(mEnv, "remote create") || ids == nullptr ||
            mEnv->GetArrayLength(ids) != static_cast<jsize>(kSizes.size())) {
            std::fprintf(stderr, "broadcast_jni: the remote blocks were not created\n");
            return false;
        }
        // Each id is kept both as a std::string for native calls and as a jstring for JNI calls;
        // the Java array and the native vector hold the same FabricPattern bytes, so both sides
        // write identical data.
        for (size_t b = 0; b < kSizes.size(); ++b) {
            auto id = static_cast<jstring>(mEnv->GetObjectArrayElement(ids, static_cast<jsize>(b)));
            const char *chars = mEnv->GetStringUTFChars(id, nullptr);
            mIds.emplace_back(chars);
            mEnv->ReleaseStringUTFChars(id, chars);
            mJavaIds.push_back(id);
            std::vector<jbyte> pattern(kSizes[b]);
            for (size_t i = 0; i < pattern.size(); ++i) {
                pattern[i] = static_cast<jbyte>(FabricPattern(i, b + 1));
            }
            jbyteArray data = mEnv->NewByteArray(static_cast<jsize>(kSizes[b]));
            mEnv->SetByteArrayRegion(data, 0, static_cast<jsize>(kSizes[b]), pattern.data());
            mJavaData.push_back(data);
            mJavaBuffers.push_back(mEnv->NewByteArray(static_cast<jsize>(kSizes[b])));
            mNativeData.emplace_back(pattern.begin(), pattern.end());
            mNativeBuffers.emplace_back(kSizes[b], 0);
        }
        // Method ids are resolved once here so the timed loops make no lookups.
        mWriteJni = Method("nativeWriteRemoteBlock", "(Ljava/lang/String;Ljava/lang/String;[BJLjava/lang/String;)I");
        mReadJni = Method("nativeReadRemoteBlock", "(Ljava/lang/String;IIJLjava/lang/String;[B)[B");
        return !Failed(mEnv, "buffers");
    }

    // A nonzero result is printed but the loop and its timing go on.
    double WriteJni(size_t b, int calls)
    {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            jint result = mEnv->CallStaticIntMethod(mBridge, mWriteJni, mApp, mJavaIds[b], mJavaData[b],
                                                    static_cast<jlong>(kSizes[b]), mToken);
            if (result != 0) {
                std::fprintf(stderr, "broadcast_jni: a bridge write gave %d\n", result);
            }
        }
        return Seconds(start);
    }

    double WriteNative(size_t b, int calls)
    {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            uint32_t result = mWrite(kApp, mIds[b].c_str(), mNativeData[b].data(), kSizes[b], kToken.c_str());
            if (result != 0) {
                std::fprintf(stderr, "broadcast_jni: a native write gave %u\n", result);
            }
        }
        return Seconds(start);
    }

    // Each call returns a new array; deleting the local reference every time keeps thousands of
    // calls in one native frame from piling up references.
    double ReadJni(size_t b, int calls)
    {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            jobject copy = mEnv->CallStaticObjectMethod(mBridge, mReadJni, mApp, static_cast<jint>(BROADCAST_ID),
                                                        static_cast<jint>(b), static_cast<jlong>(kSizes[b]), mToken,
                                                        mJavaBuffers[b]);
            if (copy == nullptr) {
                std::fprintf(stderr, "broadcast_jni: a bridge read gave null\n");
            }
            mEnv->DeleteLocalRef(copy);
        }
        return Seconds(start);
    }

    // Reads the block by broadcast id and index b into this block's native buffer.
    double ReadNative(size_t b, int calls)
    {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            uint32_t result =
                mRead(kApp, BROADCAST_ID, static_cast<uint32_t>(b), mNativeBuffers[b].data(), kToken.c_str());
            if (result != 0) {
                std::fprintf(stderr, "broadcast_jni: a native read gave %u\n", result);
            }
        }
        return Seconds(start);
    }

    // Members are destroyed in reverse order, so the peer, leader stub and fabric stop before the
    // tree and the ZooKeeper server.
    NamespaceZooKeeper mZk;
    std::unique_ptr<BroadcastTree> mTree;
    BmHost mFabric;
    EngineStub mLeader;
    ClusterPeer mPeer;
    std::string mLibDir;
    JavaVM *mVm = nullptr;
    JNIEnv *mEnv = nullptr;
    jclass mBridge = nullptr;
    WriteFn mWrite = nullptr;
    ReadFn mRead = nullptr;
    jmethodID mWriteJni = nullptr;
    jmethodID mReadJni = nullptr;
    jstring mApp = nullptr;
    jstring mToken = nullptr;
    std::vector<std::string> mIds;
    std::vector<jstring> mJavaIds;
    std::vector<jbyteArray> mJavaData;
    std::vector<jbyteArray> mJavaBuffers;
    std::vector<std::vector<uint8_t>> mNativeData;
    std::vector<std::vector<uint8_t>> mNativeBuffers;
};

// Brings lo up, starts everything, builds the rows in the order Round fills them, warms up, then
// runs the rounds.
int RunInNamespace(int rounds)
{
    if (system("ip link set lo up") != 0) {
        return 1;
    }
    Bench bench;
    if (!bench.Start()) {
        return 1;
    }
    std::vector<ryx::bench::Row> rows;
    for (uint64_t size : kSizes) {
        // Write then read for each size, matching the 2 * b and 2 * b + 1 indices in Round.
        for (const char *way : {"write", "read"}) {
            rows.push_back(
                {std::string("remote ") + way + " " + SizeName(size) + " JNI / native", "MB/s", {}, {}, {}, "near 1"});
        }
    }
    bench.WarmUp();
    for (int round = 0; round < rounds; ++round) {
        bench.Round(round, rows);
    }
    ryx::bench::PrintHeader("broadcast bridge: remote blocks on bm_host, JNI against native calls");
    for (const auto &row : rows) {
        ryx::bench::PrintRow(row);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("broadcast_jni [--rounds=N]",
                                  "The broadcast bridge in an embedded JVM, in a network namespace of its "
                                  "own,\nagainst its baselines; N rounds (default 3).");
    // Any argument other than --rounds is refused.
    usage.Help(argc, argv);
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (!usage.Option(argv[i], "--rounds", rounds)) {
            usage.Refuse(std::string("unknown argument '") + argv[i] + "'");
        }
    }
    // Set only in the re-executed process inside the new namespace.
    if (getenv("RYX_NETNS_CHILD") != nullptr) {
        return RunInNamespace(rounds);
    }
    // Again, inside a network namespace of its own.
    return ryx::bench::RunAgainInOwnNetns(argc, argv, "broadcast_jni");
}
