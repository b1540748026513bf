// Swapping whole objects: out to buckets of the real swap engine and back
// into a range of another object, out to files and in from files, with the
// refusals that must call back instead of writing a cut or wrong length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "memfabric/common/mf_config_settings.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_swap.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"
#include "support/scoped_env.h"
#include "tests/memfabric/vexl/rmem/bm_server_env.h"

namespace {

using namespace ryx::test;

// What one swap callback reported.
struct Done {
    // result starts at 1, which is what Next returns when nothing arrives within 60 s. value holds
    // the bucket for swap-outs and the length for swap-ins.
    int32_t result = 1;
    uint64_t value = 0;
    std::string id;
    std::string thread;
};

// Out and In are plain callbacks that treat their user pointer as the Callbacks object. They queue
// each report under the lock and wake any waiting Next, which takes reports in the order they
// arrived.
class Callbacks {
public:
    static void Out(void *user, int32_t result, uint64_t bucket)
    {
        static_cast<Callbacks *>(user)->Add({result, bucket, "", ThreadName()});
    }
    static void In(void *user, int32_t result, const char *id, uint64_t length)
    {
        // A null id is recorded as "<null>", so it can be told apart from an empty one.
        static_cast<Callbacks *>(user)->Add({result, length, id != nullptr ? id : "<null>", ThreadName()});
    }
    // The next report, or result 1 after 60 s.
    Done Next()
    {
        std::unique_lock<std::mutex> hold(mLock);
        // The predicate is checked before waiting, so a report that is already queued returns at
        // once, and spurious wakeups are ignored.
        if (!mCond.wait_for(hold, std::chrono::seconds(60), [this] { return !mDone.empty(); })) {
            return Done{};
        }
        Done d = mDone.front();
        mDone.erase(mDone.begin());
        return d;
    }

private:
    // Records the name of the thread that ran the callback, so the tests can check which pool
    // carried out the swap. pthread names fit in 16 bytes, including the terminator.
    static std::string ThreadName()
    {
        char name[16] = {0};
        (void)pthread_getname_np(pthread_self(), name, sizeof(name));
        return name;
    }
    void Add(Done d)
    {
        std::lock_guard<std::mutex> hold(mLock);
        mDone.push_back(d);
        mCond.notify_all();
    }
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Done> mDone;
};

std::string Alloc(uint64_t size)
{
    char id[64] = {0};
    return BM_ServerAlloc("default", size, 0, 0, id) == 0 ? std::string(id) : "";
}

// The translate result is ignored, so a bad text only shows up when a later call on the id fails.
BmInnerId Inner(const std::string &text)
{
    BmInnerId id{};
    (void)BM_IdTranslate(text.c_str(), &id, sizeof(id));
    return id;
}

int WriteText(const std::string &text, const std::vector<uint8_t> &bytes)
{
    BmInnerId id = Inner(text);
    return BmObj_Write(&id, 0, bytes.size(), bytes.data(), 0);
}

std::vector<uint8_t> ReadText(const std::string &text, uint64_t offset, uint64_t length)
{
    BmInnerId id = Inner(text);
    std::vector<uint8_t> out(length);
    // Returns an empty vector when the read fails, so a comparison with the expected bytes fails.
    return BmObj_Read(&id, offset, length, out.data(), 0) == 0 ? out : std::vector<uint8_t>{};
}

// An id counts as live when BmCheckBmIdValid accepts it.
bool Live(const std::string &text)
{
    BmInnerId id = Inner(text);
    return BmCheckBmIdValid(&id) == 0;
}

// ToBucket counts its calls in gConversions and answers gBucket, which each case sets to the
// bucket its swap-out reported.
int gConversions = 0;
uint64_t gBucket = 0;

int ToBucket(void *, const char *, uint64_t *bucket)
{
    ++gConversions;
    *bucket = gBucket;
    return 0;
}

// A conversion that always answers 7, to show that the swap-in returns the conversion's own
// failure code.
int Answer7(void *, const char *, uint64_t *)
{
    return 7;
}

int NoCapacityCall(void *, int32_t, uint64_t)
{
    return 0;
}

TEST(BmSwapOutTest, BucketsRoundTripAndRefusalsCallBackKeepingTheObject)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        LogCapture log;
        TempDir dir;
        int32_t marks[2] = {0, 100};
        // Registers the swap engine with its directory and the marks 0 and 100. The capacity
        // callback does nothing.
        Want(why, "engine", MF_ServerRegisterWaterMarkCallBack(NoCapacityCall, marks, nullptr, dir.Path().c_str()), 0);
        Callbacks cb;

