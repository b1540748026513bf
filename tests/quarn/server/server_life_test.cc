// The shuffle server core's life cycle in process, over the fake big-memory
// library: the set-up's failures, a second start, and the periodic check
// (its namespace round, and nothing sent once the server stopped).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "cluster/meta_node_info.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/rpc/opcodes.h"
#include "common/util/configuration.h"
#include "engine_stub_driver.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "support/fake_bm_tree.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/zk_test_env.h"

namespace ryx::quarn {
namespace {

using common::Ref;

// The check clock reads this value, so the test moves time forward by hand.
int64_t gNow = 0;
int64_t TestClock()
{
    return gNow;
}

// Used for the retry-sleep hooks, so that retries go on without waiting.
void NoSleep(uint32_t) {}

class ServerLifeTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("RYX_HOME", mHome.Path().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
        // The fake library is installed under the temporary home that RYX_HOME points at.
        // OpenFakeBm returns its control record, which the test uses to fix answers and count
        // calls.
        mFake = test::OpenFakeBm(test::InstallFakeBm(mHome.Path(), RYX_FAKE_MEMOBJ));
        ASSERT_NE(mFake, nullptr);
        const std::string conf = mHome.Path() + "/ryx.conf";
        std::fclose(std::fopen(conf.c_str(), "w"));
        auto registry = common::Configuration::GetInstance(conf);
        ASSERT_NE(registry, nullptr);
        registry->Set("ryx.quarn.rpc.enableTLS", false);
        registry->Set("ryx.quarn.rpc.enableAuthentication", false);
        registry->Set("ryx.quarn.rpc.transport.protocol", std::string("tcp"));
        // The swap handler needs one usable swap directory.
        registry->Set("ryx.quarn.server.swap.path", mHome.Path());
        // The periodic thread stays out of the way; the test calls the check.
        ShuffleServer::TestAccess::gPeriodSeconds.store(3600);
        // These hooks are process-wide statics; TearDown sets them back to nullptr along with the
        // check clock.
        ShuffleMetaRPCEngine::mRetrySleep = NoSleep;
        rpc::OobSetRetrySleep([](uint32_t) {});
    }
    void TearDown() override
    {
        ShuffleServer::TestAccess::SetAppCheckClock(nullptr);
        ShuffleMetaRPCEngine::mRetrySleep = nullptr;
        rpc::OobSetRetrySleep(nullptr);
    }

