// The read side of an executor in blob mode: the leader stub lists a bag's
// blobs, the shuffle server stub hands out receive blobs made in the node's
// fabric (bm_host); the six read functions map this node's blob in place,
// copy the others (a second copy when the header shows more data) and hand
// every byte out once; Stop gives every receive blob back in one batch.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/sdk/shuffle/base/read_records.h"
#include "quarn/sdk/shuffle/compressed_records.h"
#include "quarn/sdk/shuffle/read_api.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"
#include "support/own_netns.h"
#include "support/scoped_env.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

constexpr uint32_t NODE = 3;
constexpr uint32_t OTHER_NODE = 5;
constexpr uint64_t RECEIVE_SIZE = 2097152;

// A listed blob: its object, its listed size and what its header says.
struct Listed {
    std::string bmId;
    uint32_t listed;
    uint32_t header;
    uint16_t node;
    uint64_t id;
};

std::string BlobRecord(const std::string &bmId, uint64_t id, uint32_t capacity, uint32_t size, uint16_t node)
{
    ryx::quarn::ShuffleBlob blob;
    blob.SetId(ryx::common::MakeRef<ryx::quarn::ShuffleBlobId>(16, id));
    blob.SetBmId(bmId);
    blob.SetTotalSize(capacity);
    blob.SetBlobSize(size);
    blob.SetNodeId(node);
    return SerializedBytes(blob);
}

// blobMode false: the leader says the blobs cannot serve the read.
std::string ListReply(const std::vector<Listed> &blobs, bool blobMode = true)
{
    ryx::quarn::ShuffleBlobListAndTaskInfo reply;
    reply.mStageCompleted = blobMode;
    for (const auto &blob : blobs) {
        reply.mKeyList.push_back(std::to_string(blob.id));
        reply.mValueList.push_back(
            BlobRecord(blob.bmId, blob.id, static_cast<uint32_t>(RECEIVE_SIZE), blob.listed, blob.node));
    }
    return SerializedBytes(reply);
}

// An executor of node 3 on bm_host: the leader stub lists the given bags'
// blobs (one answer per bag, in order); the shuffle server stub hands out
// receive blobs 900, 901, ... made in the fabric.
class ReadNode {
public:
    // Detached copy threads still running at exit would race the leak check.
    ~ReadNode()
    {
        EXPECT_TRUE(WaitFor([] { return CopyThreads() == 0; }, std::chrono::seconds(30)));
    }
    explicit ReadNode(std::vector<std::pair<std::string, std::string>> conf = {}) : c(std::move(conf))
    {
        mUp = c.tree.tree->Open() && c.fabric.Start(c.tree.Home()) &&
              c.fabric.Cmd("ns " + kAppNs + " " + kAppToken) == std::vector<std::string>{"0"};
    }
    std::string Alloc(uint64_t size = RECEIVE_SIZE)
    {
        auto answer = c.fabric.Cmd("alloc " + kAppNs + " " + std::to_string(size));
        EXPECT_EQ(answer.size(), 2U);
        return answer.size() == 2 ? answer[1] : std::string();
    }
    bool Up(const std::vector<std::vector<Listed>> &bags, size_t receiveCount, bool compressed)
    {
        receiveSizes.resize(std::max(receiveSizes.size(), receiveCount), RECEIVE_SIZE);
        for (size_t i = 0; i < receiveCount; ++i) {
            receive.push_back(Alloc(receiveSizes[i]));
        }
        ryx::quarn::NodeIdResponse node;
        node.mNodeId = NODE;
        std::vector<std::string> server{StubScript(op::APP_REGISTER, 0, 0, SerializedBytes(node))};
        for (size_t i = 0; i < receive.size(); ++i) {
            server.push_back(
                StubScript(op::BLOB_CREATE, static_cast<int>(i) == delayedCreate ? createDelayMs : 0, 0,
                           BlobRecord(receive[i], 900 + i, static_cast<uint32_t>(receiveSizes[i]), 0, NODE)));
        }
        server.push_back(StubScript(op::BLOB_BATCH_DELETE, 0, 0));
        server.push_back(LeaderAnswer("127.0.0.2"));
        std::vector<std::string> leader{"--ip=127.0.0.2", "--net:worker.thread.groups=1,1"};
        for (const auto &bag : bags) {
            leader.push_back(StubScript(op::BLOB_LIST_MARK_READING, 0, 0,
                                        ListReply(bag, offBag != static_cast<int>(&bag - bags.data()))));
        }
        StubRequest request;
        int32_t id = 0;
        if (!mUp || !c.shuffleServer.Start(c.tree.serverPort, server) || !c.leader.Start(c.tree.metaPort, leader) ||
            c.tree.Initialize() != 0 || !c.shuffleServer.NextRequest(request) ||
            !c.shuffleServer.NextRequest(request) ||
            c.Api().RegisterShuffleApp(kAppNs.c_str(), false, kAppToken.c_str(), &id) != 0 ||
            id != static_cast<int32_t>(NODE) || !c.shuffleServer.NextRequest(request)) {
            return false;
        }
        if (!compressed) {
            c.Api().ShuffleSetArg(0, "disable");
        }
        read = std::make_unique<ReadApi>(c.Api().handle);
        return read->Bound();
    }
    // The blob's object: a header saying header bytes, then data.
    bool Fill(const Listed &blob, const std::string &data)
    {
        std::string bytes(8, '\0');
        bytes[0] = static_cast<char>(blob.header >> 24);
        bytes[1] = static_cast<char>(blob.header >> 16);
        bytes[2] = static_cast<char>(blob.header >> 8);
        bytes[3] = static_cast<char>(blob.header);
        bytes += data;
        void *address = nullptr;
        if (read->Mmap(blob.bmId.c_str(), 3, 1, &address, kAppNs.c_str(), kAppToken.c_str()) != 0) {
            return false;
        }
        std::memcpy(address, bytes.data(), bytes.size());
        return read->Unmap(blob.bmId.c_str(), address) == 0;
    }
    // Reads until a status other than 1; the statuses seen.
    std::vector<int32_t> ReadAll(const char *sequence, std::vector<std::string> &got)
    {
        return read->ReadAll(sequence, got);
    }

