// The map side of an executor: a local blob got from the shuffle server
// stub, mapped from the node's fabric (bm_host), written as a hash layout,
// committed compressed or not, released; its refusals and time counts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/message/shuffle/task_attempt_status.h"
#include "quarn/sdk/shuffle/base/hash_blob_fixture.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"
#include "support/own_netns.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

// X_SIZE is both the fabric allocation of X and the capacity each scripted reply gives the blob.
constexpr uint64_t X_SIZE = 1048576;
// The same offset is given to HashBlob for its layout and to every commit, so the library finds
// the records where the layout put them.
constexpr uint32_t DATA_OFFSET = 131072;
// The time count check in the second test expects this key shown as task "abc", its last
// characters.
const std::string TASK_KEY = "0123456789012345678901234567890123456abc";  // 40 characters

// The reply names X as the blob's fabric object, so obtaining the blob's raw address maps X; the
// type argument fills the aggregate type, where 1 is the sort mode that the commit refuses.
std::string LocalBlobReply(uint64_t id, const std::string &bmId, uint8_t type)
{
    ryx::quarn::LocalBlob reply;
    reply.mBlobId = id;
    reply.mCapacity = X_SIZE;
    reply.mPartitionNum = 4;
    reply.mAggregateType = type;
    reply.mBmId = bmId;
    reply.mNs = kAppNs;
    return SerializedBytes(reply);
}

// Four slots of the hash layout, one of them empty.
HashBlob FourSlots()
{
    // A fixed seed makes every FourSlots call return identical bytes, so two layouts built from it
    // can be compared.
    std::mt19937 rng(4);
    std::string noise(30000, '\0');
    for (auto &ch : noise) {
        ch = static_cast<char>(rng());
    }
    // Slots of 40000 'a', 30000 random bytes, nothing, and 5000 'z' give CheckRecords records that
    // compress very differently, plus one empty slot.
    return HashBlob(X_SIZE, DATA_OFFSET, {std::string(40000, 'a'), noise, "", std::string(5000, 'z')});
}

// An executor whose fabric holds X in "app_7_1", registered with kAppToken.
class MapSide : public ::testing::Test {
protected:
    // localBlobScripts: the shuffle server's scripts, given the id of X.
    bool Up(const std::function<std::vector<std::string>(const std::string &)> &localBlobScripts,
            const std::vector<std::string> &leaderScripts = {},
            std::vector<std::pair<std::string, std::string>> conf = {})
    {
        // A new ExecutorCase per call means each test starts with fresh stubs and a fresh fabric.
        mCase = std::make_unique<ExecutorCase>(conf);
        ExecutorCase &c = *mCase;
        // The namespace must be created with kAppToken before X is allocated in it, and both must
        // succeed before any stub starts.
        if (!c.tree.tree->Open() || !c.fabric.Start(c.tree.Home()) ||
            c.fabric.Cmd("ns " + kAppNs + " " + kAppToken) != std::vector<std::string>{"0"}) {
            return false;
        }
        auto x = c.fabric.Cmd("alloc " + kAppNs + " " + std::to_string(X_SIZE));
        if (x.size() != 2 || x[0] != "0") {
            return false;
        }
        mX = x[1];
        ryx::quarn::NodeIdResponse node;
        node.mNodeId = 3;
        // The scripts run in this order: leader answer, registration with node id 3, the test's
        // own scripts, then one successful commit appended at the end.
        std::vector<std::string> server{LeaderAnswer("127.0.0.2"),
                                        StubScript(op::APP_REGISTER, 0, 0, SerializedBytes(node))};
        for (const auto &script : localBlobScripts(mX)) {
            server.push_back(script);
        }
        ryx::quarn::LocalBlobCommitResponse committed;
        server.push_back(StubScript(op::LOCAL_BLOB_COMMIT, 0, 0, SerializedBytes(committed)));
        std::vector<std::string> leader{"--ip=127.0.0.2", "--net:worker.thread.groups=1,1"};
        leader.insert(leader.end(), leaderScripts.begin(), leaderScripts.end());
        int32_t id = 0;
        StubRequest request;
        // Taking the two requests that initialization sends and the registration's one off the
        // queue leaves the first local-blob request next for Next; the whole chain fails unless
        // the registration returns node id 3.
        return c.shuffleServer.Start(c.tree.serverPort, server) && c.leader.Start(c.tree.metaPort, leader) &&
               c.tree.Initialize() == 0 && c.shuffleServer.NextRequest(request) &&
               c.shuffleServer.NextRequest(request) &&
               Api().RegisterShuffleApp(kAppNs.c_str(), false, kAppToken.c_str(), &id) == 0 && id == 3 &&
               c.shuffleServer.NextRequest(request);
    }
    ShuffleApi &Api() { return mCase->Api(); }
    // X read through the fabric with the library's own wrapper.
    std::vector<char> ReadX()
    {
        using ReadFn = uint32_t (*)(const char *, uint64_t, uint64_t, void *, uint32_t, const char *, const char *);
        // BmRead is not a ShuffleApi slot, so it is looked up by name; it reads X through the
        // fabric rather than the mapping, so the check sees what the commit left in X.
        auto read = reinterpret_cast<ReadFn>(dlsym(Api().handle, "BmRead"));
        std::vector<char> bytes(X_SIZE);
        EXPECT_EQ(read(mX.c_str(), 0, X_SIZE, bytes.data(), 0, kAppNs.c_str(), kAppToken.c_str()), 0U);
        return bytes;
    }
    uint32_t Commit(uint64_t blob, uint32_t &total)
    {
        total = 0;
        // The commit arguments are those of the failure-text test, except that the data offset is
        // DATA_OFFSET here instead of 0.
        return Api().ShuffleLocalBlobCommit(kAppNs.c_str(), blob, 1, 12, 12, 4, 2, 0, DATA_OFFSET, &total);
    }

