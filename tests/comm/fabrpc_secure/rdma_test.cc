// RDMA between two processes: the secure peer's "rdma" server registers
// 64 MiB and publishes its packed key; this process writes and reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_support.h"
#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "comm/fabrpc_lib/rdma.h"
#include "loopback_env.h"
#include "support/log_capture.h"

namespace ryx::rpc {
namespace {

// Service ids of the peer's rdma mode: 10 answers the registered region's address, length and
// packed key, and 11 answers the status of a server-side write with side 2.
constexpr uint16_t MR_INFO_ID = 10;
constexpr uint16_t SIDE_TWO_WRITE_ID = 11;
constexpr uint64_t MIB = 1ULL << 20;

// The region as the peer describes it; the key stays packed until ConnectAndFetch unpacks it on
// the client's endpoint.
struct PeerRegion {
    uint64_t addr = 0;
    uint64_t len = 0;
    std::string packedKey;
};

// Reads two native-order 8-byte words, address then length, and takes every byte after them as the
// packed key, so 16 + N bytes give a key of N bytes; a reply of 16 bytes or less carries no key
// and is refused.
bool ParseInfo(const void *data, uint64_t len, PeerRegion &region)
{
    if (len <= 16) {
        return false;
    }
    std::memcpy(&region.addr, data, 8);
    std::memcpy(&region.len, static_cast<const char *>(data) + 8, 8);
    region.packedKey.assign(static_cast<const char *>(data) + 16, len - 16);
    return true;
}

// Completion record for the C interface's callbacks: status starts at 1 so a callback that never
// ran can't pass for success (0), and runs counts calls so a second completion shows up as 2.
struct AsyncDone {
    std::atomic<int> runs{0};
    std::atomic<int> status{1};
    static void Cb(int32_t s, void *arg)
    {
        auto *self = static_cast<AsyncDone *>(arg);
        self->status = s;
        self->runs++;
    }
};

// One asynchronous transfer's completion, with its own bytes.
struct Tracked {
    // cb points at this object's own done field, so a Tracked must stay where it was built; the
    // tests keep them in std::deque, whose emplace_back leaves earlier elements in place.
    explicit Tracked(uint64_t len) : bytes(len, '\0') {}
    std::string bytes;
    AsyncDone done;
    RyxRpcCallDone cb{AsyncDone::Cb, &done};
};

// Waits, yielding, until fewer than limit of the transfers are open; false after limitMs.
bool WaitForWindow(const std::deque<Tracked> &ops, size_t limit, int limitMs = 20000)
{
    // Each pass counts the transfers whose callback hasn't run yet; with limit 1 it waits until
    // all of them have completed.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        size_t open = 0;
        for (const auto &op : ops) {
            open += op.done.runs.load() == 0 ? 1 : 0;
        }
        if (open < limit) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::yield();
    }
}

class RdmaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own peer process in rdma mode on a free port, and a peer that fails
        // to start stops the test before ConnectAndFetch.
        mPort = test::FreePort();
        ASSERT_TRUE(mPeer.Start({"rdma", std::to_string(mPort)}));
    }
    void TearDown() override
    {
        // Only the C handle is disconnected here; each test destroys its own key before returning.
        if (mClient != nullptr) {
            RyxRpcClientDisconnect(mClient);
        }
    }

    // Connects through the C interface and fetches the region description.
    void ConnectAndFetch()
    {
        // Service 10 ignores the request body, so one zero byte is sent; rsp starts empty so the
        // library allocates the reply, which is released with free once parsed.
        ASSERT_EQ(RyxRpcClientConnect("127.0.0.1", mPort, &mClient), 0);
        char ask = 0;
        RyxRpcMessage req{&ask, 1};
        RyxRpcMessage rsp{nullptr, 0};
        ASSERT_EQ(RyxRpcClientCall(mClient, MR_INFO_ID, &req, &rsp, nullptr), 0);
        ASSERT_NE(rsp.data, nullptr);
        ASSERT_TRUE(ParseInfo(rsp.data, rsp.len, mRegion));
        free(rsp.data);
        // The peer registers exactly 64 MiB, so any other length means the description was
        // misread.
        EXPECT_EQ(mRegion.len, 64 * MIB);
        // Side 0 with the client handle, while the peer uses non-zero sides for its server; the
        // key must be unpacked on this endpoint before any transfer.
        mEndpoint = RyxRpcRdmaEndpoint{0, mClient};
        mKey = RyxRpcRdmaUnpackRkey(&mEndpoint, mRegion.packedKey.data(), mRegion.packedKey.size());
        ASSERT_NE(mKey, nullptr);
    }

    uint16_t mPort = 0;
    test::PeerProcess mPeer;
    RyxRpcClient mClient = nullptr;
    RyxRpcRdmaEndpoint mEndpoint{};
    PeerRegion mRegion;
    RyxRpcRkey mKey = nullptr;
};

