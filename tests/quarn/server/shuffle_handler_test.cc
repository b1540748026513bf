// The shuffle server's request handlers through a worker node's shuffle
// server in its own process (shuffle_host over the fake fabric) and engine
// connections from this one: what each opcode answers, what is dropped, and
// LOCAL_BLOB_GETs parked while the fabric is full.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "comm/secured/ucx/secured_client.h"
#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_result.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/meta_leader_info.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/server/shuffle_server_rpc.h"
#include "shuffle_host_fixture.h"
#include "support/scoped_env.h"
#include "support/zk_test_env.h"

namespace ryx::quarn {
namespace {

using common::Ref;
using common::RpcEngine;

// How long a call that is meant to go unanswered waits before it gives up with TIMED_OUT.
constexpr int64_t SILENCE_MS = 2000;
// SyncRpcCall returns this code when no answer arrives within its limit; that is how a dropped
// request shows up in these tests.
constexpr uint32_t TIMED_OUT = common::RYX_ERR_RPC_TIMEOUT;
// The token the host accepts; RotationBlobs sends 32 'w' characters instead to get a refusal.
const std::string TOKEN(32, 't');

// Builds the register request; the same message is also sent as APP_UNREGISTER to test identifier
// checks.
Ref<ApplicationRegisterRequest> Registration(const std::string &ns, const std::string &token = TOKEN)
{
    Ref<ApplicationRegisterRequest> request(new ApplicationRegisterRequest());
    request->mNs = ns;
    request->mToken = token;
    return request;
}

// Asks for a 4096-byte local blob over 4 partitions. Tests that need separate tasks pass their own
// task id, changing the last number, as in _1_3_8 and _1_3_9.
Ref<LocalBlobGetRequest> LocalBlobAsk(const std::string &ns, const std::string &task = "Spark_app_h_1_3_7")
{
    Ref<LocalBlobGetRequest> request(new LocalBlobGetRequest());
    request->mNs = ns;
    request->mTaskId = task;
    request->mSize = 4096;
    request->mPartitionNum = 4;
    request->mToken = TOKEN;
    return request;
}

// Commits blobId of ns with flag; the cleaned-application test passes flag 1 so that the answer
// waits.
Ref<LocalBlobCommitRequest> Commit(const std::string &ns, uint64_t blobId, uint32_t flag)
{
    Ref<LocalBlobCommitRequest> request(new LocalBlobCommitRequest());
    request->mNs = ns;
    request->mBlobId = blobId;
    request->mFlag = flag;
    request->mToken = TOKEN;
    return request;
}

// A 1024-byte create in bag "rotation"; flags 4 are accepted, while flags 2 are answered with 1 in
// RotationBlobs.
Ref<BlobCreateRequest> BlobAsk(const std::string &ns, uint16_t flags, const std::string &token = TOKEN)
{
    Ref<BlobCreateRequest> request(new BlobCreateRequest());
    request->mNs = ns;
    request->mBagName = "rotation";
    request->mSize = 1024;
    request->mFlags = flags;
    request->mToken = token;
    return request;
}

// The host's threads whose names start with prefix.
size_t ThreadsNamed(pid_t pid, const std::string &prefix)
{
    // Counts entries under /proc/<pid>/task whose comm starts with prefix; returns 0 if the
    // directory cannot be opened, for example after the process has gone.
    size_t count = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr) {
        return 0;
    }
    while (dirent *entry = readdir(tasks)) {
        std::ifstream comm(dir + "/" + entry->d_name + "/comm");
        std::string name;
        // The '.' test skips "." and "..". A thread that exits between readdir and the read fails
        // getline and is not counted.
        if (entry->d_name[0] != '.' && std::getline(comm, name) && name.rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

// Each test gets a fresh ShuffleHost with default options and is skipped when no ZooKeeper server
// is available. A test can Terminate the host and call Launch again to restart it with other
// options.
class ShuffleHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RYX_REQUIRE_ZK_SERVER();
        Launch({});
    }
    void Launch(const test::ShuffleHostOptions &options)
    {
        mHost = std::make_unique<test::ShuffleHost>(options);
        ASSERT_TRUE(mHost->Start());
        // mClient is the default connection; Client(timeout) opens extra connections whose calls
        // carry their own time-out.
        mClient = mHost->Client();
        ASSERT_TRUE(mClient);
    }
    void TearDown() override
    {
        // The client is released before the host is terminated, and Terminate must return 0.
        mClient = nullptr;
        if (mHost) {
            EXPECT_EQ(mHost->Terminate(), 0);
        }
    }
    // Returns only the APP_REGISTER result code; the node id in the reply is discarded.
    uint32_t Register(const std::string &ns)
    {
        Ref<NodeIdResponse> reply(new NodeIdResponse());
        return mClient->SyncRpcCall(common::APP_REGISTER, Registration(ns), reply, 0);
    }
    // A client whose calls carry this time-out in their tag.
    Ref<RpcEngine> Client(int64_t timeout) { return mHost->Client(timeout); }
    // Waits up to limitMs for text to appear at the host peer.
    bool Logged(const std::string &text, int limitMs = 5000) { return mHost->mPeer.SawText(text, limitMs); }
    // The number of BM_AllocSec calls the host's fake has counted; a waiting request keeps
    // retrying the allocation, so a rising count shows it is still waiting.
    long Allocations() { return mHost->Count("BM_AllocSec"); }
    // Waits until the fake's allocation count holds still for 600 ms.
    bool AllocationsSettle(int limitMs = 15000)
    {
        // Takes a sample every 600 ms; with the default 15000 ms limit it gives up after 25
        // samples that all changed.
        long last = Allocations();
        for (int waited = 0; waited < limitMs; waited += 600) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            long now = Allocations();
            if (now == last) {
                return true;
            }
            last = now;
        }
        return false;
    }