    int offBag = -1;                     // the answer at this index turns blob mode off
    std::vector<uint64_t> receiveSizes;  // of the receive blobs handed out, in order
    int delayedCreate = -1;              // the BLOB_CREATE answered after createDelayMs
    uint32_t createDelayMs = 0;
    LogCapture logs{0, false};
    ExecutorCase c;
    std::vector<std::string> receive;
    std::unique_ptr<ReadApi> read;

private:
    bool mUp = false;
};

// Three listed blobs of partition 16: this node's (mapped in place), another
// node's (copied) and another node's that grew by 1000 bytes after the list
// was read (copied twice).
void ReadBlobMode(bool compressed, bool profiled = false)
{
    std::vector<std::pair<std::string, std::string>> conf;
    if (profiled) {
        conf.push_back({"ryx.quarn.shuffle.profile.level", "1"});
    }
    ReadNode n(conf);
    ExecutorCase &c = n.c;
    std::vector<std::string> expected;
    std::vector<std::string> data;
    uint32_t frames = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        std::vector<std::string> plain{Noise(1500 + 1000 * i, i), std::string(2500, static_cast<char>('a' + i))};
        if (compressed) {
            data.push_back(Records(plain, frames));
            expected.push_back(plain[0] + plain[1]);
        } else {
            data.push_back(plain[0] + plain[1]);
            expected.push_back(data.back());
        }
    }
    auto size = [&](size_t i) { return static_cast<uint32_t>(data[i].size()); };
    std::vector<Listed> blobs{
        {n.Alloc(), size(0), size(0), NODE, 101},
        {n.Alloc(), size(1), size(1), OTHER_NODE, 102},
        {n.Alloc(), size(2) - 1000, size(2), OTHER_NODE, 103},
    };
    // Three receive blobs, and the decompress blob.
    ASSERT_TRUE(n.Up({blobs}, compressed ? 4 : 3, compressed));
    for (size_t i = 0; i < blobs.size(); ++i) {
        ASSERT_TRUE(n.Fill(blobs[i], data[i]));
    }
    ReadApi &read = *n.read;
    const std::vector<std::string> &receive = n.receive;
    const uint64_t mapped = MappedObjectBytes();
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(read.SizesGet("seq-1", &count, &parameters, info.Get()), 0U) << c.Api().LastError();
    EXPECT_EQ(count, 3U);
    auto list = c.Next<ryx::quarn::BlobListBagRequest>(c.leader, op::BLOB_LIST_MARK_READING);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->mBagName, "Spark_" + kAppNs + "_3_16");

    ASSERT_EQ(read.Start("seq-1", 4), 0U);
    std::vector<std::string> got;
    std::vector<int32_t> statuses = n.ReadAll("seq-1", got);
    EXPECT_EQ(statuses, (std::vector<int32_t>{1, 1, 0}));
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // This node's blob was unmapped once read; the receive pool stays mapped.
    EXPECT_EQ(MappedObjectBytes(), mapped + receive.size() * RECEIVE_SIZE);

    uint32_t bytes = 0;
    ASSERT_EQ(read.Stop("seq-1", &bytes), 0U);
    EXPECT_EQ(bytes, frames);
    ASSERT_TRUE(WaitFor([] { return CopyThreads() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(MappedObjectBytes(), mapped);
    for (size_t i = 0; i < receive.size(); ++i) {
        ASSERT_NE(c.Next<ryx::quarn::BlobCreateRequest>(c.shuffleServer, op::BLOB_CREATE), nullptr);
    }
    // The receive pool in one batch, then the decompress blob in another.
    std::vector<std::vector<uint64_t>> batches;
    for (size_t batch = 0; batch < (compressed ? 2U : 1U); ++batch) {
        auto deleted = c.Next<ryx::quarn::BlobBatchDeleteRequest>(c.shuffleServer, op::BLOB_BATCH_DELETE);
        ASSERT_NE(deleted, nullptr);
        EXPECT_EQ(deleted->mFlags, 5U);
        batches.emplace_back();
        for (const auto &blobId : deleted->mBlobIdList) {
            batches.back().push_back(blobId->mInnerId);
        }
        std::sort(batches.back().begin(), batches.back().end());
    }
    std::vector<std::vector<uint64_t>> created{{900, 901, 902}};
    if (compressed) {
        created.push_back({903});
    }
    EXPECT_EQ(batches, created);
    if (profiled) {
        bool counted = false;
        for (const auto &line : n.logs.Texts()) {
            counted = counted || (line.find("TimeCount REDUCE_BLOB_READ for sequenceId seq-1: ") != std::string::npos &&
                                  line.find(" bm_count 2 ") != std::string::npos &&
                                  line.find(" file_count 0 ") != std::string::npos &&
                                  line.find(" local_blob_count 1 ") != std::string::npos);
        }
        EXPECT_TRUE(counted);
    }
}

TEST(ShuffleRead, ProfiledReadCountsEachKindOfBlob)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadBlobMode(false, true);
}

TEST(ShuffleRead, BlobModeHandsEveryByteOutOnceAndGivesTheReceiveBlobsBack)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadBlobMode(false);
}

