// An executor's applications, bags, stages, marks and heartbeat against
// engine stubs, with bag objects in the node's fabric (bm_host).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/message/heart_beat_message.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/message/shuffle/shuffle_stage.h"
#include "quarn/sdk/shuffle/read_api.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"
#include "support/own_netns.h"

namespace {

using namespace ryx::test;
using ryx::common::MakeRef;
namespace op = ryx::common;

// A second token, different from kAppToken, so each recorded request shows which registration's
// token it carries.
const std::string OTHER_TOKEN = "vutsrqponmlkjihgfedcba9876543210";

// Serialises a message into the byte payload a stub script sends back as its answer.
template <typename Message>
std::string Bytes(Message &message)
{
    return SerializedBytes(message);
}

// rfind from position 0 can only match at the very start, so this is a prefix test. It is used
// where the tail of an error text is not pinned by the test.
bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.rfind(prefix, 0) == 0;
}

TEST(ShuffleApplication, RegistrationKeepsTheTokenItSent)
{
    RYX_RUN_IN_OWN_NETNS();
    ryx::quarn::NodeIdResponse node;
    node.mNodeId = 3;
    ExecutorCase c;
    // The stub answers these four requests in order: a successful registration carrying node id 3,
    // then a failure with status 1 for the second registration, for the unregister and for the
    // local blob get.
    ASSERT_TRUE(c.Start({StubScript(op::APP_REGISTER, 0, 0, Bytes(node)), StubScript(op::APP_REGISTER, 0, 1),
                         StubScript(op::APP_UNREGISTER, 0, 1), StubScript(op::LOCAL_BLOB_GET, 0, 1)}));
    auto &api = c.Api();
    int32_t id = -1;
    // The second argument reaches the sent request as mFreeMemory, which is checked just below.
    EXPECT_EQ(api.RegisterShuffleApp(kAppNs.c_str(), true, kAppToken.c_str(), &id), 0U) << api.LastError();
    EXPECT_EQ(id, 3);
    auto sent = c.Next<ryx::quarn::ApplicationRegisterRequest>(c.shuffleServer, op::APP_REGISTER);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->mNs, kAppNs);
    EXPECT_EQ(sent->mToken, kAppToken);
    EXPECT_TRUE(sent->mFreeMemory);

    // A refused registration leaves the node id, yet its token is kept.
    int32_t untouched = -5;
    // The refused call returns 1 and leaves the output id at its sentinel, so the id is written
    // only on success.
    EXPECT_EQ(api.RegisterShuffleApp(kAppNs.c_str(), true, OTHER_TOKEN.c_str(), &untouched), 1U);
    EXPECT_TRUE(StartsWith(api.LastError(), "Using AppName app_7_1 to register Application error!")) << api.LastError();
    EXPECT_EQ(untouched, -5);
    // The refused request is taken off the queue here so that the next Next call finds the
    // unregister request.
    ASSERT_NE(c.Next<ryx::quarn::ApplicationRegisterRequest>(c.shuffleServer, op::APP_REGISTER), nullptr);
    EXPECT_EQ(api.UnRegisterShuffleApp(kAppNs.c_str()), 1U);
    EXPECT_TRUE(StartsWith(api.LastError(),
                           "Using AppName app_7_1 to unregister application error!; Failed to "
                           "unregister app_7_1 as "))
        << api.LastError();
    // The unregister carries OTHER_TOKEN, the token of the refused registration, not kAppToken.
    sent = c.Next<ryx::quarn::ApplicationRegisterRequest>(c.shuffleServer, op::APP_UNREGISTER);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->mToken, OTHER_TOKEN);
    // Unregistered, whatever the answer: the next request carries no token.
    uint64_t blob = 0;
    EXPECT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), "task_1", 4096, 4, 0, &blob), 1U);
    auto get = c.Next<ryx::quarn::LocalBlobGetRequest>(c.shuffleServer, op::LOCAL_BLOB_GET);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get->mToken, "");
}

