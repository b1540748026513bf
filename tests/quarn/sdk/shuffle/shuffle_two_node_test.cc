// The read side across two fabric nodes: node A a production worker ryxd
// with the real fabric libraries (127.0.0.2), node B a fabric host
// (mf_host, 127.0.0.3), an engine stub as the leader. The test process is
// the executor on A's tree; blobs it places on B are copied through A's
// fabric. Each case runs in a network namespace of its own with a ZooKeeper
// server there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/rpc/opcodes.h"
#include "engine_stub_driver.h"
#include "engine_test_env.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/sdk/shuffle/compressed_records.h"
#include "quarn/sdk/shuffle/daemon_road.h"
#include "quarn/sdk/shuffle/read_api.h"
#include "support/log_capture.h"
#include "support/zk_raw_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "quarn/sdk/shuffle/two_node_read.h"
#include "support/two_node.h"

namespace {

using namespace ryx::test;
using namespace ryx::test::tworead;
namespace op = ryx::common;

// The gather request node B's operator last answered, as the reader sent it.
void SeenGatherRequest(FabricHost &b, ryx::quarn::ShuffleGatherRequest &request)
{
    std::string seenHex = b.Cmd("bmoperator seen");
    std::string seen;
    ASSERT_TRUE(FromHex(seenHex, seen)) << seenHex;
    ASSERT_EQ(request.SetInputRawData(seen.data(), static_cast<uint32_t>(seen.size()), true), 0U);
    ASSERT_EQ(request.Deserialize(), 0U);
}

const std::string kLocalException =
    "Local exception found in copy task, and fetch failed information will not be reported to shuffle manager";

// GatherError's record of sequence as "node map-status second", or "none".
std::string FailureOf(ReadApi &read, const char *sequence)
{
    int16_t failedNode = -1;
    int32_t mapStatus = -1;
    int32_t second = -1;
    if (read.Error(sequence, &failedNode, &mapStatus, &second) != 0) {
        return "none";
    }
    return std::to_string(failedNode) + " " + std::to_string(mapStatus) + " " + std::to_string(second);
}

// Sizes and first bytes of the blobs handed out, for a failing case.
std::string Describe(const std::vector<std::string> &blobs)
{
    std::string text;
    for (const auto &blob : blobs) {
        text += std::to_string(blob.size()) + ":" + blob.substr(0, 16) + " ";
    }
    return text;
}

// Two blobs of A (mapped in place), two of B (copied; the second grew by
// 1000 bytes after the list was read) and one of B swapped out (swapped in
// from B's file); plain or in compressed records of two entries.
void ReadBothNodes(bool compressed)
{
    TwoNodeRead n;
    TempDir swap;
    n.swapDir = swap.Path();
    n.compressed = compressed;
    n.conf = {{"ryx.quarn.shuffle.profile.level", "1"}};
    ASSERT_EQ(n.Start(), "");
    const auto nodeA = static_cast<uint16_t>(n.nodeA);
    const uint16_t nodeB = n.NodeB();
    std::vector<std::string> data;
    std::vector<std::string> expected;
    uint32_t frames = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        std::vector<std::string> plain{Noise(1500 + 500 * i, i), std::string(2500, static_cast<char>('a' + i))};
        expected.push_back(plain[0] + plain[1]);
        data.push_back(compressed ? Records(plain, frames) : expected.back());
    }
    auto size = [&](size_t i) { return static_cast<uint32_t>(data[i].size()); };
    std::vector<Listed> bag{{n.Blob(nodeA, size(0), data[0]), size(0), size(0), nodeA, 101},
                            {n.Blob(nodeA, size(1), data[1]), size(1), size(1), nodeA, 102},
                            {n.Blob(nodeB, size(2), data[2]), size(2), size(2), nodeB, 103},
                            {n.Blob(nodeB, size(3), data[3]), size(3) - 1000, size(3), nodeB, 104},
                            {n.Blob(nodeB, size(4), data[4]), size(4), size(4), nodeB, 105, true}};
    auto out = n.b->Words("bmswapout " + bag[4].bmId + " " + std::to_string(CAPACITY) + " 4");
    ASSERT_EQ(out.size(), 3U);
    ASSERT_EQ(out[0] + " " + out[1], "0 0");
    ASSERT_EQ(n.b->Cmd("bmconv 105=" + out[2]), "0");
    ASSERT_TRUE(n.Lists({bag}));
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("seq-1", &count, &parameters, info.Get()), 0U) << n.api.LastError();
    ASSERT_EQ(n.read->Start("seq-1", 4), 0U);
    std::vector<std::string> got;
    EXPECT_EQ(n.ReadAll("seq-1", got), (std::vector<int32_t>{1, 1, 1, 1, 0}));
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(got == expected) << Describe(got);
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("seq-1", &bytes), 0U);
    EXPECT_EQ(bytes, frames);
    // Logged by the copy thread after its last blob, so perhaps after the read ended.
    auto counted = [&] {
        for (const auto &line : n.logs.Texts()) {
            if (line.find("TimeCount REDUCE_BLOB_READ for sequenceId seq-1: ") != std::string::npos &&
                line.find(" bm_count 2 ") != std::string::npos && line.find(" file_count 1 ") != std::string::npos &&
                line.find(" local_blob_count 2 ") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(WaitFor(counted, std::chrono::seconds(30)));
}

TEST(ShuffleTwoNode, BlobsOfBothNodesReachTheCallerOnce)
{
    RYX_TWO_NODE_CASE();
    ReadBothNodes(false);
}

TEST(ShuffleTwoNode, CompressedBlobsOfBothNodesReachTheCallerOnce)
{
    RYX_TWO_NODE_CASE();
    ReadBothNodes(true);
}

}  // namespace

namespace {

// A blob of B that cannot be read: B killed (and gone from ZooKeeper, so
// from A's node table) before the copy, or a header one byte short of the
// listed size, alone or among sound blobs of B copied beside it. The record
// names B, so B's gather operator answers for its blobs (whole). The reader
// ends with status -1 and the failure names B.
struct FailureCase {
    uint32_t header;
    bool killB;
    std::vector<std::string> lines;  // "<B>" stands for B's node id
    int32_t mapStatus;
    uint32_t sound = 0;  // further blobs of B that copy well
};

// B's operator answers bag whole and the leader finds every blob in memory.
std::vector<std::string> AnsweredWhole(TwoNodeRead &n, const std::vector<Listed> &bag)
{
    ryx::quarn::ShuffleGatherResponse response;
    ryx::quarn::ShuffleBlobStateIndexCASResultList states;
    for (const auto &blob : bag) {
        response.mShuffleBlobList.push_back(ListedRecord(blob));
        states.mBlobStates.push_back(0);
    }
    EXPECT_EQ(n.b->Cmd("bmoperator answer " + ToHex(OperatorAnswer(response))), "0");
    return {StubScript(31, 0, 0, SerializedBytes(states))};
}

void ReadFailure(const FailureCase &item)
{
    TwoNodeRead n;
    ASSERT_EQ(n.Start(), "");
    const uint16_t nodeB = n.NodeB();
    std::vector<Listed> bag{{n.Blob(nodeB, item.header, std::string(5000, 'q')), 5000, item.header, nodeB, 101}};
    for (uint32_t i = 0; i < item.sound; ++i) {
        bag.push_back({n.Blob(nodeB, 3000, std::string(3000, 'r')), 3000, 3000, nodeB, 102 + i});
    }
    ASSERT_TRUE(n.Lists({bag}, AnsweredWhole(n, bag)));
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    info->mNodeTaskMap[nodeB][1] = 41;
    info->mNodeTaskMap[n.nodeA][2] = 42;
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("seq-f", &count, &parameters, info.Get()), 0U) << n.api.LastError();
    if (item.killB) {
        n.b->Kill(SIGKILL);
        const std::string path = "/mf/node/" + std::to_string(nodeB);
        ASSERT_TRUE(WaitFor([&] { return !ZkRawClient(n.tree->mHosts).Exists(path); }, std::chrono::seconds(60)));
    }
    ASSERT_EQ(n.read->Start("seq-f", 4), 0U);
    std::vector<std::string> got;
    std::vector<int32_t> statuses = n.ReadAll("seq-f", got);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), -1);
    for (std::string line : item.lines) {
        size_t at = line.find("<B>");
        if (at != std::string::npos) {
            line.replace(at, 3, std::to_string(nodeB));
        }
        EXPECT_TRUE(WaitFor([&] { return n.logs.HasLineEndingWith(line); }, std::chrono::seconds(10))) << line;
    }
    EXPECT_EQ(FailureOf(*n.read, "seq-f"), std::to_string(nodeB) + " " + std::to_string(item.mapStatus) + " 0");
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("seq-f", &bytes), 0U);
}

