// Replay across meta nodes (meta_service_node processes sharing one
// metadata port): followers hold what the leader was asked, in the leader's
// order; a stopped follower holds the leader's answer back, a killed one is
// dropped; a silent application is cleaned at the leader alone.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/message/heart_beat_message.h"
#include "common/rpc/opcodes.h"
#include "meta_fixture.h"
#include "meta_node_fixture.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/task_attempt_status.h"

namespace ryx::test {
namespace {

using common::Ref;
using namespace ryx::quarn;

constexpr uint32_t NO_MANAGER = 2060205;
const char *const APP = "app_7_1";
const char *const PREFIX = "Spark_app_7_1_3";

uint32_t Call(const Ref<common::RpcEngine> &client, uint16_t opcode, const Ref<common::BaseMessage> &request,
              const Ref<common::BaseMessage> &reply = common::BaseMessage::gNullPtr, int64_t timeout = 10000)
{
    return client->SyncRpcCall(opcode, request, reply, timeout);
}

Ref<ShuffleBag> Bag(const std::string &app, const std::string &name)
{
    Ref<ShuffleBag> bag(new ShuffleBag());
    bag->mNs = app;
    bag->mName = name;
    return bag;
}

class MetaReplay : public testing::Test {
protected:
    // count nodes, one leading; four bags of APP made and listed at the leader.
    void StartWithBags(size_t count)
    {
        ASSERT_TRUE(mGroup.Start(CaseHosts(), count));
        mLeader = mGroup.Leader().Client();
        ASSERT_NE(mLeader, nullptr);
        for (MetaNode *node : mGroup.Followers()) {
            mFollowers.push_back(node->Client());
            ASSERT_NE(mFollowers.back(), nullptr) << node->mAddress;
        }
        Ref<ShuffleBagBatch> batch(new ShuffleBagBatch());
        batch->mNs = APP;
        batch->mPartName = PREFIX;
        batch->mPartitionNum = 4;
        ASSERT_EQ(Call(mLeader, common::BAG_BATCH_NEW, batch), 0u);
        Ref<ShuffleBag> found(new ShuffleBag());
        ASSERT_EQ(Call(mLeader, common::BAG_GETID, Bag(APP, std::string(PREFIX) + "_0"), found), 0u);
        mBagId = found->mBagId;
        Ref<ShuffleBagInfoGetRequest> list(new ShuffleBagInfoGetRequest());
        list->mNs = APP;
        list->mName = PREFIX;
        list->mStageId = 2;
        ASSERT_EQ(Call(mLeader, common::BAG_BATCH_LIST_GET, list), 0u);
    }
    void TearDown() override
    {
        mLeader = nullptr;
        mFollowers.clear();
        mGroup.StopAll();
    }
    // count blobs of partition 0 from blob id first on.
    uint32_t Update(const Ref<common::RpcEngine> &client, uint64_t first, int count = 10)
    {
        Ref<ShuffleBlobListAndTaskInfo> update(new ShuffleBlobListAndTaskInfo());
        update->mNs = APP;
        for (int b = 0; b < count; ++b) {
            update->mKeyList.push_back(metatest::BlobKey(mBagId, 2, 0, first + b));
            update->mValueList.push_back(metatest::BlobRecord(first + b));
        }
        Ref<ShuffleBlobStateIndexList> indexes(new ShuffleBlobStateIndexList());
        return Call(client, common::BLOB_BATCH_UPDATE, update, indexes, 60000);
    }
    // The records of partition 0 as a node lists them, without marking.
    std::vector<std::string> Listing(const Ref<common::RpcEngine> &client)
    {
        Ref<BlobListBagRequest> listing(new BlobListBagRequest());
        listing->mBagName = std::string(PREFIX) + "_0";
        Ref<ShuffleBlobListAndTaskInfo> listed(new ShuffleBlobListAndTaskInfo());
        EXPECT_EQ(Call(client, common::BLOB_LIST_MARK_READING, listing, listed), 0u);
        return listed->mValueList;
    }