TEST_F(RdmaTest, WritesAndReadsAreByteExact)
{
    ConnectAndFetch();
    // The start, an unaligned offset inside the region, and the last MiB, whose end is the
    // region's end (63 + 1 = 64 MiB).
    const uint64_t offsets[] = {0, 3 * MIB + 17, 63 * MIB};
    for (uint64_t offset : offsets) {
        for (bool async : {false, true}) {
            // Seeds come from the offset and the mode, so each pass writes new bytes: offset 0
            // uses 0 then 1, and 3 MiB + 17 = 3145745 gives 3145745 % 251 = 213 then 214.
            std::string out = test::Payload(MIB, static_cast<int>(offset % 251) + (async ? 1 : 0));
            std::string in(MIB, '\0');
            AsyncDone writeDone;
            AsyncDone readDone;
            RyxRpcCallDone wd{AsyncDone::Cb, &writeDone};
            RyxRpcCallDone rd{AsyncDone::Cb, &readDone};
            // A null callback makes the write synchronous; with &wd it returns 0 once posted and
            // the callback reports the outcome, so the read only starts after the write has
            // completed.
            ASSERT_EQ(RyxRpcRdmaWrite(&mEndpoint, &out[0], MIB, mRegion.addr + offset, mKey, async ? &wd : nullptr), 0);
            if (async) {
                ASSERT_TRUE(test::WaitUntil([&]() { return writeDone.runs.load() == 1; }));
                ASSERT_EQ(writeDone.status.load(), 0);
            }
            ASSERT_EQ(RyxRpcRdmaRead(&mEndpoint, &in[0], MIB, mRegion.addr + offset, mKey, async ? &rd : nullptr), 0);
            if (async) {
                ASSERT_TRUE(test::WaitUntil([&]() { return readDone.runs.load() == 1; }));
                ASSERT_EQ(readDone.status.load(), 0);
            }
            // The read must return exactly the bytes written at that offset.
            EXPECT_TRUE(in == out) << "offset " << offset << " async " << async;
        }
    }
    // Invalid arguments never reach the transport.
    char byte = 0;
    // A zero length and a remote address of 0 both come back as RYX_RPC_INVALID_ARGS, and a packed
    // key of length 0 unpacks to null.
    EXPECT_EQ(RyxRpcRdmaWrite(&mEndpoint, &byte, 0, mRegion.addr, mKey, nullptr), RYX_RPC_INVALID_ARGS);
    EXPECT_EQ(RyxRpcRdmaWrite(&mEndpoint, &byte, 1, 0, mKey, nullptr), RYX_RPC_INVALID_ARGS);
    EXPECT_EQ(RyxRpcRdmaUnpackRkey(&mEndpoint, mRegion.packedKey.data(), 0), nullptr);
    // The key was unpacked on mEndpoint, so it is destroyed through that endpoint.
    RyxRpcRdmaDestroyRkey(&mEndpoint, mKey);
}

