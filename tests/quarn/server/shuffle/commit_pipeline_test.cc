// Commits through a real UCX server in this process whose LOCAL_BLOB_COMMIT
// service hands them to the shuffle server under test, as the RPC front
// does; two aggregator workers run the tasks over the fake fabric's objects,
// and the stub leader registers the blobs. Checks when and what the waiting
// commit is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "aggregation_fixture.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/rpc_service.h"
#include "common/util/time_counter.h"
#include "quarn/server/shuffle/aggregator.h"

namespace {

using namespace ryx::test::aggregation;

// The service id that the front registers and that Commit calls, so each request reaches the
// lambda installed in SetUp.
constexpr uint16_t COMMIT = ryx::common::LOCAL_BLOB_COMMIT;
// The result the tests expect for a commit whose flush the stub leader makes fail.
constexpr uint32_t FLUSH_FAILED = 2060009;

// result starts at 99, so a Commit whose engine cannot connect returns a value no test accepts;
// text stays empty in that case.
struct Answer {
    uint32_t result = 99;
    std::string text;
};

class CommitPipelineTest : public AggregationTest {
protected:
    void SetUp() override
    {
        // The base fixture must be fully set up before the server's queues are replaced, since
        // mServer comes from it.
        ASSERT_NO_FATAL_FAILURE(AggregationTest::SetUp());
        ShuffleServer::TestAccess::SetQueues(*mServer, mNormal, mQuick);
        // The aggregator reads from the same normal queue the server was just given, so the tasks
        // the server queues reach these workers.
        mAggregator = Aggregator::Create(2, mNormal, 20);
        ASSERT_TRUE(mAggregator);
        mAggregator->mName = "shuffleAggrN";
        ASSERT_TRUE(mAggregator->Start());
        // The front listens on mPort, the port every Commit connects to.
        mFront = new ryx::rpc::SecuredServer("127.0.0.1", mPort, {}, false, false, false);
        ShuffleServer *server = mServer.Get();
        mFront->AddService(std::make_shared<ryx::common::RpcService>(
            COMMIT, [server](std::shared_ptr<ryx::rpc::ServerContext> ctx, std::shared_ptr<ryx::rpc::Message> message) {
                auto commit = MakeRef<LocalBlobCommitRequest>();
                // A request that does not parse gets no reply from this lambda.
                if (ryx::common::RpcEngine::ParseRequest(COMMIT, ctx, message, commit) != 0) {
                    return;
                }
                uint32_t result = server->CommitLocalBlob(*commit, ctx);
                // An even result with flag bit 0 set means the commit joined an aggregation that
                // replies through ctx later, so replying here would answer twice. For example,
                // Commit(first, 5, 0) is replied here with 0, while Commit(second, 5, 1) returning
                // 0 is left to the aggregation.
                if ((result & 1U) == 0 && (commit->mFlag & 1U) != 0) {
                    return;  // the aggregation answers
                }
                ryx::common::RpcEngine::SyncRpcReply(COMMIT, ctx, result, MakeRef<LocalBlobCommitResponse>(), 0);
            }));
        // The front is started only after its service is added.
        ASSERT_TRUE(mFront->Initialize({}) && mFront->Start());
    }
    void TearDown() override
    {
        // The workers stop before the front goes away. The profiling level is reset so a test that
        // raised it does not carry it into the next test.
        mAggregator->Stop();
        delete mFront;
        ryx::common::TimeCounter::timeCounterLevel = 0;
        AggregationTest::TearDown();
    }

    // Each call builds a new engine, sends one commit for blob with map used for both map fields,
    // and blocks for the reply. It returns the result code and the response's time-count text.
    Answer Commit(const Ref<LocalBlob> &blob, uint32_t map, uint32_t flag)
    {
        Answer answer;
        auto engine = MakeRef<ryx::common::RpcEngine>();
        if (engine->Initialize("127.0.0.1", mPort, 20000, false, false, {}) != 0) {
            return answer;
        }
        auto request = MakeRef<LocalBlobCommitRequest>(APP, blob->mBlobId, flag, map, map, 0, STAGE, "", false);
        auto response = MakeRef<LocalBlobCommitResponse>();
        answer.result = engine->SyncRpcCall(COMMIT, request, response, 20000);
        answer.text = response->mTimeCount;
        return answer;
    }