    std::unique_ptr<ExecutorCase> mCase;
    std::string mX;
};

TEST_F(MapSide, BlobIsGotMappedCompressedAndReleased)
{
    RYX_RUN_IN_OWN_NETNS();
    LogCapture logs(0, false);
    ASSERT_TRUE(Up([](const std::string &x) {
        return std::vector<std::string>{StubScript(op::LOCAL_BLOB_GET, 0, 0, LocalBlobReply(77, x, 0))};
    }));
    ExecutorCase &c = *mCase;
    auto &api = Api();
    uint64_t blob = 0;
    // The get carries the token given at registration, which the request checks below confirm.
    ASSERT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), TASK_KEY.c_str(), X_SIZE, 4, 0, &blob), 0U) << api.LastError();
    EXPECT_EQ(blob, 77U);
    auto get = c.Next<ryx::quarn::LocalBlobGetRequest>(c.shuffleServer, op::LOCAL_BLOB_GET);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get->mNs, kAppNs);
    EXPECT_EQ(get->mTaskId, TASK_KEY);
    EXPECT_EQ(get->mSize, X_SIZE);
    EXPECT_EQ(get->mPartitionNum, 4U);
    EXPECT_EQ(get->mAggregateType, 0U);
    EXPECT_EQ(get->mToken, kAppToken);

    // Eight threads obtaining the blob share one mapping.
    std::vector<void *> addresses(8, nullptr);
    std::vector<std::thread> threads;
    // All eight threads call obtain at once; equal addresses show that the library maps X once and
    // hands the same pointer to every caller.
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back(
            [&, t] { EXPECT_EQ(api.ShuffleBlobObtainRawAddress(77, &addresses[t], kAppNs.c_str()), 0U); });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (void *address : addresses) {
        EXPECT_EQ(address, addresses[0]);
    }
    ASSERT_NE(addresses[0], nullptr);

    HashBlob layout = FourSlots();
    // The layout is written straight into the mapping; compression is on by default, so this
    // commit rewrites X in place and reports the total that CheckRecords needs.
    std::memcpy(addresses[0], layout.bytes.data(), X_SIZE);
    uint32_t total = 0;
    ASSERT_EQ(Commit(77, total), 0U) << api.LastError();
    auto commit = c.Next<ryx::quarn::LocalBlobCommitRequest>(c.shuffleServer, op::LOCAL_BLOB_COMMIT);
    ASSERT_NE(commit, nullptr);
    EXPECT_EQ(commit->mNs, kAppNs);
    EXPECT_EQ(commit->mBlobId, 77U);
    EXPECT_EQ(commit->mFlag, 1U);
    EXPECT_EQ(commit->mMapId, 12U);
    EXPECT_EQ(commit->mTaskId, 12U);
    EXPECT_EQ(commit->mStageAttempt, 0U);
    EXPECT_EQ(commit->mStageId, 2U);
    EXPECT_EQ(commit->mToken, kAppToken);
    EXPECT_TRUE(commit->mCompressed);
    layout.bytes = ReadX();
    // CheckRecords returns "" when every record can be read back from the compressed bytes using
    // that total.
    EXPECT_EQ(CheckRecords(layout, total), "");

    // Compression off: the bytes and the total stay, the commit says so.
    api.ShuffleSetArg(0, "disable");
    HashBlob plain = FourSlots();
    std::memcpy(addresses[0], plain.bytes.data(), X_SIZE);
    // With compression off, total stays 0 and X is left byte for byte as written.
    ASSERT_EQ(Commit(77, total), 0U);
    EXPECT_EQ(total, 0U);
    EXPECT_TRUE(ReadX() == plain.bytes);
    commit = c.Next<ryx::quarn::LocalBlobCommitRequest>(c.shuffleServer, op::LOCAL_BLOB_COMMIT);
    ASSERT_NE(commit, nullptr);
    EXPECT_FALSE(commit->mCompressed);
    // "zstd" turns compression back on, and the next commit compresses the plain layout still in
    // X.
    api.ShuffleSetArg(0, "zstd");
    ASSERT_EQ(Commit(77, total), 0U);
    plain.bytes = ReadX();
    EXPECT_EQ(CheckRecords(plain, total), "");

    // The profile level is 0 by default here, so no time counts are logged; the second test sets
    // it to 1.
    EXPECT_EQ(CountLines(logs, "TimeCount"), 0U);  // profile level 0
    EXPECT_EQ(api.ShuffleBlobReleaseRawAddress(77, addresses[0]), 0U);
    // A single release drops the mapping even though it was obtained eight times, so the second
    // release finds nothing, logs it and still returns 0.
    EXPECT_EQ(api.ShuffleBlobReleaseRawAddress(77, addresses[0]), 0U);
    EXPECT_TRUE(logs.HasLineEndingWith("Try to release don't exist raw address of blob id: 77"));
    void *none = addresses[0];
    // After release the blob can no longer be obtained, and the out parameter is reset to null.
    EXPECT_EQ(api.ShuffleBlobObtainRawAddress(77, &none, kAppNs.c_str()), 2080013U);
    EXPECT_EQ(none, nullptr);
}

