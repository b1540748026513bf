// Calls between a client and a server over real UCX: in-process pairs for
// what the server logs, a peer process for the rest.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "call_support.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_connection.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_worker.h"
#include "support/log_capture.h"
#include "support/run_process.h"

namespace ryx::test {
namespace {

using rpc::Buffer;
using rpc::Client;
using rpc::ClientContext;
using rpc::SharedReference;

// Exposes the reconnect counter the way the secured client resets it.
class ResettableClient : public Client {
public:
    using Client::Client;
    // Sets the counter kept by the base Client back to zero. ReconnectLimitAndRecovery needs this
    // after the counter reaches its limit, since Reconnect otherwise keeps failing with -21 even
    // once the peer is back.
    void ResetReconnects() { mReconnectTimes = 0; }
};

// The part sizes of one message. The request gets one borrowed buffer per part, and a pre-sized
// response gets buffers split the same way, so multi-part shapes check that bytes are gathered and
// scattered across buffer boundaries.
struct EchoShape {
    std::vector<size_t> parts;
};

// Runs the echo service in a separate peer process, checks what the connection reports about that
// peer, then echoes every shape in all four combinations of hinted or pre-sized response and sync
// or async call.
TEST(FabrpcCall, EchoWithPeerProcess)
{
    // The port is picked before the peer starts, and both the peer's arguments and the client use
    // it, so the description and the reconnect tests can name it.
    uint16_t port = FreePort();
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"echo", std::to_string(port)}));
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Connect());
    ClientContext ctx;
    ctx.mTimeout = 20000;
    ASSERT_TRUE(EchoOnce(client, ctx, "hello"));
    EXPECT_EQ(ctx.mConn->Description(), "[Client to 127.0.0.1:" + std::to_string(port) + " (1-1)]");
    uint32_t pid = 0;
    uint64_t start = 0;
    // Both values are filled through references. A non-zero start shows that the peer's start
    // value really arrived and that the zero set above was overwritten.
    ctx.mConn->GetPeerProcessId(pid, start);
    EXPECT_EQ(pid, static_cast<uint32_t>(peer.Pid()));
    EXPECT_NE(start, 0U);

    // Sizes on both sides of UCX's eager limits over TCP (about 20 KiB and
    // 256 KiB for a blocking send), where the protocol of a message changes.
    const EchoShape shapes[] = {{{1}},        {{4096}},      {{2 * 1024 * 1024}}, {{10, 4000, 70000}}, {{20 << 10}},
                                {{24 << 10}}, {{256 << 10}}, {{(256 << 10) + 1}}, {{300 << 10}}};
    // The seed goes up for every part, so parts get different bytes. With seed 1, Payload gives 7,
    // 138 (131+7) and 13 (269 & 0xFF) for its first three bytes.
    int seed = 0;
    for (const auto &shape : shapes) {
        std::string bytes;
        for (size_t part : shape.parts) {
            bytes += Payload(part, ++seed);
        }
        // Hinted rounds leave the response without buffers, so the client must size it from the
        // server's length hint. Pre-sized rounds allocate each part before the call, and no hint
        // word is expected back.
        for (bool hinted : {true, false}) {
            for (bool async : {false, true}) {
                SCOPED_TRACE(std::to_string(bytes.size()) + (hinted ? " hinted" : " pre-sized") +
                             (async ? " async" : " sync"));
                // The request's buffers point into bytes, which outlives every round of this
                // shape, so no copy of the payload is made.
                OwnedMessage request(ECHO_ID);
                size_t offset = 0;
                for (size_t part : shape.parts) {
                    request.Bl().emplace_back(&bytes[offset], part);
                    offset += part;
                }
                OwnedMessage response(ECHO_ID);
                if (!hinted) {
                    for (size_t part : shape.parts) {
                        Buffer b;
                        ASSERT_TRUE(b.Alloc(part));
                        response.Bl().push_back(std::move(b));
                    }
                }
                // The context is reused across rounds. Without this reset, a hinted round's word
                // would still be there in the next pre-sized round and fail the check below.
                ctx.mHintWord = 0;
                DoneCounter done;
                // A null callback makes Call synchronous. With a callback, Call returns once the
                // request is posted, and completion is seen only through done.
                rpc::Callback *cb = async ? done.Make(&ctx) : nullptr;
                ASSERT_TRUE(client.Call(&ctx, &request, &response, cb)) << ctx.mStatus;
                if (async) {
                    ASSERT_TRUE(WaitUntil([&]() { return done.runs.load() > 0; }));
                    EXPECT_EQ(done.status.load(), 0);
                }
                EXPECT_EQ(ctx.mStatus, 0);
                EXPECT_TRUE(Joined(response) == bytes);
                EXPECT_EQ(ctx.mHintWord, hinted ? ECHO_HINT_WORD : 0U);
                // The short pause catches a done that runs twice, or one that runs for a
                // synchronous call: async rounds must end with exactly 1 run, sync rounds with 0.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(done.runs.load(), async ? 1 : 0);
            }
        }
    }
}