TEST_F(RdmaTest, GatheredPutLandsBackToBack)
{
    ConnectAndFetch();
    auto *handle = static_cast<Client **>(mClient);  // the handle's first field is the client
    Client *client = *handle;
    ClientContext ctx;
    // RDMA::Write and RDMA::Read take a context that EnableRdma has prepared on this client's
    // connection, and the C key handle is used directly as the Rkey.
    ASSERT_TRUE(client->EnableRdma(&ctx));
    auto *key = static_cast<Rkey *>(mKey);
    std::string a = test::Payload(1000, 1), b = test::Payload(3000, 2), c = test::Payload(5, 3);
    std::vector<Buffer> pieces;
    pieces.emplace_back(&a[0], a.size());
    pieces.emplace_back(&b[0], b.size());
    pieces.emplace_back(&c[0], c.size());
    // Pieces of 1000, 3000 and 5 bytes are gathered into one remote range that starts 4096 bytes
    // into the region, 4005 bytes in all; a single-buffer read of that range then shows whether
    // they landed with no gap or overlap.
    ASSERT_TRUE(RDMA::Write(&ctx, &pieces, mRegion.addr + 4096, key, nullptr)) << ctx.mStatus;
    std::string back(a.size() + b.size() + c.size(), '\0');
    std::vector<Buffer> one;
    one.emplace_back(&back[0], back.size());
    ASSERT_TRUE(RDMA::Read(&ctx, &one, mRegion.addr + 4096, key, nullptr));
    EXPECT_TRUE(back == a + b + c);
    // Several buffers with a callback are refused.
    test::DoneCounter counter;
    Callback *done = counter.Make(&ctx);
    // A gathered write with a callback fails at once with RYX_RPC_UNSUPPORTED, so the callback is
    // never handed over and is deleted here.
    EXPECT_FALSE(RDMA::Write(&ctx, &pieces, mRegion.addr, key, done));
    EXPECT_EQ(ctx.mStatus, RYX_RPC_UNSUPPORTED);
    delete done;
    for (auto &p : pieces) {
        p.Reset();
    }
    one[0].Reset();
    RyxRpcRdmaDestroyRkey(&mEndpoint, mKey);
}

TEST_F(RdmaTest, ServerSideTransferNeedsSideOne)
{
    ConnectAndFetch();
    char ask = 0;
    RyxRpcMessage req{&ask, 1};
    int32_t status = 0;
    // The reply is written into status's own storage, which is sized for the 4-byte status the
    // peer sends back.
    RyxRpcMessage rsp{&status, sizeof(status)};
    ASSERT_EQ(RyxRpcClientCall(mClient, SIDE_TWO_WRITE_ID, &req, &rsp, nullptr), 0);
    // The peer's write on a side-2 endpoint built from a request context is refused with
    // RYX_RPC_INVALID_ARGS, and only that status crosses back.
    EXPECT_EQ(status, RYX_RPC_INVALID_ARGS);
    RyxRpcRdmaDestroyRkey(&mEndpoint, mKey);
}