TEST(ShuffleRead, CompressedBlobModeReportsTheFrameLengths)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadBlobMode(true);
}

}  // namespace

namespace {

// One failing blob (and, for the too-large case, a good one in the next
// partition); the reader ends with status -1 and the failure is recorded.
struct FailureCase {
    uint32_t listed;
    uint32_t header;
    uint16_t node;
    bool nextPartition;
    std::vector<std::string> lines;
    int16_t failedNode;
    int32_t mapStatus;
};

void ReadFailure(const FailureCase &item)
{
    ReadNode n;
    std::vector<std::vector<Listed>> bags{{{n.Alloc(), item.listed, item.header, item.node, 101}}};
    if (item.nextPartition) {
        bags.push_back({{n.Alloc(), 100, 100, OTHER_NODE, 102}});
    }
    ASSERT_TRUE(n.Up(bags, 3, false));
    ASSERT_TRUE(n.Fill(bags[0][0], std::string(std::min<uint32_t>(item.header, 8192), 'q')));
    if (item.nextPartition) {
        ASSERT_TRUE(n.Fill(bags[1][0], std::string(100, 'r')));
    }
    // A record naming no node: the blobs are read as listed (a node it named
    // would answer for its blobs through its gather operator, which this
    // node has none of).
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, item.nextPartition ? 18U : 17U};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("seq-f", &count, &parameters, info.Get()), 0U);
    ASSERT_EQ(n.read->Start("seq-f", 4), 0U);
    std::vector<std::string> got;
    std::vector<int32_t> statuses = n.ReadAll("seq-f", got);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), -1);
    for (const auto &line : item.lines) {
        EXPECT_TRUE(WaitFor([&] { return n.logs.HasLineEndingWith(line); }, std::chrono::seconds(10))) << line;
    }
    int16_t failedNode = 0;
    int32_t mapStatus = -1;
    int32_t second = -1;
    ASSERT_EQ(n.read->Error("seq-f", &failedNode, &mapStatus, &second), 0U);
    EXPECT_EQ(failedNode, item.failedNode);
    EXPECT_EQ(mapStatus, item.mapStatus);
    EXPECT_EQ(second, 0);
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("seq-f", &bytes), 0U);
}