// Each test gets a server running the test services in this process, plus one connected client and
// a context. Members are built in declaration order, so the log capture exists before the server
// is built and is destroyed after the server and client go away.
class InProcessCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Services are registered with the server's ReplyRecord before Start, so tests can read
        // reply counts and results. A failed ASSERT in SetUp skips the test body.
        ASSERT_TRUE(mServer.Start());
        mClient = std::make_unique<Client>("127.0.0.1", mServer.Port());
        ASSERT_TRUE(mClient->Connect());
        // This is the default limit. Tests that need a time-out lower it before their call.
        mCtx.mTimeout = 10000;
    }
    LogCapture mCapture{2, false};
    InProcessServer mServer;
    std::unique_ptr<Client> mClient;
    ClientContext mCtx;
};

TEST_F(InProcessCall, MismatchedIdsSendNothing)
{
    // The request id 7 and response id 8 differ. Call refuses before picking a connection, so the
    // context is left with status -3 and no connection.
    Exchange call(7, "x", 8);
    EXPECT_FALSE(mClient->Call(&mCtx, &call.request, &call.response, nullptr));
    EXPECT_EQ(mCtx.mStatus, -3);
    EXPECT_EQ(mCtx.mConn, nullptr);  // never reached the connection
}

TEST_F(InProcessCall, UnregisteredIdEndsAtItsTimeLimit)
{
    // No service is registered for id 9. The server drops the request, so the client can only end
    // at its own limit: the elapsed time must be at least about 2000 ms, with slack up to 6000 ms
    // for a loaded machine.
    Exchange call(9, "x");
    mCtx.mTimeout = 2000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mClient->Call(&mCtx, &call.request, &call.response, nullptr));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(mCtx.mStatus, -19);
    EXPECT_GE(took.count(), 1900);
    EXPECT_LT(took.count(), 6000);
    // The server's log line names the request as it saw it: id, serial number, length hint and
    // limit.
    std::string expected = "Service not exist, drop request(id=9, sn=1, lenHint=1, timeout=2000ms).";
    EXPECT_TRUE(mCapture.HasLineEndingWith(expected));
}

// Sends a raw UCX tag message straight on the client's endpoint, naming a connection id the server
// does not have. The server must drop it and still serve the real connection afterwards.
TEST_F(InProcessCall, RequestForUnknownConnectionIsDrained)
{
    // The first echo makes sure mCtx.mConn is set, so the endpoint and worker can be taken from
    // it.
    ASSERT_TRUE(EchoOnce(*mClient, mCtx, "first"));
    auto *conn = static_cast<rpc::UCXConnection *>(mCtx.mConn);
    uint64_t tag = 0;
    rpc::UCXTagHelper::Init(tag);
    rpc::UCXTagHelper::SetMsgType(tag, rpc::UCX_MSG_REQUEST);
    rpc::UCXTagHelper::SetConnId(tag, 999);
    char payload[100] = {0};
    ucp_request_param_t param{};
    // ucp_tag_send_nbx returns NULL when the send completed at once, an error pointer on failure,
    // or a request still to be driven. This test progresses the client's worker itself until that
    // request leaves, then frees it.
    void *request = ucp_tag_send_nbx(conn->mEp, payload, sizeof(payload), tag, &param);
    ASSERT_FALSE(UCS_PTR_IS_ERR(request));
    if (request != nullptr) {
        while (ucp_request_check_status(request) == UCS_INPROGRESS) {
            ucp_worker_progress(conn->mWorker->mUcpWorker);
        }
        ucp_request_free(request);
    }
    EXPECT_TRUE(WaitUntil([&]() {
        return mCapture.HasLineEndingWith(
            "Server will drop tag message(userTag=0, msgType=0, connId=999) because there is no corresponding "
            "connection");
    }));
    // A second echo on the same context shows the stray message did not break the connection.
    EXPECT_TRUE(EchoOnce(*mClient, mCtx, "second"));
}