    std::unique_ptr<test::ShuffleHost> mHost;
    Ref<RpcEngine> mClient;
};

TEST_F(ShuffleHandlerTest, OpcodesAnswerOrDrop)
{
    Ref<NodeIdResponse> node(new NodeIdResponse());
    // The host reports node id 7; RotationBlobs and the broadcast test expect the same 7.
    ASSERT_EQ(mClient->SyncRpcCall(common::APP_REGISTER, Registration("app_h"), node, 0), 0u);
    EXPECT_EQ(node->mNodeId, 7);

    Ref<TimeStamp> stamp(new TimeStamp());
    Ref<UsingTimeRequest> usingTime(new UsingTimeRequest());
    ASSERT_EQ(mClient->SyncRpcCall(ShuffleServerRpc::COUNTING, usingTime, stamp, 0), 0u);
    // COUNTING answers "n/a" as the time stamp and writes its table to the host log; each line of
    // the table is checked below.
    EXPECT_EQ(stamp->mHandleTimeStamp, "n/a");
    for (const char *line : {"============= Counting =============", "Shuffle Blob: ", "Local Blob:   ",
                             "===================================="}) {
        EXPECT_TRUE(Logged(line)) << line;
    }

    // A local blob, committed with flags 0: answered at once with "na".
    Ref<LocalBlob> blob(new LocalBlob());
    ASSERT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_h"), blob, 0), 0u);
    // Local blob ids are 64 characters long, while shuffle blob ids are 60.
    EXPECT_EQ(blob->mBmId.size(), 64u);
    Ref<LocalBlobCommitResponse> committed(new LocalBlobCommitResponse());
    // The field is cleared first, so the "na" checked below must come from the reply.
    committed->mTimeCount.clear();
    EXPECT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_COMMIT, Commit("app_h", blob->mBlobId, 0), committed, 0), 0u);
    EXPECT_EQ(committed->mTimeCount, "na");
    // Flag bit 0 defers a successful commit's answer, not a failed one's.
    EXPECT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_COMMIT, Commit("app_h", 424242, 1), committed, 0), 2040019u);
    EXPECT_TRUE(Logged("Failed to handle local blob commit with blod id 424242 flag 1"));

    // Identifiers: letters, digits, "_" and "-", 1 to 1024 of them.
    struct Case {
        std::string ns;
        uint32_t want;
    };
    // An identifier that breaks the rule is dropped without an answer and times out after
    // SILENCE_MS; 1024 'a' characters is the longest one accepted, and it answers 0.
    for (const auto &c :
         std::vector<Case>{{"a.b", TIMED_OUT}, {std::string(1025, 'a'), TIMED_OUT}, {std::string(1024, 'a'), 0}}) {
        // A null reply works here because only the result code is compared; the size is streamed
        // so a failure shows which case it was.
        EXPECT_EQ(mClient->SyncRpcCall(common::APP_UNREGISTER, Registration(c.ns), nullptr, SILENCE_MS), c.want)
            << c.ns.size();
    }

    // An application that is not registered: every opcode answers 2040065 at once.
    Ref<ShuffleBlob> shuffleBlob(new ShuffleBlob());
    // BLOB_CREATE and LOCAL_BLOB_GET also write to the log why they refused the request.
    EXPECT_EQ(mClient->SyncRpcCall(common::BLOB_CREATE, BlobAsk("app_none", 4), shuffleBlob, SILENCE_MS), 2040065u);
    EXPECT_TRUE(Logged("Doesn't create blob as job finished with application id app_none"));
    EXPECT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_none"), blob, SILENCE_MS), 2040065u);
    EXPECT_TRUE(Logged("Doesn't get local blob as job finished with application id app_none"));
    Ref<BroadcastBlockBatch> batch(new BroadcastBlockBatch());
    batch->mAppId = "app_none";
    batch->mSizes = {8};
    Ref<BroadcastBlockInfo> info(new BroadcastBlockInfo());
    EXPECT_EQ(mClient->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_CREATE, batch, info, 0), 2040065u);
    Ref<BroadcastVar> var(new BroadcastVar());
    var->mAppId = "app_none";
    EXPECT_EQ(mClient->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_FETCH, var, info, 0), 2040065u);

    // A newer RPC version word is refused by the parse, with its own code.
    auto newer = Registration("app_h");
    // Builds the frame by hand: a 2-byte version word of 2, then the serialised request, sent on
    // the raw client instead of through SyncRpcCall.
    ASSERT_EQ(newer->Serialize(), 0u);
    uint16_t version = 2;
    rpc::Message request(common::APP_UNREGISTER);
    request.Bl().emplace_back(&version, sizeof(version));
    request.Bl().emplace_back(const_cast<uint8_t *>(newer->SerializedData()), newer->SerializedDataSize());
    rpc::Message reply(common::APP_UNREGISTER);
    rpc::ClientContext ctx;
    ctx.mTimeout = 5000;
    ASSERT_TRUE(mClient->mClient->Call(&ctx, &request, &reply, nullptr));
    // The refusal comes back as one 4-byte result word, which must be 2020009.
    ASSERT_EQ(reply.Bl().size(), 1u);
    ASSERT_EQ(reply.Bl()[0].Len(), sizeof(uint32_t));
    uint32_t word = 0;
    std::memcpy(&word, reply.Bl()[0].Addr(), sizeof(word));
    EXPECT_EQ(word, 2020009u);
}