const std::string kRemoteProblem = "Remote connection problem found in copy task, record fetch failed information";

TEST(ShuffleTwoNodeFailure, NodeKilledBeforeItsBlobIsCopied)
{
    RYX_TWO_NODE_CASE();
    ReadFailure({5000, true, {kRemoteProblem}, 41});
}

// The leader lists a blob of B, but the record names A for every task (node
// ids follow the order the workers joined: an easy mistake). B is asked all
// the same, for every listed task, and its operator decides: the blob whole
// when listed tasks wrote it, nothing when only an attempt the record does
// not list did (killed after its commit). A failing operator at B fails the
// read and names B; the record names no executor there, so no map-status
// value is reported.
enum class BAnswers { Whole, Nothing, Fails };

void ReadBlobOfUnnamedNode(BAnswers answer)
{
    TwoNodeRead n;
    ASSERT_EQ(n.Start(), "");
    const uint16_t nodeB = n.NodeB();
    const std::string data(5000, 'q');
    std::vector<Listed> bag{{n.Blob(nodeB, 5000, data), 5000, 5000, nodeB, 101}};
    std::vector<std::string> scripts;
    if (answer == BAnswers::Whole) {
        scripts = AnsweredWhole(n, bag);
    } else if (answer == BAnswers::Nothing) {
        ryx::quarn::ShuffleGatherResponse none;
        ASSERT_EQ(n.b->Cmd("bmoperator answer " + ToHex(OperatorAnswer(none))), "0");
        ryx::quarn::ShuffleBlobStateIndexCASResultList noStates;
        scripts = {StubScript(31, 0, 0, SerializedBytes(noStates))};
    } else {
        ASSERT_EQ(n.b->Cmd("bmoperator fail"), "0");
    }
    ASSERT_TRUE(n.Lists({bag}, scripts));
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    for (int32_t task : {100, 1, 2, 3}) {
        info->mNodeTaskMap[n.nodeA][task] = 42;
    }
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 7;
    const uint32_t result = n.read->SizesGet("seq-u", &count, &parameters, info.Get());
    if (answer == BAnswers::Fails) {
        EXPECT_EQ(result, 2080019U);
        EXPECT_EQ(count, 0U);
        EXPECT_EQ(FailureOf(*n.read, "seq-u"), std::to_string(nodeB) + " 0 0");
        EXPECT_TRUE(n.logs.HasLineEndingWith("Can't find nodeId " + std::to_string(nodeB) + " in mapTask"));
        uint32_t bytes = 0;
        EXPECT_EQ(n.read->Stop("seq-u", &bytes), 0U);
        return;
    }
    ASSERT_EQ(result, 0U) << n.api.LastError();
    ryx::quarn::ShuffleGatherRequest request;
    ASSERT_NO_FATAL_FAILURE(SeenGatherRequest(*n.b, request));
    EXPECT_NE(request.ToString().find("mIsPartialMapIndex0, partitionRange: [ 16, 17]"), std::string::npos)
        << request.ToString();
    EXPECT_EQ(request.mTaskIds, (std::vector<uint32_t>{1, 2, 3, 100}));
    ASSERT_EQ(n.read->Start("seq-u", 4), 0U);
    if (answer == BAnswers::Whole) {
        EXPECT_EQ(count, 1U);
        std::vector<std::string> got;
        EXPECT_EQ(n.ReadAll("seq-u", got), (std::vector<int32_t>{0}));
        EXPECT_TRUE(got == std::vector<std::string>{data}) << Describe(got);
    } else {
        EXPECT_EQ(count, 0U);
    }
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("seq-u", &bytes), 0U);
}