TEST_F(InProcessCall, LateReplyIsRefusedAndNothingSent)
{
    // The handler waits 2500 ms while the client gives up at 1000 ms. By the time the handler
    // finishes, the server has also passed its own limit, so it records result 0 and status -19
    // and sends nothing.
    Exchange call(DELAY_ID, DelayRequest(2500, 1));
    mCtx.mTimeout = 1000;
    EXPECT_FALSE(mClient->Call(&mCtx, &call.request, &call.response, nullptr));
    EXPECT_EQ(mCtx.mStatus, -19);
    ASSERT_TRUE(WaitUntil([&]() { return mServer.Record().replies.load() == 1; }));
    EXPECT_EQ(mServer.Record().lastResult.load(), 0);
    EXPECT_EQ(mServer.Record().lastStatus.load(), -19);
    EXPECT_TRUE(mCapture.HasLineEndingWith("Server is timeout, so don't send response to Client."));
}

TEST_F(InProcessCall, SyncTimeoutDiscardsLateReplyAndContextStaysUsable)
{
    // With a 1000 ms client limit, the log shows the server's unit as 2000 ms, so the 1500 ms
    // handler still answers. The client has already returned -19 and discards that late reply.
    Exchange slow(DELAY_ID, DelayRequest(1500, 1));
    mCtx.mTimeout = 1000;
    EXPECT_FALSE(mClient->Call(&mCtx, &slow.request, &slow.response, nullptr));
    EXPECT_EQ(mCtx.mStatus, -19);
    EXPECT_TRUE(AnyLineContains(mCapture, "Begin to discard recv TAG (id=2, sn=1, lenHint=1, timeout=2000ms)"));
    ASSERT_TRUE(WaitUntil([&]() { return mServer.Record().replies.load() == 1; }));
    EXPECT_EQ(mServer.Record().lastResult.load(), 1);  // answered within its 2000 ms unit
    // Marker 2 makes this request's bytes differ from the discarded one. The equality check below
    // therefore fails if the late reply of marker 1 were delivered to this call on the same
    // context.
    Exchange fast(DELAY_ID, DelayRequest(0, 2));
    mCtx.mTimeout = 5000;
    ASSERT_TRUE(mClient->Call(&mCtx, &fast.request, &fast.response, nullptr));
    EXPECT_EQ(Joined(fast.response), fast.bytes);
}

TEST_F(InProcessCall, LastClientLettingGoEndsItsDiscardAtOnce)
{
    Exchange slow(DELAY_ID, DelayRequest(1500, 1));
    mCtx.mTimeout = 1000;
    EXPECT_FALSE(mClient->Call(&mCtx, &slow.request, &slow.response, nullptr));
    EXPECT_EQ(mCtx.mStatus, -19);
    // This extra reference keeps the connection alive after the client is destroyed, so its
    // reference count and async call list can still be read.
    SharedReference<rpc::UCXConnection> conn(static_cast<rpc::UCXConnection *>(mCtx.mConn));
    mCtx.DropConn();
    // held is read after the context lets go and before the client is destroyed. The drop of 3
    // expected below is therefore counted across the reset alone.
    int32_t held = conn.Get()->RefCount();
    mClient.reset();
    // Without a client the discard would hold the connection, its endpoint and
    // worker until the late reply or its own time-out: the client's, the
    // discard context's and its timer's counts all go.
    {
        // mAsyncCalls is read under mAsyncMutex. An empty list shows that the discard was removed
        // when the client went, not later when the reply arrived.
        std::lock_guard<std::mutex> guard(conn.Get()->mAsyncMutex);
        EXPECT_TRUE(conn.Get()->mAsyncCalls.empty());
    }
    EXPECT_EQ(conn.Get()->RefCount(), held - 3);
    // The reply coming after the cancel lands nowhere, and the connection serves a new client.
    ASSERT_TRUE(WaitUntil([&]() { return mServer.Record().replies.load() == 1; }));
    EXPECT_EQ(mServer.Record().lastResult.load(), 1);
    Client again("127.0.0.1", mServer.Port());
    ASSERT_TRUE(again.Connect());
    mCtx.mTimeout = 5000;
    EXPECT_TRUE(EchoOnce(again, mCtx, "after"));
    // The new client ends up on the same connection object the test kept alive, so that connection
    // served both clients.
    EXPECT_EQ(mCtx.mConn, conn.Get());
}

