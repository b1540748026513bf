// The metadata service on real meta nodes (meta_service_node processes)
// against the fixture ZooKeeper server, driven by engine clients (and, for a
// bag batch's removal, the shuffle client's metadata engine).
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/meta_node_info.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/opcodes.h"
#include "common/util/configuration.h"
#include "common/util/functions.h"
#include "meta_fixture.h"
#include "meta_node_fixture.h"
#include "security/kdc_env.h"
#include "security/keystore_support.h"
#include "support/log_capture.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_stage.h"
#include "quarn/message/shuffle/task_attempt_status.h"
#include "quarn/meta/meta_store_dir.h"
#include "quarn/meta/node_executor.h"
#include "quarn/meta/shuffle_metadata_request_handler.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/sdk/shuffle/base/bag_batch_removal.h"

namespace ryx::test {
namespace {

using common::Ref;
using namespace ryx::quarn;

// Answer word for a request whose application has no manager on the node: the app9 request before
// any bag exists and the requests after APP_REMOVE both get it.
constexpr uint32_t NO_MANAGER = 2060205;
// PREFIX is "Spark_" + APP + "_3"; the handler takes the application id back out of such a prefix
// (see the last case).
const char *const APP = "app_7_1";
const char *const PREFIX = "Spark_app_7_1_3";

// A started single node that leads and serves.
class OneMetaNode : public testing::Test {
protected:
    // With plainClient false the case makes its own clients.
    void StartNode(const std::vector<std::pair<std::string, std::string>> &conf = {}, bool plainClient = true)
    {
        MetaNodeOptions options;
        options.extraConf = conf;
        // The node gets the case's ZooKeeper hosts and a loopback address; extra configuration
        // lines go into its home.
        mNode = std::make_unique<MetaNode>(CaseHosts(), "127.0.0.1", options);
        ASSERT_TRUE(mNode->Start());
        // Waiting for state 1, 1 before any client is made keeps requests away from a node that
        // has not yet reported itself ready.
        ASSERT_TRUE(mNode->WaitState(1, 1));
        if (plainClient) {
            mClient = mNode->Client();
            ASSERT_NE(mClient, nullptr);
        }
    }
    void TearDown() override
    {
        // The client is dropped before SIGTERM so it holds no connection while the node shuts
        // down.
        mClient = nullptr;
        if (mNode != nullptr) {
            mNode->mPeer.Signal(SIGTERM);
            // The node program exits 0 only when the shutdowns of both its services succeed, so
            // this checks a clean stop too.
            EXPECT_EQ(mNode->mPeer.WaitExit(30000), 0);
        }
    }
    // The reply defaults to the null message for requests whose answer body the case does not
    // read; the result is the answer word, with a 5 s timeout.
    uint32_t Call(uint16_t opcode, const Ref<common::BaseMessage> &request,
                  const Ref<common::BaseMessage> &reply = common::BaseMessage::gNullPtr)
    {
        return mClient->SyncRpcCall(opcode, request, reply, 5000);
    }
    // Sends a bag batch of count partitions named part in namespace ns; only the answer word comes
    // back.
    uint32_t NewBags(const std::string &ns, const std::string &part, uint32_t count)
    {
        Ref<ShuffleBagBatch> batch(new ShuffleBagBatch());
        batch->mNs = ns;
        batch->mPartName = part;
        batch->mPartitionNum = count;
        return Call(common::BAG_BATCH_NEW, batch);
    }

