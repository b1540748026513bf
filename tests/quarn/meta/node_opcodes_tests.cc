// The application, heart-beat and node opcodes through a real metadata
// server on loopback (security off), with node records from the fixture
// ZooKeeper server: workers a, b and c; records 1 -> a and 3 -> c.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cluster/cluster_status_manager.h"
#include "cluster/cluster_test_util.h"
#include "cluster/heart_beat_manager.h"
#include "comm/secured/ucx/secured_server.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/rpc/rpc_result.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/meta/meta_result.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"
#include "support/free_port.h"

namespace ryx::quarn {
namespace {

using common::RpcEngine;
using Ids = std::vector<std::string>;

// Where silence is the expected answer.
constexpr int64_t SILENCE_MS = 2000;

// Wraps application ids in the request message that CHECK_VALID_APP takes.
Ref<ShuffleApplicationIdList> IdList(const Ids &ids)
{
    Ref<ShuffleApplicationIdList> list = new ShuffleApplicationIdList();
    list->mAppIds = ids;
    return list;
}

// Wraps candidate addresses in the request that IS_MF_NODE takes.
Ref<BroadcastRemoteNodeReq> Candidates(const Ids &addresses)
{
    Ref<BroadcastRemoteNodeReq> request = new BroadcastRemoteNodeReq();
    request->mCandidateNodes = addresses;
    return request;
}

// Reads through GetOrCreateManager, so a missing entry is created instead of read as null. Service
// type 0 and "exec1" match the heart beats sent below.
int64_t LastBeat(const std::string &app)
{
    return cluster::HeartBeatManager::GetOrCreateManager(0, app, "exec1")->mLastHeartBeatTime.load();
}

// A loopback client sends each opcode to a handler built over a factory with two managers, app_7_1
// and app_7_2, where app_7_2 is marked corrupted. The cluster status manager reads the workers
// file and the ZooKeeper node records, and the test waits until its unavailable list settles
// before any call.
TEST(MetaNodeOpcodesTest, ApplicationHeartBeatAndNodeQuestions)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_CLUSTER_FRESH_PROCESS({
        test::CaseProcess proc;
        test::ZkRawClient zk(proc.hosts);
        ASSERT_TRUE(zk.Ok());
        ASSERT_EQ(zk.CreateAll("/mf/node/1", test::NodeRecord(7001, "10.0.0.1", "a")), 0);
        ASSERT_EQ(zk.CreateAll("/mf/capacity/1", test::CapacityRecord(100, 10, 1700000000)), 0);
        ASSERT_EQ(zk.CreateAll("/mf/node/3", test::NodeRecord(7003, "10.0.0.3", "c")), 0);
        ASSERT_EQ(zk.CreateAll("/mf/capacity/3", test::CapacityRecord(300, 30, 1700000000)), 0);
        std::string workers = proc.home->Path() + "/conf/workers";
        std::ofstream(workers) << "a\nb\nc\n";
        Ref<cluster::ClusterStatusManager> status = cluster::ClusterStatusManager::GetInstance();
        ASSERT_EQ(status->Initialize(workers), 0u);
        ASSERT_EQ(status->StartGetClusterStatusThread(), 0u);
        ASSERT_TRUE(
            test::WaitFor([&] { return status->GetUnavailableNodeList() == Ids{"b"}; }, std::chrono::seconds(12)));

        std::string store = proc.home->Path() + "/leveldb";
        ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
        Ref<ShuffleMetaManagerFactory> factory = new ShuffleMetaManagerFactory();
        uint16_t port = test::FreePort();
        Ref<ShuffleMetadataManager> known;
        Ref<ShuffleMetadataManager> corrupted;
        ASSERT_EQ(factory->GetOrCreateManager("app_7_1", store, "127.0.0.1:" + std::to_string(port), {}, known), 0u);
        ASSERT_EQ(factory->GetOrCreateManager("app_7_2", store, "127.0.0.1:" + std::to_string(port), {}, corrupted),
                  0u);
        corrupted->mCorrupted.store(true);
        Ref<cluster::ClusterStatusManager> handed = status;
        Ref<ShuffleMetadataRequestHandler> handler = new ShuffleMetadataRequestHandler(store, factory, nullptr, handed);
        ASSERT_EQ(handler->Initialize("127.0.0.1", port, 5000), 0u);
        ASSERT_TRUE(handler->mServer->Start());
        Ref<RpcEngine> client = new RpcEngine();
        ASSERT_EQ(client->Initialize("127.0.0.1", port, 5000, false, false, {}), 0u);

        // CHECK_VALID_APP: the ids without a manager, in order, duplicates kept.
        for (const auto &[ask, want] :
             std::vector<std::pair<Ids, Ids>>{{{"a", "app_7_1", "a"}, {"a", "a"}}, {{}, {}}}) {
            // A fresh reply for each row, so an earlier answer cannot satisfy the check.
            Ref<ShuffleApplicationIdList> reply = new ShuffleApplicationIdList();
            // In the first row, app_7_1 has a manager and is dropped, while both "a" entries come
            // back.
            EXPECT_EQ(client->SyncRpcCall(common::CHECK_VALID_APP, IdList(ask), reply, 0), 0u);
            EXPECT_EQ(reply->mAppIds, want);
        }

        // Refused identifiers are not answered at all.
        Ref<ShuffleApplicationIdList> unread = new ShuffleApplicationIdList();
        EXPECT_EQ(client->SyncRpcCall(common::CHECK_VALID_APP, IdList({"app_7_1", "a.b"}), unread, SILENCE_MS),
                  common::RYX_ERR_RPC_TIMEOUT);
        Ref<common::HeartBeatMessage> noContent = new common::HeartBeatMessage("app_7_1", 0, "exec1", "", true);
        EXPECT_EQ(client->SyncRpcCall(common::HEART_BEAT, noContent, nullptr, SILENCE_MS), common::RYX_ERR_RPC_TIMEOUT);

        // HEART_BEAT: an unknown application is answered 0, a corrupted one 2060407.
        for (const auto &[app, want] :
             std::vector<std::pair<std::string, common::RyxResult>>{{"app9", 0}, {"app_7_2", RYX_ERR_META_CORRUPTED}}) {
            // app9 has no manager in the factory, yet it is answered 0; app_7_2 has a manager
            // flagged corrupted.
            Ref<common::HeartBeatMessage> beat = new common::HeartBeatMessage(app, 0, "exec1", "c1", true);
            EXPECT_EQ(client->SyncRpcCall(common::HEART_BEAT, beat, nullptr, 0), want) << app;
        }
        // The alive flag refreshes the entry; a cleared flag removes it.
        int64_t stale = std::time(nullptr) - 400;
        Ref<common::HeartBeatMessage> alive = new common::HeartBeatMessage("app_7_1", 0, "exec1", "c1", true);
        ASSERT_EQ(client->SyncRpcCall(common::HEART_BEAT, alive, nullptr, 0), 0u);
        auto entry = cluster::HeartBeatManager::GetOrCreateManager(0, "app_7_1", "exec1");
        entry->mLastHeartBeatTime.store(stale);
        ASSERT_EQ(client->SyncRpcCall(common::HEART_BEAT, alive, nullptr, 0), 0u);
        EXPECT_GT(LastBeat("app_7_1"), stale + 300);
        Ref<common::HeartBeatMessage> gone = new common::HeartBeatMessage("app_7_1", 0, "exec1", "c1", false);
        ASSERT_EQ(client->SyncRpcCall(common::HEART_BEAT, gone, nullptr, 0), 0u);
        EXPECT_NE(cluster::HeartBeatManager::GetOrCreateManager(0, "app_7_1", "exec1").Get(), entry.Get());
        cluster::HeartBeatManager::RemoveManagersByPrefix("app_7_1");

        // GET_UNAVAILABLE_NODE_LIST gives the same hosts for any application.
        for (const char *app : {"app_7_1", "x"}) {
            // Both the application name and an unknown name get the list the status thread was
            // waited on to produce.
            Ref<HostMessage> hosts = new HostMessage();
            EXPECT_EQ(client->SyncRpcCall(common::GET_UNAVAILABLE_NODE_LIST, new ShuffleApplication(app), hosts, 0),
                      0u);
            EXPECT_EQ(hosts->mHosts, Ids{"b"}) << app;
        }

        // IS_MF_NODE: the first registered address of the list wins.
        struct MfRow {
            // The candidate addresses, and the answer expected for them.
            Ids addresses;
            // -1 when no candidate address is registered.
            int32_t nodeId;
            bool isMfNode;
        };
        for (const auto &row : {MfRow{{"10.9.9.9", "10.0.0.3"}, 3, true}, MfRow{{}, -1, false},
                                MfRow{{"10.0.0.2"}, -1, false}, MfRow{{"10.0.0.3", "10.0.0.1"}, 3, true}}) {
            Ref<NodeIdResponse> reply = new NodeIdResponse();
            // The call must succeed even when no node matches; the miss is carried in the reply
            // fields.
            EXPECT_EQ(client->SyncRpcCall(common::IS_MF_NODE, Candidates(row.addresses), reply, 0), 0u);
            EXPECT_EQ(reply->mNodeId, row.nodeId);
            EXPECT_EQ(reply->mIsMfNode, row.isMfNode);
        }

        // GET_MF_CAPACITY_LIST: the online nodes by id, the request's id echoed.
        Ref<ClusterCapacityMessage> caps = new ClusterCapacityMessage();
        caps->mNs = "stale";
        EXPECT_EQ(client->SyncRpcCall(common::GET_MF_CAPACITY_LIST, new ShuffleApplication(""), caps, 0), 0u);
        EXPECT_EQ(caps->mNs, "");
        ASSERT_EQ(caps->mCaps.size(), 2u);
        EXPECT_EQ(caps->mCaps[0]->mHost, "a");
        EXPECT_EQ(caps->mCaps[0]->mTotal, 100u);
        EXPECT_EQ(caps->mCaps[0]->mUsed, 10u);
        EXPECT_EQ(caps->mCaps[1]->mHost, "c");
        EXPECT_EQ(caps->mCaps[1]->mTotal, 300u);
        EXPECT_EQ(caps->mCaps[1]->mUsed, 30u);

        client = nullptr;
        handler = nullptr;
        known = nullptr;
        corrupted = nullptr;
        factory = nullptr;
        status->Stop();
    });
}

}  // namespace
}  // namespace ryx::quarn
