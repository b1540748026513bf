// The application check against a scripted stub leader in a second process:
// what the leader is asked, which answers queue a clean task on
// "appCleaner", and the rate limit under a clock of the test's own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/meta_node_info.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/rpc/opcodes.h"
#include "common/util/alloc_fault.h"
#include "common/util/configuration.h"
#include "common/util/executor_service.h"
#include "engine_test_env.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "shared_fake_bm.h"
#include "stub_leader.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::HasLine;
using ryx::test::SerializedBytes;
using ryx::test::StubRequest;
using ryx::test::StubScript;
using namespace ryx::quarn;

using Names = std::vector<std::string>;

// One record for each clean task run: the thread that ran it and the application ids it was given.
struct CleanRun {
    std::string thread;
    Names appIds;
};

// Shared between the test thread and the cleaner thread, which calls the hook; always accessed
// under gRunsMutex.
std::mutex gRunsMutex;
std::condition_variable gRunsChanged;
std::vector<CleanRun> gRuns;

// Installed as ApplicationCleanTask::mRunHook. It records each run and wakes WaitRuns.
void RecordCleanRun(const Names &appIds)
{
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(gRunsMutex);
    gRuns.push_back({name, appIds});
    gRunsChanged.notify_all();
}

// The fake clock read by the application check. Tests move it forward by hand in nanoseconds, so
// the 10 ms window is 10000000.
int64_t gNow = 0;
int64_t TestClock()
{
    return gNow;
}

// Scripts the stub leader's reply to CHECK_VALID_APP with the serialized id list. A nonzero word,
// as in the "failure word" case, makes the answer unusable.
std::string Answer(const Names &ids, uint32_t word = 0)
{
    ShuffleApplicationIdList list;
    list.mAppIds = ids;
    return StubScript(ryx::common::CHECK_VALID_APP, 0, word, SerializedBytes(list));
}

// Builds a 4096-byte buffer: the claimed count at offset 0, then each name in a 64-byte slot
// starting at offset 8. The third name, for example, starts at 8 + 128 = 136. A name of 64 bytes
// or more fills its slot with no terminator, and (4096 - 8) / 64 leaves room for 63 full slots.
std::string NamespaceCache(uint32_t count, const Names &names)
{
    std::string bytes(4096, '\0');
    std::memcpy(&bytes[0], &count, sizeof(count));
    for (size_t i = 0; i < names.size(); ++i) {
        std::memcpy(&bytes[8 + 64 * i], names[i].data(), std::min<size_t>(names[i].size(), 64));
    }
    return bytes;
}

class AppCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake));
        mFake->nsCache.clear();
        {
            std::lock_guard<std::mutex> lock(gRunsMutex);
            gRuns.clear();
        }
        ApplicationCleanTask::mRunHook = RecordCleanRun;
        ASSERT_TRUE(ryx::test::ConfigureStubLeaderClient());
        // The fixed start time, with the last check time at 0 below, puts the first check far
        // outside the rate window.
        gNow = 1000000000000LL;
        ShuffleServer::TestAccess::SetAppCheckClock(TestClock);
        ShuffleServer::SetLastAppCheckTime(0);
        // Counter 1 keeps the next checks off the round that adds the node's namespaces; a test
        // sets it to 0 to reach that round.
        ShuffleServer::TestAccess::SetAppCheckCounter(1);
        StartCleaner(5000);
        ASSERT_EQ(mManager->Initialize(), 0u);
        mManager->AddApplication("a", MakeRef<ApplicationInfo>("a", false));
        mManager->AddApplication("b", MakeRef<ApplicationInfo>("b", false));
    }
    void TearDown() override
    {
        // The cleaner is stopped first, so every queued task runs while the hook is still
        // installed.
        StopCleaner();
        ShuffleServer::TestAccess::SetAppCleanService(Ref<ApplicationCleanService>());
        ryx::test::ResetStubLeaderClient();
        ShuffleServer::TestAccess::SetAppCheckClock(nullptr);
        ShuffleServer::TestAccess::SetAppCheckCounter(0);
        ApplicationCleanTask::mRunHook = nullptr;
        if (mFake != nullptr) {
            mFake->nsCache.clear();
        }
    }

    // A single-threaded executor named "appCleaner", so every clean run must report that thread. A
    // capacity of 0 makes queuing fail.
    void StartCleaner(uint32_t capacity)
    {
        StopCleaner();
        mExecutor = ryx::common::ExecutorService::Create(1, capacity);
        ASSERT_TRUE(mExecutor);
        mExecutor->mName = "appCleaner";
        ASSERT_TRUE(mExecutor->Start());
        auto service = MakeRef<ApplicationCleanService>();
        service->mExecutorService = mExecutor;
        ShuffleServer::TestAccess::SetAppCleanService(service);
    }
    // Runs out the queue, so every queued task has run afterwards.
    void StopCleaner()
    {
        if (mExecutor) {
            mExecutor->Stop();
            mExecutor = nullptr;
        }
    }
    // A fresh stub leader on a fresh port, and an engine connected to it.
    void StartLeader(const std::vector<std::string> &scripts)
    {
        ASSERT_TRUE(ryx::test::StartStubLeader(mLeader, scripts));
    }
    // The application ids of the leader's next request.
    Names NextAsked()
    {
        // Blocks until the leader records its next request, then checks the opcode and decodes the
        // id list from a local copy of the bytes that lives through Deserialize.
        StubRequest request;
        EXPECT_TRUE(mLeader.NextRequest(request));
        EXPECT_EQ(request.id, ryx::common::CHECK_VALID_APP);
        ShuffleApplicationIdList list;
        std::string bytes = request.bytes;
        list.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        EXPECT_EQ(list.Deserialize(), ryx::common::RYX_OK);
        return list.mAppIds;
    }
    // Waits up to 15 seconds and returns a copy whatever the count reached. With count 0 it
    // returns at once.
    static std::vector<CleanRun> WaitRuns(size_t count)
    {
        std::unique_lock<std::mutex> lock(gRunsMutex);
        gRunsChanged.wait_for(lock, std::chrono::seconds(15), [count] { return gRuns.size() >= count; });
        return gRuns;
    }
    // The registered ids reach the leader in no fixed order, so answers are compared sorted.
    static Names Sorted(Names names)
    {
        std::sort(names.begin(), names.end());
        return names;
    }

    FakeBm *mFake = nullptr;
    ryx::test::LogCapture mLog;
    ryx::test::EngineStub mLeader;
    Ref<ryx::common::ExecutorService> mExecutor;
    Ref<BlobManager> mManager = MakeRef<BlobManager>(5);
};

TEST_F(AppCheckTest, LeaderAnswerQueuesOneCleanTask)
{
    StartLeader({Answer({"b"})});
    ShuffleServer::CheckApplications(mManager, true);
    // Both registered applications are asked about; the leader answers with "b" only.
    EXPECT_EQ(Sorted(NextAsked()), (Names{"a", "b"}));
    EXPECT_TRUE(HasLine(mLog, "Added clean task for applications to queue"));
    auto runs = WaitRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].thread, "appCleaner");
    EXPECT_EQ(runs[0].appIds, (Names{"b"}));
    // The clean itself runs after the hook: once the queue is run out, "b"
    // is no longer registered here.
    StopCleaner();
    StartCleaner(5000);
    EXPECT_FALSE(mManager->HasApplication("b"));

    // Every 30th round the node's namespaces join, "default" never.
    ShuffleServer::TestAccess::SetAppCheckCounter(0);
    // "b" is no longer registered, so here it comes from the namespace cache. The ids come in
    // cache order after "a", and "default" is skipped.
    mFake->nsCache = NamespaceCache(3, {"default", "b", "n1"});
    ShuffleServer::CheckApplications(mManager, true);
    EXPECT_EQ(NextAsked(), (Names{"a", "b", "n1"}));

    // A list claiming more names than its buffer holds is read up to 63.
    Names many;
    for (int i = 0; i < 63; ++i) {
        // Each name is 64 copies of one of 20 letters followed by its index, so cutting it to its
        // 64-byte slot drops the index. Names 0 and 20, for example, both become 64 'c's, leaving
        // 20 distinct names.
        many.push_back(std::string(64, static_cast<char>('c' + i % 20)) + std::to_string(i));
    }
    // The count claims 100, but only 63 slots fit in the buffer.
    mFake->nsCache = NamespaceCache(100, many);
    ShuffleServer::CheckApplications(mManager, true);
    Names expected{"a"};
    for (const auto &name : many) {
        expected.push_back(name.substr(0, 64));
    }
    std::sort(expected.begin(), expected.end());
    // The asked list is expected sorted and without repeats, with "a" first because it sorts
    // before every 'c'-and-later name.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(NextAsked(), expected);
    StopCleaner();
    // Each of the three checks queued one clean task.
    EXPECT_EQ(WaitRuns(3).size(), 3u);
}

