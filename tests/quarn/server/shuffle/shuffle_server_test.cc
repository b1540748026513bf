// The shuffle server's registration, namespace list, task-failure marking and
// local blobs, over the real big-memory binding and the fake library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/context.h"
#include "common/util/configuration.h"
#include "common/util/time_counter.h"
#include "common/util/uid_generator.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/big_memory/ns_token_server.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "shared_fake_bm.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// 32 characters, the length isolated registration accepts; 31 is refused.
const std::string TOKEN = std::string(32, 't');
// With 3000 partitions the smallest accepted size is 9 * 3000 = 27000.
constexpr uint32_t P = 3000;

class ShuffleServerTest : public ::testing::Test {
protected:
    // The fake library is shared by the whole suite. Its init result is kept so that each SetUp
    // fails early if it did not load.
    static void SetUpTestSuite()
    {
        auto &shared = ryx::test::GetSharedFakeBm();
        gFake = shared.fake;
        gInitResult = shared.initResult;
    }

    void SetUp() override
    {
        ASSERT_NE(gFake, nullptr);
        ASSERT_EQ(gInitResult, 0u);
        // 1 ms between fabric retries keeps refused and retried allocations quick.
        BmServerSetRetryPauseMs(1);
        gFake->Reset();
        auto gen = MakeRef<ryx::common::UidGenerator>();
        gen->SetNodeId(5);
        ShuffleServer::TestAccess::SetIdGen(gen);
        ASSERT_EQ(mManager->Initialize(), 0u);
        ShuffleServer::TestAccess::Configure(mServer, false);
        ShuffleServer::TestAccess::SetBlobManager(mServer, mManager);
        // Both queues hold at most 2000 tasks, which the commit test fills.
        ShuffleServer::TestAccess::SetQueues(mServer, mNormal, mQuick);
        ShuffleServer::TestAccess::SetAggregator(mServer, mAggregator);
        mManager->AddApplication("Spark_app-1", MakeRef<ApplicationInfo>("Spark_app-1", false));
    }
    void TearDown() override { ShuffleServer::TestAccess::SetIdGen(Ref<ryx::common::UidGenerator>()); }

    // The task name's parts are what a commit later parses. A name with one part fewer fails
    // there.
    static LocalBlobGetRequest Request(uint64_t size, uint32_t partitions = P, uint32_t type = 0,
                                       const std::string &task = "Spark_app-1_0_3_12_7")
    {
        return LocalBlobGetRequest("Spark_app-1", task, size, partitions, type, TOKEN);
    }
    size_t AllocCalls()
    {
        size_t n = 0;
        for (const auto &call : gFake->Calls()) {
            n += call.name == "BM_AllocSec" ? 1 : 0;
        }
        return n;
    }
    // The answer is returned even when the call fails, so tests can read fields such as capacity.
    Ref<LocalBlob> Get(uint32_t expected, const LocalBlobGetRequest &request)
    {
        auto answer = MakeRef<LocalBlob>();
        EXPECT_EQ(mServer.GetLocalBlob(request, answer), expected) << request.mSize;
        return answer;
    }
    // What the workers' takes would leave queued.
    static void KeepQueued(AggregateTaskQueue &queue, size_t count)
    {
        std::lock_guard<std::mutex> guard(queue.mMutex);
        queue.mTasks.resize(count);
        queue.mCount = count;
    }
    // The bag name the task gets, "Spark_app-1_0_3_12_4_0", comes from these fields and the
    // request's task name.
    static LocalBlobCommitRequest Commit(uint64_t blobId, uint32_t flag, const std::string &ns = "Spark_app-1")
    {
        return LocalBlobCommitRequest(ns, blobId, flag, 3, 7, 0, 4, TOKEN, true);
    }

    ShuffleServer mServer;
    Ref<BlobManager> mManager = MakeRef<BlobManager>(5);
    Ref<AggregateTaskQueue> mNormal = MakeRef<AggregateTaskQueue>(2000);
    Ref<AggregateTaskQueue> mQuick = MakeRef<AggregateTaskQueue>(2000);
    Ref<Aggregator> mAggregator = MakeRef<Aggregator>();

    static FakeBm *gFake;
    static uint32_t gInitResult;
};