TEST_F(RdmaTest, KeyFollowsItsPeerProcess)
{
    ConnectAndFetch();
    Client *client = *static_cast<Client **>(mClient);
    auto *key = static_cast<Rkey *>(mKey);
    std::string bytes = test::Payload(4096, 9);
    std::vector<Buffer> local;
    local.emplace_back(&bytes[0], bytes.size());

    // A new connection to the same process: the key is unpacked again, once.
    {
        // Exclusive, so this Client opens a connection of its own to the same peer rather than
        // sharing the first one.
        std::map<std::string, std::string> exclusive{{"netstack.exclusive.enable", "yes"}};
        Client second("127.0.0.1", mPort, exclusive);
        ASSERT_TRUE(second.Connect());
        ClientContext ctx;
        ASSERT_TRUE(second.EnableRdma(&ctx));
        uint32_t oldId = key->mConnId.load();
        // Writing with a key that was unpacked on another connection makes the key follow this
        // one: its recorded connection id and pointer now name ctx.mConn.
        ASSERT_TRUE(RDMA::Write(&ctx, &local, mRegion.addr, key, nullptr)) << ctx.mStatus;
        EXPECT_EQ(key->mConnId.load(), ctx.mConn->GetId());
        EXPECT_EQ(key->mConn.load(), ctx.mConn);
        (void)oldId;
        // A second write on the same connection keeps the unpacked handle, so the key is unpacked
        // again only once for each new connection.
        void *handleAfter = key->mRkey;
        ASSERT_TRUE(RDMA::Write(&ctx, &local, mRegion.addr, key, nullptr));
        EXPECT_EQ(key->mRkey, handleAfter);
        // Destroyed through the connection it was unpacked on, while it lives.
        RDMA::DestroyRkey(&ctx, key);
        key = nullptr;
    }

    // The peer restarts on the same port: keys of the old process are refused.
    ClientContext ctx;
    ASSERT_TRUE(client->EnableRdma(&ctx));
    // This key is unpacked while the first process is alive and is used again after the restart.
    Rkey *oldKey = RDMA::UnpackRkeyBuf(&ctx, mRegion.packedKey.data(), mRegion.packedKey.size());
    ASSERT_NE(oldKey, nullptr);
    mPeer.Kill(SIGKILL);
    // Waits until the client notices the killed peer, when its connection is gone or no longer
    // established.
    ASSERT_TRUE(test::WaitUntil([&]() {
        Connection *conn = ctx.mConn;
        return conn == nullptr || !conn->IsEstablished();
    }));
    // Same port, new process: the packed key kept in mRegion describes memory of the dead one.
    ASSERT_TRUE(mPeer.Start({"rdma", std::to_string(mPort)}));
    ClientContext fresh;
    ASSERT_TRUE(client->Reconnect(&fresh)) << fresh.mStatus;
    ASSERT_TRUE(client->EnableRdma(&fresh));
    test::LogCapture capture;
    // The client has reconnected to the new process, yet the old key is refused before any
    // transfer, with RYX_RPC_RKEY_INVALID and the quoted log line.
    EXPECT_FALSE(RDMA::Write(&fresh, &local, mRegion.addr, oldKey, nullptr));
    EXPECT_EQ(fresh.mStatus, RYX_RPC_RKEY_INVALID);
    EXPECT_TRUE(
        capture.HasLineEndingWith("Rkey is invalid. Maybe peer process has been restarted, please update the MR."));
    // Refused before it was posted: the status comes back at once and the callback never runs.
    AsyncDone refused;
    RyxRpcCallDone refusedDone{AsyncDone::Cb, &refused};
    // The C call reports the same status as RDMA::Write above, as its return value.
    EXPECT_EQ(RyxRpcRdmaWrite(&mEndpoint, &bytes[0], bytes.size(), mRegion.addr, oldKey, &refusedDone),
              RYX_RPC_RKEY_INVALID);
    EXPECT_EQ(refused.runs.load(), 0);
    RDMA::DestroyRkey(&fresh, oldKey);

    // A fresh key of the new process works.
    char ask = 0;
    RyxRpcMessage req{&ask, 1};
    RyxRpcMessage rsp{nullptr, 0};
    // mClient wraps the same Client that reconnected, so this asks the new process for its region
    // and key.
    ASSERT_EQ(RyxRpcClientCall(mClient, MR_INFO_ID, &req, &rsp, nullptr), 0);
    PeerRegion region;
    ASSERT_TRUE(ParseInfo(rsp.data, rsp.len, region));
    free(rsp.data);
    Rkey *newKey = RDMA::UnpackRkeyBuf(&fresh, region.packedKey.data(), region.packedKey.size());
    ASSERT_NE(newKey, nullptr);
    // fresh still holds RYX_RPC_RKEY_INVALID from the refused write; clearing it keeps the status
    // streamed on failure from showing the old value.
    fresh.mStatus = 0;
    EXPECT_TRUE(RDMA::Write(&fresh, &local, region.addr, newKey, nullptr)) << fresh.mStatus;
    RDMA::DestroyRkey(&fresh, newKey);
    local[0].Reset();
    // mKey was the key destroyed through the second connection above; clearing it leaves no handle
    // to the freed key.
    mKey = nullptr;
}