TEST_F(InProcessCall, AsyncTimeoutRunsDoneOnce)
{
    Exchange slow(DELAY_ID, DelayRequest(1500, 1));
    mCtx.mTimeout = 1000;
    DoneCounter done;
    // A callback whose limit passes must run exactly once with -19. The 300 ms pause after the
    // server's late reply catches a second run caused by that reply.
    ASSERT_TRUE(mClient->Call(&mCtx, &slow.request, &slow.response, done.Make(&mCtx)));
    ASSERT_TRUE(WaitUntil([&]() { return done.runs.load() > 0; }));
    EXPECT_EQ(done.status.load(), -19);
    ASSERT_TRUE(WaitUntil([&]() { return mServer.Record().replies.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(done.runs.load(), 1);
}

// 1000 async calls are posted from four threads over one client. Each thread posts only its own
// slice of 250, so no PendingCall is touched by two threads.
TEST_F(InProcessCall, StressAsyncCallsEachEndOnce)
{
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 250;
    std::vector<std::unique_ptr<PendingCall>> calls;
    for (int i = 0; i < THREADS * PER_THREAD; ++i) {
        // Even calls get -1; odd calls get 10 to 50 ms. Handler delays run from 0 to 39 ms, so
        // some odd calls time out. For example, i=3 gives a 40 ms limit with a 3 ms delay, while
        // i=39 gives 50 ms with a 39 ms delay.
        int64_t limit = (i % 2 == 0) ? -1 : 10 + (i % 5) * 10;
        calls.push_back(std::make_unique<PendingCall>(DELAY_ID, DelayRequest(static_cast<uint32_t>(i % 40), i), limit));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t]() {
            for (int i = t * PER_THREAD; i < (t + 1) * PER_THREAD; ++i) {
                calls[i]->Post(*mClient);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // AllEnded waits up to 60 s for every posted call's done. The 500 ms pause after it catches
    // any done that runs a second time.
    ASSERT_TRUE(AllEnded(calls, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int ok = 0;
    for (auto &c : calls) {
        ASSERT_TRUE(c->posted);
        EXPECT_EQ(c->done.runs.load(), 1);
        int status = c->done.status.load();
        // Each call ends either with 0 or with -19. Only successful calls have a response, which
        // must match their own request bytes.
        EXPECT_TRUE(status == 0 || status == -19) << status;
        if (status == 0) {
            ++ok;
            EXPECT_EQ(Joined(c->exchange.response), c->exchange.bytes);
        }
    }
    // At least one success shows the mix was not all time-outs.
    EXPECT_GT(ok, 0);
    // Late replies are still being drained into black holes; let them land.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Server contexts are reused: one whose reply failed must hand the next
// requests nothing of its state, whatever their sizes.
TEST_F(InProcessCall, ContextOfAFailedReplyServesTheNextRequestsClean)
{
    // First leaves a server context whose reply failed with -19, then sends sizes that alternate
    // large and small through that reused state.
    Exchange late(DELAY_ID, DelayRequest(2500, 1));
    mCtx.mTimeout = 1000;
    EXPECT_FALSE(mClient->Call(&mCtx, &late.request, &late.response, nullptr));
    ASSERT_TRUE(WaitUntil([&]() { return mServer.Record().replies.load() == 1; }));
    ASSERT_EQ(mServer.Record().lastStatus.load(), -19);
    mCtx.mTimeout = 10000;
    // The count starts at 1 because the refused reply was recorded. Each echo must raise it by
    // exactly one, with status 0 and result 1.
    int replies = 1;
    for (size_t size : {size_t{200000}, size_t{3}, size_t{70000}, size_t{1}}) {
        std::string bytes = Payload(size, static_cast<int>(size));
        ASSERT_TRUE(EchoOnce(*mClient, mCtx, bytes)) << size;
        ++replies;
        ASSERT_TRUE(WaitUntil([&]() { return mServer.Record().replies.load() == replies; }));
        EXPECT_EQ(mServer.Record().lastStatus.load(), 0) << size;
        EXPECT_EQ(mServer.Record().lastResult.load(), 1) << size;
    }
}

// A synchronous caller progresses the client's worker itself while it waits;
// calls in flight on the same worker must still end, during and after.
TEST_F(InProcessCall, AsyncCallsEndWhileAndAfterAnotherThreadWaitsSynchronously)
{
    // The async call's 300 ms handler stays in flight while another thread keeps making
    // synchronous calls of 20 ms each on the same client. Each thread uses its own context.
    PendingCall during(DELAY_ID, DelayRequest(300, 1), 10000);
    ASSERT_TRUE(during.Post(*mClient));
    std::atomic<bool> stop{false};
    std::atomic<int> syncCalls{0};
    std::thread caller([&]() {
        ClientContext ctx;
        ctx.mTimeout = 10000;
        while (!stop.load()) {
            Exchange slow(DELAY_ID, DelayRequest(20, 2));
            if (mClient->Call(&ctx, &slow.request, &slow.response, nullptr) && Joined(slow.response) == slow.bytes) {
                syncCalls++;
            }
        }
    });
    // The loop stops only after the async call has ended. At least one synchronous call must have
    // succeeded meanwhile.
    EXPECT_TRUE(WaitUntil([&]() { return during.done.runs.load() == 1; }));
    stop = true;
    caller.join();
    EXPECT_EQ(during.done.status.load(), 0);
    EXPECT_EQ(Joined(during.exchange.response), during.exchange.bytes);
    EXPECT_GT(syncCalls.load(), 0);
    // Nobody waits synchronously any more: the worker's own thread takes over.
    PendingCall after(DELAY_ID, DelayRequest(50, 3), 10000);
    ASSERT_TRUE(after.Post(*mClient));
    EXPECT_TRUE(WaitUntil([&]() { return after.done.runs.load() == 1; }));
    EXPECT_EQ(after.done.status.load(), 0);
    EXPECT_EQ(Joined(after.exchange.response), after.exchange.bytes);
}

// Large replies sent from handler threads while the serving worker's own
// thread keeps taking requests in: a sender finding the worker busy leaves
// the progress to it, and every reply still arrives whole.
TEST_F(InProcessCall, LargeRepliesFromHandlerThreadsWhileTheWorkerServes)
{
    constexpr int THREADS = 4;
    constexpr int CALLS = 6;
    std::atomic<int> whole{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t]() {
            ClientContext ctx;
            ctx.mTimeout = 20000;
            for (int i = 0; i < CALLS; ++i) {
                // Delay 0 makes the handler answer at once. Each call has its own marker and a
                // body over 1 MiB; for t=2 the request is 8 + 1048576 + 8192 = 1056784 bytes.
                Exchange big(DELAY_ID, DelayRequest(0, t * CALLS + i) + Payload((1U << 20) + 4096U * t, t + i));
                if (mClient->Call(&ctx, &big.request, &big.response, nullptr) && Joined(big.response) == big.bytes) {
                    whole++;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(whole.load(), THREADS * CALLS);
    // Every one of the 24 replies must be recorded by the server, and the last one with status 0.
    ASSERT_TRUE(WaitUntil([&]() { return mServer.Record().replies.load() == THREADS * CALLS; }));
    EXPECT_EQ(mServer.Record().lastStatus.load(), 0);
}

// Length-hinted replies from threads sharing one connection: a hint may
// arrive while another caller progresses the worker, and the body's receive
// is then posted from that thread. Every reply must still reach its own
// caller whole, below and above the receive-mode threshold.
TEST_F(InProcessCall, HintedRepliesOfThreadsSharingAConnectionArriveWhole)
{
    constexpr int THREADS = 8;
    constexpr int CALLS = 40;
    const size_t sizes[] = {1, 64, 4096, 70000, (1U << 20) + 8};
    std::atomic<int> whole{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t]() {
            ClientContext ctx;
            ctx.mTimeout = 20000;
            for (int i = 0; i < CALLS; ++i) {
                // Each thread cycles through all five sizes, starting at a different one. For
                // example, t=3 with i=4 picks index 2, which is 4096 bytes.
                size_t size = sizes[(t + i) % (sizeof(sizes) / sizeof(sizes[0]))];
                if (EchoOnce(*mClient, ctx, Payload(size, t * CALLS + i))) {
                    whole++;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(whole.load(), THREADS * CALLS);
}

// Small replies from many handler threads at once are handed to the serving
// worker's thread (or sent by the handler when the thread sleeps): each one
// still reaches the call it answers.
TEST_F(InProcessCall, SmallRepliesFromManyHandlerThreadsReachTheirCalls)
{
    constexpr int THREADS = 8;
    constexpr int CALLS = 40;
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t]() {
            ClientContext ctx;
            ctx.mTimeout = 20000;
            for (int i = 0; i < CALLS; ++i) {
                // Replies are 8 header bytes plus 64+8t, so they grow from 72 bytes (t=0) to 128
                // bytes (t=7). A reply delivered to the wrong caller fails the byte comparison.
                Exchange small(DELAY_ID, DelayRequest(0, t * CALLS + i) + Payload(64U + 8U * t, t * CALLS + i));
                if (mClient->Call(&ctx, &small.request, &small.response, nullptr) &&
                    Joined(small.response) == small.bytes) {
                    matched++;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(matched.load(), THREADS * CALLS);
    ASSERT_TRUE(WaitUntil([&]() { return mServer.Record().replies.load() == THREADS * CALLS; }));
    EXPECT_EQ(mServer.Record().lastStatus.load(), 0);
}

// A reply handed to a worker thread that is held up in a dispatch (here
// until that very reply has left) is sent by the replying thread instead.
TEST_F(InProcessCall, ReplyLeavesWhileTheServingWorkerIsHeldUp)
{
    constexpr int THREADS = 3;
    constexpr int CALLS = 4;
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t]() {
            ClientContext ctx;
            ctx.mTimeout = 20000;
            for (int i = 0; i < CALLS; ++i) {
                // HELD_ID's handler holds the worker until its reply has gone. Three threads of
                // four calls each must all match, which requires the replying thread to send.
                Exchange held(HELD_ID, Payload(100U + t, t * CALLS + i));
                if (mClient->Call(&ctx, &held.request, &held.response, nullptr) &&
                    Joined(held.response) == held.bytes) {
                    matched++;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(matched.load(), THREADS * CALLS);
    EXPECT_EQ(mServer.Record().lastStatus.load(), 0);
}

TEST_F(InProcessCall, DestroyedServerBreaksTheConnection)
{
    ASSERT_TRUE(EchoOnce(*mClient, mCtx, "before"));
    // Destroying the server, not the client, must make the client's connection stop reporting
    // itself as established. The next echo then fails with -4.
    mServer.Destroy();
    ASSERT_TRUE(WaitUntil([&]() { return !mCtx.mConn->IsEstablished(); }));
    EXPECT_FALSE(EchoOnce(*mClient, mCtx, "after"));
    EXPECT_EQ(mCtx.mStatus, -4);
}

TEST(FabrpcGroups, ExclusiveClientsLandOnTheirGroupRoundRobin)
{
    LogCapture capture(2, false);
    // Groups "1,3,3" give the third group (index 2) three workers. Four exclusive clients asking
    // for index 2 are named worker4, worker5, worker6, then worker4 again as the round robin
    // wraps.
    InProcessServer server(std::map<std::string, std::string>{{"worker.thread.groups", "1,3,3"}});
    ASSERT_TRUE(server.Start());
    std::vector<std::string> names;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(
            std::make_unique<Client>("127.0.0.1", server.Port(),
                                     std::map<std::string, std::string>{{"peer.worker.group.index", "2"},
                                                                        {"netstack.exclusive.enable", "yes"}}));
        ASSERT_TRUE(clients.back()->Connect());
        ClientContext ctx;
        ctx.mTimeout = 10000;
        // This service answers with the name of the thread serving the call, which is how each
        // client's worker is identified.
        Exchange call(THREAD_NAME_ID, "?");
        ASSERT_TRUE(clients.back()->Call(&ctx, &call.request, &call.response, nullptr));
        names.push_back(Joined(call.response));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"worker4", "worker5", "worker6", "worker4"}));
    // Index 3 is beyond the last group, so the server logs the refusal and drops the connection,
    // and Connect fails.
    Client stray("127.0.0.1", server.Port(), {{"peer.worker.group.index", "3"}, {"netstack.exclusive.enable", "yes"}});
    EXPECT_FALSE(stray.Connect());
    EXPECT_TRUE(
        capture.HasLineEndingWith("Invalid worker group index 3 (which is bigger than 3) received from a "
                                  "connection with header 19, drop the connection"));
}

TEST(FabrpcSharing, ClientsShareAStackAndReuseTheConnection)
{
    LogCapture capture(0, true);
    InProcessServer server;
    ASSERT_TRUE(server.Start());
    Client first("127.0.0.1", server.Port());
    Client second("127.0.0.1", server.Port());
    // Two clients to the same address get the same net stack. The second Connect logs that it
    // reuses the connection.
    EXPECT_EQ(first.GetNetStack(), second.GetNetStack());
    ASSERT_TRUE(first.Connect());
    ASSERT_TRUE(second.Connect());
    EXPECT_TRUE(AnyLineContains(capture, "Reuse connection "));
    Client secured("127.0.0.1", server.Port());
    // A client with a TLS callback meets a server without TLS. Connect fails with the status
    // mismatch logged, and the other clients keep working.
    ASSERT_TRUE(secured.SetTLSCallback([](const std::string &, std::string &, std::string &,
                                          std::function<int(void *, const char *)> &) { return true; },
                                       nullptr, nullptr));
    EXPECT_FALSE(secured.Connect());
    EXPECT_TRUE(capture.HasLineEndingWith("The SSL's enabling status on server is different with client."));
    ClientContext ctx;
    ctx.mTimeout = 10000;
    EXPECT_TRUE(EchoOnce(second, ctx, "shared"));
}

TEST(FabrpcPoll, PollingServerServesCalls)
{
    // The server runs with worker polling on. Ten echoes of different sizes must all come back
    // whole.
    InProcessServer server(std::map<std::string, std::string>{{"worker.poll.enable", "yes"}});
    ASSERT_TRUE(server.Start());
    Client client("127.0.0.1", server.Port());
    ASSERT_TRUE(client.Connect());
    ClientContext ctx;
    ctx.mTimeout = 10000;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(EchoOnce(client, ctx, Payload(100 + i, i)));
    }
}

TEST(FabrpcServer, HintOfFourGiBOrMoreIsRefused)
{
    LogCapture capture(2, false);
    rpc::Server server("127.0.0.1", FreePort());
    rpc::ServerContext ctx;
    // No Start is needed: SendRspLen is called directly on a hand-made context whose tag asks for
    // a length hint.
    rpc::TagHelper::SetMsgId(ctx.mTag, ECHO_ID);
    rpc::TagHelper::SetLenHint(ctx.mTag, true);
    static char anchor = 0;  // never read: the length is refused before anything is sent
    OwnedMessage response(ECHO_ID);
    // Two parts of 2^31 bytes add up to 2^32. The server refuses that length with -2 before
    // reading the parts.
    response.Bl().emplace_back(&anchor, 1ULL << 31);
    response.Bl().emplace_back(&anchor, 1ULL << 31);
    EXPECT_FALSE(server.SendRspLen(&ctx, &response));
    EXPECT_EQ(ctx.mStatus, -2);
    EXPECT_TRUE(capture.HasLineEndingWith("Invalid arguments"));
}

TEST(FabrpcBroken, KilledPeerEndsEveryPendingCallOnce)
{
    uint16_t port = FreePort();
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"echo", std::to_string(port)}));
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Connect());
    constexpr int CALLS = 100;
    std::vector<std::unique_ptr<PendingCall>> calls;
    for (int i = 0; i < CALLS; ++i) {
        // Every handler waits 30 s, and odd calls have a 4000 ms limit. Killing the peer must end
        // all 100 calls within 20 s, each exactly once, with -4 or -19.
        calls.push_back(std::make_unique<PendingCall>(DELAY_ID, DelayRequest(30000, i), (i % 2 == 0) ? -1 : 4000));
        ASSERT_TRUE(calls.back()->Post(client));
    }
    peer.Kill(SIGKILL);
    ASSERT_TRUE(AllEnded(calls, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto &c : calls) {
        EXPECT_EQ(c->done.runs.load(), 1);
        EXPECT_TRUE(c->done.status.load() == -4 || c->done.status.load() == -19) << c->done.status.load();
    }
}

TEST(FabrpcBroken, ReconnectLimitAndRecovery)
{
    LogCapture capture(2, false);
    // A no-op retry sleep makes the failed reconnects return without waiting. The default is
    // restored at the end of the test.
    rpc::OobSetRetrySleep([](uint32_t) {});
    uint16_t port = FreePort();
    auto peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(peer->Start({"echo", std::to_string(port)}));
    ResettableClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Connect());
    ClientContext ctx;
    ctx.mTimeout = 10000;
    ASSERT_TRUE(EchoOnce(client, ctx, "up"));
    // Reconnect on a live connection succeeds without counting an attempt, so no attempt log
    // appears.
    ASSERT_TRUE(client.Reconnect(&ctx));  // still established: no attempt counted
    EXPECT_EQ(ctx.mStatus, 0);
    EXPECT_FALSE(capture.HasLineEndingWith("Client is trying to reconnect in 1 times"));
    peer->Kill(SIGKILL);
    ASSERT_TRUE(WaitUntil([&]() { return !ctx.mConn->IsEstablished(); }));
    // Each of five failed attempts is logged with its own count. The sixth attempt fails with -21
    // and is not logged as an attempt.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_FALSE(client.Reconnect(&ctx));
        EXPECT_EQ(ctx.mStatus, -4);
        EXPECT_TRUE(capture.HasLineEndingWith("Client is trying to reconnect in " + std::to_string(i) + " times"));
    }
    EXPECT_FALSE(client.Reconnect(&ctx));
    EXPECT_EQ(ctx.mStatus, -21);
    peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(peer->Start({"echo", std::to_string(port)}));
    // A new peer now listens on the same port. Clearing the counter lets the next Reconnect get
    // through and serve an echo.
    client.ResetReconnects();
    ASSERT_TRUE(client.Reconnect(&ctx));
    EXPECT_TRUE(EchoOnce(client, ctx, "again"));
    rpc::OobSetRetrySleep(nullptr);
}

TEST(FabrpcBroken, ConnectLoopWhileServerRestarts)
{
    // The 20 ms retry sleep keeps the connect loops from spinning while the peer is down.
    rpc::OobSetRetrySleep([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    uint16_t port = FreePort();
    auto peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(peer->Start({"echo", std::to_string(port)}));
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t]() {
            for (int round = 0; !stop && round < 200; ++round) {
                // Rounds alternate between exclusive and shared stacks. A failed Connect simply
                // moves on to the next round.
                Client client("127.0.0.1", port, {{"netstack.exclusive.enable", round % 2 == 0 ? "yes" : "no"}});
                if (!client.Connect()) {
                    continue;
                }
                ClientContext ctx;
                ctx.mTimeout = 2000;
                if (EchoOnce(client, ctx, Payload(64, t))) {
                    calls++;
                }
            }
        });
    }
    // The peer is killed and restarted twice, 700 ms apart, while the loops run. At least one echo
    // must have succeeded overall.
    for (int restart = 0; restart < 2; ++restart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        peer->Kill(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer = std::make_unique<PeerProcess>();
        ASSERT_TRUE(peer->Start({"echo", std::to_string(port)}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_GT(calls.load(), 0);
    rpc::OobSetRetrySleep(nullptr);
}

TEST(FabrpcLoad, SigpipeIsIgnored)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    errno = 0;
    // The other end is closed, so write fails. The test process must get -1 with EPIPE and
    // survive, whereas the default action of SIGPIPE ends a process.
    EXPECT_EQ(write(fds[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
}

TEST(FabrpcLoad, PresetRegistrationMethodIsKept)
{
    LogCapture capture(2, false);
    // The variable is set before the server starts. The UCX environment line must show rcache, and
    // the variable must still hold it afterwards.
    setenv("UCX_IB_REG_METHODS", "rcache", 1);
    InProcessServer server;
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(AnyLineContains(capture, "UCX Environment Variable: UCX_USE_MT_MUTEX=y; UCX_IB_REG_METHODS=rcache; "));
    EXPECT_STREQ(getenv("UCX_IB_REG_METHODS"), "rcache");
}

TEST(FabrpcLoad, UnloadAfterCalls)
{
    // The helper carries its own copy of the library's users; loading it into a
    // program that does not link libfabrpc makes dlclose really unload it.
    auto result = RunProcess({PEER_PROGRAM_DIR "/fabrpc_unload_probe", DLCLOSE_HELPER, std::to_string(FreePort())},
                             {"UCX_NET_DEVICES=lo", "UCX_WARN_UNUSED_ENV_VARS=n",
                              std::string("ASAN_OPTIONS=") + (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "")});
    // The probe must exit with 0 and print UNLOADED. The output is printed if either check fails.
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("UNLOADED"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace ryx::test