        constexpr uint64_t LEN = 2 * MiB;
        std::vector<uint8_t> ref = Pattern(LEN, 11);
        std::string x = Alloc(LEN);
        Want(why, "write x", WriteText(x, ref), 0);
        // BM_SWAP_FLAG_FREE frees the object once it has been swapped out. The callback runs on
        // the thread named "MfSwapOut", and x is no longer valid after it.
        Want(why, "swap out", BmObjSwapOut(x.c_str(), LEN, &cb, Callbacks::Out, BM_SWAP_FLAG_FREE), 0);
        Done out = cb.Next();
        Want(why, "swap out result", out.result, 0);
        Want(why, "on the swap-out pool", out.thread, std::string("MfSwapOut"));
        Want(why, "freed after the callback", Live(x), false);

        // Back into the middle of another object, by the converted bucket.
        std::string y = Alloc(4 * MiB);
        DiskFileDesc src = {0, nullptr, "f", "r", 0, LEN, 12345};
        // The destination is y's range from 1 MiB to 3 MiB, inside its 4 MiB.
        BmSwapDest dst = {y.c_str(), "default", MiB, LEN};
        // Without a registered conversion the swap-in returns -1 and logs a line. Once one is
        // registered, its answer decides the result.
        Want(why, "no conversion", BmObj_SpecificObjectSwapIn(&src, &dst, 0), -1);
        why += WantLines(log, {"Bm not register buck id convert func."});
        (void)MF_ServerRegisterBuckIdConvFunc(Answer7, nullptr);
        Want(why, "conversion's answer", BmObj_SpecificObjectSwapIn(&src, &dst, 0), 7);
        gBucket = out.value;
        (void)MF_ServerRegisterBuckIdConvFunc(ToBucket, nullptr);
        Want(why, "swap in", BmObj_SpecificObjectSwapIn(&src, &dst, 0), 0);
        Want(why, "bytes", ReadText(y, MiB, LEN) == ref, true);
        // A source longer than the range is refused before anything is read.
        gConversions = 0;
        DiskFileDesc longer = src;
        longer.length = LEN + 1;
        Want(why, "longer source", BmObj_SpecificObjectSwapIn(&longer, &dst, 0), -9999);
        Want(why, "nothing read", gConversions, 0);
        Want(why, "longer source for another node", BmObjSpecificSwapInLocal(&longer, &dst, 0), -9999);

        // The work done for another node's swap-in, here into a range of y.
        DiskFileDesc converted = src;
        // The bucket is set directly, as if the conversion had already run, so the local paths
        // read it into y at offset 0.
        converted.buckId = out.value;
        BmSwapDest head = {y.c_str(), "default", 0, LEN};
        Want(why, "rc work", BmObjSpecificSwapInLocal(&converted, &head, 0), 0);
        Want(why, "rc bytes", ReadText(y, 0, LEN) == ref, true);
        void *buf = nullptr;
        uint64_t got = 0;
        uint64_t at = 0;
        // The tcp path returns a buffer that the caller frees, together with the byte count and
        // the offset in it where the page-aligned data starts.
        Want(why, "tcp work", BmObjSpecificSwapInLocalTcp(&converted, &head, 0, &buf, &got, &at), 0);
        if (buf != nullptr) {
            auto *bytes = static_cast<uint8_t *>(buf) + at;
            Want(why, "tcp length", got, LEN);
            Want(why, "tcp aligned", reinterpret_cast<uintptr_t>(bytes) % getpagesize(), uintptr_t{0});
            Want(why, "tcp bytes", memcmp(bytes, ref.data(), LEN), 0);
            free(buf);
        }