TEST_F(MapSide, RefusalsStatusesAndTimeCounts)
{
    RYX_RUN_IN_OWN_NETNS();
    LogCapture logs(0, false);
    ASSERT_TRUE(Up(
        [](const std::string &x) {
            // The four gets are answered, in turn, with sort-mode blob 78, hash blob 79, a bare 1,
            // and 2040065.
            return std::vector<std::string>{StubScript(op::LOCAL_BLOB_GET, 0, 0, LocalBlobReply(78, x, 1)),
                                            StubScript(op::LOCAL_BLOB_GET, 0, 0, LocalBlobReply(79, x, 0)),
                                            StubScript(op::LOCAL_BLOB_GET, 0, 1),
                                            StubScript(op::LOCAL_BLOB_GET, 0, 2040065)};
        },
        {StubScript(op::MAP_TASK_STATUS_UPDATE, 0, 0), StubScript(op::MAP_TASK_STATUS_UPDATE, 0, 1)},
        {{"ryx.quarn.shuffle.profile.level", "1"}}));
    ExecutorCase &c = *mCase;
    auto &api = Api();
    uint64_t blob = 0;
    // A sort-mode record (mapped, empty element index) is not compressed.
    ASSERT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), TASK_KEY.c_str(), X_SIZE, 4, 0, &blob), 0U);
    EXPECT_TRUE(HasLine(logs, "TimeCount GET_LOCAL_BLOB for task abc: rpc_get "));
    void *address = nullptr;
    ASSERT_EQ(api.ShuffleBlobObtainRawAddress(78, &address, kAppNs.c_str()), 0U);
    // Zeroed bytes leave the element index empty.
    std::memset(address, 0, X_SIZE);
    uint32_t total = 0;
    EXPECT_EQ(api.ShuffleLocalBlobCommit(kAppNs.c_str(), 78, 1, 12, 12, 4, 2, 0, DATA_OFFSET, &total), 1U);
    EXPECT_TRUE(HasLine(logs, "Don't support sort mode"));
    // A blob never mapped is not compressed from nowhere.
    ASSERT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), "task_2", X_SIZE, 4, 0, &blob), 0U);
    // Blob 79 was never obtained, so with compression on the commit has nothing mapped to compress
    // and returns 1.
    EXPECT_EQ(api.ShuffleLocalBlobCommit(kAppNs.c_str(), 79, 1, 12, 12, 4, 2, 0, DATA_OFFSET, &total), 1U);
    // A refused get.
    EXPECT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), "task_3", X_SIZE, 4, 0, &blob), 1U);
    // A bare 1 from the worker adds no explanation, while 2040065 below gets one.
    EXPECT_EQ(api.LastError(), "Failed to get local blob for { namespace: app_7_1, size: 1048576, flags: 0 }");
    // One refused because the node has cleaned the application says so.
    EXPECT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), "task_5", X_SIZE, 4, 0, &blob), 1U);
    EXPECT_EQ(api.LastError(),
              "Failed to get local blob for { namespace: app_7_1, size: 1048576, flags: 0 }; the worker answered "
              "2040065: the application has finished on that node, which has cleaned it up");
    // All four gets reached the server; the snapshot that follows lets the later checks prove the
    // local refusals send nothing.
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(c.Next<ryx::quarn::LocalBlobGetRequest>(c.shuffleServer, op::LOCAL_BLOB_GET), nullptr);
    }
    c.shuffleServer.Drain(300);
    size_t sent = c.shuffleServer.SeenRequests();

    // Refused before anything is sent.
    EXPECT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), "task_4", X_SIZE, 4, 1, &blob), 2080001U);
    EXPECT_TRUE(HasLine(logs, "Invalid input param, aggregate type is 1"));
    EXPECT_EQ(api.LastError(),
              "Failed to get local blob for { namespace: app_7_1, size: 1048576, flags: 0 }; the "
              "worker answered 2040065: the application has finished on that node, which has "
              "cleaned it up");
    // 4294967296 is one past the largest 32-bit value; the 1048576 used elsewhere is accepted.
    EXPECT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), "task_4", 4294967296ULL, 4, 0, &blob), 2080001U);
    EXPECT_EQ(api.LastError(), "Invalid input param, size is 4294967296");
    EXPECT_EQ(api.ShuffleBlobObtainRawAddress(0, &address, kAppNs.c_str()), 2080001U);
    EXPECT_EQ(api.LastError(), "blobID is 0 ");
    EXPECT_EQ(api.ShuffleBlobReleaseRawAddress(77, nullptr), 2080001U);
    EXPECT_EQ(api.LastError(), "Invalid params, blobId  77 or ptr address is nullptr");
    EXPECT_EQ(api.ShuffleLocalBlobCommit(kAppNs.c_str(), 0, 1, 12, 12, 4, 2, 0, DATA_OFFSET, &total), 2080001U);
    EXPECT_EQ(api.LastError(), "Invalid input param, aggregate type is 1, blobId is 0");
    c.shuffleServer.Drain(300);
    // None of the locally refused calls reached the shuffle server.
    EXPECT_EQ(c.shuffleServer.SeenRequests(), sent);

    // A commit without compression goes through, timed.
    api.ShuffleSetArg(0, "disable");
    // Without compression nothing has to be read from a mapping, so blob 79 now commits; it uses
    // the successful commit script that Up appended.
    EXPECT_EQ(api.ShuffleLocalBlobCommit(kAppNs.c_str(), 79, 1, 12, 12, 4, 2, 0, DATA_OFFSET, &total), 0U);
    EXPECT_TRUE(HasLine(logs, "TimeCount COMMIT_BLOB for task 12: flush 1 "));

    // The task's status carries the registered node id.
    EXPECT_EQ(api.MapTaskStatusUpdate(kAppNs.c_str(), 9, 3, 2, 12, 12, 1), 0U);
    auto status = c.Next<ryx::quarn::MapTaskStatus>(c.leader, op::MAP_TASK_STATUS_UPDATE);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->mNodeId, 3U);
    // The leader's answer of 1 becomes 2060009, and the text names the update's fields.
    EXPECT_EQ(api.MapTaskStatusUpdate(kAppNs.c_str(), 9, 3, 2, 12, 12, 1), 2060009U);
    EXPECT_EQ(api.LastError(),
              "Failed to update map task status ,appName: app_7_1 shuffle id: 3 map id: 12 task id:12 "
              "attempt status: 1");
    EXPECT_TRUE(HasLine(logs, "TimeCount UPDATE_MAP_STATUS for task 12: "));
}