const std::string kLocalException =
    "Local exception found in copy task, and fetch failed information will not be reported to shuffle manager";

TEST(ShuffleReadFailure, LocalHeaderPastItsObject)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadFailure({100,
                 static_cast<uint32_t>(RECEIVE_SIZE) - 7,
                 NODE,
                 false,
                 {"Invalid real size: 2097145, capacity: 2097152", kLocalException},
                 NODE,
                 0});
}

TEST(ShuffleReadFailure, RemoteHeaderShorterThanListed)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadFailure({5000,
                 4999,
                 OTHER_NODE,
                 false,
                 {"Data size (4999) in bm small than src blob's current size (5000) , maybe data is incorrect",
                  kLocalException},
                 OTHER_NODE,
                 0});
}

TEST(ShuffleReadFailure, BlobAboveTheCreateLimitEndsTheReadInsteadOfHanging)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadFailure(
        {134299656, 100, OTHER_NODE, true, {"Failed to get a receive blob for sequenceId seq-f"}, OTHER_NODE, 0});
}

}  // namespace

namespace {

TEST(ShuffleReadConcurrency, SixteenCompressedSequencesOnEightThreads)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadNode n;
    std::vector<std::string> expected;
    std::vector<std::string> data;
    uint32_t frames = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        std::vector<std::string> plain{Noise(1500 + 700 * i, i), std::string(900, static_cast<char>('k' + i))};
        data.push_back(Records(plain, frames));
        expected.push_back(plain[0] + plain[1]);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<Listed> blobs;
    for (uint32_t i = 0; i < 3; ++i) {
        auto size = static_cast<uint32_t>(data[i].size());
        blobs.push_back({n.Alloc(), size, size, static_cast<uint16_t>(i == 0 ? NODE : OTHER_NODE), 101 + i});
    }
    constexpr int SEQUENCES = 16;
    ASSERT_TRUE(n.Up({blobs}, SEQUENCES * 4, true));
    for (size_t i = 0; i < blobs.size(); ++i) {
        ASSERT_TRUE(n.Fill(blobs[i], data[i]));
    }
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int s = 0; s < SEQUENCES / 8; ++s) {
                std::string id = "seq-" + std::to_string(t) + "-" + std::to_string(s);
                FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
                uint64_t count = 0;
                std::vector<std::string> got;
                uint32_t bytes = 0;
                if (n.read->SizesGet(id.c_str(), &count, &parameters, info.Get()) != 0 || count != 3 ||
                    n.read->Start(id.c_str(), 4) != 0) {
                    continue;
                }
                std::vector<int32_t> statuses = n.ReadAll(id.c_str(), got);
                std::sort(got.begin(), got.end());
                if (n.read->Stop(id.c_str(), &bytes) == 0 && statuses == std::vector<int32_t>{1, 1, 0} &&
                    got == expected && bytes == frames) {
                    ++good;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), SEQUENCES);
}

}  // namespace