    // A stub leader on a fresh port and the process's engine connected to it.
    void StartLeader()
    {
        const uint16_t port = test::FreePort();
        // The port is written into the configuration before the leader starts and the engine is
        // created, so the engine connects to this leader.
        common::Configuration::GetInstance()->Set("ryx.quarn.rpc.shuffle_meta.port", static_cast<int32_t>(port));
        ASSERT_TRUE(mLeader.Start(port));
        {
            auto record = common::MetaNodeInfo::GetInstance();
            // The leader address is written under the exclusive side of the record's shared mutex.
            std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
            record->mLeaderIp = "127.0.0.1";
        }
        auto engine = ShuffleMetaRPCEngine::CreateInstance(5000, false, Ref<ShuffleServerRPCEngine>());
        ASSERT_TRUE(engine);
        ASSERT_EQ(engine->Initialize(), 0u);
        // The engine becomes the one the server uses for meta requests.
        ShuffleServer::TestAccess::SetMetaEngine(engine);
    }
    size_t CheckValidAppRequests()
    {
        // The leader's lines are drained first, so the count includes every request received so
        // far. rfind(prefix, 0) == 0 is a prefix test for lines starting "REQ <opcode> ".
        mLeader.Drain();
        size_t n = 0;
        for (const auto &line : mLeader.mLines) {
            n += line.rfind("REQ " + std::to_string(common::CHECK_VALID_APP) + " ", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    test::TempDir mHome;
    FakeBm *mFake = nullptr;
    test::EngineStub mLeader;
};

TEST_F(ServerLifeTest, SetUpFailuresAndASecondStart)
{
    {
        test::LogCapture log;
        // BM_Init is fixed at -1, so Initialize fails with 2040003. Unfix restores it before the
        // next block.
        mFake->Fix("BM_Init", -1);
        Ref<ShuffleServer> server(new ShuffleServer());
        EXPECT_EQ(server->Initialize(), 2040003u);
        EXPECT_TRUE(log.HasLineEndingWith("Failed to initialize memory fabric with err msg: Call BM_Init failed"));
        mFake->Unfix("BM_Init");
    }
    {
        test::LogCapture log;
        // A failing BM_QueryResAttri stops the set-up with 2040009.
        mFake->Fix("BM_QueryResAttri", -1);
        Ref<ShuffleServer> server(new ShuffleServer());
        EXPECT_EQ(server->Initialize(), 2040009u);
        EXPECT_TRUE(log.HasLineEndingWith("Failed to execute GetMachineInformation()"));
        mFake->Unfix("BM_QueryResAttri");
    }
    test::LogCapture log;
    // The fake returns this value for attribute 0 of BM_QueryResAttri. Both the server and its
    // blob manager must report it.
    mFake->nodeId.store(70001);
    Ref<ShuffleServer> server(new ShuffleServer());
    ASSERT_EQ(server->Initialize(), 0u);
    EXPECT_EQ(server->NodeId(), 70001u);
    EXPECT_EQ(server->GetBlobManager()->NodeId(), 70001u);
    ASSERT_EQ(server->Start(), 0u);
    // A second Start returns 1, and the log names the broadcast clean service.
    EXPECT_EQ(server->Start(), 1u);
    EXPECT_TRUE(log.HasLineEndingWith("Failed to execute gBroadcastCleanService->Start()"));
    server->Stop();
}

TEST_F(ServerLifeTest, PeriodicCheckListsNamespacesEveryThirtiethCallAndNothingAfterStop)
{
    StartLeader();
    Ref<ShuffleServer> server(new ShuffleServer());
    ASSERT_EQ(server->Initialize(), 0u);
    ASSERT_EQ(server->AppRegister("app_1", false, "0123456789abcdef0123456789abcdef"), 0u);
    StartLeader();  // the set-up replaced the engine with one for the recorded leader
    ShuffleServer::TestAccess::SetAppCheckClock(TestClock);
    // The clock, the last check time and the counter are all reset, so the thirty calls below
    // start the round from zero.
    gNow = 1000000000000LL;
    ShuffleServer::SetLastAppCheckTime(0);
    ShuffleServer::TestAccess::SetAppCheckCounter(0);
    ShuffleServer::PeriodicRecord record;
    record.mServer = server;
    const size_t listedBefore = mFake->Count("BM_QueryNSCache");
    // Each call moves the clock 1000000000 on. Every call sends one CHECK_VALID_APP, but the
    // namespace cache is listed only on the 30th call: 30 requests and one listing.
    for (int call = 1; call <= 30; ++call) {
        gNow += 1000000000LL;  // past the check's rate limit
        ShuffleServer::PeriodicCheck(0, 0, &record);
        EXPECT_EQ(mFake->Count("BM_QueryNSCache") - listedBefore, call == 30 ? 1u : 0u) << call;
    }
    EXPECT_EQ(CheckValidAppRequests(), 30u);

    // Stop cuts the server's own record loose; a check after it sends nothing.
    ASSERT_EQ(server->Start(), 0u);
    // After Stop, the check is given the server's own record. The request count stays at 30 and
    // nothing is logged.
    server->Stop();
    gNow += 1000000000LL;
    test::LogCapture log;
    ShuffleServer::PeriodicCheck(0, 0, ShuffleServer::TestAccess::GetPeriodicRecord(*server));
    EXPECT_EQ(CheckValidAppRequests(), 30u);
    EXPECT_TRUE(log.Texts().empty());
}

}  // namespace
}  // namespace ryx::quarn

namespace ryx::quarn {
namespace {

TEST(AggregatorTest, CreateRefusesOutOfRangeThreadCounts)
{
    struct Row {
        uint16_t core;
        uint32_t max;
        const char *line;  // "" when created
    };
    // 101 core threads, core above max (5 over 4), and max 21 are each refused with one log line;
    // 20 and 20 is accepted.
    const Row rows[] = {
        {101, 200, "The num of aggregate thread must less than 100"},
        {5, 4, "coreThreadNum should be less than  maxThreadNum"},
        {4, 21, "The num of aggregate max thread must less than "},
        {20, 20, ""},
    };
    auto queue = common::MakeRef<AggregateTaskQueue>(10);
    for (const auto &row : rows) {
        test::LogCapture log;
        auto aggregator = Aggregator::Create(row.core, queue, row.max);
        // Create returns null exactly for the rows that name a log line.
        EXPECT_EQ(aggregator == nullptr, *row.line != '\0') << row.core << "/" << row.max;
        if (*row.line != '\0') {
            auto texts = log.Texts();
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_NE(texts[0].find(row.line), std::string::npos) << texts[0];
        }
    }
}

class CountingTask : public AggregateTask {
public:
    // A hash local blob, so the task's type matches and its body runs.
    explicit CountingTask(std::atomic<int> &runs) : mRuns(runs) { mLocalBlob = common::MakeRef<LocalBlob>(); }
    uint32_t DoAggregate() override
    {
        mRuns.fetch_add(1);
        return 0;
    }
    std::atomic<int> &mRuns;
};

// The core workers run what is queued; Stop puts its notices ahead of the
// tasks still queued and joins every worker.
TEST(AggregatorTest, WorkersRunQueuedTasksAndStopJoinsThem)
{
    auto queue = common::MakeRef<AggregateTaskQueue>(100);
    // Three core workers with a maximum of 20. The name is set before Start, and a second Start
    // also returns true.
    auto aggregator = Aggregator::Create(3, queue, 20);
    ASSERT_NE(aggregator, nullptr);
    aggregator->mName = "shuffleAggrN";
    ASSERT_TRUE(aggregator->Start());
    EXPECT_TRUE(aggregator->Start());
    EXPECT_EQ(aggregator->mRunningThreadNum.load(), 3);
    std::atomic<int> runs{0};
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(queue->Push(common::Ref<AggregateTask>(new CountingTask(runs))));
    }
    // Waits up to 30 seconds for all fifty queued tasks to have run.
    EXPECT_TRUE(test::WaitFor([&] { return runs.load() == 50; }, std::chrono::seconds(30)));
    aggregator->Stop();
    // Stop leaves no running worker, and a second Stop is tolerated.
    EXPECT_EQ(aggregator->mRunningThreadNum.load(), 0);
    aggregator->Stop();
}

TEST(AggregateTaskQueueTest, TakeGivesAStopNoticeAfterItsTimeOut)
{
    auto queue = common::MakeRef<AggregateTaskQueue>(1);
    common::Ref<AggregateTask> task;
    // An empty queue's Take, after its time-out, hands back a stop notice rather than leaving task
    // null.
    queue->Take(task, 20);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->mKind, AggregateTask::KIND_STOP);
    // PushFront passes the capacity and goes ahead.
    auto first = common::MakeRef<AggregateTask>();
    auto second = common::MakeRef<AggregateTask>();
    ASSERT_TRUE(queue->Push(second));
    // With capacity 1 the queue is full after one Push, so pushing the same task again is refused.
    EXPECT_FALSE(queue->Push(second));
    queue->PushFront(first);
    // The task pushed to the front comes out first even though the queue is full, and second
    // follows.
    queue->Take(task, 0);
    EXPECT_EQ(task.Get(), first.Get());
    queue->Take(task, 0);
    EXPECT_EQ(task.Get(), second.Get());
}

}  // namespace
}  // namespace ryx::quarn