        // An object whose slices lie apart in the pool moves whole both ways.
        std::string split = Alloc(MiB);
        std::string between = Alloc(MiB);
        Want(why, "expand", BM_ServerExpand(split.c_str(), MiB, 0), 0);
        std::vector<uint8_t> mid = Pattern(MiB, 31);
        Want(why, "write between", WriteText(between, mid), 0);
        std::vector<uint8_t> two = Pattern(2 * MiB, 29);
        Want(why, "write split", WriteText(split, two), 0);
        // Flags 0 keep split after the swap-out, so it can be cleared and swapped back into below.
        Want(why, "split out", BmObjSwapOut(split.c_str(), 2 * MiB, &cb, Callbacks::Out, 0), 0);
        Done splitOut = cb.Next();
        Want(why, "split out result", splitOut.result, 0);
        gBucket = splitOut.value;
        BmSwapDest whole = {y.c_str(), "default", 0, 2 * MiB};
        DiskFileDesc splitSrc = {0, nullptr, "f", "r", 0, 2 * MiB, 0};
        Want(why, "split in", BmObj_SpecificObjectSwapIn(&splitSrc, &whole, 0), 0);
        Want(why, "split bytes", ReadText(y, 0, 2 * MiB) == two, true);
        // split is zeroed first, so the matching bytes afterwards must have come from the bucket.
        // between staying unchanged shows the write kept to split's own slices.
        Want(why, "clear split", WriteText(split, std::vector<uint8_t>(2 * MiB)), 0);
        BmSwapDest intoSplit = {split.c_str(), "default", 0, 2 * MiB};
        Want(why, "into split", BmObj_SpecificObjectSwapIn(&splitSrc, &intoSplit, 0), 0);
        Want(why, "into split bytes", ReadText(split, 0, 2 * MiB) == two, true);
        Want(why, "between untouched", ReadText(between, 0, MiB) == mid, true);

        // Refusals: each calls back with all ones and keeps the object.
        struct Refusal {
            std::string what;
            uint64_t length;
            uint64_t swapSize;
            int32_t want;  // 1: any nonzero
        };
        const Refusal refusals[] = {
            {"one byte above the length", LEN, LEN + 1, -99999},
            {"above the bucket", 3 * MiB, 3 * MiB, 1},
            {"above 32 bits", 4 * GiB + MiB, 4 * GiB + MiB, -9998},
        };
        for (const Refusal &r : refusals) {
            std::string z = Alloc(r.length);
            Want(why, r.what + " queued", BmObjSwapOut(z.c_str(), r.swapSize, &cb, Callbacks::Out, BM_SWAP_FLAG_FREE),
                 0);
            Done d = cb.Next();
            Want(why, r.what + " result", r.want == 1 ? d.result != 0 : d.result == r.want, true);
            Want(why, r.what + " bucket", d.value, ~0ULL);
            Want(why, r.what + " kept", Live(z), true);
        }
        return why;
    });
}

TEST(BmSwapOutTest, AnEngineLackingANameLeavesSwapCallsFailingThroughTheirCallbacks)
{
    // The library path points at the stub engine, so registering the watermark callback fails
    // while loading its ops.
    ScopedEnv path("LD_LIBRARY_PATH", std::string(BM_TIERSWAP_STUB_DIR));
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        LogCapture log;
        TempDir dir;
        int32_t marks[2] = {20, 60};
        Want(why, "register", MF_ServerRegisterWaterMarkCallBack(NoCapacityCall, marks, nullptr, dir.Path().c_str()),
             -1);
        why += WantLines(log, {"Bm init tierswap module load ops failed.", "Mf init tierswap module failed(-1)."});
        // After the failed registration the watermark state is cleared: it is disabled and has no
        // callback.
        Want(why, "cleared", g_MFWaterMarkInfo.enabled == 0 && g_MFWaterMarkInfo.callback == nullptr, true);
        // Namespaces still come, without a swap namespace.
        Want(why, "create ns", BM_ServerCreateNS(nullptr, "noswap"), 0);
        uint16_t nsId = 0;
        Want(why, "no swap ns", BmGetTierswapNsIdByNsName("noswap", &nsId), -1);
        // A swap-out reports its failure instead of waiting for ever.
        Callbacks cb;
        std::string x = Alloc(MiB);
        // The swap-out is still queued with 0, and then reports -1 through its callback with a
        // bucket of all ones, keeping x.
        Want(why, "queued", BmObjSwapOut(x.c_str(), MiB, &cb, Callbacks::Out, BM_SWAP_FLAG_FREE), 0);
        Done d = cb.Next();
        Want(why, "result", d.result, -1);
        Want(why, "bucket", d.value, ~0ULL);
        Want(why, "kept", Live(x), true);
        return why;
    });
}