FakeBm *ShuffleServerTest::gFake = nullptr;
uint32_t ShuffleServerTest::gInitResult = 1;

TEST_F(ShuffleServerTest, LocalBlobRequestChecks)
{
    struct Case {
        const char *name;
        uint64_t size;
        uint32_t partitions;
        uint32_t type;
        uint32_t result;
        const char *line;
    };
    // 0x8014000 is 134299648 and the largest size accepted; one more, 134299649, is refused. 9P -
    // 1 = 26999 is refused; 9P is accepted.
    const std::vector<Case> cases = {
        {"no partitions", 100, 0, 0, 2040001, "] Invalid partitionNum: 0 or localBlob size 100"},
        {"too large", 0x8014001, P, 0, 2040001, "] Invalid partitionNum: 3000 or localBlob size 134299649"},
        {"below 9P", 9 * P - 1, P, 0, 2040001, "] Invalid local blob request size 26999 partitionNum 3000"},
        {"aggregate type 1", 9 * P, P, 1, 2040001, "] Invalid aggregate type 1, must be 0 (hash write)."},
        {"largest", 0x8014000, P, 0, 0, nullptr},
        {"9P", 9 * P, P, 0, 0, nullptr},
    };
    // A refused request makes no allocation call; an accepted one makes exactly one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gFake->Reset();
        ryx::test::LogCapture capture;
        Get(c.result, Request(c.size, c.partitions, c.type));
        if (c.result != 0) {
            EXPECT_TRUE(capture.HasLineEndingWith(c.line));
            EXPECT_EQ(AllocCalls(), 0u);
        } else {
            EXPECT_EQ(AllocCalls(), 1u);
        }
    }
    // A wrong token with isolation on is refused the same way.
    ShuffleServer::TestAccess::SetIsolation(mServer, true);
    gFake->Reset();
    ryx::test::LogCapture capture;
    auto request = Request(9 * P);
    request.mToken = "wrong";
    Get(2040001, request);
    EXPECT_TRUE(capture.HasLineEndingWith("] Error to check token for ns Spark_app-1 with hr 1"));
    EXPECT_EQ(AllocCalls(), 0u);
}

TEST_F(ShuffleServerTest, LocalBlobGetRecordsTheBlob)
{
    auto answer = Get(0, Request(9 * P));
    auto calls = gFake->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The third allocation argument is "16" here as well.
    EXPECT_EQ(calls[0].args.at(2), "16");
    EXPECT_EQ(answer->mBmId.size(), 64u);
    // The 64-byte id holds the fake's 60-character id (59 'A' then '='), and its last byte is
    // zero.
    EXPECT_EQ(answer->mBmId.substr(0, 60), std::string(59, 'A') + "=");
    EXPECT_EQ(answer->mBmId[63], '\0');
    // The low 16 bits of the blob id carry node id 5, set in SetUp.
    EXPECT_EQ(answer->mBlobId & 0xffff, 5u);
    EXPECT_EQ(answer->mCapacity, 9 * P);
    EXPECT_EQ(mManager->GetLocalBlob(answer->mBlobId).Get(), answer.Get());
    EXPECT_EQ(mManager->GetLocalBlobCapacityInUse(), 9 * P);
    // At the default profile level no timing text is filled in.
    EXPECT_TRUE(answer->mTimeCount.empty());
}

TEST_F(ShuffleServerTest, LocalBlobCapacityAndFabricRefusals)
{
    for (int i = 0; i < 10; ++i) {
        Get(0, Request(9 * P));
    }
    gFake->Reset();
    // After ten blobs of 27000 the eleventh is refused with 2100041 before any allocation. The
    // refusal asks the aggregator to resize once.
    Get(2100041, Request(9 * P));
    EXPECT_EQ(mAggregator->mResizeCalls.load(), 1u);
    EXPECT_EQ(AllocCalls(), 0u);

    // A fabric refusal also gives 2100041 and records nothing for the task.
    gFake->Reset({-79999});
    Get(2100041, Request(9 * P, P, 0, "Spark_app-1_0_3_12_8"));
    EXPECT_EQ(mManager->GetTaskLocalBlobCount("Spark_app-1_0_3_12_8"), 0u);
    // Any other fabric error gives BM_ERR_ALLOC and a log ending in the code 2100029.
    gFake->Reset({-9999});
    ryx::test::LogCapture capture;
    Get(BM_ERR_ALLOC, Request(9 * P, P, 0, "Spark_app-1_0_3_12_8"));
    EXPECT_TRUE(capture.HasLineEndingWith(" error code 2100029"));
}