namespace {

TEST(ShuffleReadPrepare, BagsPerPartitionPoolSizeAndBlobModeTurnedOff)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadNode n;
    // This node's blobs (mapped in place, nothing copied); the last bag's
    // listed size sets the receive blobs' size.
    std::vector<Listed> blobs{
        {n.Alloc(), 100, 100, NODE, 101}, {n.Alloc(), 200, 200, NODE, 102}, {n.Alloc(), 3145728, 300, NODE, 103}};
    n.offBag = 4;
    ASSERT_TRUE(n.Up({{blobs[0]}, {blobs[1]}, {blobs[2]}, {blobs[0]}, {blobs[1]}}, 3, false));
    for (const auto &blob : blobs) {
        ASSERT_TRUE(n.Fill(blob, std::string(blob.header, 'x')));
    }
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 19};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("p1", &count, &parameters, info.Get()), 0U);
    EXPECT_EQ(count, 3U);
    for (const char *bag : {"_3_16", "_3_17", "_3_18"}) {
        auto list = n.c.Next<ryx::quarn::BlobListBagRequest>(n.c.leader, op::BLOB_LIST_MARK_READING);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->mBagName, "Spark_" + kAppNs + bag);
    }
    // 5000 partitions alone would give 524288-byte blobs; the largest listed blob wins.
    ASSERT_EQ(n.read->Start("p1", 5000), 0U);
    for (int i = 0; i < 3; ++i) {
        auto create = n.c.Next<ryx::quarn::BlobCreateRequest>(n.c.shuffleServer, op::BLOB_CREATE);
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(create->mSize, 3145728U);
        EXPECT_EQ(create->mBagName, "p1");
    }
    std::vector<std::string> got;
    EXPECT_EQ(n.ReadAll("p1", got), (std::vector<int32_t>{1, 1, 0}));
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("p1", &bytes), 0U);

    // Blob mode off at partition 17: the gather covers the whole range, so
    // partition 16's blob is not counted again (no node to ask here).
    FetchParameters twoBags{3, 0, false, 0, 2147483647, 16, 18};
    ASSERT_EQ(n.read->SizesGet("p2", &count, &twoBags, info.Get()), 0U);
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(n.read->Stop("p2", &bytes), 0U);
}

}  // namespace

namespace {

TEST(ShuffleReadPrepare, ABlobOneByteLargerThanTheReceiveBlobsAddsOneOfExactlyItsSize)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadNode n;
    const uint32_t fits = static_cast<uint32_t>(RECEIVE_SIZE) - 8;  // asks exactly the capacity
    std::vector<Listed> blobs{{n.Alloc(2 * RECEIVE_SIZE), fits, fits, OTHER_NODE, 101},
                              {n.Alloc(2 * RECEIVE_SIZE), fits + 1, fits + 1, OTHER_NODE, 102}};
    n.receiveSizes = {RECEIVE_SIZE, RECEIVE_SIZE, RECEIVE_SIZE, RECEIVE_SIZE + 1};
    ASSERT_TRUE(n.Up({blobs}, 4, false));
    std::vector<std::string> expected{std::string(fits, 'f'), std::string(fits + 1, 'g')};
    for (size_t i = 0; i < blobs.size(); ++i) {
        ASSERT_TRUE(n.Fill(blobs[i], expected[i]));
    }
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("g1", &count, &parameters, info.Get()), 0U);
    ASSERT_EQ(n.read->Start("g1", 4), 0U);
    std::vector<std::string> got;
    EXPECT_EQ(n.ReadAll("g1", got), (std::vector<int32_t>{1, 0}));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    uint32_t bytes = 0;
    ASSERT_EQ(n.read->Stop("g1", &bytes), 0U);
    std::vector<uint64_t> sizes;
    for (int i = 0; i < 4; ++i) {
        auto create = n.c.Next<ryx::quarn::BlobCreateRequest>(n.c.shuffleServer, op::BLOB_CREATE);
        ASSERT_NE(create, nullptr);
        sizes.push_back(create->mSize);
    }
    EXPECT_EQ(sizes, (std::vector<uint64_t>{RECEIVE_SIZE, RECEIVE_SIZE, RECEIVE_SIZE, RECEIVE_SIZE + 1}));
    auto deleted = n.c.Next<ryx::quarn::BlobBatchDeleteRequest>(n.c.shuffleServer, op::BLOB_BATCH_DELETE);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->mBlobIdList.size(), 4U);
}

}  // namespace