// Bursts of asynchronous transfers from two threads, with pauses that let the
// client worker's thread keep polling, fall asleep on its descriptor, or park
// behind a synchronous caller, so that posts race its loop's start and end:
// every transfer completes exactly once, and the bytes land where they were sent.
TEST_F(RdmaTest, AsyncBurstsAroundTheWorkerThreadsSleepCompleteOnceEach)
{
    ConnectAndFetch();
    // Each thread runs 16 rounds of 20 writes and 20 reads of 4096 bytes, with at most 4 reads in
    // flight at a time.
    constexpr int ROUNDS = 16;
    constexpr int BURST = 20;
    constexpr size_t WINDOW = 4;
    constexpr uint64_t LEN = 4096;
    // The pause after each round is picked by (round + thread) % 4, so the two threads sleep for
    // different lengths in the same round: in round 0 thread 0 doesn't pause and thread 1 sleeps
    // 40 µs.
    const std::chrono::microseconds pauses[] = {std::chrono::microseconds(0), std::chrono::microseconds(40),
                                                std::chrono::microseconds(300), std::chrono::microseconds(3000)};
    std::atomic<int> failures{0};
    auto run = [&](int thread) {
        for (int round = 0; round < ROUNDS; ++round) {
            std::deque<Tracked> writes;
            std::deque<Tracked> reads;
            // Every thread and round gets 20 blocks of its own: thread 1, round 3 starts at (16 +
            // 3) * 20 * 4096 = 1556480 bytes, and the highest block ends at 640 * 4096 bytes = 2.5
            // MiB, well below the synchronous writes at 32 MiB.
            uint64_t base = mRegion.addr + static_cast<uint64_t>((thread * ROUNDS + round) * BURST) * LEN;
            for (int i = 0; i < BURST; ++i) {
                // The seed thread * 1000 + round * 20 + i differs for every block of both threads
                // (0 to 319, then 1000 to 1319).
                writes.emplace_back(LEN).bytes = test::Payload(LEN, thread * 1000 + round * BURST + i);
                Tracked &w = writes.back();
                if (RyxRpcRdmaWrite(&mEndpoint, &w.bytes[0], LEN, base + i * LEN, mKey, &w.cb) != 0) {
                    failures++;
                    // A refused post has no callback coming; marking it as run keeps the waits
                    // below from hanging on it, and the failure is already counted.
                    w.done.runs = 1;
                }
            }
            // A synchronous write parks the worker's thread while the other thread's posts go on.
            if (thread == 1 && round % 2 == 1) {
                // These bytes go to 32 MiB, outside every thread's burst blocks, so they never
                // change what the reads compare.
                std::string sync = test::Payload(LEN, 7);
                if (RyxRpcRdmaWrite(&mEndpoint, &sync[0], LEN, mRegion.addr + 32 * MIB, mKey, nullptr) != 0) {
                    failures++;
                }
            }
            // All writes must be done before the reads start, or a read could return a block
            // before its write had landed.
            if (!WaitForWindow(writes, 1)) {
                failures++;
                return;  // the transfers still reference this round's buffers; the test fails anyway
            }
            for (int i = 0; i < BURST; ++i) {
                // A few in flight: most are posted while completions keep the worker's thread polling.
                if (!WaitForWindow(reads, WINDOW)) {
                    failures++;
                    return;
                }
                Tracked &r = reads.emplace_back(LEN);
                if (RyxRpcRdmaRead(&mEndpoint, &r.bytes[0], LEN, base + i * LEN, mKey, &r.cb) != 0) {
                    failures++;
                    r.done.runs = 1;
                }
            }
            if (!WaitForWindow(reads, 1)) {
                failures++;
                return;
            }
            for (int i = 0; i < BURST; ++i) {
                // runs == 1 catches a missing completion and a repeated one; status 0 and equal
                // bytes show that the write and the read hit the same block.
                bool once = writes[i].done.runs.load() == 1 && reads[i].done.runs.load() == 1;
                bool ok = writes[i].done.status.load() == 0 && reads[i].done.status.load() == 0;
                if (!once || !ok || reads[i].bytes != writes[i].bytes) {
                    failures++;
                }
            }
            std::this_thread::sleep_for(pauses[(round + thread) % std::size(pauses)]);
        }
    };
    // Thread 1 runs beside the main thread, which runs thread 0's bursts; failures is atomic
    // because both threads count into it.
    std::thread other(run, 1);
    run(0);
    other.join();
    EXPECT_EQ(failures.load(), 0);
    RyxRpcRdmaDestroyRkey(&mEndpoint, mKey);
}