TEST_F(ShuffleServerTest, LocalBlobsFillTheDefaultCapacity)
{
    // Without recording, the fake answers at once, so 191 creates stay fast.
    gFake->record = false;  // answers 0 at once
    uint32_t blocks = 0;
    for (int i = 1; i <= 191; ++i) {
        const uint32_t before = mAggregator->mResizeCalls.load();
        Get(0, Request(0x8014000, P, 0, "Spark_app-1_0_3_12_" + std::to_string(i)));
        // From the 174th blob on, each create asks for one resize. The total of 18 equals the
        // count of i from 174 to 191, so no earlier create asked for one.
        if (i >= 174) {
            EXPECT_EQ(mAggregator->mResizeCalls.load(), before + 1) << i;
        }
        blocks += mAggregator->mResizeCalls.load() - before;
    }
    // The 192nd largest blob does not fit; it is refused and reports capacity 0.
    auto answer = Get(2100041, Request(0x8014000, P, 0, "Spark_app-1_0_3_12_192"));
    EXPECT_EQ(answer->mCapacity, 0u);
    gFake->record = true;
    EXPECT_EQ(blocks, 18u);
}

TEST_F(ShuffleServerTest, TimingTextFollowsTheProfileLevel)
{
    // At level 1 the text starts with the check time and includes the record time. Level 2 leaves
    // out the check entry.
    ryx::common::TimeCounter::SetTimeCountLevel(1);
    auto one = Get(0, Request(9 * P, P, 0, "Spark_app-1_0_3_12_1"));
    EXPECT_EQ(one->mTimeCount.rfind("s_blob_check 0 s_bm_alloc ", 0), 0u) << one->mTimeCount;
    EXPECT_NE(one->mTimeCount.find(" s_blob_record 0"), std::string::npos);
    ryx::common::TimeCounter::SetTimeCountLevel(2);
    auto two = Get(0, Request(9 * P, P, 0, "Spark_app-1_0_3_12_2"));
    EXPECT_EQ(two->mTimeCount.find("s_blob_check 0 "), std::string::npos) << two->mTimeCount;
    // Reset to 0 so that later tests see empty timing text again.
    ryx::common::TimeCounter::SetTimeCountLevel(0);
}