namespace {

// The copy thread is held in a call (the shuffle server answers the receive
// blob for a blob larger than the pool's late) when the sequence is
// stopped: Stop returns at once, and the receive blobs, the one made after
// Stop included, go back in one batch once the thread has ended.
TEST(ShuffleReadStop, StopDuringAHeldCopyReturnsAtOnceAndReleasesAfterTheThread)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadNode n;
    const uint32_t larger = static_cast<uint32_t>(RECEIVE_SIZE) - 7;  // needs RECEIVE_SIZE + 1
    std::vector<Listed> blobs{{n.Alloc(2 * RECEIVE_SIZE), larger, larger, OTHER_NODE, 101}};
    n.receiveSizes = {RECEIVE_SIZE, RECEIVE_SIZE, RECEIVE_SIZE, RECEIVE_SIZE + 1};
    n.delayedCreate = 3;
    n.createDelayMs = 1500;  // half the call's time-out (3 s)
    ASSERT_TRUE(n.Up({blobs}, 4, false));
    ASSERT_TRUE(n.Fill(blobs[0], std::string(larger, 'h')));
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("held", &count, &parameters, info.Get()), 0U);
    ASSERT_EQ(n.read->Start("held", 4), 0U);
    // The stub prints a request before it answers: the fourth create is in flight.
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(n.c.Next<ryx::quarn::BlobCreateRequest>(n.c.shuffleServer, op::BLOB_CREATE), nullptr);
    }
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("held", &bytes), 0U);
    // Stop did not wait: the copy thread still waits for its answer.
    EXPECT_EQ(CopyThreads(), 1);
    ASSERT_TRUE(WaitFor([] { return CopyThreads() == 0; }, std::chrono::seconds(60)));
    auto deleted = n.c.Next<ryx::quarn::BlobBatchDeleteRequest>(n.c.shuffleServer, op::BLOB_BATCH_DELETE);
    ASSERT_NE(deleted, nullptr);
    std::vector<uint64_t> ids;
    for (const auto &blobId : deleted->mBlobIdList) {
        ids.push_back(blobId->mInnerId);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{900, 901, 902, 903}));
    StubRequest more;
    EXPECT_FALSE(n.c.shuffleServer.NextRequest(more, 500)) << more.id;
}