TEST_F(ShuffleHandlerTest, ProfilingLevelTimesTheCommit)
{
    // Restarts the host with profile level 1; the commit reply's time count then reads
    // "s_queue_commit <n>".
    ASSERT_EQ(mHost->Terminate(), 0);
    test::ShuffleHostOptions options;
    options.extraConf = {{"ryx.quarn.shuffle.profile.level", "1"}};
    Launch(options);
    ASSERT_EQ(Register("app_p"), 0u);
    Ref<LocalBlob> blob(new LocalBlob());
    ASSERT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_p"), blob, 0), 0u);
    Ref<LocalBlobCommitResponse> committed(new LocalBlobCommitResponse());
    ASSERT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_COMMIT, Commit("app_p", blob->mBlobId, 0), committed, 0), 0u);
    ASSERT_EQ(committed->mTimeCount.rfind("s_queue_commit ", 0), 0u) << committed->mTimeCount;
    // substr(15) skips the 15 characters of "s_queue_commit "; the number after them must be
    // positive.
    EXPECT_GT(std::stoll(committed->mTimeCount.substr(15)), 0);
}

TEST_F(ShuffleHandlerTest, RotationBlobs)
{
    ASSERT_EQ(Register("app_r"), 0u);
    Ref<ShuffleBlob> blob(new ShuffleBlob());
    ASSERT_EQ(mClient->SyncRpcCall(common::BLOB_CREATE, BlobAsk("app_r", 4), blob, 0), 0u);
    // The first bag gives a 60-character id, node 7 and bag 1.
    EXPECT_EQ(blob->BmId().size(), 60u);
    EXPECT_EQ(blob->GetNodeId(), 7u);
    EXPECT_EQ(blob->GetBagId(), 1u);
    // The allocation count after the accepted create; the two refused creates below must leave it
    // unchanged.
    const long made = Allocations();
    // Flags 2 are answered with 1, and the wrong token with 2100043, neither after an allocation.
    EXPECT_EQ(mClient->SyncRpcCall(common::BLOB_CREATE, BlobAsk("app_r", 2), blob, 0), 1u);
    EXPECT_EQ(mClient->SyncRpcCall(common::BLOB_CREATE, BlobAsk("app_r", 4, std::string(32, 'w')), blob, 0), 2100043u);
    EXPECT_EQ(Allocations(), made);

    auto deletion = [](std::vector<Ref<ShuffleBlobId>> ids) {
        Ref<BlobBatchDeleteRequest> request(new BlobBatchDeleteRequest());
        request->mNs = "app_r";
        request->mFlags = 4;
        request->mToken = TOKEN;
        request->mBlobIdList = std::move(ids);
        return request;
    };
    const long before = mHost->Count("BM_FreeSec");
    // An empty list answers 0. A list holding the real blob and the unknown id 99 also answers 0.
    EXPECT_EQ(mClient->SyncRpcCall(common::BLOB_BATCH_DELETE, deletion({}), nullptr, 0), 0u);
    EXPECT_EQ(mClient->SyncRpcCall(common::BLOB_BATCH_DELETE,
                                   deletion({blob->mId, Ref<ShuffleBlobId>(new ShuffleBlobId(1, 99))}), nullptr, 0),
              0u);
    // The blob cleaner frees the one rotation blob held here; the empty list queued nothing.
    long freed = 0;
    // Polls every 50 ms, for up to 15 s, until the free count has risen by one.
    for (int waited = 0; waited < 15000 && freed < 1; waited += 50) {
        freed = mHost->Count("BM_FreeSec") - before;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(freed, 1);
}

// BLOB_CREATEs waiting for memory hold their RPC workers only until their
// deadlines: then the workers serve again, and nothing is answered late.
TEST_F(ShuffleHandlerTest, BlobCreateWaitEndsAtTheDeadline)
{
    ASSERT_EQ(Register("app_w"), 0u);
    ASSERT_EQ(mHost->Ask("full", "FABRIC"), "FABRIC full");
    // One BLOB_CREATE is sent per RPC worker thread of the host, and at least one, so every worker
    // is tied up waiting at the same time.
    const size_t workers = std::max<size_t>(1, ThreadsNamed(mHost->mPeer.Pid(), "worker"));
    std::vector<std::future<uint32_t>> creates;
    std::vector<Ref<RpcEngine>> clients;
    for (size_t i = 0; i < workers; ++i) {
        // Each call uses its own client, tagged with the same 2000 ms as the call's own limit.
        clients.push_back(Client(2000));
        ASSERT_TRUE(clients.back());
        Ref<RpcEngine> client = clients.back();
        creates.push_back(std::async(std::launch::async, [client] {
            Ref<ShuffleBlob> blob(new ShuffleBlob());
            return client->SyncRpcCall(common::BLOB_CREATE, BlobAsk("app_w", 4), blob, 2000);
        }));
    }
    for (auto &create : creates) {
        // With the fabric full, every create times out at its caller.
        EXPECT_EQ(create.get(), TIMED_OUT);
    }
    // Once the deadlines pass the allocation count stops changing, and the log line shows the
    // requests took the time-out path.
    EXPECT_TRUE(AllocationsSettle());
    EXPECT_TRUE(Logged("Doesn't create blob as request is timeout"));
    Ref<MetaLeaderInformation> leader(new MetaLeaderInformation());
    // An answer to META_LEADER_INFO within 5 s shows the workers are serving again.
    EXPECT_EQ(mClient->SyncRpcCall(common::META_LEADER_INFO, leader, leader, 5000), 0u);

    // Memory freed within the deadline lets a create finish.
    auto late = std::async(std::launch::async, [this] {
        Ref<RpcEngine> client = Client(10000);
        Ref<ShuffleBlob> blob(new ShuffleBlob());
        return client ? client->SyncRpcCall(common::BLOB_CREATE, BlobAsk("app_w", 4), blob, 10000) : 99u;
    });
    // The fabric is freed after 500 ms, well inside the 10 s deadline, so the create must succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(mHost->Ask("free", "FABRIC"), "FABRIC free");
    EXPECT_EQ(late.get(), 0u);
}

TEST_F(ShuffleHandlerTest, ParkedLocalBlobGets)
{
    ASSERT_EQ(Register("app_q"), 0u);
    {
        SCOPED_TRACE("answered once the fabric has room");
        ASSERT_EQ(mHost->Ask("full", "FABRIC"), "FABRIC full");
        auto parked = std::async(std::launch::async, [this] {
            Ref<RpcEngine> client = Client(6000);
            Ref<LocalBlob> blob(new LocalBlob());
            uint32_t result =
                client ? client->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_q"), blob, 6000) : 99u;
            return std::make_pair(result, blob->mBmId.size());
        });
        // The get stays parked for about a second, then must be answered with 0 and a 64-character
        // id once the fabric is freed.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(mHost->Ask("free", "FABRIC"), "FABRIC free");
        EXPECT_EQ(parked.get(), std::make_pair(0u, size_t{64}));
    }
    {
        SCOPED_TRACE("dropped at its deadline while the fabric stays full");
        ASSERT_EQ(mHost->Ask("full", "FABRIC"), "FABRIC full");
        Ref<RpcEngine> client = Client(2000);
        Ref<LocalBlob> blob(new LocalBlob());
        // With the fabric full for the whole 2000 ms, the caller sees TIMED_OUT and the host logs
        // the time-out.
        EXPECT_EQ(client->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_q", "Spark_app_q_1_3_8"), blob, 2000),
                  TIMED_OUT);
        EXPECT_TRUE(AllocationsSettle());
        EXPECT_TRUE(Logged("Doesn't get local blob as request is timeout"));
    }
    {
        SCOPED_TRACE("a full queue answers 1 with the empty blob");
        // The host holds the request processor and fills its queue, reporting 2000 entries; the
        // next get is then refused at once with 1.
        ASSERT_EQ(mHost->Ask("hold reqProc", "HELD"), "HELD reqProc");
        ASSERT_EQ(mHost->Ask("fill reqProc", "FILLED"), "FILLED 2000");
        Ref<LocalBlob> blob(new LocalBlob());
        blob->mBmId = "stale";
        EXPECT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_q", "Spark_app_q_1_3_9"), blob, 0),
                  1u);
        EXPECT_TRUE(Logged("The queue of blob processor is full."));
        // The processor is released before the scope ends, so it is no longer held when the test
        // finishes.
        ASSERT_EQ(mHost->Ask("release reqProc", "RELEASED"), "RELEASED reqProc");
    }
}