TEST_F(ShuffleServerTest, CommitRoutesAndRefuses)
{
    auto context = std::make_shared<ryx::rpc::ServerContext>();
    // Bit 2 of the flag picks the quick queue, and bit 1 asks for a reply on flush along with the
    // context. So flags 0..3 put two tasks in each queue.
    for (uint32_t flag : {0u, 1u, 2u, 3u}) {
        auto blob = Get(0, Request(9 * P));
        ASSERT_EQ(mServer.CommitLocalBlob(Commit(blob->mBlobId, flag), context), 0u);
        auto &queue = (flag & 2) != 0 ? mQuick : mNormal;
        ASSERT_FALSE(queue->mTasks.empty());
        auto task = queue->mTasks.back();
        EXPECT_EQ(task->mBagName, "Spark_app-1_0_3_12_4_0");
        EXPECT_EQ(task->mReplyOnFlush, (flag & 1) != 0);
        EXPECT_EQ(task->mReplyContext, (flag & 1) != 0 ? context : nullptr);
        EXPECT_EQ(task->mDefaultBlobSize, 1048576u);
        // A committed blob is no longer pending, so committing it again gives 2040019.
        EXPECT_EQ(mServer.CommitLocalBlob(Commit(blob->mBlobId, flag), context), 2040019u) << "committed twice";
    }
    EXPECT_EQ(mNormal->mCount, 2u);
    EXPECT_EQ(mQuick->mCount, 2u);

    auto blob = Get(0, Request(9 * P));
    {
        ryx::test::LogCapture capture;
        EXPECT_EQ(mServer.CommitLocalBlob(Commit(77, 0), context), 2040019u);
        EXPECT_TRUE(capture.HasLineEndingWith("] No such blob 77 in local blobs"));
    }
    // A blob id under another namespace is refused the same way, and nothing is queued.
    EXPECT_EQ(mServer.CommitLocalBlob(Commit(blob->mBlobId, 0, "app-2"), context), 2040019u);
    EXPECT_EQ(mNormal->mCount, 2u);

    // 2000 queued tasks fill the queue; the refused blob commits once a
    // worker has taken one.
    while (mNormal->mTasks.size() < 2000) {
        // Refills the queue by pushing its front task until it holds 2000.
        ASSERT_TRUE(mNormal->Push(mNormal->mTasks.front()));
    }
    {
        ryx::test::LogCapture capture;
        // The refused blob stays uncommitted, so the same commit can be repeated once there is
        // room.
        EXPECT_EQ(mServer.CommitLocalBlob(Commit(blob->mBlobId, 0), context), 2040051u);
        EXPECT_TRUE(capture.HasLineEndingWith("] Failed to commit local blob as task queue is full"));
    }
    // Frees one slot; the commit then takes it, and the queue is back at 2000.
    KeepQueued(*mNormal, 1999);
    EXPECT_EQ(mServer.CommitLocalBlob(Commit(blob->mBlobId, 0), context), 0u);
    EXPECT_EQ(mNormal->mTasks.size(), 2000u);
    // Back to the two tasks queued by the flag loop, with the count set to match.
    KeepQueued(*mNormal, 2);

    // Set-up failures give the blob back.
    auto badName = Get(0, Request(9 * P, P, 0, "Spark_app-1_0_3_12"));
    {
        ryx::test::LogCapture capture;
        // The task name lacks its last part, so the task cannot read a shuffle id. The commit
        // gives 1 and logs the task's line, then its own.
        EXPECT_EQ(mServer.CommitLocalBlob(Commit(badName->mBlobId, 0), context), 1u);
        // The task's own line, then the commit's.
        const std::string first = "] Failed to get shuffleId from taskId Spark_app-1_0_3_12";
        auto texts = capture.Texts();
        auto line = std::find_if(texts.begin(), texts.end(), [&first](const std::string &t) {
            return t.size() >= first.size() && t.compare(t.size() - first.size(), first.size(), first) == 0;
        });
        ASSERT_NE(line, texts.end());
        ASSERT_NE(std::next(line), texts.end());
        EXPECT_NE(std::next(line)->find("] Failed to initialize aggregate task"), std::string::npos);
    }
    auto orphan = Get(0, Request(9 * P));
    mManager->RemoveApplication("Spark_app-1");
    // With the application gone the task cannot be set up. Because the blob is given back, the
    // same commit succeeds once the application returns.
    EXPECT_EQ(mServer.CommitLocalBlob(Commit(orphan->mBlobId, 0), context), 1u);
    mManager->AddApplication("Spark_app-1", MakeRef<ApplicationInfo>("Spark_app-1", false));
    EXPECT_EQ(mServer.CommitLocalBlob(Commit(orphan->mBlobId, 0), context), 0u);

    ShuffleServer::TestAccess::SetIsolation(mServer, true);
    auto wrong = Commit(orphan->mBlobId, 0);
    wrong.mToken = "wrong";
    // For a commit, a wrong token gives 2100043, not the 2040001 a blob request gets.
    EXPECT_EQ(mServer.CommitLocalBlob(wrong, context), 2100043u);
}

TEST_F(ShuffleServerTest, RegistrationCreatesOneNamespaceAndRecord)
{
    std::vector<uint32_t> results(2, 99);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // Two registrations of the same name race. Both succeed, and only one namespace is created
        // in the fabric.
        threads.emplace_back([&, i] { results[i] = mServer.AppRegister("app-a", false, TOKEN); });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(results, (std::vector<uint32_t>{0, 0}));
    auto first = mManager->GetApplication("app-a");
    ASSERT_TRUE(first);
    // Registering again with other arguments succeeds and keeps the first record.
    EXPECT_EQ(mServer.AppRegister("app-a", true, std::string(32, 'x')), 0u);
    EXPECT_EQ(mManager->GetApplication("app-a").Get(), first.Get());
    size_t creations = 0;
    for (const auto &call : gFake->Calls()) {
        creations += call.name == "BM_CreateNSSec" ? 1 : 0;
    }
    EXPECT_EQ(creations, 1u);
    EXPECT_EQ(mServer.AppUnregister("app-a", ""), 0u);
    // Without isolation no token is recorded: only the empty one matches.
    auto map = ryx::common::NsTokenMap::GetInstance();
    EXPECT_EQ(map->CheckToken("app-a", ""), 0u);
    EXPECT_NE(map->CheckToken("app-a", TOKEN), 0u);

    // A fabric refusal of the namespace gives 2100025 and adds no application record.
    gFake->Reset({-5});
    EXPECT_EQ(mServer.AppRegister("app-refused", false, TOKEN), 2100025u);
    EXPECT_FALSE(mManager->HasApplication("app-refused"));
}