// Four blobs of this node are mapped in place; a sequence stopped after
// handing out one of them leaves none mapped.
TEST(ShuffleReadStop, StoppedAfterOneOfFourLocalBlobsLeavesNoneMapped)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadNode n;
    std::vector<Listed> blobs;
    for (uint64_t i = 0; i < 4; ++i) {
        blobs.push_back({n.Alloc(), 5000, 5000, NODE, 101 + i});
    }
    ASSERT_TRUE(n.Up({blobs}, 3, false));
    for (size_t i = 0; i < blobs.size(); ++i) {
        ASSERT_TRUE(n.Fill(blobs[i], std::string(5000, static_cast<char>('k' + i))));
    }
    const uint64_t mapped = MappedObjectBytes();
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("four", &count, &parameters, info.Get()), 0U);
    ASSERT_EQ(count, 4U);
    ASSERT_EQ(n.read->Start("four", 4), 0U);
    StreamReadResult first{};
    ASSERT_EQ(n.read->OneBlob("four", &first), 0U);
    ASSERT_EQ(first.status, 1);
    ASSERT_EQ(first.size, 5000U);
    const char *bytes0 = static_cast<const char *>(first.address);
    EXPECT_TRUE(bytes0[0] >= 'k' && bytes0[0] <= 'n' && std::string(bytes0, 5000) == std::string(5000, bytes0[0]));
    // The receive pool and at least the blob handed out are mapped.
    EXPECT_GE(MappedObjectBytes(), mapped + 4 * RECEIVE_SIZE);
    uint32_t bytes = 0;
    ASSERT_EQ(n.read->Stop("four", &bytes), 0U);
    ASSERT_TRUE(WaitFor([] { return CopyThreads() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(MappedObjectBytes(), mapped);
}

// One id prepared, started and stopped back to back, again and again: the
// stop usually comes before the copy thread has run, and the id is prepared
// anew before an earlier thread may have run. Every receive and decompress
// blob the shuffle server handed out comes back, and none stays mapped.
TEST(ShuffleReadStop, StopRightAfterStartGivesEveryReceiveBlobBack)
{
    RYX_RUN_IN_OWN_NETNS();
    constexpr size_t ROUNDS = 6;
    constexpr size_t PER_ROUND = 4;  // three receive blobs and the decompress blob
    ReadNode n;
    std::vector<Listed> blobs{{n.Alloc(), 5000, 5000, NODE, 101}};
    ASSERT_TRUE(n.Up({blobs}, ROUNDS * PER_ROUND, true));
    ASSERT_TRUE(n.Fill(blobs[0], std::string(5000, 'r')));
    const uint64_t mapped = MappedObjectBytes();
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    for (size_t round = 0; round < ROUNDS; ++round) {
        FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
        uint64_t count = 0;
        ASSERT_EQ(n.read->SizesGet("quick", &count, &parameters, info.Get()), 0U);
        ASSERT_EQ(n.read->Start("quick", 4), 0U);
        uint32_t bytes = 0;
        ASSERT_EQ(n.read->Stop("quick", &bytes), 0U);
    }
    // A thread not yet named counts as none: wait for the blobs themselves.
    // Each round's creates come before its own gives back.
    size_t created = 0;
    std::vector<uint64_t> deleted;
    StubRequest request;
    while (deleted.size() < ROUNDS * PER_ROUND && n.c.shuffleServer.NextRequest(request)) {
        if (request.id == op::BLOB_CREATE) {
            ++created;
        } else if (request.id == op::BLOB_BATCH_DELETE) {
            ryx::quarn::BlobBatchDeleteRequest batch;
            batch.SetInputRawData(request.bytes.data(), static_cast<uint32_t>(request.bytes.size()), true);
            ASSERT_EQ(batch.Deserialize(), 0U);
            for (const auto &blobId : batch.mBlobIdList) {
                deleted.push_back(blobId->mInnerId);
            }
        }
    }
    EXPECT_EQ(created, ROUNDS * PER_ROUND);
    std::sort(deleted.begin(), deleted.end());
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < ROUNDS * PER_ROUND; ++i) {
        expected.push_back(900 + i);
    }
    EXPECT_EQ(deleted, expected);
    EXPECT_TRUE(WaitFor([&] { return MappedObjectBytes() == mapped; }, std::chrono::seconds(30)));
}

}  // namespace