TEST(BmSwapOutTest, RepliesOfAnotherNodesSwapIn)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        std::string y = Alloc(8192);
        std::vector<uint8_t> ref = Pattern(4096, 2);
        // The reply context is y at offset 100, 4096 bytes long.
        BmSwapInReplyCtx ctx = {y.c_str(), 100, 4096};
        // Under rc a reply must carry no data. A data reply gives -1, a failed reply passes its
        // code through, and -194 is returned as -193.
        Want(why, "rc without data", BmObj_SpecificSwapInCb(&ctx, 0, nullptr, 0), 0);
        Want(why, "rc with data", BmObj_SpecificSwapInCb(&ctx, 0, ref.data(), 4096), -1);
        Want(why, "failed reply", BmObj_SpecificSwapInCb(&ctx, -5, nullptr, 0), -5);
        Want(why, "peer offline", BmObj_SpecificSwapInCb(&ctx, -194, nullptr, 0), -193);
        // From here the process's protocol setting is tcp. A reply one byte short gives -1 and
        // leaves y's range as zeros, and a full reply writes it.
        MfConfigSettingsForTest()->protocol = MF_PROTOCOL_TCP;
        Want(why, "tcp one byte short", BmObj_SpecificSwapInCb(&ctx, 0, ref.data(), 4095), -1);
        Want(why, "tcp untouched", ReadText(y, 100, 4096) == std::vector<uint8_t>(4096, 0), true);
        Want(why, "tcp", BmObj_SpecificSwapInCb(&ctx, 0, ref.data(), 4096), 0);
        Want(why, "tcp bytes", ReadText(y, 100, 4096) == ref, true);
        // A body that cannot be built sends nothing.
        DiskFileDesc src = {1, nullptr, "", "r", 0, 4096, 9};
        BmSwapDest dst = {y.c_str(), "default", 0, 4096};
        // An empty file name fails with -1 before anything is sent.
        Want(why, "empty file name", BmObjSpecificSwapInRemote(&src, &dst, 0), -1);
        return why;
    });
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(BmSwapFileTest, ObjectsToFilesAndBack)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        TempDir dir;
        Callbacks cb;

        // In from files: 3 MiB, a missing one, an empty one.
        std::vector<uint8_t> data = Pattern(3 * MiB, 4);
        std::ofstream(dir / "in", std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
        std::ofstream(dir / "empty").close();
        // A 3 MiB file is read into a new object whose 60-character id and length come back
        // through the callback, which runs on the "MfSwapIn" thread.
        Want(why, "queue in", BmObjSwapInFromFile("", (dir / "in").c_str(), &cb, Callbacks::In, 0, 0), 0);
        Done in = cb.Next();
        Want(why, "in result", in.result, 0);
        Want(why, "in length", in.value, uint64_t{3 * MiB});
        Want(why, "in id", in.id.size(), size_t{60});
        Want(why, "in thread", in.thread, std::string("MfSwapIn"));
        Want(why, "in bytes", ReadText(in.id, 0, data.size()) == data, true);
        Want(why, "queue missing", BmObjSwapInFromFile("", (dir / "none").c_str(), &cb, Callbacks::In, 0, 0), 0);
        Done missing = cb.Next();
        // A missing file reports -79997 with an empty id, and an empty file reports -79996.
        Want(why, "missing", missing.result, -79997);
        Want(why, "missing id", missing.id, std::string(""));
        Want(why, "queue empty", BmObjSwapInFromFile("", (dir / "empty").c_str(), &cb, Callbacks::In, 0, 0), 0);
        Want(why, "empty", cb.Next().result, -79996);

        // Out to files: an odd length, with and without O_DIRECT.
        constexpr uint64_t ODD = 1048577;
        std::vector<uint8_t> odd = Pattern(ODD, 8);
        std::string x = Alloc(ODD);
        Want(why, "write odd", WriteText(x, odd), 0);
        for (int32_t flags : {0, BM_SWAP_FLAG_NO_DIRECT}) {
            std::string path = dir / ("out" + std::to_string(flags));
            Want(why, "queue out", BmObjSwapoutToFile(x.c_str(), ODD, path.c_str(), &cb, Callbacks::Out, flags), 0);
            Done out = cb.Next();
            Want(why, "out result " + std::to_string(flags), out.result, 0);
            struct stat st {};
            Want(why, "stat", stat(path.c_str(), &st), 0);
            Want(why, "mode", st.st_mode & 0777, 0600U);
            Want(why, "file bytes " + std::to_string(flags), FileBytes(path) == odd, true);
        }
        // A link at the path is not followed.
        std::ofstream(dir / "target") << "keep";
        Want(why, "link", symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
        Want(why, "queue link", BmObjSwapoutToFile(x.c_str(), ODD, (dir / "link").c_str(), &cb, Callbacks::Out, 0), 0);
        // A symlink at the path makes the swap-out fail with -1, and the file it points to keeps
        // its 4 bytes.
        Want(why, "link result", cb.Next().result, -1);
        Want(why, "target kept", FileBytes(dir / "target").size(), size_t{4});
        return why;
    });
}

}  // namespace