// A blob record of a bag listing.
std::string ListedBlob(uint32_t bag, uint64_t inner, const std::string &bmId)
{
    auto blob = MakeRef<ryx::quarn::ShuffleBlob>();
    blob->SetId(MakeRef<ryx::quarn::ShuffleBlobId>(bag, inner));
    // The bm id is the fabric object that the batch remove later frees; an id the fabric never
    // handed out makes that free fail.
    blob->SetBmId(bmId);
    return SerializedBytes(*blob);
}

TEST(ShuffleApplication, BagBatchesAreMadeAndRemovedBatchFirst)
{
    RYX_RUN_IN_OWN_NETNS();
    ExecutorCase c;
    ASSERT_TRUE(c.tree.tree->Open());
    ASSERT_TRUE(c.fabric.Start(c.tree.Home()));
    // The fabric is driven by text commands; a first field of "0" means success.
    ASSERT_EQ(c.fabric.Cmd("ns " + kAppNs + " " + kAppToken), std::vector<std::string>{"0"});
    // Each alloc answers two fields, and the second is the object id used below as one[1], two[1]
    // and three[1].
    auto one = c.fabric.Cmd("alloc " + kAppNs + " 4096");
    auto two = c.fabric.Cmd("alloc " + kAppNs + " 4096");
    auto three = c.fabric.Cmd("alloc " + kAppNs + " 4096");
    ASSERT_EQ(one.size(), 2U);
    ASSERT_EQ(two.size(), 2U);
    ASSERT_EQ(three.size(), 2U);
    // This 59-character id came from no alloc, so freeing it fails and produces the BmFree error
    // checked later.
    const std::string shortId(59, 'B');
    ryx::quarn::ShuffleBlobListAndTaskInfo bag0;
    // bag0 lists three blobs of bag 10, bag1 lists one blob of bag 11, and empty lists none.
    bag0.mValueList = {ListedBlob(10, 101, one[1]), ListedBlob(10, 102, two[1]), ListedBlob(10, 103, shortId)};
    ryx::quarn::ShuffleBlobListAndTaskInfo bag1;
    bag1.mValueList = {ListedBlob(11, 104, three[1])};
    ryx::quarn::ShuffleBlobListAndTaskInfo empty;
    ryx::quarn::NodeIdResponse node;
    node.mNodeId = 3;
    ASSERT_TRUE(c.shuffleServer.Start(c.tree.serverPort,
                                      {LeaderAnswer("127.0.0.2"), StubScript(op::APP_REGISTER, 0, 0, Bytes(node))}));
    // The leader's answers are used in order by the calls below. The two creates get 2060203 and
    // then 1. The first remove (1 partition) gets bag0, then a refused batch remove. The second
    // remove (3 partitions) gets bag0, a failed listing and empty. The third remove gets bag0,
    // bag1 and empty, then an accepted batch remove. The last entry is a failed listing.
    ASSERT_TRUE(c.leader.Start(
        c.tree.metaPort,
        {"--ip=127.0.0.2", "--net:worker.thread.groups=1,1", StubScript(op::BAG_BATCH_NEW, 0, 2060203),
         StubScript(op::BAG_BATCH_NEW, 0, 1), StubScript(op::BLOB_LIST_MARK_READING, 0, 0, Bytes(bag0)),
         StubScript(op::BAG_BATCH_REMOVE, 0, 1), StubScript(op::BAG_BATCH_REMOVE, 0, 0),
         StubScript(op::BLOB_LIST_MARK_READING, 0, 0, Bytes(bag0)), StubScript(op::BLOB_LIST_MARK_READING, 0, 1),
         StubScript(op::BLOB_LIST_MARK_READING, 0, 0, Bytes(empty)),
         StubScript(op::BLOB_LIST_MARK_READING, 0, 0, Bytes(bag0)),
         StubScript(op::BLOB_LIST_MARK_READING, 0, 0, Bytes(bag1)),
         StubScript(op::BLOB_LIST_MARK_READING, 0, 0, Bytes(empty)), StubScript(op::BLOB_LIST_MARK_READING, 0, 1)}));
    ASSERT_EQ(c.tree.Initialize(), 0U) << c.Api().LastError();
    auto &api = c.Api();
    // The objects are freed with the registered token.
    int32_t id = -1;
    ASSERT_EQ(api.RegisterShuffleApp(kAppNs.c_str(), false, kAppToken.c_str(), &id), 0U) << api.LastError();

    // The leader's status 2060203 comes back unchanged, together with the not-ready text.
    EXPECT_EQ(api.ShuffleBagBatchCreate(kAppNs.c_str(), "Spark_app_7_1_3", 4, 1, 2), 2060203U);
    EXPECT_EQ(api.LastError(),
              "Failed to create batch bags as metadata service is not ready, please wait until all "
              "metadata service is RUNNING and then resubmit the job");
    // A leader status of 1 is reported as 2060009, and the text repeats every field of the
    // request.
    EXPECT_EQ(api.ShuffleBagBatchCreate(kAppNs.c_str(), "Spark_app_7_1_3", 4, 1, 2), 2060009U);
    EXPECT_EQ(api.LastError(),
              "Failed to create batch bags { namespace: app_7_1, bag_part_name: Spark_app_7_1_3, "
              "partition_num: 4, priority: 1, flags: 2 as rpc request return error.");
    // Both create calls reached the leader as BAG_BATCH_NEW requests.
    ASSERT_NE(c.Next<ryx::quarn::ShuffleBagBatch>(c.leader, op::BAG_BATCH_NEW), nullptr);
    ASSERT_NE(c.Next<ryx::quarn::ShuffleBagBatch>(c.leader, op::BAG_BATCH_NEW), nullptr);

    // A batch the leader keeps is kept whole: its bags stay listed, so
    // nothing of them is freed or removed.
    EXPECT_EQ(api.ShuffleBagBatchRemove(kAppNs.c_str(), "Spark_app_7_1_3", 1), 2080011U);
    EXPECT_EQ(api.LastError(), " Failed to remove batches bag: Spark_app_7_1_3 as delete meta error.");
    // For one partition there is one listing request, then the refused BAG_BATCH_REMOVE, and no
    // free.
    StubRequest request;
    ASSERT_TRUE(c.leader.NextRequest(request));
    EXPECT_EQ(request.id, op::BLOB_LIST_MARK_READING);
    ASSERT_NE(c.Next<ryx::quarn::ShuffleBagBatch>(c.leader, op::BAG_BATCH_REMOVE), nullptr);
    // The fabric's check answers "0" as its first field while the object still exists in the
    // namespace.
    auto present = [&](const std::string &id) {
        return c.fabric.Cmd("check " + id + " " + kAppNs + " 0 16 1")[0] == "0";
    };
    for (const auto &id : {one[1], two[1], three[1]}) {
        EXPECT_TRUE(present(id)) << id;
    }

    // A bag the leader did not list keeps the whole batch: nothing is
    // removed or freed, or its blobs could be listed by nobody again.
    EXPECT_EQ(api.ShuffleBagBatchRemove(kAppNs.c_str(), "Spark_app_7_1_3", 3), 2080001U);
    EXPECT_EQ(api.LastError(), "Failed to get blobs info batches: Spark_app_7_1_3_1");
    // All three partitions are listed: the failure of partition 1 does not keep partition 2 from
    // being asked.
    for (int bag = 0; bag < 3; ++bag) {
        ASSERT_TRUE(c.leader.NextRequest(request));
        EXPECT_EQ(request.id, op::BLOB_LIST_MARK_READING);
    }
    for (const auto &id : {one[1], two[1], three[1]}) {
        EXPECT_TRUE(present(id)) << id;
    }

    // Again: every bag is listed, then the batch goes at the leader, and
    // only then are the listed blobs freed and their records removed, bag by
    // bag; a failed free does not stop the others.
    EXPECT_EQ(api.ShuffleBagBatchRemove(kAppNs.c_str(), "Spark_app_7_1_3", 3), 2080001U);
    EXPECT_EQ(api.LastError(), "ShuffleBagBatchRemove BmFree Error.hr:2080001 bmId:" + shortId +
                                   " blob id: 103bagid10 in bag: Spark_app_7_1_3");
    for (int bag = 0; bag < 3; ++bag) {
        ASSERT_TRUE(c.leader.NextRequest(request));
        EXPECT_EQ(request.id, op::BLOB_LIST_MARK_READING);
    }
    auto batch = c.Next<ryx::quarn::ShuffleBagBatch>(c.leader, op::BAG_BATCH_REMOVE);
    ASSERT_NE(batch, nullptr);
    // The batch remove names all 3 partitions of the batch.
    EXPECT_EQ(batch->mPartitionNum, 3U);
    // There is one BLOB_BATCH_REMOVE per bag, in partition order. Bag0 sends three records,
    // including blob 103 whose free failed; bag1 sends one record; the empty bag sends none.
    for (size_t count : {3U, 1U, 0U}) {
        auto removed = c.Next<ryx::quarn::ShuffleBlobIdList>(c.leader, op::BLOB_BATCH_REMOVE);
        ASSERT_NE(removed, nullptr);
        EXPECT_EQ(removed->mBlobIdList.size(), count);
    }
    // The frees are one-way: the fabric forgets the objects soon after.
    for (const auto &id : {one[1], two[1], three[1]}) {
        // WaitFor polls the fabric until the object is gone, for at most 10 seconds.
        EXPECT_TRUE(WaitFor([&] { return !present(id); }, std::chrono::seconds(10))) << id;
    }

    // The leader lists no bag of an application named outside its form:
    // the text says what it read as the application, once.
    EXPECT_EQ(api.ShuffleBagBatchRemove("myapp_31059", "Spark_myapp_31059_3", 2), 2080001U);
    // Both partitions of the oddly named application fail to list, and the explanation of how the
    // leader read the name is appended only after the first failure.
    EXPECT_EQ(api.LastError(),
              "Failed to get blobs info batches: Spark_myapp_31059_3_0; Failed to get blobs info batches: "
              "Spark_myapp_31059_3_1; the metadata leader reads the application of bag Spark_myapp_31059_3_0 after "
              "its first 6 characters, up to its 4th \"_\", as \"myapp_31059_3\", not myapp_31059");
    // A bag of the form that is not listed says nothing more.
    EXPECT_EQ(api.ShuffleBagBatchRemove(kAppNs.c_str(), "Spark_app_7_1_4", 1), 2080001U);
    EXPECT_EQ(api.LastError(), "Failed to get blobs info batches: Spark_app_7_1_4_0");
    // The leader is drained so that SeenRequests counts every request sent so far before the
    // baseline is taken.
    c.leader.Drain(300);

    size_t before = c.leader.SeenRequests();
    // With 0 partitions the call fails with 2080011, and the unchanged request count shows that
    // nothing was sent to the leader.
    EXPECT_EQ(api.ShuffleBagBatchRemove(kAppNs.c_str(), "Spark_app_7_1_3", 0), 2080011U);
    EXPECT_EQ(api.LastError(), " Failed to remove batches bag: Spark_app_7_1_3 as delete meta error.");
    c.leader.Drain(300);
    EXPECT_EQ(c.leader.SeenRequests(), before);
}