    MetaNodeGroup mGroup;
    Ref<common::RpcEngine> mLeader;
    std::vector<Ref<common::RpcEngine>> mFollowers;
    uint32_t mBagId = 0;
};

// Concurrent writers of one application: every node gives each blob the
// same record, state index included.
TEST_F(MetaReplay, FollowersApplyTheLeadersWritesInOrder)
{
    RYX_REQUIRE_ZK_SERVER();
    ASSERT_NO_FATAL_FAILURE(StartWithBags(3));
    // A status the metadata refuses reaches every node and leaves the
    // application usable on each.
    Ref<MapTaskStatus> refused(new MapTaskStatus());
    refused->mAppId = APP;
    refused->mAttemptStatus = 2;
    EXPECT_EQ(Call(mLeader, common::MAP_TASK_STATUS_UPDATE, refused), 2060405u);
    for (const auto &follower : mFollowers) {
        Ref<ShuffleBag> found(new ShuffleBag());
        ASSERT_EQ(Call(follower, common::BAG_GETID, Bag(APP, std::string(PREFIX) + "_0"), found), 0u);
        EXPECT_EQ(found->mBagId, mBagId);
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    constexpr int kBlobs = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            Ref<common::RpcEngine> engine = mGroup.Leader().Client();
            for (int round = 0; engine != nullptr && round < kRounds; ++round) {
                if (Update(engine, (static_cast<uint64_t>(t) * kRounds + round) * kBlobs + 1, kBlobs) != 0) {
                    failures.fetch_add(1);
                }
            }
            if (engine == nullptr) {
                failures.fetch_add(kRounds);
            }
        });
    }
    for (auto &writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> atLeader = Listing(mLeader);
    EXPECT_EQ(atLeader.size(), static_cast<size_t>(kThreads * kRounds * kBlobs));
    for (size_t i = 0; i < mFollowers.size(); ++i) {
        EXPECT_TRUE(Listing(mFollowers[i]) == atLeader) << mGroup.Followers()[i]->mAddress;
    }
}

// A stopped follower holds the leader's answer until it runs again; a
// killed one is dropped with its line and writes go on; removal then
// reaches every node left.
TEST_F(MetaReplay, StoppedFollowerHoldsTheAnswerAndKilledOneIsDropped)
{
    RYX_REQUIRE_ZK_SERVER();
    ASSERT_NO_FATAL_FAILURE(StartWithBags(3));
    MetaNode &stopped = *mGroup.Followers()[0];
    MetaNode &killed = *mGroup.Followers()[1];

    stopped.mPeer.Signal(SIGSTOP);
    std::future<uint32_t> answer = std::async(std::launch::async, [&] { return Update(mLeader, 1); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    stopped.mPeer.Signal(SIGCONT);
    EXPECT_EQ(answer.get(), 0u);
    EXPECT_EQ(Listing(mFollowers[0]).size(), 10u);

    killed.mPeer.Signal(SIGKILL);
    (void)killed.mPeer.WaitExit(30000);
    // The leader's client tries three reconnects to the dead node first.
    EXPECT_EQ(Update(mLeader, 11), 0u);
    EXPECT_TRUE(mGroup.Leader().mPeer.SawText("Slave Node Handle Error, Ip And Port: " + killed.mAddress, 5000));
    EXPECT_EQ(Update(mLeader, 21), 0u);
    EXPECT_TRUE(Listing(mFollowers[0]) == Listing(mLeader));

    Ref<ShuffleApplication> remove(new ShuffleApplication(APP));
    ASSERT_EQ(Call(mLeader, common::APP_REMOVE, remove), 0u);
    const std::pair<MetaNode *, Ref<common::RpcEngine>> left[] = {{&mGroup.Leader(), mLeader},
                                                                  {&stopped, mFollowers[0]}};
    for (const auto &node : left) {
        SCOPED_TRACE(node.first->mAddress);
        EXPECT_EQ(Call(node.second, common::BAG_GETID, Bag(APP, std::string(PREFIX) + "_0")), NO_MANAGER);
        std::string store = node.first->mStoreDir + "/" + APP;
        EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(store); }));
    }
}

// A beat reaches both nodes; the leader's entry falls silent and only the
// leader drops the application. Removal after Shutdown can no longer queue
// its clean task.
TEST_F(MetaReplay, SilentApplicationIsCleanedAtTheLeaderOnly)
{
    RYX_REQUIRE_ZK_SERVER();
    ASSERT_NO_FATAL_FAILURE(StartWithBags(2));
    MetaNode &leader = mGroup.Leader();
    MetaNode &follower = *mGroup.Followers()[0];
    Ref<common::HeartBeatMessage> beat(new common::HeartBeatMessage(APP, 0, "exec1", "alive", true));
    ASSERT_EQ(Call(mLeader, common::HEART_BEAT, beat), 0u);
    EXPECT_TRUE(follower.mPeer.SawText("with processName: exec1", 5000));

    ASSERT_EQ(leader.mPeer.Ask("backdate app_7_1 exec1", "BACKDATED"), "BACKDATED 1");
    ASSERT_TRUE(leader.mPeer.SawText("Application name: app_7_1 with process: exec1 heartBeat timeout ", 25000));
    EXPECT_TRUE(leader.mPeer.SawText(
        "(s) metadata not receive heartBeat message, start to clean up the metadata information", 1000));
    EXPECT_EQ(Call(mLeader, common::BAG_GETID, Bag(APP, std::string(PREFIX) + "_0")), NO_MANAGER);
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(leader.mStoreDir + "/" + APP); }));
    Ref<ShuffleBag> found(new ShuffleBag());
    EXPECT_EQ(Call(mFollowers[0], common::BAG_GETID, Bag(APP, std::string(PREFIX) + "_0"), found), 0u);
    EXPECT_EQ(found->mBagId, mBagId);
    EXPECT_TRUE(std::filesystem::exists(follower.mStoreDir + "/" + APP));
    EXPECT_FALSE(follower.mPeer.SawText("heartBeat timeout"));

    Ref<ShuffleApplication> unknown(new ShuffleApplication("app_never"));
    EXPECT_EQ(Call(mLeader, common::APP_REMOVE, unknown), 0u);
    Ref<ShuffleBagBatch> batch(new ShuffleBagBatch());
    batch->mNs = "app_8_1";
    batch->mPartName = "Spark_app_8_1_3";
    batch->mPartitionNum = 2;
    ASSERT_EQ(Call(mLeader, common::BAG_BATCH_NEW, batch), 0u);
    ASSERT_EQ(leader.mPeer.Ask("shutdown", "SHUTDOWN_ONLY"), "SHUTDOWN_ONLY 0");
    Ref<ShuffleApplication> known(new ShuffleApplication("app_8_1"));
    EXPECT_EQ(Call(mLeader, common::APP_REMOVE, known), 1u);
    EXPECT_TRUE(
        leader.mPeer.SawText("Failed to queue clean task, probably running out of memory or queue is full.", 5000));
}

}  // namespace
}  // namespace ryx::test