TEST(ShuffleTwoNode, BlobOfANodeTheRecordDoesNotNameIsReadForTheListedTasks)
{
    RYX_TWO_NODE_CASE();
    ReadBlobOfUnnamedNode(BAnswers::Whole);
}

TEST(ShuffleTwoNode, BlobOfAnUnlistedAttemptOnAnUnnamedNodeGivesNothing)
{
    RYX_TWO_NODE_CASE();
    ReadBlobOfUnnamedNode(BAnswers::Nothing);
}

TEST(ShuffleTwoNodeFailure, OperatorOfANodeTheRecordDoesNotNameFails)
{
    RYX_TWO_NODE_CASE();
    ReadBlobOfUnnamedNode(BAnswers::Fails);
}

const std::vector<std::string> kShortHeaderLines{
    "Data size (4999) in bm small than src blob's current size (5000) , maybe data is incorrect", kLocalException};

TEST(ShuffleTwoNodeFailure, RemoteHeaderOneByteShort)
{
    RYX_TWO_NODE_CASE();
    ReadFailure({4999, false, kShortHeaderLines, 0});
}

// Copies run side by side: the failing one still ends the read, whether the
// others were copied before it, beside it or were never started.
TEST(ShuffleTwoNodeFailure, RemoteHeaderOneByteShortAmongSoundBlobs)
{
    RYX_TWO_NODE_CASE();
    ReadFailure({4999, false, kShortHeaderLines, 0, 8});
}