TEST_F(AppCheckTest, UnforcedChecksWithinTenMillisecondsSendNothing)
{
    StartLeader({Answer({})});
    struct Step {
        int64_t advanceNs;
        bool force;
        bool sends;
    };
    // A forced check always sends and restarts the window. An unforced one sends only when at
    // least 10000000 ns have passed since the last check that sent, so 9999999 is inside and
    // exactly 10000000 is past it.
    const std::vector<Step> steps = {
        {0, true, true},          // the first, forced
        {9999999, false, false},  // inside the window
        {0, true, true},          // forced inside it
        {9999999, false, false},  // the window starts again at the forced check
        {10000000, false, true},  // past it
        {10000001, false, true},
    };
    size_t sent = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        gNow += steps[i].advanceNs;
        ShuffleServer::CheckApplications(mManager, steps[i].force);
        if (steps[i].sends) {
            ++sent;
            EXPECT_EQ(Sorted(NextAsked()), (Names{"a", "b"}));
        }
    }
    // Lets the leader take any request still in flight, so an extra unforced send would show in
    // the count.
    mLeader.Drain();
    EXPECT_EQ(mLeader.SeenRequests(), sent);
}

TEST_F(AppCheckTest, NoTaskWithoutAUsableAnswer)
{
    struct Case {
        const char *name;
        std::vector<std::string> scripts;
        bool stopLeader;
    };
    const std::vector<Case> cases = {
        {"failure word", {Answer({"b"}, 1)}, false},
        {"empty answer", {Answer({})}, false},
        {"stopped leader", {Answer({"b"})}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh leader for each case; the previous one was killed at the end of its case.
        StartLeader(c.scripts);
        if (c.stopLeader) {
            // Killed before the check, so the request cannot be answered.
            mLeader.Kill(SIGKILL);
        }
        ShuffleServer::CheckApplications(mManager, true);
        if (!c.stopLeader) {
            EXPECT_EQ(Sorted(NextAsked()), (Names{"a", "b"}));
            mLeader.Kill(SIGKILL);
        }
    }
    // Nothing registered and no namespaces: the leader is not asked.
    StartLeader({Answer({"b"})});
    // A manager with no applications, while the counter and the cleared cache add no namespaces,
    // so there is nothing to ask about.
    auto empty = MakeRef<BlobManager>(5);
    ShuffleServer::CheckApplications(empty, true);
    mLeader.Drain();
    EXPECT_EQ(mLeader.SeenRequests(), 0u);

    StopCleaner();
    // After StopCleaner every queued task has run, so an empty list shows that none was queued.
    EXPECT_TRUE(WaitRuns(0).empty());
    EXPECT_FALSE(HasLine(mLog, "Added clean task for applications to queue"));
}

TEST_F(AppCheckTest, RefusedQueueMissingEngineAndNoMemoryAreLogged)
{
    const std::string refused = "Failed to queue clean task, probably running out of memory or queue is full.";
    StartLeader({Answer({"b"})});
    // The capacity-0 executor refuses the task the leader's answer calls for.
    StartCleaner(0);
    ShuffleServer::CheckApplications(mManager, true);
    EXPECT_TRUE(HasLine(mLog, refused));

    // Without a clean service the same refusal message is logged, making two.
    ShuffleServer::TestAccess::SetAppCleanService(Ref<ApplicationCleanService>());
    ShuffleServer::CheckApplications(mManager, true);
    EXPECT_EQ(ryx::test::CountLines(mLog, refused), 2u);

    // The allocation of the id list fails, so no request is sent.
    ryx::common::FailNextAllocation();
    ShuffleServer::CheckApplications(mManager, true);
    EXPECT_TRUE(HasLine(mLog, "Failed to create an application id list due to out of memory"));

    ShuffleServer::TestAccess::SetMetaEngine(Ref<ShuffleMetaRPCEngine>());
    ShuffleServer::CheckApplications(mManager, true);
    EXPECT_TRUE(HasLine(mLog, "Failed to get meta rpc"));
    mLeader.Drain();
    // Only the first two checks reached the leader; the failed allocation and the missing meta
    // engine stopped the other two before sending.
    EXPECT_EQ(mLeader.SeenRequests(), 2u);

    StopCleaner();
    EXPECT_TRUE(WaitRuns(0).empty());
}

}  // namespace