    std::unique_ptr<MetaNode> mNode;
    Ref<common::RpcEngine> mClient;
};

// Start-up empties the store directory an earlier run made (its marker
// says so), both fronts answer, the audit records come in order, and
// SIGTERM stops the service.
TEST_F(OneMetaNode, StartsEmptiesTheStoreAndStops)
{
    // The case is skipped when no fixture ZooKeeper server is available.
    RYX_REQUIRE_ZK_SERVER();
    MetaNodeOptions options;
    // The node is built but not started, so its store directory can first be given an old
    // application directory and the marker.
    mNode = std::make_unique<MetaNode>(CaseHosts(), "127.0.0.1", options);
    std::filesystem::create_directories(mNode->mStoreDir + "/app_old");
    std::ofstream(mNode->mStoreDir + "/app_old/CURRENT") << "x";
    std::ofstream(mNode->mStoreDir + "/" + MetaStoreDir::MARKER_NAME) << "x";
    ASSERT_TRUE(mNode->Start());
    struct stat info {};
    ASSERT_EQ(stat(mNode->mStoreDir.c_str(), &info), 0);
    // Start-up leaves the store directory readable by the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Only the marker survives; the old application directory and its CURRENT file are gone.
    EXPECT_EQ(mNode->StoreEntries(), std::vector<std::string>{MetaStoreDir::MARKER_NAME});
    ASSERT_EQ(stat((mNode->mStoreDir + "/" + MetaStoreDir::MARKER_NAME).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 1);  // the earlier run's marker stays as it was
    ASSERT_TRUE(mNode->WaitState(1, 1));
    mClient = mNode->Client();
    ASSERT_NE(mClient, nullptr);

    Ref<UsingTimeRequest> usingTime(new UsingTimeRequest());
    Ref<TimeStamp> stamp(new TimeStamp());
    EXPECT_EQ(Call(101, usingTime, stamp), 0u);
    EXPECT_EQ(stamp->mHandleTimeStamp, "NA");
    EXPECT_EQ(stamp->mKvTimeStamp, "");
    EXPECT_EQ(stamp->mEngineTimeStamp, "");

    Ref<ShuffleBag> bag(new ShuffleBag());
    bag->mNs = "app9";
    bag->mName = "Spark_app9_1_3_0";
    // No batch was ever made for app9, so it has no manager; the refusal is also logged with the
    // opcode.
    EXPECT_EQ(Call(common::BAG_GETID, bag), NO_MANAGER);
    EXPECT_TRUE(mNode->mPeer.SawText("Expired request with opcode 1 as not exist meta instance for app9", 5000));

    std::string pid = std::to_string(mNode->mPeer.Pid());
    std::string audit = mNode->AuditLog();
    // Each record is found at its first occurrence under this process id, so the order checks
    // compare where the three start records first appear.
    size_t handler = audit.find("[" + pid + "][start][ShuffleMetadataRequestHandler][SUCCESS]");
    size_t tcp = audit.find("[" + pid + "][start][ShuffleTcpService][SUCCESS]");
    size_t service = audit.find("[" + pid + "][start][ShuffleMetaService][SUCCESS]");
    ASSERT_NE(handler, std::string::npos) << audit;
    ASSERT_NE(tcp, std::string::npos) << audit;
    ASSERT_NE(service, std::string::npos) << audit;
    EXPECT_LT(handler, tcp);
    EXPECT_LT(tcp, service);

    mClient = nullptr;
    auto started = std::chrono::steady_clock::now();
    mNode->mPeer.Signal(SIGTERM);
    EXPECT_EQ(mNode->mPeer.WaitExit(30000), 0);
    // The stop must finish well inside the 30 s the wait allows.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_TRUE(mNode->mPeer.SawText("Success to stop shuffle meta service", 5000));
    EXPECT_NE(mNode->AuditLog().find("[" + pid + "][stop][ShuffleMetaService][SUCCESS]"), std::string::npos);
    // Resetting the node here keeps TearDown from signalling a process that has already exited.
    mNode = nullptr;
}

// Requests that are refused before any manager exists, and requests the
// metadata refuses, which leave their application usable; each row is
// answered once, or not at all.
TEST_F(OneMetaNode, DispatchRefusalsAndRefusedRequestsKeepTheApplication)
{
    RYX_REQUIRE_ZK_SERVER();
    ASSERT_NO_FATAL_FAILURE(StartNode());
    // Opcode 3 has no handler; a bad identifier gets no answer.
    char nothing = 0;
    // The short 2 s timeouts keep these two cases quick, since neither request is answered.
    EXPECT_NE(mClient->SyncRpcCall(common::BAG_BATCH_GETID, &nothing, 1, 2000), 0u);
    Ref<ShuffleBlobListAndTaskInfo> badNs(new ShuffleBlobListAndTaskInfo());
    badNs->mNs = "a.b";
    EXPECT_NE(mClient->SyncRpcCall(common::BLOB_BATCH_UPDATE, badNs, common::BaseMessage::gNullPtr, 2000), 0u);

    // Garbage after the version word: one answer, the parse step's.
    char garbage[3] = {'\x7f', '\x01', '\x02'};
    // The request starts with a valid version byte, so it reaches parsing and is answered once,
    // with the parse step's word.
    EXPECT_EQ(mClient->SyncRpcCall(common::BLOB_BATCH_UPDATE, garbage, sizeof(garbage), 5000), 2020015u);
    EXPECT_TRUE(mNode->mPeer.SawText("Failed to parse blob batch update request", 5000));

    // Bag creation: not ready, then a part that does not hold the namespace.
    ASSERT_EQ(mNode->mPeer.Ask("ready 0", "READY_SET"), "READY_SET");
    EXPECT_EQ(NewBags(APP, PREFIX, 4), 2060203u);
    // The refused creation wrote nothing: the store still holds only the marker.
    EXPECT_EQ(mNode->StoreEntries(), std::vector<std::string>{MetaStoreDir::MARKER_NAME});
    ASSERT_EQ(mNode->mPeer.Ask("ready 1", "READY_SET"), "READY_SET");
    // "other_0" does not contain APP, so the batch is refused with 1.
    EXPECT_EQ(NewBags(APP, "other_0", 4), 1u);
    EXPECT_TRUE(mNode->mPeer.SawText("Request namespace in bag batch new is not substr of partName", 5000));

    // "Spark_" alone names no application.
    Ref<ShuffleStage> stage(new ShuffleStage("Spark_", 2, 3));
    // "Spark_" carries nothing after the prefix, so both stage requests are refused with 1, and
    // the log names the id.
    EXPECT_EQ(Call(common::STAGE_SHUFFLEID_SET, stage), 1u);
    Ref<StageInfo> failed(new StageInfo());
    failed->mAppId = "Spark_";
    EXPECT_EQ(Call(common::MARK_STAGE_HAS_FAILED_TASK, failed), 1u);
    EXPECT_TRUE(mNode->mPeer.SawText("Invalid appId as Spark_", 5000));

    // A refused status and a listing of a removed bag batch get their own
    // answer; the application's bags are still there.
    struct Row {
        const char *app;
        bool listing;
    };
    // Each row uses its own application, so one row's refused request cannot hide a failure in the
    // other.
    for (const Row &row : {Row{"app_7_1", false}, Row{"app_8_1", true}}) {
        SCOPED_TRACE(row.app);
        std::string app = row.app;
        ASSERT_EQ(NewBags(app, "Spark_" + app + "_3", 4), 0u);
        if (row.listing) {
            // A second batch, _9, is made and removed, so its listing reaches an application that
            // exists but has no such batch.
            Ref<ShuffleBagBatch> gone(new ShuffleBagBatch());
            gone->mNs = app;
            gone->mPartName = "Spark_" + app + "_9";
            gone->mPartitionNum = 2;
            ASSERT_EQ(Call(common::BAG_BATCH_NEW, gone), 0u);
            ASSERT_EQ(Call(common::BAG_BATCH_REMOVE, gone), 0u);
            Ref<ShuffleBagInfoGetRequest> list(new ShuffleBagInfoGetRequest());
            list->mNs = app;
            list->mName = gone->mPartName;
            EXPECT_EQ(Call(common::BAG_BATCH_LIST_GET, list), 2060405u);
        } else {
            Ref<MapTaskStatus> status(new MapTaskStatus());
            status->mAppId = app;
            status->mAttemptStatus = 2;
            EXPECT_EQ(Call(common::MAP_TASK_STATUS_UPDATE, status), 2060405u);
        }
        // After the refusal the application's first batch still answers, which shows the refused
        // request did not drop the manager.
        Ref<ShuffleBag> bag(new ShuffleBag());
        bag->mNs = app;
        bag->mName = "Spark_" + app + "_3_0";
        Ref<ShuffleBag> found(new ShuffleBag());
        EXPECT_EQ(Call(common::BAG_GETID, bag, found), 0u);
        Ref<MapTaskStatus> started(new MapTaskStatus());
        started->mAppId = app;
        started->mAttemptStatus = 0;
        EXPECT_EQ(Call(common::MAP_TASK_STATUS_UPDATE, started), 0u);
        Ref<ShuffleApplication> remove(new ShuffleApplication(app));
        // Removing the application is what makes BAG_GETID answer NO_MANAGER, so the manager lived
        // up to this point.
        EXPECT_EQ(Call(common::APP_REMOVE, remove), 0u);
        EXPECT_EQ(Call(common::BAG_GETID, bag), NO_MANAGER);
    }
    // A timeout of 0 checks only the output already seen: no row was treated as corrupted
    // metadata.
    EXPECT_FALSE(mNode->mPeer.SawText("as corrupted meta data for", 0));

    // A node without executors is only an answer, not a corruption.
    ASSERT_EQ(NewBags(APP, PREFIX, 4), 0u);
    Ref<MapTaskStatus> executors(new MapTaskStatus());
    executors->mAppId = APP;
    // Node 77 never reported an executor, so the listing gets an answer word and not a corruption.
    executors->mNodeId = 77;
    EXPECT_EQ(Call(common::EXECUTORS_GET, executors), 2060405u);
    Ref<ShuffleBlobStateIndexCASList> cas(new ShuffleBlobStateIndexCASList());
    cas->mNs = APP;
    // Mode 2 with no indexes is refused with its own word, and the bag lookup after it shows the
    // application still serves.
    cas->mCasMode = 2;
    EXPECT_EQ(Call(common::BLOB_BATCH_MARK_AND_FETCH, cas), 2020003u);
    Ref<ShuffleBag> bag(new ShuffleBag());
    bag->mNs = APP;
    bag->mName = std::string(PREFIX) + "_1";
    Ref<ShuffleBag> found(new ShuffleBag());
    EXPECT_EQ(Call(common::BAG_GETID, bag, found), 0u);
}

// Bags, blobs and stages of one application on one node, profiling level 1.
TEST_F(OneMetaNode, BagsBlobsAndStages)
{
    RYX_REQUIRE_ZK_SERVER();
    // The node program reads this level into TimeCounter before the services start, which makes
    // replies carry time counts.
    ASSERT_NO_FATAL_FAILURE(StartNode({{"ryx.quarn.shuffle.profile.level", "1"}}));
    ASSERT_EQ(NewBags(APP, PREFIX, 4), 0u);
    Ref<ShuffleBagInfoGetRequest> listRequest(new ShuffleBagInfoGetRequest());
    listRequest->mNs = APP;
    listRequest->mName = PREFIX;
    listRequest->mStageId = 2;
    Ref<ShuffleBagIdList> list(new ShuffleBagIdList());
    ASSERT_EQ(Call(common::BAG_BATCH_LIST_GET, listRequest, list), 0u);
    EXPECT_EQ(list->mBagCount, 4u);
    EXPECT_EQ(list->mBagNamePrefix, PREFIX);

    Ref<ShuffleBag> bag(new ShuffleBag());
    bag->mNs = APP;
    bag->mName = std::string(PREFIX) + "_2";
    Ref<ShuffleBag> found(new ShuffleBag());
    ASSERT_EQ(Call(common::BAG_GETID, bag, found), 0u);
    // Bags of a batch take consecutive ids from mStartBagId, so _2 is the start plus 2.
    EXPECT_EQ(found->mBagId, list->mStartBagId + 2);
    // The reply carries the id only; name and namespace stay empty.
    EXPECT_EQ(found->mName, "");
    EXPECT_EQ(found->mNs, "");
    Ref<ShuffleBag> unknown(new ShuffleBag());
    unknown->mNs = APP;
    unknown->mName = "Spark_app_7_1_8_0";
    // Shuffle 8 has no batch, so the name is refused with 1.
    EXPECT_EQ(Call(common::BAG_GETID, unknown), 1u);

    // Three blobs of partition 0.
    Ref<ShuffleBlobListAndTaskInfo> update(new ShuffleBlobListAndTaskInfo());
    update->mNs = APP;
    for (uint64_t id = 1; id <= 3; ++id) {
        // All three keys use the batch's first bag, stage 2 and partition 0, so they are listed
        // under the _0 bag below.
        update->mKeyList.push_back(quarn::metatest::BlobKey(list->mStartBagId, 2, 0, id));
        update->mValueList.push_back(quarn::metatest::BlobRecord(id));
    }
    Ref<ShuffleBlobStateIndexList> indexes(new ShuffleBlobStateIndexList());
    ASSERT_EQ(Call(common::BLOB_BATCH_UPDATE, update, indexes), 0u);
    EXPECT_EQ(indexes->mBlobIndexCount, 3u);
    // With profiling at level 1 the time count starts with these stage names, each at 0; rfind at
    // position 0 is a prefix test.
    EXPECT_EQ(indexes->mTimeCount.rfind(" m_des 0 m_mgr_get 0 m_rep_do 0 m_index_get 0 m_db_put ", 0), 0u)
        << indexes->mTimeCount;
    std::vector<uint32_t> states = indexes->AssignedIndexes();
    ASSERT_EQ(states.size(), 3u);

    // Sends one mark-and-fetch list in the given mode and returns the answer word; the states go
    // back through answers.
    auto markAndFetch = [&](uint8_t mode, std::vector<uint32_t> which, std::vector<uint8_t> &answers) {
        Ref<ShuffleBlobStateIndexCASList> cas(new ShuffleBlobStateIndexCASList());
        cas->mNs = APP;
        cas->mCasMode = mode;
        cas->mBlobIndex = std::move(which);
        Ref<ShuffleBlobStateIndexCASResultList> result(new ShuffleBlobStateIndexCASResultList());
        uint32_t word = Call(common::BLOB_BATCH_MARK_AND_FETCH, cas, result);
        answers = result->mBlobStates;
        return word;
    };
    std::vector<uint8_t> answers;
    ASSERT_EQ(markAndFetch(0, {states[0]}, answers), 0u);
    EXPECT_EQ(answers, (std::vector<uint8_t>{1}));

    // Reader 5 lists the _0 bag and marks it as being read in the same request.
    Ref<BlobListBagRequest> reading(new BlobListBagRequest());
    reading->mBagName = std::string(PREFIX) + "_0";
    reading->mMarkReading = true;
    reading->mReaderId = 5;
    Ref<ShuffleBlobListAndTaskInfo> listed(new ShuffleBlobListAndTaskInfo());
    ASSERT_EQ(Call(common::BLOB_LIST_MARK_READING, reading, listed), 0u);
    EXPECT_EQ(listed->mFlag, 2u);
    ASSERT_EQ(listed->mValueList.size(), 3u);
    std::vector<uint32_t> stateBytes;
    for (const auto &value : listed->mValueList) {
        stateBytes.push_back(quarn::metatest::StateByteOf(value));
    }
    // The first blob's state byte differs from the other two because it was claimed at 573.
    EXPECT_EQ(stateBytes, (std::vector<uint32_t>{66, 64, 64}));

    // Once the bag has been marked as being read, a fresh claim of an unclaimed blob answers 0.
    ASSERT_EQ(markAndFetch(0, {states[1]}, answers), 0u);
    EXPECT_EQ(answers, (std::vector<uint8_t>{0}));
    Ref<BlobListCasRequest> listCas(new BlobListCasRequest());
    listCas->mBagName = std::string(PREFIX) + "_0";
    listCas->mReaderId = 6;
    listCas->mBlobIndexes = {states[0], states[1]};
    Ref<ShuffleBlobStateIndexCASResultList> casAnswers(new ShuffleBlobStateIndexCASResultList());
    // BLOB_LIST_CAS is the handler's own opcode constant, not one of the common ones.
    ASSERT_EQ(Call(ShuffleMetadataRequestHandler::BLOB_LIST_CAS, listCas, casAnswers), 0u);
    EXPECT_EQ(casAnswers->mBlobStates, (std::vector<uint8_t>{1, 0}));
    // Mode 1 fills no states, so the answer list stays empty.
    ASSERT_EQ(markAndFetch(1, {states[0]}, answers), 0u);
    EXPECT_TRUE(answers.empty());

    // A prefix whose shuffle id is not a number answers 1 and harms nothing.
    ASSERT_EQ(NewBags(APP, "Spark_app_7_1_x", 2), 0u);
    Ref<BlobListBagRequest> badShuffle(new BlobListBagRequest());
    badShuffle->mBagName = "Spark_app_7_1_x_0";
    EXPECT_EQ(Call(common::BLOB_LIST_MARK_READING, badShuffle), 1u);

    Ref<WorkerRemovedNotification> removed(new WorkerRemovedNotification());
    removed->mAppName = APP;
    removed->mNodeId = 5;
    ASSERT_EQ(Call(common::MARK_WORKER_REMOVED, removed), 0u);
    // The same request, now without marking, only lists, and its reply carries the removed nodes.
    reading->mMarkReading = false;
    Ref<ShuffleBlobListAndTaskInfo> again(new ShuffleBlobListAndTaskInfo());
    ASSERT_EQ(Call(common::BLOB_LIST_MARK_READING, reading, again), 0u);
    EXPECT_EQ(again->mRemovedNodeId.count(5), 1u);

    Ref<MapTaskStatus> status(new MapTaskStatus());
    status->mAppId = APP;
    status->mAttemptStatus = 1;
    status->mNodeId = 4;
    status->mExecutorId = 9;
    ASSERT_EQ(Call(common::MAP_TASK_STATUS_UPDATE, status), 0u);
    Ref<NodeExecutor> executors(new NodeExecutor());
    // The status message is sent again as the query; node 4 has the single executor 9 reported
    // just before.
    ASSERT_EQ(Call(common::EXECUTORS_GET, status, executors), 0u);
    EXPECT_EQ(executors->mExecutors, (std::vector<uint32_t>{9}));

    Ref<ShuffleStage> stage(new ShuffleStage("Spark_" + std::string(APP), 2, 3));
    // Stage 2 is set to shuffle 3 here, so the completed child 2 below yields shuffle 3.
    ASSERT_EQ(Call(common::STAGE_SHUFFLEID_SET, stage), 0u);
    Ref<ShuffleStagesCompletedInfo> done(new ShuffleStagesCompletedInfo());
    done->mAppId = "Spark_" + std::string(APP);
    done->mChildren = {2};
    done->mCleanCount = 4;
    done->mCleanKey = 5;
    Ref<ShuffleIdList> shuffles(new ShuffleIdList());
    ASSERT_EQ(Call(common::STAGE_DAG_SET, done, shuffles), 0u);
    EXPECT_EQ(shuffles->mIds, (std::vector<uint32_t>{3}));
    // The reading clean task runs on the cleaner's thread.
    EXPECT_TRUE(WaitFor(
        [&] {
            std::vector<uint8_t> claimed;
            return markAndFetch(0, {states[2]}, claimed) == 0 && claimed == std::vector<uint8_t>{1};
        },
        std::chrono::seconds(10)));
}

// A bag batch removed through the client while its bags are listed at every
// free of a blob object: no listing in between says a bag of the batch holds
// no blobs; each is refused. Every blob's object is freed all the same.
TEST_F(OneMetaNode, BagsOfABatchBeingRemovedAreNeverListedEmpty)
{
    RYX_REQUIRE_ZK_SERVER();
    ASSERT_NO_FATAL_FAILURE(StartNode());
    constexpr uint32_t BAGS = 3;
    ASSERT_EQ(NewBags(APP, PREFIX, BAGS), 0u);
    Ref<ShuffleBagInfoGetRequest> writer(new ShuffleBagInfoGetRequest());
    writer->mNs = APP;
    writer->mName = PREFIX;
    writer->mStageId = 2;
    Ref<ShuffleBagIdList> ids(new ShuffleBagIdList());
    // The listing gives the batch's first bag id, which the keys and blob ids below need.
    ASSERT_EQ(Call(common::BAG_BATCH_LIST_GET, writer, ids), 0u);
    // Two blobs in every bag, each naming its object.
    Ref<ShuffleBlobListAndTaskInfo> update(new ShuffleBlobListAndTaskInfo());
    update->mNs = APP;
    std::vector<std::string> objects;
    for (uint32_t bag = 0; bag < BAGS; ++bag) {
        // Bag b gets blob ids 10b + 1 and 10b + 2, that is 1, 2, 11, 12, 21 and 22.
        for (uint64_t id = 10 * bag + 1; id <= 10 * bag + 2; ++id) {
            ShuffleBlob blob;
            blob.SetId(Ref<ShuffleBlobId>(new ShuffleBlobId((ids->mStartBagId + bag) * 65536u + 2 * 16u, id)));
            objects.push_back("object-" + std::to_string(id));
            // Each blob names its own object, so the free callback can tell which blob it frees.
            blob.SetBmId(objects.back());
            ASSERT_EQ(blob.Serialize(), 0u);
            update->mKeyList.push_back(quarn::metatest::BlobKey(ids->mStartBagId + bag, 2, 0, id));
            update->mValueList.emplace_back(reinterpret_cast<const char *>(blob.SerializedData()),
                                            blob.SerializedDataSize());
        }
    }
    // The reply object is only a place to receive the assigned indexes; they are not checked here.
    ASSERT_EQ(Call(common::BLOB_BATCH_UPDATE, update, Ref<ShuffleBlobStateIndexList>(new ShuffleBlobStateIndexList())),
              0u);
    // Each bag's listing as "bag <i>: <word> with <n> blobs".
    auto listings = [&] {
        std::vector<std::string> answers;
        for (uint32_t bag = 0; bag < BAGS; ++bag) {
            Ref<BlobListBagRequest> request(new BlobListBagRequest());
            request->mBagName = std::string(PREFIX) + "_" + std::to_string(bag);
            Ref<ShuffleBlobListAndTaskInfo> listed(new ShuffleBlobListAndTaskInfo());
            // Every listing goes through the node, so it sees the node's state at the moment of
            // the call.
            uint32_t word = Call(common::BLOB_LIST_MARK_READING, request, listed);
            answers.push_back("bag " + std::to_string(bag) + ": " + std::to_string(word) + " with " +
                              std::to_string(listed->mValueList.size()) + " blobs");
        }
        return answers;
    };
    ASSERT_EQ(listings(),
              (std::vector<std::string>{"bag 0: 0 with 2 blobs", "bag 1: 0 with 2 blobs", "bag 2: 0 with 2 blobs"}));

    // The client's metadata engine, on this node as its leader.
    ASSERT_NE(common::Configuration::GetInstance(mNode->mHome->ConfPath()), nullptr);
    {
        auto record = common::MetaNodeInfo::GetInstance();
        std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
        record->mLeaderIp = "127.0.0.1";
    }
    Ref<ShuffleMetaRPCEngine> engine = ShuffleMetaRPCEngine::CreateInstance(5000, false, Ref<ShuffleServerRPCEngine>());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Initialize(), 0u);
    std::vector<std::string> freed;
    std::vector<std::string> listedWhileFreeing;
    // Called at each free: it records the object and space and lists every bag, keeping any
    // listing answered 0; returning 0 lets the removal go on.
    auto freeObject = [&](const std::string &bmId, const std::string &space) {
        freed.push_back(bmId + " of " + space);
        for (const auto &answer : listings()) {
            if (answer.find(": 0 with") != std::string::npos) {
                listedWhileFreeing.push_back(answer + " at the free of " + bmId);
            }
        }
        return 0u;
    };
    std::string why;
    Ref<ShuffleBlobList> scratch(new ShuffleBlobList());
    // why receives the reason when the removal fails.
    EXPECT_EQ(RemoveBagBatch(*engine, APP, PREFIX, BAGS, scratch, freeObject, why), 0u) << why;
    // Empty means every listing made during a free was refused, never answered with a short or
    // empty list.
    EXPECT_EQ(listedWhileFreeing, std::vector<std::string>{});
    std::vector<std::string> expected;
    for (const auto &object : objects) {
        expected.push_back(object + " of " + APP);
    }
    // All six objects are freed, in the order the blobs were written, each in APP's space.
    EXPECT_EQ(freed, expected);
    // After the removal each bag answers 1 and lists no blobs.
    EXPECT_EQ(listings(),
              (std::vector<std::string>{"bag 0: 1 with 0 blobs", "bag 1: 1 with 0 blobs", "bag 2: 1 with 0 blobs"}));
}

// Kerberos and a whitelist on the metadata server: the whitelisted client's
// beat is answered, a principal the whitelist denies gets nothing through.
TEST_F(OneMetaNode, KerberosServesTheWhitelistedClientOnly)
{
    RYX_REQUIRE_ZK_SERVER();
    RYX_REQUIRE_KDC();
    // Key stores, with the keytabs and the whitelist encrypted in them.
    Kdc kdc;
    KeyStores stores;
    const std::string dir = stores.Dir();
    // The whitelist allows the client principal and denies the third one.
    std::ofstream(dir + "/white.plain") << "{\"ryx\":[{\"user\":\"" << kdc.client.principal
                                        << "\",\"allow\":true},{\"user\":\"" << kdc.third.principal
                                        << "\",\"allow\":false}]}";
    // Each entry encrypts one plain file into the key stores, and the node reads only the
    // encrypted copies.
    ASSERT_TRUE(stores.Make({{1, dir + "/white.plain", dir + "/white.enc"},
                             {2, kdc.server.keytabPath, dir + "/server.kt.enc"},
                             {3, kdc.client.keytabPath, dir + "/client.kt.enc"},
                             {3, kdc.third.keytabPath, dir + "/third.kt.enc"}}));
    // No plain client is made, because every connection to this node must authenticate.
    ASSERT_NO_FATAL_FAILURE(StartNode({{"ryx.quarn.rpc.enableAuthentication", "true"},
                                       {"ryx.quarn.rpc.enableAuthorization", "true"},
                                       {"ryx.quarn.rpc.auth.type", "kerberos"},
                                       {"ryx.quarn.rpc.auth.server.principle.name", "ryxserver"},
                                       {"ryx.quarn.rpc.auth.domain", EnvOr("RYX_KRB5_REALM")},
                                       {"ryx.quarn.rpc.auth.kerb.server.keytab", dir + "/server.kt.enc"},
                                       {"ryx.quarn.rpc.auth.kerb.keytab.encrypted", "true"},
                                       {"ryx.quarn.rpc.author.type", "whitelist"},
                                       {"ryx.quarn.rpc.author.file.path", dir + "/white.enc"},
                                       {"ryx.quarn.rpc.author.file.encrypted", "true"},
                                       {"ryx.quarn.vyq.ksf.primary.path", stores.Primary()},
                                       {"ryx.quarn.vyq.ksf.standby.path", stores.Standby()},
                                       {"ryx.quarn.vyq.ksf.backup.path", stores.Backup()}},
                                      false));
    // Builds a fresh Kerberos engine for the given principal and keytab; it returns the failed
    // initialisation's word, or else the heartbeat's answer.
    auto beat = [&](const KdcPrincipal &who, const std::string &keytab) {
        std::map<std::string, std::string> options = stores.Options();
        options["auth.type"] = "kerberos";
        options["auth.kerb.client.principal"] = who.principal;
        options["auth.kerb.server.principal"] = kdc.server.principal;
        options["auth.kerb.keytab"] = keytab;
        options["auth.kerb.keytab.encrypted"] = "true";
        Ref<common::RpcEngine> engine(new common::RpcEngine());
        common::RyxResult result = engine->Initialize(mNode->mAddress, mNode->mMetaPort, 5000, false, true, options);
        if (result != common::RYX_OK) {
            return result;
        }
        Ref<common::HeartBeatMessage> message(new common::HeartBeatMessage(APP, 0, "exec1", "alive", true));
        return engine->SyncRpcCall(common::HEART_BEAT, message, common::BaseMessage::gNullPtr, 5000);
    };
    // The refused one first: this process's stack reuses an established
    // connection, whose check lies behind it.
    EXPECT_NE(beat(kdc.third, dir + "/third.kt.enc"), 0u);
    // The server logs the denied principal by name.
    EXPECT_TRUE(mNode->mPeer.SawText("Server authorization failed for client " + kdc.third.principal, 5000));
    // The whitelisted principal's beat is answered with 0.
    EXPECT_EQ(beat(kdc.client, dir + "/client.kt.enc"), 0u);
}

// The handler alone in this process: its set-up refusals and option map.
TEST(MetaRequestHandler, SecondSetUpIsRefusedAndOptionsAreComplete)
{
    // The principal name and domain set here come back in the server principal below.
    TestRyxHomeOptions options;
    options.extraConf = {{"ryx.quarn.rpc.auth.server.principle.name", "meta"},
                         {"ryx.quarn.rpc.auth.domain", "EXAMPLE.COM"}};
    TestRyxHome home(options);
    home.Export();
    // The configuration must be loaded from this home before the handler is built, since the
    // handler reads it.
    common::Configuration::GetInstance(home.ConfPath());
    LogCapture log;
    Ref<ShuffleMetaManagerFactory> factory(new ShuffleMetaManagerFactory());
    Ref<cluster::ClusterStatusManager> status = cluster::ClusterStatusManager::GetInstance();
    Ref<ShuffleMetadataRequestHandler> handler(new ShuffleMetadataRequestHandler(
        home.Path(), factory, cluster::ClusterElectionManager::GetInstance(), status));
    // No cluster status manager exists in this process, so the handler is built with null.
    EXPECT_EQ(status, nullptr);

    std::map<std::string, std::string> conf;
    ASSERT_EQ(handler->GetSecurityConf(conf), 0u);
    EXPECT_EQ(conf.size(), 16u);
    EXPECT_EQ(conf.count("tls.ca.cert.path"), 1u);
    // The server principal is the configured name, this host's name and the domain, as
    // name/host@DOMAIN.
    EXPECT_EQ(conf["auth.kerb.server.principal"], "meta/" + common::RyxGetHostname() + "@EXAMPLE.COM");
    // TLS, authentication and authorization all stay off when the configuration does not turn them
    // on.
    EXPECT_FALSE(handler->mEnableTls || handler->mEnableAuthentication || handler->mEnableAuthorization);

    ASSERT_EQ(handler->Initialize("127.0.0.1", FreePort(), 5000), 0u);
    // The local address is the given IP followed by the port.
    EXPECT_EQ(handler->mLocalAddress.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(handler->mAbortErrorCodes, (std::set<uint32_t>{1030300, 1030301, 1030302, 1030303, 1030304}));
    // Initialize already registered the handlers, so registering them again fails with 1 and logs
    // it.
    EXPECT_EQ(handler->RegisterHandlers(), 1u);
    EXPECT_TRUE(log.HasLineEndingWith("Failed to register_handlers in InitializeBagCallbackTable as error code1"));
    // A second Initialize fails with 1 because the abort codes are already in the set.
    EXPECT_EQ(handler->Initialize("127.0.0.1", FreePort(), 5000), 1u);
    EXPECT_TRUE(log.HasLineEndingWith("Failed to put error code into abort set"));

    const std::pair<const char *, const char *> prefixes[] = {
        {"Spark_app_17_1_3", "app_17_1"}, {"Spark_a_b", ""}, {"x_y_z_w_v", "w"}, {"a_b_c__x", ""}};
    for (const auto &row : prefixes) {
        EXPECT_EQ(ShuffleMetadataRequestHandler::GetAppIdFromBagNamePrefix(row.first), row.second) << row.first;
    }
}

}  // namespace
}  // namespace ryx::test