// A reducer at A reads blobs a writer at B made under B's namespace token
// writerToken; the reducer registered TOKEN first at A. It gets every record
// when it holds the writer's token, else none of their bytes.
void ReduceOfBlobsOfB(const std::string &writerToken, bool reads)
{
    TwoNodeRead n;
    n.writerToken = writerToken;
    ASSERT_EQ(n.Start(), "");
    const uint16_t nodeB = n.NodeB();
    std::vector<std::string> expected{Noise(5000, 1), std::string(3000, 'r')};
    std::vector<Listed> bag;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto size = static_cast<uint32_t>(expected[i].size());
        bag.push_back({n.HostBlob(size, expected[i]), size, size, nodeB, 101 + i});
    }
    ASSERT_TRUE(n.Lists({bag}, AnsweredWhole(n, bag)));
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    info->mNodeTaskMap[nodeB][1] = 41;
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("seq-t", &count, &parameters, info.Get()), 0U) << n.api.LastError();
    ASSERT_EQ(n.read->Start("seq-t", 4), 0U);
    std::vector<std::string> got;
    std::vector<int32_t> statuses = n.ReadAll("seq-t", got);
    ASSERT_FALSE(statuses.empty());
    if (reads) {
        EXPECT_EQ(statuses.back(), 0);
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(got == expected) << Describe(got);
    } else {
        EXPECT_EQ(statuses.back(), -1);
        EXPECT_TRUE(got.empty()) << Describe(got);
    }
    uint32_t bytes = 0;
    (void)n.read->Stop("seq-t", &bytes);
}

TEST(ShuffleTwoNodeFailure, ReduceWithAnotherTokenThanTheWritersGetsNothing)
{
    RYX_TWO_NODE_CASE();
    ReduceOfBlobsOfB("vutsrqponmlkjihgfedcba9876543210", false);
}

TEST(ShuffleTwoNode, ReduceWithTheWritersTokenGetsEveryRecord)
{
    RYX_TWO_NODE_CASE();
    ReduceOfBlobsOfB(TOKEN, true);
}

}  // namespace

namespace {

// A gather at B whose operator fails: the read fails at Prepare as a remote
// problem naming B with its map-status value; the failed sequence is
// registered, so Stop finds it.
TEST(ShuffleTwoNodeFailure, OperatorOfTheOtherNodeFails)
{
    RYX_TWO_NODE_CASE();
    TwoNodeRead n;
    ASSERT_EQ(n.Start(), "");
    ASSERT_EQ(n.b->Cmd("bmoperator fail"), "0");
    ASSERT_TRUE(n.Lists({}));
    const uint16_t nodeB = n.NodeB();
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    info->mNodeTaskMap[nodeB][5] = 41;
    info->mNodeTaskMap[nodeB][6] = 41;
    FetchParameters parameters{3, 0, false, 1, 3, 0, 4};
    uint64_t count = 7;
    EXPECT_EQ(n.read->SizesGet("g-remote", &count, &parameters, info.Get()), 2080019U);
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(FailureOf(*n.read, "g-remote"), std::to_string(nodeB) + " 41 0");
    EXPECT_TRUE(n.logs.HasLineEndingWith(kRemoteProblem));
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("g-remote", &bytes), 0U);
}

}  // namespace