    Ref<AggregateTaskQueue> mNormal = MakeRef<AggregateTaskQueue>(2000);
    Ref<AggregateTaskQueue> mQuick = MakeRef<AggregateTaskQueue>(2000);
    Ref<Aggregator> mAggregator;
    ryx::rpc::SecuredServer *mFront = nullptr;
    const uint16_t mPort = ryx::test::FreePort();
};

TEST_F(CommitPipelineTest, WaitingCommitIsAnsweredOnceTheMapTasksBlobsAreThrough)
{
    StartLeader({UpdateAnswer(0, 0, 2)});
    auto first = LocalBlobOf(5, 1016, 2, {{0, 0, 100}, {1, 880, 120}});
    auto second = LocalBlobOf(5, 1016, 2, {{0, 0, 50}, {1, 900, 100}});
    Answer early = Commit(first, 5, 0);
    EXPECT_EQ(early.result, 0u);
    EXPECT_EQ(early.text, "na");
    Answer last = Commit(second, 5, 1);
    EXPECT_EQ(last.result, 0u);
    EXPECT_EQ(last.text, "na");
    EXPECT_FALSE(mFake->HasObject(first->mBmId));
    EXPECT_FALSE(mFake->HasObject(second->mBmId));
    EXPECT_EQ(mManager->GetTaskLocalBlobCount(TaskName(5)), 0u);
    EXPECT_EQ(mManager->GetLocalBlobCapacityInUse(), 0u);
    // Partition 0 gets 100 + 50 = 150 bytes and partition 1 gets 120 + 100 = 220 bytes from the
    // two commits.
    EXPECT_EQ(Writable(0)->GetBlobSize(), 150u);
    EXPECT_EQ(Writable(1)->GetBlobSize(), 220u);
    EXPECT_EQ(Registrations().size(), 1u);

    // Everything fits: no registration, still answered; with profiling on
    // the answer carries the step times and the leader's text.
    ryx::common::TimeCounter::timeCounterLevel = 1;
    auto fits = LocalBlobOf(6, 1016, 2, {{0, 0, 10}});
    Answer timed = Commit(fits, 6, 1);
    EXPECT_EQ(timed.result, 0u);
    // Every step must carry a number, and s_Meta_update must be exactly 0, which matches that no
    // registration was sent.
    EXPECT_TRUE(std::regex_match(timed.text, std::regex("s_index_read [0-9]+ s_MR_get [0-9]+ s_Blob_new [0-9]+ "
                                                        "s_bagId_get [0-9]+ s_BM_copy [0-9]+ s_HF_update [0-9]+ "
                                                        "s_WR_update [0-9]+ s_Meta_update 0 ")))
        << timed.text;
    EXPECT_TRUE(Registrations().empty());
}

TEST_F(CommitPipelineTest, EarlierFailureOfTheMapTaskIsTheAnswer)
{
    StartLeader();
    // Partition id 2147483647 is invalid. Its commit still gets 0 at once because flag bit 0 is
    // clear; the failure is kept for task 7.
    auto bad = LocalBlobOf(7, 1016, 2, {{2147483647, 0, 10}});
    auto good = LocalBlobOf(7, 1016, 2, {{1, 900, 100}});
    ryx::test::LogCapture log;
    EXPECT_EQ(Commit(bad, 7, 0).result, 0u);
    // good's own segment is valid, but the earlier failure of the same task becomes this waiting
    // commit's answer.
    EXPECT_EQ(Commit(good, 7, 1).result, 1u);
    EXPECT_TRUE(log.HasLineEndingWith("] Invalid partition id:2147483647"));
    EXPECT_FALSE(mFake->HasObject(bad->mBmId));
    EXPECT_FALSE(mFake->HasObject(good->mBmId));
    // The failure went with the answer: the task's next answer is its own.
    auto again = LocalBlobOf(7, 1016, 2, {{1, 900, 100}});
    EXPECT_EQ(Commit(again, 7, 1).result, 0u);
}

TEST_F(CommitPipelineTest, FailedFlushIsAnsweredAtOnceAndItsBlobsGoWithTheNext)
{
    StartLeader({UpdateAnswer(0, 0, 0, 1), UpdateAnswer(0, 10, 2)});
    auto first = LocalBlobOf(8, 1016, 2, {{0, 0, 100}});
    // The first leader answer makes this flush fail, and the commit is answered with FLUSH_FAILED
    // without waiting.
    EXPECT_EQ(Commit(first, 8, 1).result, FLUSH_FAILED);
    auto second = LocalBlobOf(9, 1016, 2, {{0, 0, 0}, {1, 900, 100}});
    EXPECT_EQ(Commit(second, 9, 1).result, 0u);
    auto sent = Registrations();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[1].size(), 2u);
    // The second registration carries both writable blobs, so the blob whose flush failed goes
    // with the next flush.
    EXPECT_EQ(sent[1][0]->GetInnerId(), Writable(0)->GetInnerId());
    EXPECT_EQ(sent[1][1]->GetInnerId(), Writable(1)->GetInnerId());
    // The state index is the 10 from the second leader answer, shifted left by 5.
    EXPECT_EQ(Writable(0)->GetBlobStateIndex(), 10u << 5);
}

TEST_F(CommitPipelineTest, SegmentInABlobWhoseFlushFailsWaitsForItsRegistration)
{
    StartLeader({UpdateAnswer(0, 0, 0, 1, 1000), UpdateAnswer(0, 20, 1)});
    auto a = LocalBlobOf(10, 1016, 2, {{0, 0, 100}});
    auto b = LocalBlobOf(11, 1016, 2, {{0, 0, 60}});
    Answer first;
    // The thread writes first by reference; it is read only after join.
    std::thread taskA([&] { first = Commit(a, 10, 1); });
    StubRequest request;
    bool seen = false;
    // Stub requests are read until a BLOB_BATCH_UPDATE arrives, so task 10's flush is in flight
    // before task 11 commits. A timeout leaves seen false and fails the assert.
    while (!seen && mLeader.NextRequest(request, 15000)) {
        seen = request.id == ryx::common::BLOB_BATCH_UPDATE;
    }
    ASSERT_TRUE(seen);
    Answer second = Commit(b, 11, 1);
    taskA.join();
    EXPECT_EQ(first.result, FLUSH_FAILED);
    EXPECT_EQ(second.result, 0u);
    auto blob = Writable(0);
    // 108 = 8 + 100: task 11's segment follows task 10's 100 bytes in the same blob, so the failed
    // flush left those bytes in place.
    EXPECT_EQ(blob->mTaskRecords[11][0].offset, 108u);
    auto sent = Registrations();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_EQ(sent[0][0]->GetInnerId(), blob->GetInnerId());
    // One registration carries the blob, with the 20 from the second leader answer shifted left by
    // 5.
    EXPECT_EQ(blob->GetBlobStateIndex(), 20u << 5);
}

}  // namespace