namespace {

// Five entries, each larger than the decompress blob before it: each gets a
// new decompress blob of exactly its size; the fourth retired one releases
// the four in one batch (with one WARN) and Stop the pool, then the fifth
// retired blob with the current one.
TEST(ShuffleReadDecompress, GrowingEntriesRetireDecompressBlobsInOneBatchOfFour)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadNode n;
    std::vector<std::string> plain;
    std::vector<uint64_t> sizes{RECEIVE_SIZE, RECEIVE_SIZE, RECEIVE_SIZE, RECEIVE_SIZE};
    for (uint32_t k = 1; k <= 5; ++k) {
        uint32_t size = static_cast<uint32_t>(RECEIVE_SIZE) + 4096 * k;
        plain.push_back(std::string(size, static_cast<char>('a' + k)));
        sizes.push_back(size);
    }
    uint32_t frames = 0;
    std::string data = Records(plain, frames);
    auto size = static_cast<uint32_t>(data.size());
    std::vector<Listed> blobs{{n.Alloc(), size, size, NODE, 101}};
    n.receiveSizes = sizes;
    ASSERT_TRUE(n.Up({blobs}, sizes.size(), true));
    ASSERT_TRUE(n.Fill(blobs[0], data));
    const uint64_t mapped = MappedObjectBytes();
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("dec", &count, &parameters, info.Get()), 0U);
    ASSERT_EQ(n.read->Start("dec", 4), 0U);
    std::vector<std::string> got;
    std::vector<int32_t> statuses = n.ReadAll("dec", got);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), 0);
    EXPECT_EQ(got, plain);
    uint32_t bytes = 0;
    ASSERT_EQ(n.read->Stop("dec", &bytes), 0U);
    EXPECT_EQ(bytes, frames);

    // Creates and deletes in their order of arrival: sizes asked, then ids given back.
    std::vector<uint64_t> asked;
    std::vector<std::vector<uint64_t>> batches;
    while (asked.size() < sizes.size() || batches.size() < 3) {
        StubRequest request;
        ASSERT_TRUE(n.c.shuffleServer.NextRequest(request));
        if (request.id == op::BLOB_CREATE) {
            ryx::quarn::BlobCreateRequest create;
            create.SetInputRawData(request.bytes.data(), static_cast<uint32_t>(request.bytes.size()), true);
            ASSERT_EQ(create.Deserialize(), 0);
            asked.push_back(create.mSize);
        } else if (request.id == op::BLOB_BATCH_DELETE) {
            ryx::quarn::BlobBatchDeleteRequest deleted;
            deleted.SetInputRawData(request.bytes.data(), static_cast<uint32_t>(request.bytes.size()), true);
            ASSERT_EQ(deleted.Deserialize(), 0);
            batches.emplace_back();
            for (const auto &blobId : deleted.mBlobIdList) {
                batches.back().push_back(blobId->mInnerId);
            }
            std::sort(batches.back().begin(), batches.back().end());
            batches.back().push_back(asked.size());  // creates seen before it
        }
    }
    EXPECT_EQ(asked, sizes);
    EXPECT_EQ(batches,
              (std::vector<std::vector<uint64_t>>{{903, 904, 905, 906, 8}, {900, 901, 902, 9}, {907, 908, 9}}));
    auto texts = n.logs.Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string &line) {
                                return line.find("Will batch release disable blob for dec") != std::string::npos;
                            }),
              1);
    ASSERT_TRUE(WaitFor([] { return CopyThreads() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(MappedObjectBytes(), mapped);
}

}  // namespace

namespace {

// Gathers that fail at Prepare. A node the fabric cannot reach is a remote
// failure: a failed sequence is registered, naming the node with its
// map-status value. This node without a gather operator is a local one:
// the result alone, nothing registered.
TEST(ShuffleReadGather, FailedGathersAtPrepare)
{
    RYX_RUN_IN_OWN_NETNS();
    ReadNode n;
    ASSERT_TRUE(n.Up({}, 3, false));
    struct Row {
        const char *id;
        int32_t node;
        uint32_t sizes;
        uint32_t error;
        int16_t failedNode;
        int32_t mapStatus;
        const char *line;
        uint32_t stop;
    };
    for (const Row &row : {Row{"g-remote", 7, 2080019, 0, 7, 41,
                               "Remote connection problem found in copy task, record fetch failed information", 0},
                           Row{"g-local", 0, 2080021, 1, -1, -1, "Can't find fetch task for g-local", 2080017}}) {
        auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
        info->mNodeTaskMap[row.node][5] = 41;
        info->mNodeTaskMap[row.node][6] = 41;
        FetchParameters parameters{3, 0, false, 1, 3, 0, 4};
        uint64_t count = 7;
        EXPECT_EQ(n.read->SizesGet(row.id, &count, &parameters, info.Get()), row.sizes) << row.id;
        EXPECT_EQ(count, 0U);
        int16_t failedNode = -1;
        int32_t mapStatus = -1;
        int32_t second = -1;
        EXPECT_EQ(n.read->Error(row.id, &failedNode, &mapStatus, &second), row.error) << row.id;
        EXPECT_EQ(failedNode, row.failedNode);
        EXPECT_EQ(mapStatus, row.mapStatus);
        EXPECT_EQ(second, row.error == 0 ? 0 : -1);
        EXPECT_TRUE(n.logs.HasLineEndingWith(row.line)) << row.line;
        uint32_t bytes = 0;
        EXPECT_EQ(n.read->Stop(row.id, &bytes), row.stop) << row.id;
    }
}

}  // namespace
