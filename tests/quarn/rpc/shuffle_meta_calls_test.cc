// The metadata calls against a recording stub leader: what each sends under
// which opcode, what it returns and what its out-parameters hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/rpc/opcodes.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/util/time_counter.h"
#include "engine_test_env.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"

namespace ryx::quarn {
namespace {

using common::Ref;
using common::RYX_ERR_INVALID_ARGUMENT;
using common::RYX_ERR_META_CALL;
using common::RYX_OK;
using ryx::test::HasLine;
using ryx::test::SerializedBytes;
using ryx::test::StubRequest;
using ryx::test::StubScript;

void NoSleep(uint32_t) {}

template <typename T>
Ref<T> Decoded(const StubRequest &request)
{
    // The recorded bytes are copied into a local string whose buffer is handed to SetInputRawData.
    // Deserialize runs before that string goes out of scope.
    Ref<T> message(new T());
    std::string bytes = request.bytes;
    message->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
    EXPECT_EQ(message->Deserialize(), RYX_OK);
    return message;
}

class MetaCallsTest : public ::testing::Test {
protected:
    void Start(const std::vector<std::string> &scripts)
    {
        // The sleep hook is static, so it stays replaced for later tests in the process as well.
        ShuffleMetaRPCEngine::mRetrySleep = NoSleep;
        uint16_t port = ryx::test::FreePort();
        // The registry port is how the engine finds the stub, so it must be set before Initialize.
        ASSERT_TRUE(ryx::test::LoadRegistry(mHome, {"ryx.quarn.rpc.shuffle_meta.port = " + std::to_string(port)}));
        ASSERT_TRUE(mLeader.Start(port, scripts));
        auto record = common::MetaNodeInfo::GetInstance();
        {
            std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
            record->mLeaderIp = "127.0.0.1";
        }
        mEngine = ShuffleMetaRPCEngine::CreateInstance(5000, false, Ref<ShuffleServerRPCEngine>());
        ASSERT_EQ(mEngine->Initialize(), RYX_OK);
    }
    StubRequest Next()
    {
        StubRequest request;
        // This is an EXPECT rather than an ASSERT because the helper returns a value. A missing
        // request yields an empty StubRequest, and the opcode check that follows fails.
        EXPECT_TRUE(mLeader.NextRequest(request));
        return request;
    }