// Requests waiting when their application is cleaned (a LOCAL_BLOB_GET parked
// for memory, a BLOB_CREATE waiting in the operation, a commit whose answer
// waits for the task's other blob) and those arriving afterwards are all
// answered 2040065; none is left to its caller's time-out.
TEST_F(ShuffleHandlerTest, RequestsOfACleanedApplicationAreAnswered)
{
    constexpr int64_t LIMIT_MS = 30000;  // a request left unanswered fails as TIMED_OUT
    ASSERT_EQ(Register("app_c"), 0u);
    // Each call runs on its own thread with its own client, so several calls can wait at once; 99
    // marks a client that could not connect.
    auto call = [this](uint16_t opcode, Ref<common::BaseMessage> request, Ref<common::BaseMessage> reply) {
        return std::async(std::launch::async, [this, opcode, request, reply] {
            Ref<RpcEngine> client = Client(LIMIT_MS);
            return client ? client->SyncRpcCall(opcode, request, reply, LIMIT_MS) : 99u;
        });
    };
    const std::string task = "Spark_app_c_1_3_1";
    Ref<LocalBlob> first(new LocalBlob());
    Ref<LocalBlob> second(new LocalBlob());
    // Two local blobs for the same task; the second is committed with flag 1.
    ASSERT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_c", task), first, 0), 0u);
    ASSERT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_c", task), second, 0), 0u);
    const long freed = mHost->Count("BM_FreeSec");
    auto commit = call(common::LOCAL_BLOB_COMMIT, Commit("app_c", second->mBlobId, 1), new LocalBlobCommitResponse());
    // The aggregation frees the committed blob; the answer then waits for the first one.
    for (int waited = 0; waited < 15000 && mHost->Count("BM_FreeSec") == freed; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A rise in BM_FreeSec shows the commit has been taken up, so its answer is now one of the
    // waiting requests.
    ASSERT_GT(mHost->Count("BM_FreeSec"), freed);

    // Each waiting request tries the full fabric again and again.
    auto triedMore = [this](long count) {
        // Waits up to 15 s for count more allocation attempts beyond the current total.
        const long target = Allocations() + count;
        for (int waited = 0; waited < 15000 && Allocations() < target; waited += 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Allocations() >= target;
    };
    ASSERT_EQ(mHost->Ask("full", "FABRIC"), "FABRIC full");
    auto parked = call(common::LOCAL_BLOB_GET, LocalBlobAsk("app_c", task), new LocalBlob());
    // Three attempts show the get is parked. Thirty more after the create show both are retrying
    // before the clean.
    ASSERT_TRUE(triedMore(3));
    auto create = call(common::BLOB_CREATE, BlobAsk("app_c", 4), new ShuffleBlob());
    ASSERT_TRUE(triedMore(30));
    // Cleaning the application must answer all three waiting calls with 2040065, well before
    // LIMIT_MS.
    ASSERT_EQ(mHost->Ask("clean app_c", "CLEANED"), "CLEANED app_c");
    EXPECT_EQ(parked.get(), 2040065u);
    EXPECT_EQ(create.get(), 2040065u);
    EXPECT_EQ(commit.get(), 2040065u);

    // With room in the fabric again, new requests for app_c are still refused with 2040065, so the
    // refusal comes from the clean and not from memory.
    ASSERT_EQ(mHost->Ask("free", "FABRIC"), "FABRIC free");
    EXPECT_EQ(call(common::LOCAL_BLOB_GET, LocalBlobAsk("app_c", task), new LocalBlob()).get(), 2040065u);
    EXPECT_EQ(call(common::BLOB_CREATE, BlobAsk("app_c", 4), new ShuffleBlob()).get(), 2040065u);
    EXPECT_TRUE(Logged("Doesn't get local blob as job finished with application id app_c"));
}

TEST_F(ShuffleHandlerTest, AfterShutdownOnlyTheLeaderIsServed)
{
    ASSERT_EQ(Register("app_s"), 0u);
    // A request parked before the shutdown is answered by its next retry.
    ASSERT_EQ(mHost->Ask("full", "FABRIC"), "FABRIC full");
    auto parked = std::async(std::launch::async, [this] {
        Ref<RpcEngine> client = Client(20000);
        Ref<LocalBlob> blob(new LocalBlob());
        return client ? client->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_s"), blob, 20000) : 99u;
    });
    // Three allocation attempts show the get is parked and retrying.
    while (Allocations() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After the host answers "SHUTDOWN_ONLY 0", the parked get and any new get answer 2040009.
    // META_LEADER_INFO still answers 0 with 127.0.0.1.
    ASSERT_EQ(mHost->Ask("shutdown", "SHUTDOWN_ONLY"), "SHUTDOWN_ONLY 0");
    EXPECT_EQ(parked.get(), 2040009u);
    Ref<LocalBlob> blob(new LocalBlob());
    EXPECT_EQ(mClient->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_s"), blob, 0), 2040009u);
    Ref<MetaLeaderInformation> leader(new MetaLeaderInformation());
    EXPECT_EQ(mClient->SyncRpcCall(common::META_LEADER_INFO, leader, leader, 0), 0u);
    EXPECT_EQ(leader->mMetaLeaderInfo, "127.0.0.1");
}

TEST_F(ShuffleHandlerTest, BroadcastCreateAndFetchThroughTheHandlers)
{
    ASSERT_EQ(Register("app_1"), 0u);
    Ref<BroadcastBlockBatch> batch(new BroadcastBlockBatch());
    batch->mAppId = "app_1";
    batch->mBroadcastId = 7;
    batch->mSizes = {100, 200, 300};
    Ref<BroadcastBlockInfo> created(new BroadcastBlockInfo());
    // Three sizes give three 64-character ids, the same sizes back, and node 7.
    ASSERT_EQ(mClient->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_CREATE, batch, created, 0), 0u);
    ASSERT_EQ(created->mBmIds.size(), 3u);
    EXPECT_EQ(created->mBmIds[0].size(), 64u);
    EXPECT_EQ(created->mSizes, (std::vector<uint64_t>{100, 200, 300}));
    EXPECT_EQ(created->mNodeId, 7u);
    Ref<BroadcastVar> var(new BroadcastVar());
    var->mAppId = "app_1";
    var->mBroadcastId = 7;
    Ref<BroadcastBlockInfo> fetched(new BroadcastBlockInfo());
    // Fetching by application and broadcast id 7 returns the same ids, served locally as the log
    // line below shows.
    ASSERT_EQ(mClient->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_FETCH, var, fetched, 0), 0u);
    EXPECT_EQ(fetched->mBmIds, created->mBmIds);
    EXPECT_TRUE(Logged("Fetch from local server, varName: app_1-7 bmIdsize: 3"));

    // Every failure of the create reaches the caller as 2100041.
    ASSERT_EQ(mHost->Ask("fix BM_AllocSec -1", "FIXED"), "FIXED");
    batch->mBroadcastId = 8;
    batch->mSizes = {100, 200, 300};
    EXPECT_EQ(mClient->SyncRpcCall(common::BROADCAST_BLOCK_BATCH_CREATE, batch, created, 0), 2100041u);
}

// UCX's own choice of transports, in the host and in this client: each test
// runs in a process of its own, so nothing here has started UCX yet.
TEST(ShuffleHandlerDefaultTransports, RegisterAndGetLocalBlob)
{
    RYX_REQUIRE_ZK_SERVER();
    // UCX_TLS is unset while this test runs, so UCX picks its own transports in both processes.
    test::ScopedEnv transports("UCX_TLS", std::nullopt);
    test::ShuffleHost host;
    ASSERT_TRUE(host.Start());
    Ref<RpcEngine> client = host.Client();
    ASSERT_TRUE(client);
    Ref<NodeIdResponse> node(new NodeIdResponse());
    EXPECT_EQ(client->SyncRpcCall(common::APP_REGISTER, Registration("app_d"), node, 0), 0u);
    Ref<LocalBlob> blob(new LocalBlob());
    EXPECT_EQ(client->SyncRpcCall(common::LOCAL_BLOB_GET, LocalBlobAsk("app_d"), blob, 0), 0u);
    EXPECT_EQ(blob->mBmId.size(), 64u);
    // The client is released before the host is terminated, the same order TearDown uses in the
    // fixture.
    client = nullptr;
    EXPECT_EQ(host.Terminate(), 0);
}

}  // namespace
}  // namespace ryx::quarn