namespace {

// The object's bytes from..from + length as Blob wrote them (header, then data).
std::string Bytes(uint32_t header, const std::string &data, size_t from, size_t length)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(header >> (24 - 8 * i));
    }
    return (bytes + data).substr(from, length);
}

// A gather against B's operator: it answers one whole blob and one group in
// memory; the leader says both are in memory. B got the request of the
// map range and partitions; the whole blob is copied, the group's slices
// are gathered at B, and the caller gets the blob's data and exactly the
// slice bytes.
TEST(ShuffleTwoNodeGather, OperatorAnswerIsReadFromTheOtherNode)
{
    RYX_TWO_NODE_CASE();
    TwoNodeRead n;
    TempDir swap;
    n.swapDir = swap.Path();
    ASSERT_EQ(n.Start(), "");
    const uint16_t nodeB = n.NodeB();
    auto text = [](size_t length, int seed) {
        std::string data;
        for (size_t i = 0; i < length; ++i) {
            data.push_back(static_cast<char>('a' + (i * 7 + seed) % 26));
        }
        return data;
    };
    // Two whole blobs and three groups of B, the second of each swapped out
    // (the operator still answers them as in memory; the leader says which
    // are in files).
    ryx::quarn::ShuffleGatherResponse response;
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < 2; ++i) {
        std::string data = text(4000 + 100 * i, static_cast<int>(i));
        auto whole = ryx::common::MakeRef<ryx::quarn::ShuffleBlob>();
        whole->SetId(ryx::common::MakeRef<ryx::quarn::ShuffleBlobId>(16, 201 + i));
        whole->SetBmId(n.Blob(nodeB, static_cast<uint32_t>(data.size()), data));
        whole->SetTotalSize(CAPACITY);
        whole->SetBlobSize(static_cast<uint32_t>(data.size()));
        whole->SetNodeId(nodeB);
        whole->SetBlobStateIndex(10 + i);
        if (i == 1) {
            auto out = n.b->Words("bmswapout " + whole->BmId() + " " + std::to_string(CAPACITY) + " 4");
            ASSERT_EQ(out.size(), 3U);
            ASSERT_EQ(out[0] + " " + out[1], "0 0");
            ASSERT_EQ(n.b->Cmd("bmconv 202=" + out[2]), "0");
        }
        response.mShuffleBlobList.push_back(whole);
        expected.push_back(data);
    }
    std::string packed;
    std::string alone;
    for (uint32_t i = 0; i < 3; ++i) {
        std::string data = text(6000, 10 + static_cast<int>(i));
        ryx::quarn::SliceGroup group;
        group.mBlobInnerId = 301 + i;
        group.mBmId = n.Blob(nodeB, 6000, data);
        group.mBlobStateIndex = 20 + i;
        group.mBlobSize = 6000;
        group.mTotalSize = 500;
        group.mOrderSliceItems = {{8 + 100 * i, 300}, {1008, 200}};
        std::string slices = Bytes(6000, data, 8 + 100 * i, 300) + Bytes(6000, data, 1008, 200);
        if (i == 1) {
            auto out = n.b->Words("bmswapout " + group.mBmId + " " + std::to_string(CAPACITY) + " 4");
            ASSERT_EQ(out.size(), 3U);
            ASSERT_EQ(out[0] + " " + out[1], "0 0");
            group.mBucketId = std::stoull(out[2]);
            alone = slices;
        } else {
            packed += slices;
        }
        ASSERT_EQ(group.Serialize(), 0U);
        response.mSliceGroupInMemory.emplace_back(reinterpret_cast<const char *>(group.SerializedData()),
                                                  group.SerializedDataSize());
    }
    expected.push_back(packed);
    expected.push_back(alone);
    ASSERT_EQ(n.b->Cmd("bmoperator answer " + ToHex(OperatorAnswer(response))), "0");
    ryx::quarn::ShuffleBlobStateIndexCASResultList states;
    states.mBlobStates = {0, 1, 0, 1, 0};
    ASSERT_TRUE(n.Lists({}, {StubScript(31, 0, 0, SerializedBytes(states))}));

    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    info->mNodeTaskMap[nodeB][5] = 41;
    info->mNodeTaskMap[nodeB][6] = 41;
    FetchParameters parameters{3, 0, false, 1, 3, 0, 4};
    const std::string objects = n.b->Cmd("bmcount " + NS);
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("g-1", &count, &parameters, info.Get()), 0U) << n.api.LastError();
    // The fabric's result object at B is gone again.
    EXPECT_EQ(n.b->Cmd("bmcount " + NS), objects);
    ryx::quarn::ShuffleGatherRequest request;
    ASSERT_NO_FATAL_FAILURE(SeenGatherRequest(*n.b, request));
    EXPECT_NE(request.ToString().find("mIsPartialMapIndex1, partitionRange: [ 0, 4]"), std::string::npos)
        << request.ToString();
    std::sort(request.mTaskIds.begin(), request.mTaskIds.end());
    EXPECT_EQ(request.mTaskIds, (std::vector<uint32_t>{5, 6}));
    // The states asked for: the whole blobs' indexes first, then the groups'.
    StubRequest casRequest;
    ASSERT_TRUE(n.listing.NextRequest(casRequest));
    ASSERT_EQ(casRequest.id, 31);
    ryx::quarn::BlobListCasRequest cas;
    ASSERT_EQ(cas.SetInputRawData(casRequest.bytes.data(), static_cast<uint32_t>(casRequest.bytes.size()), true), 0U);
    ASSERT_EQ(cas.Deserialize(), 0U);
    EXPECT_EQ(cas.mBagName, "Spark_" + NS + "_3");
    EXPECT_EQ(cas.mBlobIndexes, (std::vector<uint32_t>{10, 11, 20, 21, 22}));

    // The whole blobs (the second swapped in), the two in-memory groups
    // packed in one batch in list order, the swapped group alone from B's
    // swap file; slice bytes only, no header.
    ASSERT_EQ(n.read->Start("g-1", 4), 0U);
    std::vector<std::string> got;
    std::vector<int32_t> statuses = n.ReadAll("g-1", got);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), 0);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(got == expected) << Describe(got);
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("g-1", &bytes), 0U);
}

}  // namespace