    ryx::test::LogCapture mLog;
    ryx::test::TestRyxHome mHome;
    ryx::test::EngineStub mLeader;
    Ref<ShuffleMetaRPCEngine> mEngine;
};

Ref<ShuffleBlob> BlobOneTwo()
{
    // Bag id 1 and inner id 2. The same blob is the reply payload of the listing script and the
    // input of BlobBatchUpdate, so their bytes can be compared.
    auto blob = Ref<ShuffleBlob>(new ShuffleBlob());
    blob->SetId(Ref<ShuffleBlobId>(new ShuffleBlobId(1, 2)));
    blob->SetBmId("bm-9");
    return blob;
}

std::vector<std::string> Replies()
{
    ShuffleBagIdList bags;
    bags.mStartBagId = 40;
    bags.mBagCount = 3;
    bags.mBagNamePrefix = "ab_cd";
    bags.mBagNamePrefixToBeCleanedList = {"old_1"};
    NodeInformation node;
    node.mHostName = "node9";
    HostMessage hosts;
    hosts.mHosts = {"down1"};
    ClusterCapacityMessage caps;
    caps.mCaps = {Ref<CapacityInfo>(new CapacityInfo("node7", 1024, 4096))};
    ShuffleApplicationIdList apps;
    apps.mAppIds = {"app_2"};
    BroadcastBlockInfo info;
    info.mAppId = "app_1";
    info.mBmIds = {"bm-1"};
    info.mSizes = {64};
    BlockBmInfo bm;
    bm.mBmIds = {"bm-2"};
    NodeIdResponse nodeId;
    nodeId.mNodeId = 3;
    ShuffleIdList shuffles;
    shuffles.mIds = {11};
    ShuffleBlobStateIndexList states;
    states.mBlobIndexGroup = 1;
    states.mBlobIndexStart = 5;
    states.mBlobIndexCount = 1;
    ShuffleBlobListAndTaskInfo listed;
    listed.mValueList = {SerializedBytes(*BlobOneTwo())};
    listed.mStageCompleted = true;
    listed.mRemovedNodeId = {3};
    // Three scripts give a non-zero leader code. MarkWorkerRemoved turns 2060005 into
    // RYX_ERR_META_CALL and logs it, AppRemove turns 1 into RYX_FAIL, and BagBatchNew passes
    // 2060203 through unchanged.
    return {StubScript(common::BLOB_BATCH_UPDATE, 0, 0, SerializedBytes(states)),
            StubScript(common::BLOB_LIST_MARK_READING, 0, 0, SerializedBytes(listed)),
            StubScript(common::BAG_BATCH_LIST_GET, 0, 0, SerializedBytes(bags)),
            StubScript(common::FIND_WORKER, 0, 0, SerializedBytes(node)),
            StubScript(common::GET_UNAVAILABLE_NODE_LIST, 0, 0, SerializedBytes(hosts)),
            StubScript(common::GET_MF_CAPACITY_LIST, 0, 0, SerializedBytes(caps)),
            StubScript(common::CHECK_VALID_APP, 0, 0, SerializedBytes(apps)),
            StubScript(common::BROADCAST_VAR_GET, 0, 0, SerializedBytes(info)),
            StubScript(common::BROADCAST_BLOCK_INFO_GET, 0, 0, SerializedBytes(bm)),
            StubScript(common::IS_MF_NODE, 0, 0, SerializedBytes(nodeId)),
            StubScript(common::STAGE_DAG_SET, 0, 0, SerializedBytes(shuffles)),
            StubScript(common::MARK_WORKER_REMOVED, 0, 2060005),
            StubScript(common::APP_REMOVE, 0, 1),
            StubScript(common::BAG_BATCH_NEW, 0, 2060203)};
}

TEST_F(MetaCallsTest, EveryCallSendsItsOpcodeAndFillsItsOutputs)
{
    Start(Replies());
    auto var = Ref<BroadcastVar>(new BroadcastVar());
    var->mAppId = "app_1";
    auto info = Ref<BroadcastBlockInfo>(new BroadcastBlockInfo());
    info->mAppId = "app_1";
    auto nodeReq = Ref<BroadcastRemoteNodeReq>(new BroadcastRemoteNodeReq());
    nodeReq->mAppId = "app_1";
    nodeReq->mCandidateNodes = {"127.0.0.1"};
    auto blockReq = Ref<BlockInfoRequest>(new BlockInfoRequest());
    blockReq->mAppId = "app_1";
    auto batch = Ref<ShuffleBagBatch>(new ShuffleBagBatch());
    batch->mPartName = "part_1";
    batch->mPartitionNum = 2;
    auto bmInfo = Ref<BlockBmInfo>(new BlockBmInfo());
    auto nodeId = Ref<NodeIdResponse>(new NodeIdResponse());
    auto validApps = Ref<ShuffleApplicationIdList>(new ShuffleApplicationIdList());
    auto shuffles = Ref<ShuffleIdList>(new ShuffleIdList());
    std::string host = "before";
    std::vector<std::string> hosts{"stale"};
    std::vector<std::string> capacities{"a", "b"};
    std::vector<uint32_t> stages{1, 2, 3};
    Ref<ShuffleBagIdEntry> entry;
    std::vector<std::string> toClean{"x", "y"};
    Ref<ShuffleBlobStateIndexList> states;
    auto blob = BlobOneTwo();
    auto blobs = Ref<ShuffleBlobList>(new ShuffleBlobList());
    bool completed = false;
    std::set<uint16_t> removed{9};

    // A BLOB_BATCH_UPDATE key: the blob's bag id and inner id, big-endian, then zeros to 96 bytes.
    std::string key(12, '\0');
    // The bag id takes bytes 0 to 3 and the inner id bytes 4 to 11, so ids 1 and 2 land in bytes 3
    // and 11. The 84 zero bytes that follow bring the key to 96.
    key[3] = 1;
    key[11] = 2;
    key += std::string(84, '\0');
    struct Case {
        const char *name;
        std::function<common::RyxResult()> call;
        uint16_t opcode;
        common::RyxResult expected;
        // Cases that need no field check of the sent request leave check as null.
        std::function<void(const StubRequest &)> check = nullptr;
    };
    // Each call runs once in this order and must send exactly one request, so Next pairs calls and
    // requests one to one. A call that sent nothing would shift every later opcode.
    const Case cases[] = {
        {"AppRemove", [&] { return mEngine->AppRemove("app_1"); }, common::APP_REMOVE, common::RYX_FAIL},
        {"BagBatchNew", [&] { return mEngine->BagBatchNew(batch); }, common::BAG_BATCH_NEW, 2060203},
        {"BagBatchRemove", [&] { return mEngine->BagBatchRemove(batch); }, common::BAG_BATCH_REMOVE, RYX_OK},
        {"BagListGetBatch", [&] { return mEngine->BagListGetBatch("ab_cd_ef_gh", 4, 1, entry, toClean); },
         common::BAG_BATCH_LIST_GET, RYX_OK,
         [](const StubRequest &r) { EXPECT_EQ(Decoded<ShuffleBagInfoGetRequest>(r)->mNs, "ef_gh"); }},
        {"BagListGetBatch short", [&] { return mEngine->BagListGetBatch("ab_cd", 4, 1, entry, toClean); },
         common::BAG_BATCH_LIST_GET, RYX_OK,
         [](const StubRequest &r) {
             // "ab_cd_ef_gh" sent ns "ef_gh". A two-part name like "ab_cd" sends an empty ns and
             // keeps the whole text as the name.
             auto sent = Decoded<ShuffleBagInfoGetRequest>(r);
             EXPECT_EQ(sent->mNs, "");
             EXPECT_EQ(sent->mName, "ab_cd");
         }},
        {"BlobBatchRemove", [&] { return mEngine->BlobBatchRemove("app_1", {}); }, common::BLOB_BATCH_REMOVE, RYX_OK},
        {"BlobBatchUpdate", [&] { return mEngine->BlobBatchUpdate("app_1", 7, {blob}, states); },
         common::BLOB_BATCH_UPDATE, RYX_OK,
         [&](const StubRequest &r) {
             // The update carries the application as ns, the flag 7, one 96-byte key per blob and
             // each blob's serialized bytes as the value.
             auto update = Decoded<ShuffleBlobListAndTaskInfo>(r);
             EXPECT_EQ(update->mNs, "app_1");
             EXPECT_EQ(update->mFlag, 7u);
             EXPECT_EQ(update->mKeyList, std::vector<std::string>{key});
             EXPECT_EQ(update->mValueList, std::vector<std::string>{SerializedBytes(*blob)});
         }},
        {"CASBlobListState",
         [&] {
             return mEngine->CASBlobListState(Ref<BlobListCasRequest>(new BlobListCasRequest()),
                                              Ref<ShuffleBlobStateIndexCASResultList>());
         },
         31, RYX_OK},
        {"BatchCASShuffleBlobStates",
         [&] {
             return mEngine->BatchCASShuffleBlobStates(
                 Ref<ShuffleBlobStateIndexCASList>(new ShuffleBlobStateIndexCASList()),
                 Ref<ShuffleBlobStateIndexCASResultList>());
         },
         common::BLOB_BATCH_MARK_AND_FETCH, RYX_OK},
        {"CheckValidApps", [&] { return mEngine->CheckValidApps(validApps, validApps); }, common::CHECK_VALID_APP,
         RYX_OK},
        {"HeartBeat", [&] { return mEngine->HeartBeat("app_1", 0, "p", "", true); }, common::HEART_BEAT, RYX_OK},
        {"BlobListUnderBagWithMapTaskInfo",
         [&] { return mEngine->BlobListUnderBagWithMapTaskInfo("bag_1", blobs, true, completed, removed, 5); },
         common::BLOB_LIST_MARK_READING, RYX_OK,
         [](const StubRequest &r) {
             // The mark-reading flag and reader id 5 travel unchanged in the request.
             auto sent = Decoded<BlobListBagRequest>(r);
             EXPECT_EQ(sent->mBagName, "bag_1");
             EXPECT_TRUE(sent->mMarkReading);
             EXPECT_EQ(sent->mReaderId, 5u);
         }},
        {"MarkWorkerRemoved", [&] { return mEngine->MarkWorkerRemoved("app_1", 4); }, common::MARK_WORKER_REMOVED,
         RYX_ERR_META_CALL},
        {"FindWorkerByNodeId", [&] { return mEngine->FindWorkerByNodeId("app_1", 4, host); }, common::FIND_WORKER,
         RYX_OK},
        {"MapTaskStatusUpdate", [&] { return mEngine->MapTaskStatusUpdate(Ref<MapTaskStatus>(new MapTaskStatus())); },
         common::MAP_TASK_STATUS_UPDATE, RYX_OK},
        {"SetStageShuffleId", [&] { return mEngine->SetStageShuffleId("app_1", 3, 4); }, common::STAGE_SHUFFLEID_SET,
         RYX_OK},
        {"MarkStageUseless", [&] { return mEngine->MarkStageUseless("app_1", stages, true, shuffles, 1, 2); },
         common::STAGE_DAG_SET, RYX_OK,
         [](const StubRequest &r) {
             // All three stages are sent, yet after the call the caller's vector is empty.
             EXPECT_EQ(Decoded<ShuffleStagesCompletedInfo>(r)->mChildren, (std::vector<uint32_t>{1, 2, 3}));
         }},
        {"GetUnavailableNodeList", [&] { return mEngine->GetUnavailableNodeList("app_1", hosts); },
         common::GET_UNAVAILABLE_NODE_LIST, RYX_OK},
        {"GetMfCapacityList", [&] { return mEngine->GetMfCapacityList("app_1", capacities); },
         common::GET_MF_CAPACITY_LIST, RYX_OK},
        {"BroadcastVarNew", [&] { return mEngine->BroadcastVarNew(var); }, common::BROADCAST_VAR_NEW, RYX_OK},
        {"BroadcastVarInfoGet", [&] { return mEngine->BroadcastVarInfoGet(var, info); }, common::BROADCAST_VAR_GET,
         RYX_OK},
        {"BroadcastVarRemove", [&] { return mEngine->BroadcastVarRemove(var); }, common::BROADCAST_VAR_REMOVE, RYX_OK},
        {"BroadcastVarInfoAdd", [&] { return mEngine->BroadcastVarInfoAdd(info); }, common::BROADCAST_VAR_INFO_ADD,
         RYX_OK},
        {"BroadcastBlockInfoAdd", [&] { return mEngine->BroadcastBlockInfoAdd(info); },
         common::BROADCAST_BLOCK_INFO_ADD, RYX_OK},
        {"BroadcastBlockInfoFetch", [&] { return mEngine->BroadcastBlockInfoFetch(blockReq, bmInfo); },
         common::BROADCAST_BLOCK_INFO_GET, RYX_OK},
        {"BroadcastRemoteNodeInfoGet",
         [&] { return mEngine->BroadcastRemoteNodeInfoGet(nodeReq, Ref<BroadcastRemoteNodeRsp>()); },
         common::BROADCAST_REMOTE_NODE_GET, RYX_OK},
        {"IsMfNode", [&] { return mEngine->IsMfNode(nodeReq, nodeId); }, common::IS_MF_NODE, RYX_OK},
        {"MarkStageHasFailedTask", [&] { return mEngine->MarkStageHasFailedTask("app_1", 3); },
         common::MARK_STAGE_HAS_FAILED_TASK, RYX_OK},
        {"MarkStageAllTaskDone", [&] { return mEngine->MarkStageAllTaskDone("app_1", 3); },
         common::MARK_STAGE_ALL_TASKS_DONE, RYX_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
        StubRequest request = Next();
        EXPECT_EQ(request.id, c.opcode);
        if (c.check) {
            c.check(request);
        }
    }
    // Out-parameters of the calls above.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->mStartBagId, 40u);
    EXPECT_EQ(entry->mBagPrefix, "ab_cd");
    EXPECT_EQ(toClean, std::vector<std::string>{"old_1"});
    ASSERT_TRUE(states);
    // Group 1, start 5, count 1 from the scripted reply give the assigned indexes.
    EXPECT_EQ(states->AssignedIndexes(), ShuffleBlobStateIndexList::WalkIndexes(1, 5, 1));
    ASSERT_EQ(blobs->mShuffleBlobs.size(), 1u);
    EXPECT_EQ(SerializedBytes(*blobs->mShuffleBlobs[0]), SerializedBytes(*blob));
    EXPECT_TRUE(completed);
    EXPECT_EQ(removed, std::set<uint16_t>{3});
    EXPECT_EQ(host, "node9");
    EXPECT_TRUE(stages.empty());
    EXPECT_EQ(shuffles->mIds, std::vector<uint32_t>{11});
    // The failure-free list call replaced "stale" with the reply's "down1".
    EXPECT_EQ(hosts, std::vector<std::string>{"down1"});
    // The capacity list is appended to, not replaced: "a" and "b" stay. CapacityInfo("node7",
    // 1024, 4096) is added as "node7-1024-4096".
    EXPECT_EQ(capacities, (std::vector<std::string>{"a", "b", "node7-1024-4096"}));
    EXPECT_EQ(validApps->mAppIds, std::vector<std::string>{"app_2"});
    EXPECT_EQ(info->mBmIds, std::vector<std::string>{"bm-1"});
    EXPECT_EQ(bmInfo->mBmIds, std::vector<std::string>{"bm-2"});
    EXPECT_EQ(nodeId->mNodeId, 3);
    // Leader codes become 2060009 with the code in the call's own line.
    EXPECT_TRUE(HasLine(mLog, "Rpc failed to send mark worker removed as 2060005"));
    // Only the mark-worker-removed call logs this failure line. The non-zero codes scripted for
    // AppRemove and BagBatchNew produce no such line.
    EXPECT_FALSE(HasLine(mLog, "Rpc failed to send remove app as"));
    EXPECT_FALSE(HasLine(mLog, "Rpc failed to send create bag batch as"));
}

TEST_F(MetaCallsTest, RefusedInputsSendNothing)
{
    Start({});
    std::string longest(1024, 'a');
    auto var = Ref<BroadcastVar>(new BroadcastVar());
    auto batch = Ref<ShuffleBagBatch>(new ShuffleBagBatch());
    batch->mPartName = "part_1";
    auto nodeReq = Ref<BroadcastRemoteNodeReq>(new BroadcastRemoteNodeReq());
    nodeReq->mAppId = "app_1";
    // Four ids are refused: empty, containing '.', containing ';', and 1025 characters long. Each
    // of the three calls returns RYX_ERR_INVALID_ARGUMENT for each of them.
    for (const std::string &id : {std::string(""), std::string("a.b"), std::string("a;b"), longest + "a"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(mEngine->AppRemove(id), RYX_ERR_INVALID_ARGUMENT);
        var->mAppId = id;
        EXPECT_EQ(mEngine->BroadcastVarNew(var), RYX_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(mEngine->BroadcastVarRemove(var), RYX_ERR_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(HasLine(mLog, "Application Id does not compliance with specifications in broadcast var new"));
    // The batch's partition num is left at 0, which is refused before any send.
    EXPECT_EQ(mEngine->BagBatchRemove(batch), RYX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(HasLine(mLog, "partition num is 0 in bag batch remove"));
    // The second id has inner id 0, and that alone refuses the whole batch.
    std::vector<Ref<ShuffleBlobId>> ids{Ref<ShuffleBlobId>(new ShuffleBlobId(1, 2)),
                                        Ref<ShuffleBlobId>(new ShuffleBlobId(1, 0))};
    EXPECT_EQ(mEngine->BlobBatchRemove("app_1", ids), RYX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(HasLine(mLog, "bagId or inner id == 0 in blob batch remove"));
    nodeReq->mAppId = "bad.id";
    // An application id containing '.' is refused here too; the log line checked is the one this
    // call writes.
    EXPECT_EQ(mEngine->IsMfNode(nodeReq, Ref<NodeIdResponse>()), RYX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(HasLine(mLog, "Current node is not allocated with any IP."));

    // The first request the stub sees is the id of exactly 1024 characters.
    var->mAppId = longest;
    // None of the refused calls reached the stub, so the first recorded request is this one, with
    // exactly 1024 characters.
    EXPECT_EQ(mEngine->BroadcastVarNew(var), RYX_OK);
    StubRequest request = Next();
    EXPECT_EQ(request.id, common::BROADCAST_VAR_NEW);
    EXPECT_EQ(Decoded<BroadcastVar>(request)->mAppId, longest);
}

TEST_F(MetaCallsTest, UnreachableLeaderLeavesOutputsAsTheCallsSay)
{
    Start({});
    // With the leader killed every call below fails to connect. The OOB retry sleep is disabled so
    // the retries return at once.
    mLeader.Kill(SIGKILL);
    rpc::OobSetRetrySleep([](uint32_t) {});
    std::vector<std::string> hosts{"stale"};
    EXPECT_EQ(mEngine->GetUnavailableNodeList("app_1", hosts), RYX_ERR_META_CALL);
    // On failure the host list is cleared, while FindWorkerByNodeId leaves its string untouched.
    EXPECT_TRUE(hosts.empty());
    std::string host = "kept";
    EXPECT_EQ(mEngine->FindWorkerByNodeId("app_1", 4, host), RYX_ERR_META_CALL);
    EXPECT_EQ(host, "kept");
    EXPECT_TRUE(HasLine(mLog, "Rpc failed to send find worker message as 2020021"));
    std::vector<uint32_t> stages{1, 2};
    EXPECT_EQ(mEngine->MarkStageUseless("app_1", stages, false, Ref<ShuffleIdList>(), 0, 0), RYX_ERR_META_CALL);
    // The stage vector is emptied even though the call failed.
    EXPECT_TRUE(stages.empty());
    auto blobs = Ref<ShuffleBlobList>(new ShuffleBlobList());
    bool completed = true;
    std::set<uint16_t> removed{9};
    EXPECT_EQ(mEngine->BlobListUnderBagWithMapTaskInfo("bag_1", blobs, false, completed, removed, 0),
              RYX_ERR_META_CALL);
    EXPECT_TRUE(blobs->mShuffleBlobs.empty());
    // On failure the listing clears the blobs and resets completed to false, but keeps the
    // removed-node set at {9}.
    EXPECT_FALSE(completed);
    EXPECT_EQ(removed, std::set<uint16_t>{9});
    // Resets the sleep hook set above so later tests use the default.
    rpc::OobSetRetrySleep(nullptr);
}

}  // namespace
}  // namespace ryx::quarn

namespace ryx::quarn {
namespace {

TEST_F(MetaCallsTest, TimeCountLineFollowsTheProfilingLevel)
{
    ShuffleBlobListAndTaskInfo reply;
    reply.mTimeCount = " leader=7";
    Start({StubScript(common::BLOB_LIST_MARK_READING, 0, 0, SerializedBytes(reply))});
    for (uint8_t level : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(level));
        // The time-count level is process-wide, so it is set per iteration and reset to 0 at the
        // end.
        common::TimeCounter::SetTimeCountLevel(level);
        auto blobs = Ref<ShuffleBlobList>(new ShuffleBlobList());
        bool completed = false;
        std::set<uint16_t> removed;
        // A distinct bag per level ensures the search finds only this iteration's line, since the
        // captured log keeps growing.
        std::string bag = "bag_" + std::to_string(level);
        ASSERT_EQ(mEngine->BlobListUnderBagWithMapTaskInfo(bag, blobs, true, completed, removed, 1), RYX_OK);
        EXPECT_TRUE(completed);
        auto texts = mLog.Texts();
        auto line = std::find_if(texts.begin(), texts.end(), [&](const std::string &t) {
            return t.find("TimeCount BLOB_LIST_MARK for bag " + bag + ":") != std::string::npos;
        });
        if (level == 0) {
            EXPECT_EQ(line, texts.end());
            continue;
        }
        ASSERT_NE(line, texts.end());
        EXPECT_NE(line->find(" leader=7"), std::string::npos);
        // At level 1 the line contains " rpc_call 0 ", and at level 2 it does not. The leader's "
        // leader=7" text appears at both levels.
        bool engineTimes = line->find(" rpc_call 0 ") == std::string::npos;
        EXPECT_EQ(engineTimes, level == 2) << *line;
    }
    common::TimeCounter::SetTimeCountLevel(0);
}

}  // namespace
}  // namespace ryx::quarn