TEST_F(ShuffleServerTest, IsolatedRegistrationRecordsA32CharacterToken)
{
    ShuffleServer::TestAccess::SetIsolation(mServer, true);
    {
        ryx::test::LogCapture capture;
        // A 31-character token is refused with 2100025 and the namespace creation error line.
        EXPECT_EQ(mServer.AppRegister("app-b", false, std::string(31, 't')), 2100025u);
        bool found = false;
        for (const auto &text : capture.Texts()) {
            found = found || text.find("] Error to create namespace app-b as ") != std::string::npos;
        }
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(mServer.AppRegister("app-c", false, TOKEN), 0u);
    auto map = ryx::common::NsTokenMap::GetInstance();
    // With isolation on, the recorded 32-character token matches and the empty token does not.
    EXPECT_EQ(map->CheckToken("app-c", TOKEN), 0u);
    ryx::test::LogCapture capture;
    EXPECT_NE(map->CheckToken("app-c", ""), 0u);
    EXPECT_TRUE(capture.HasLineEndingWith("] Invalid token, don't match for app-c"));
}

TEST_F(ShuffleServerTest, MarkTaskFailure)
{
    {
        ryx::test::LogCapture capture;
        // An unknown application returns true and logs; a known one returns false.
        EXPECT_TRUE(mServer.MarkTaskFailure("unknown", 4, 9));
        EXPECT_TRUE(capture.HasLineEndingWith("] Failed to mark taskId<9> failure as don't exist appId<unknown>."));
    }
    EXPECT_FALSE(mServer.MarkTaskFailure("Spark_app-1", 4, 9));
    auto app = mManager->GetApplication("Spark_app-1");
    // Failures are kept per stage: task 9 under stage 4.
    EXPECT_EQ(app->mFailedTasks[4].count(9), 1u);
}

TEST_F(ShuffleServerTest, NamespaceListIsBoundedByItsBuffer)
{
    // Fake cache layout: the count is in the first 4 bytes, and the names start at offset 8 in
    // 64-byte slots of a 4096-byte buffer.
    auto cache = [](uint32_t count, const std::vector<std::string> &names) {
        std::string bytes(4096, '\0');
        std::memcpy(&bytes[0], &count, sizeof(count));
        for (size_t i = 0; i < names.size(); ++i) {
            std::memcpy(&bytes[8 + 64 * i], names[i].data(), std::min<size_t>(names[i].size(), 64));
        }
        return bytes;
    };
    gFake->nsCache = cache(3, {"default", "b", "n1"});
    std::vector<std::string> names;
    EXPECT_TRUE(mServer.GetNamespaceList(names));
    // "default" is left out of the list and the other names keep their order.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "n1"}));

    std::vector<std::string> many;
    for (int i = 0; i < 63; ++i) {
        many.push_back(std::string(64, static_cast<char>('a' + i % 26)));  // no terminating zero
    }
    // The count claims 100, but (4096 - 8) / 64 leaves room for 63 slots, so only 63 names come
    // back.
    gFake->nsCache = cache(100, many);
    names.clear();
    EXPECT_TRUE(mServer.GetNamespaceList(names));
    ASSERT_EQ(names.size(), 63u);
    // A name filling its whole slot with no terminating zero keeps all 64 characters.
    EXPECT_EQ(names[0].size(), 64u);

    // A failing library call makes the list call return false.
    gFake->Reset({-1});
    names.clear();
    EXPECT_FALSE(mServer.GetNamespaceList(names));
    // Cleared so that later tests in the suite see an empty cache.
    gFake->nsCache.clear();
}

}  // namespace