// Reads keep being posted while the peer process dies: each one is either
// refused at once, its callback never run, or completes exactly once.
TEST_F(RdmaTest, AsyncReadsRacingThePeersExitEndOnceOrAreRefused)
{
    ConnectAndFetch();
    // Up to 16 reads of 256 bytes are in flight; the peer is killed once 200 have been accepted,
    // and the loop stops at the first refusal, after 4000 reads or after 20 s.
    constexpr size_t WINDOW = 16;
    constexpr size_t KILL_AFTER = 200;
    constexpr size_t MOST = 4000;
    std::deque<Tracked> accepted;
    int32_t refusal = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refusal == 0 && accepted.size() < MOST && std::chrono::steady_clock::now() < end) {
        // accepted grows by one each pass and the loop ends on the first refusal, so the kill
        // happens at most once.
        if (accepted.size() == KILL_AFTER) {
            mPeer.Kill(SIGKILL);
        }
        ASSERT_TRUE(WaitForWindow(accepted, WINDOW));
        Tracked &op = accepted.emplace_back(256);
        refusal =
            RyxRpcRdmaRead(&mEndpoint, &op.bytes[0], 256, mRegion.addr + (accepted.size() % 1024) * 256, mKey, &op.cb);
        if (refusal != 0) {
            // A refused read never runs its callback, so it is dropped from the list that is
            // waited on.
            EXPECT_EQ(op.done.runs.load(), 0);
            accepted.pop_back();
        }
    }
    // Ending without a refusal, by reaching 4000 reads or the time limit, leaves refusal at 0 and
    // fails here.
    EXPECT_TRUE(refusal == RYX_RPC_UNCONNECTED || refusal == RYX_RPC_GET_ERROR) << refusal;
    ASSERT_TRUE(WaitForWindow(accepted, 1));
    for (size_t i = 0; i < accepted.size(); ++i) {
        // Every accepted read, whether it completed before the kill or failed after it, runs its
        // callback exactly once.
        ASSERT_EQ(accepted[i].done.runs.load(), 1) << i;
    }
    // Fewer than 200 would mean reads were refused before the peer was killed.
    EXPECT_GE(accepted.size(), KILL_AFTER);
    RyxRpcRdmaDestroyRkey(&mEndpoint, mKey);
}

// UCX keeps reading into the buffer of a timed-out transfer until it is done
// with it; the callback runs once, after that, and may free the buffer.
TEST_F(RdmaTest, TimedOutReadCompletesBeforeItsBufferIsFreed)
{
    const char *tls = getenv("UCX_TLS");
    if (tls == nullptr || std::string(tls) != "tcp") {
        GTEST_SKIP() << "the 1 ms limit is only sure to come first over emulated RMA (UCX_TLS=tcp)";
    }
    ConnectAndFetch();
    // The 1 ms limit is set back to -1 at the end, before the key is destroyed.
    RyxRpcClientSetTimeout(mClient, 1);
    constexpr uint64_t LEN = 64 * MIB;
    // The callback frees the destination buffer and clears the pointer, then counts its run, so
    // the buffer is gone as soon as the callback has run.
    struct Freeing {
        std::atomic<int> runs{0};
        std::atomic<int> status{1};
        void *buffer = nullptr;
        static void Cb(int32_t s, void *arg)
        {
            auto *self = static_cast<Freeing *>(arg);
            self->status = s;
            free(self->buffer);
            self->buffer = nullptr;
            self->runs++;
        }
    } done;
    done.buffer = malloc(LEN);
    ASSERT_NE(done.buffer, nullptr);
    RyxRpcCallDone cb{Freeing::Cb, &done};
    ASSERT_EQ(RyxRpcRdmaRead(&mEndpoint, done.buffer, LEN, mRegion.addr, mKey, &cb), 0);
    // Allows up to 60 s for the single callback; its status may be RYX_RPC_TIMEOUT, or 0 if the
    // read finished first.
    ASSERT_TRUE(test::WaitUntil([&]() { return done.runs.load() == 1; }, 60000));
    EXPECT_TRUE(done.status.load() == RYX_RPC_TIMEOUT || done.status.load() == 0) << done.status.load();
    // A further 200 ms shows that no second completion arrives after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(done.runs.load(), 1);
    RyxRpcClientSetTimeout(mClient, -1);
    RyxRpcRdmaDestroyRkey(&mEndpoint, mKey);
}

}  // namespace
}  // namespace ryx::rpc