// A leader that holds no metadata of the application (a meta node restarted
// since it began): the reader's and the completion's last error say so.
TEST(ShuffleApplication, UnknownApplicationAtTheLeaderIsNamed)
{
    RYX_RUN_IN_OWN_NETNS();
    // This is the status the leader stub answers the listing with; the SDK turns it into the "does
    // not know application" text below.
    constexpr uint32_t NO_MANAGER = 2060205;
    ryx::quarn::NodeIdResponse node;
    node.mNodeId = 3;
    ExecutorCase c;
    ASSERT_TRUE(c.Start({StubScript(op::APP_REGISTER, 0, 0, Bytes(node))},
                        {StubScript(op::BLOB_LIST_MARK_READING, 0, NO_MANAGER)}));
    auto &api = c.Api();
    int32_t id = -1;
    ASSERT_EQ(api.RegisterShuffleApp(kAppNs.c_str(), false, kAppToken.c_str(), &id), 0U) << api.LastError();
    const std::string unknown =
        " as the metadata leader does not know application app_7_1: it completed or was removed (the leader then "
        "drops its metadata), or a meta node restarted since it began (a meta node that restarts starts without "
        "metadata; the application must run again)";

    ReadApi read(api.handle);
    ASSERT_TRUE(read.Bound());
    auto info = MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 0, 1};
    uint64_t count = 0;
    // Getting the sizes lists bag Spark_app_7_1_3_0, and the leader's NO_MANAGER answer comes back
    // as 2080013.
    EXPECT_EQ(read.SizesGet("seq-1", &count, &parameters, info.Get()), 2080013U);
    EXPECT_EQ(api.LastError(), "Failed to gather blob in the bag: Spark_app_7_1_3_0" + unknown);

    // The first bag not listed says it once; the batch stays at the leader.
    EXPECT_EQ(api.ShuffleBagBatchRemove(kAppNs.c_str(), "Spark_app_7_1_3", 2), 2080001U);
    // Partition 1 fails as well, but the unknown-application text follows only the first failure.
    EXPECT_EQ(api.LastError(), "Failed to get blobs info batches: Spark_app_7_1_3_0" + unknown +
                                   "; Failed to get blobs info batches: Spark_app_7_1_3_1");
}