// The shuffle server reads the shuffle id of a commit out of its blob's task
// key and refuses the commit (1) when it cannot: the commit's last error
// tells what it found there; a refusal for another reason adds nothing.
TEST_F(MapSide, ACommitRefusedForItsTaskKeySaysWhatTheServerFoundThere)
{
    RYX_RUN_IN_OWN_NETNS();
    const std::string rule = "the shuffle server reads the shuffle id of task key ";
    struct Row {
        std::string key;
        std::string why;  // appended to the commit's text; "" for none
    };
    // The shuffle id is read between the 4th and 5th "_". In "Spark_app_7_1_3_12" that field is
    // "3"; the first key has only four "_"; the next yields "" and "d"; 4294967296 overflows 32
    // bits; 4294967295 and 0 parse, so their refusals add nothing.
    const std::vector<Row> rows{
        {"Spark_myapp_31059_3_12",
         rule + "Spark_myapp_31059_3_12 between its 4th and 5th \"_\", and the key has only 4 \"_\""},
        {"Spark_app_7_1__12",
         rule + "Spark_app_7_1__12 between its 4th and 5th \"_\", and finds \"\", not a decimal number "
                "up to 4294967295 without leading zeros"},
        {"Spark_a_b_c_d_3_12", rule +
                                   "Spark_a_b_c_d_3_12 between its 4th and 5th \"_\", and finds \"d\", not a decimal "
                                   "number up to 4294967295 without leading zeros"},
        {"Spark_app_7_1_4294967296_12", rule + "Spark_app_7_1_4294967296_12 between its 4th and 5th \"_\", and finds "
                                               "\"4294967296\", not a decimal number up to 4294967295 without leading "
                                               "zeros"},
        {"Spark_app_7_1_4294967295_12", ""},
        {"Spark_app_7_1_0_12", ""},
    };
    ASSERT_TRUE(Up([&](const std::string &x) {
        std::vector<std::string> scripts;
        for (size_t i = 0; i < rows.size(); ++i) {
            // Each row gets blob 80+i and a commit answered 1, so every commit fails and only its
            // text differs.
            scripts.push_back(StubScript(op::LOCAL_BLOB_GET, 0, 0, LocalBlobReply(80 + i, x, 0)));
            scripts.push_back(StubScript(op::LOCAL_BLOB_COMMIT, 0, 1));
        }
        return scripts;
    }));
    auto &api = Api();
    // With compression off, no commit needs its blob mapped.
    api.ShuffleSetArg(0, "disable");  // the blobs are never written
    for (size_t i = 0; i < rows.size(); ++i) {
        uint64_t blob = 0;
        ASSERT_EQ(api.ShuffleLocalBlobGet(kAppNs.c_str(), rows[i].key.c_str(), X_SIZE, 4, 0, &blob), 0U);
        ASSERT_EQ(blob, 80 + i);
        uint32_t total = 0;
        EXPECT_EQ(Commit(blob, total), 1U) << rows[i].key;
        const std::string failed = "Failed to commit local blob id: " + std::to_string(blob) +
                                   " flag: 1 map id: 12 task id: 12 stage attempt 0 stage id: 2";
        EXPECT_EQ(api.LastError(), rows[i].why.empty() ? failed : failed + "; " + rows[i].why);
    }
}

}  // namespace