namespace {

// An in-memory group whose object B frees after Prepare: the batch's gather
// fails and the failure names B, not node 0 (the batch carries the node that
// answered the gather).
TEST(ShuffleTwoNodeFailure, GroupFreedAfterPrepareNamesItsNode)
{
    RYX_TWO_NODE_CASE();
    TwoNodeRead n;
    ASSERT_EQ(n.Start(), "");
    const uint16_t nodeB = n.NodeB();
    ryx::quarn::ShuffleGatherResponse response;
    ryx::quarn::SliceGroup group;
    group.mBlobInnerId = 301;
    group.mBmId = n.Blob(nodeB, 6000, std::string(6000, 'g'));
    group.mBlobStateIndex = 20;
    group.mBlobSize = 6000;
    group.mTotalSize = 500;
    group.mOrderSliceItems = {{8, 500}};
    ASSERT_EQ(group.Serialize(), 0U);
    response.mSliceGroupInMemory.emplace_back(reinterpret_cast<const char *>(group.SerializedData()),
                                              group.SerializedDataSize());
    ASSERT_EQ(n.b->Cmd("bmoperator answer " + ToHex(OperatorAnswer(response))), "0");
    ryx::quarn::ShuffleBlobStateIndexCASResultList states;
    states.mBlobStates = {0};
    ASSERT_TRUE(n.Lists({}, {StubScript(31, 0, 0, SerializedBytes(states))}));
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    info->mNodeTaskMap[nodeB][5] = 41;
    FetchParameters parameters{3, 0, false, 1, 3, 0, 4};
    uint64_t count = 0;
    ASSERT_EQ(n.read->SizesGet("g-f", &count, &parameters, info.Get()), 0U) << n.api.LastError();
    ASSERT_EQ(n.bm->Free(group.mBmId.c_str(), 0, NS.c_str(), TOKEN.c_str()), 0U) << n.api.LastError();
    ASSERT_EQ(n.read->Start("g-f", 4), 0U);
    std::vector<std::string> got;
    std::vector<int32_t> statuses = n.ReadAll("g-f", got);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), -1);
    // B answered (no connection problem), so no map-status value is reported.
    EXPECT_EQ(FailureOf(*n.read, "g-f"), std::to_string(nodeB) + " 0 0");
    uint32_t bytes = 0;
    EXPECT_EQ(n.read->Stop("g-f", &bytes), 0U);
}

}  // namespace