TEST(ShuffleApplication, StagesWorkersAndHeartbeat)
{
    RYX_RUN_IN_OWN_NETNS();
    ryx::quarn::ShuffleIdList three;
    three.mIds = {7, 8, 9};
    ryx::quarn::ShuffleIdList none;
    ryx::quarn::NodeInformation hostA;
    hostA.mHostName = "hostA";
    ryx::quarn::NodeInformation hostB;
    hostB.mHostName = "hostB";
    ExecutorCase c;
    // The stage answers are three ids, then an empty list. The worker lookups answer hostA, then
    // hostB.
    ASSERT_TRUE(c.Start(
        {}, {StubScript(op::STAGE_DAG_SET, 0, 0, Bytes(three)), StubScript(op::STAGE_DAG_SET, 0, 0, Bytes(none)),
             StubScript(op::FIND_WORKER, 0, 0, Bytes(hostA)), StubScript(op::FIND_WORKER, 0, 0, Bytes(hostB))}));
    auto &api = c.Api();

    const uint32_t stages[2] = {1, 2};
    uint32_t ids[2] = {0, 0};
    int32_t count = -1;
    // Three ids for two stages is a size mismatch: the call returns 2000013 and leaves count and
    // ids untouched.
    EXPECT_EQ(api.MarkStagesCompleted(kAppNs.c_str(), stages, 2, 1, ids, &count, 0, 0), 2000013U);
    EXPECT_EQ(api.LastError(), "Err Size: 3, stagesNum: 2");
    EXPECT_EQ(count, -1);
    EXPECT_EQ(ids[0], 0U);
    // The empty id list is accepted, so count becomes 0.
    EXPECT_EQ(api.MarkStagesCompleted(kAppNs.c_str(), stages, 2, 1, ids, &count, 0, 0), 0U);
    EXPECT_EQ(count, 0);
    c.leader.Drain(300);
    size_t sent = c.leader.SeenRequests();

    // Node id 65537 is refused locally; the unchanged request count below shows that no request
    // left.
    EXPECT_EQ(api.MarkWorkerRemoved(kAppNs.c_str(), 65537), 2080001U);
    EXPECT_EQ(api.LastError(), "Invalid input param, node id is 65537");
    c.leader.Drain(300);
    EXPECT_EQ(c.leader.SeenRequests(), sent);
    EXPECT_EQ(api.MarkWorkerRemoved(kAppNs.c_str(), 5), 0U);

    // Each thread's name stays readable after the other thread's call.
    std::atomic<int> step{0};
    const char *nameA = nullptr;
    const char *nameB = nullptr;
    std::string readA;
    // Thread a gets its name and then waits. The main thread starts b only after a has its name,
    // and lets a read it only after b has joined, so b's lookup runs between a's call and a's
    // read.
    std::thread a([&] {
        int32_t length = 0;
        EXPECT_EQ(api.FindWorkerName(kAppNs.c_str(), 1, &nameA, &length), 0U);
        EXPECT_EQ(length, 5);
        step = 1;
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        readA = nameA;
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    std::thread b([&] {
        int32_t length = 0;
        EXPECT_EQ(api.FindWorkerName(kAppNs.c_str(), 2, &nameB, &length), 0U);
        EXPECT_STREQ(nameB, "hostB");
    });
    b.join();
    step = 2;
    a.join();
    EXPECT_EQ(readA, "hostA");

    // The leader answers no beat whose content is not an identifier: such a
    // content is refused before anything is sent.
    c.leader.Drain(300);
    sent = c.leader.SeenRequests();
    const std::string refused =
        "The length of input should be less than 1024, and it should only contain uppercase and lowercase letters, "
        "numbers, underscores and horizontal lines. input is : ";
    // Each bad content is refused for both values of the start flag. Empty content has its own
    // text; every other bad content is echoed after the common prefix.
    for (const std::string &content : {std::string(), std::string(";a.b"), std::string("c;a.b"), std::string("a.b"),
                                       std::string("a b"), std::string(1025, 'c')}) {
        const std::string error = content.empty() ? "Invalid input params whose length is 0" : refused + content;
        for (uint32_t start : {1U, 0U}) {
            EXPECT_EQ(api.HeartBeat(kAppNs.c_str(), 0, "exec1", content.c_str(), start), 2080001U) << content;
            EXPECT_EQ(api.LastError(), error);
        }
    }
    // An empty executor name is refused the same way.
    EXPECT_EQ(api.HeartBeat(kAppNs.c_str(), 0, "", "c1", 1), 2080001U);
    c.leader.Drain(300);
    EXPECT_EQ(c.leader.SeenRequests(), sent);

    // The first start beat is sent; WaitFor waits for the stub's "REQ 21 " line that records it.
    EXPECT_EQ(api.HeartBeat(kAppNs.c_str(), 0, "exec1", "Content-1_a", 1), 0U);
    EXPECT_TRUE(c.leader.WaitFor("REQ 21 "));
    // A repeated start beat returns 2080011, and so does a repeated stop beat at the end.
    EXPECT_EQ(api.HeartBeat(kAppNs.c_str(), 0, "exec1", "Content-1_a", 1), 2080011U);
    EXPECT_EQ(api.HeartBeat(kAppNs.c_str(), 0, "exec1", "Content-1_a", 0), 0U);
    EXPECT_EQ(api.HeartBeat(kAppNs.c_str(), 0, "exec1", "Content-1_a", 0), 2080011U);
    // The beats say running (flag on); the last one says stopped.
    c.leader.Drain(500);
    std::vector<bool> flags;
    // Each "REQ 21" line holds a tag, a request id, a thread and the hex payload. The payload is
    // decoded into a HeartBeatMessage, and a beat that fails to deserialise counts as false.
    for (const auto &line : c.leader.mLines) {
        if (line.rfind("REQ 21 ", 0) == 0) {
            std::istringstream in(line);
            std::string tag, id, thread, hex, bytes;
            in >> tag >> id >> thread >> hex;
            FromHex(hex, bytes);
            ryx::common::HeartBeatMessage beat;
            beat.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
            flags.push_back(beat.Deserialize() == 0 && beat.mFlag);
        }
    }
    // At least the first start beat and the first stop beat must have been recorded.
    ASSERT_GE(flags.size(), 2U);
    EXPECT_TRUE(flags.front());
    bool stopped = !flags.back();
    EXPECT_TRUE(stopped);
}

}  // namespace
