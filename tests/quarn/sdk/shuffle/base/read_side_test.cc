// The reduce side's parts in one process, without a memory fabric: blob
// queues, gather records, batching of slice groups, the bounds of a gather
// answer (over the stand-in libmemclient), the fault handler, the
// fetch task's in-place check and decompression cursor, and the read
// functions' refusals.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarn/sdk/shuffle/base/base_api_shuffle.h"
#include "quarn/sdk/shuffle/base/blob_fetcher.h"
#include "quarn/sdk/shuffle/base/blob_handler.h"
#include "quarn/sdk/shuffle/base/fault_handler.h"
#include "quarn/sdk/shuffle/base/fetch_task.h"
#include "quarn/sdk/shuffle/base/gather_fetcher.h"
#include "quarn/sdk/shuffle/base/stream_reader.h"
#include "quarn/sdk/big_memory/base/bm_stand_in.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// One mebibyte, used for the 2 MiB batching of gather groups.
constexpr uint32_t MIB = 1048576;

// Wraps a vector as a mapped blob: the total size is the vector's length, the blob size is the
// data length, and the node is the owner that is checked against the task's node.
Ref<ShuffleBlob> HeapBlob(std::vector<char> &buffer, uint32_t size, uint16_t node, bool header = false)
{
    Ref<ShuffleBlob> blob = MakeRef<ShuffleBlob>();
    blob->mAddress = buffer.data();
    blob->SetTotalSize(static_cast<uint32_t>(buffer.size()));
    blob->SetBlobSize(size);
    blob->SetNodeId(node);
    blob->SetBmId("heap");
    blob->mWithHeader = header;
    return blob;
}

// Pushes the given number of placeholder entries into the blob list; with none, a task reports its
// end at once.
Ref<FetchMetadata> Metadata(size_t blobs = 0)
{
    Ref<FetchMetadata> metadata = MakeRef<FetchMetadata>();
    EXPECT_EQ(metadata->Initialize(), 0U);
    for (size_t i = 0; i < blobs; ++i) {
        metadata->mBlobList->mShuffleBlobs.push_back(MakeRef<ShuffleBlob>());
    }
    return metadata;
}

// The handler's node id is the task's own node, so a blob with another node id is not read in
// place.
Ref<FetchTask> Task(const Ref<FetchMetadata> &metadata, bool compressed, uint32_t nodeId = 1)
{
    Ref<BlobHandler> handler =
        MakeRef<BlobHandler>("app1", "tok", nodeId, Ref<ShuffleMetaRPCEngine>(), Ref<ShuffleServerRPCEngine>());
    Ref<FetchTask> task = MakeRef<FetchTask>("app1", "seq-1", 3, handler, Ref<ShuffleMapTaskInfo>(), metadata);
    EXPECT_EQ(task->Initialize(compressed, "zstd"), 0U);
    return task;
}

// Matches the text anywhere in a line, unlike HasLineEndingWith.
bool HasLine(ryx::test::LogCapture &logs, const std::string &text)
{
    for (const auto &line : logs.Texts()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(BlobQueue, StoppedQueueRefusesBothWaysAndWakesEveryWaiter)
{
    Ref<BlobQueue> queue = MakeRef<BlobQueue>();
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    // Four threads block in Pop on an empty queue.
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            Ref<ShuffleBlob> out;
            if (!queue->Pop(out)) {
                ++woken;
            }
        });
    }
    // Stop must wake all four, and each gets false.
    queue->Stop();
    for (auto &t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);

    Ref<BlobQueue> full = MakeRef<BlobQueue>();
    ASSERT_TRUE(full->Push(MakeRef<ShuffleBlob>()));
    full->Stop();
    Ref<ShuffleBlob> out;
    EXPECT_FALSE(full->Pop(out));  // an entry is left, still refused
    // Push is refused too, while the one entry pushed before Stop keeps the queue non-empty.
    EXPECT_FALSE(full->Push(MakeRef<ShuffleBlob>()));
    EXPECT_FALSE(full->Empty());
}

TEST(BlobHandler, GatherRecordsFollowTheFabricsLayout)
{
    BlobHandler handler("app1", "tok", 1, Ref<ShuffleMetaRPCEngine>(), Ref<ShuffleServerRPCEngine>());
    Ref<ShuffleGather> gather = MakeRef<ShuffleGather>();
    gather->mNodeId = 7;
    Ref<SliceGroup> memory = MakeRef<SliceGroup>();
    memory->mBmId = "object-a";
    // Items are given as offset then length: {8, 100} means 100 bytes at offset 8.
    memory->mSliceItems = {{8, 100}, {200, 50}};
    Ref<SliceGroup> file = MakeRef<SliceGroup>();
    // A file group with bucket 99 and no bm id.
    file->mIsInMemory = false;
    file->mBucketId = 99;
    file->mSliceItems = {{16, 4}};
    // A default group with no items, to check the empty case.
    Ref<SliceGroup> none = MakeRef<SliceGroup>();
    gather->mSliceGroups = {memory, file, none};

    BmSlicesGroupInfo *info = handler.GenerateGatherRequest(gather);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->groupNum, 3U);
    const BmSliceGroup &g0 = info->groups[0];
    // In-memory groups use location 0, name their object, and carry the app and token strings.
    EXPECT_EQ(g0.location, 0U);
    EXPECT_STREQ(g0.src.bmId, "object-a");
    EXPECT_STREQ(g0.ns, "app1");
    EXPECT_STREQ(g0.textA, "tok");
    EXPECT_EQ(g0.textB, nullptr);
    EXPECT_EQ(g0.values[0] | g0.values[1] | g0.buckId, 0U);
    ASSERT_EQ(g0.sliceNum, 2U);
    EXPECT_EQ(g0.slices[0].length, 100U);  // length first, then offset
    EXPECT_EQ(g0.slices[0].offset, 8U);
    EXPECT_EQ(g0.slices[1].length, 50U);
    EXPECT_EQ(g0.slices[1].offset, 200U);
    const BmSliceGroup &g1 = info->groups[1];
    // File groups use location 1, name the gather's node instead of an object, and carry the
    // bucket id.
    EXPECT_EQ(g1.location, 1U);
    EXPECT_EQ(g1.src.nodeId, 7U);
    EXPECT_EQ(g1.ns, nullptr);
    EXPECT_STREQ(g1.textA, "");
    EXPECT_STREQ(g1.textB, "r");
    EXPECT_EQ(g1.buckId, 99U);
    EXPECT_EQ(g1.values[0] | g1.values[1], 0U);
    ASSERT_EQ(g1.sliceNum, 1U);
    EXPECT_EQ(g1.slices[0].length, 4U);
    EXPECT_EQ(info->groups[2].sliceNum, 0U);
    // No slice array is allocated for a group without items.
    EXPECT_EQ(info->groups[2].slices, nullptr);
    BlobHandler::FreeBmSlicesGroupInfo(info);  // LSan checks the arrays went too
    // A null pointer is accepted as well.
    BlobHandler::FreeBmSlicesGroupInfo(nullptr);

    Ref<ShuffleGather> empty = MakeRef<ShuffleGather>();
    // A gather with no groups still yields a record, which still has to be freed.
    BmSlicesGroupInfo *nothing = handler.GenerateGatherRequest(empty);
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(nothing->groupNum, 0U);
    BlobHandler::FreeBmSlicesGroupInfo(nothing);
}

// Serialized in-memory groups of the given sizes (bytes).
Ref<ShuffleGatherResponse> Answer(const std::vector<uint32_t> &sizes)
{
    // Each size becomes one serialized in-memory group whose single ordered item, at offset 8, has
    // that size. The total and blob size equal it, and the state index is the group's position in
    // sizes, the order the states vectors below follow.
    Ref<ShuffleGatherResponse> answer = MakeRef<ShuffleGatherResponse>();
    uint32_t index = 0;
    for (uint32_t size : sizes) {
        SliceGroup group;
        group.mBmId = "obj" + std::to_string(index);
        group.mBlobStateIndex = index++;
        group.mOrderSliceItems[8] = size;
        group.mTotalSize = size;
        group.mBlobSize = size;
        EXPECT_EQ(group.Serialize(), 0U);
        answer->mSliceGroupInMemory.emplace_back(reinterpret_cast<const char *>(group.SerializedData()),
                                                 group.SerializedDataSize());
    }
    return answer;
}

std::vector<uint32_t> BatchTotals(const Ref<FetchMetadata> &metadata)
{
    std::vector<uint32_t> totals;
    // One total per batch, in batch order.
    for (const auto &batch : metadata->mGatherList->mShuffleGathers) {
        totals.push_back(batch->mTotalSize);
    }
    return totals;
}

TEST(GatherFetcher, InMemoryGroupsArePackedUpTo2MiBAndFileGroupsGoAlone)
{
    GatherFetcher fetcher("app1", "tok", Ref<ShuffleMetaRPCEngine>(), Ref<ShuffleServerRPCEngine>(),
                          Ref<BlobHandler>());
    // a + b is 1.9 MiB and a + b + c is 2.1 MiB, so in the first case c must start a second batch.
    const uint32_t a = 3 * MIB / 2;
    const uint32_t b = 2 * MIB / 5;
    const uint32_t c = MIB / 5;
    struct Case {
        std::vector<uint32_t> sizes;
        std::vector<uint8_t> states;
        std::vector<uint32_t> totals;
        size_t fileGroups;
    } cases[] = {
        {{a, b, c}, {0, 0, 0}, {a + b, c}, 0},
        {{a, 3 * MIB, c}, {0, 0, 0}, {a, 3 * MIB, c}, 0},
        {{a, b, c}, {0, 1, 0}, {a + c}, 1},
        {{a, b}, {1, 1}, {}, 2},
    };
    // Groups are packed in order, and a new batch starts whenever the next group would take the
    // current one past 2 MiB. So in case two, c does not join a even though 1.7 MiB would fit, and
    // the 3 MiB group gets a batch of its own. A state of 1 sends a group to the file list, so in
    // case three a + c = 1.7 MiB share one batch.
    for (const auto &item : cases) {
        Ref<FetchMetadata> metadata = Metadata();
        std::vector<Ref<SliceGroup>> fileGroups;
        // 9 is the answering node's id.
        ASSERT_EQ(fetcher.ParseSliceGroupsInMemory(Answer(item.sizes), metadata, item.states, fileGroups, 9), 0U);
        EXPECT_EQ(BatchTotals(metadata), item.totals);
        ASSERT_EQ(fileGroups.size(), item.fileGroups);
        for (const auto &batch : metadata->mGatherList->mShuffleGathers) {
            EXPECT_EQ(batch->mNodeId, 9U);  // a failed batch names the answering node
        }
        for (const auto &group : fileGroups) {
            EXPECT_FALSE(group->mIsInMemory);
        }
        Ref<FetchMetadata> files = Metadata();
        // An empty answer still gives one batch per file group, each holding just that group.
        ASSERT_EQ(fetcher.ParseSliceGroupsInFile(MakeRef<ShuffleGatherResponse>(), files, fileGroups, 9), 0U);
        ASSERT_EQ(files->mGatherList->mShuffleGathers.size(), item.fileGroups);
        for (const auto &batch : files->mGatherList->mShuffleGathers) {
            EXPECT_EQ(batch->mNodeId, 9U);
            EXPECT_EQ(batch->mSliceGroups.size(), 1U);
        }
    }
}

TEST(GatherFetcher, NoNodesInTheMapTaskRecordAsksNobody)
{
    GatherFetcher fetcher("app1", "tok", Ref<ShuffleMetaRPCEngine>(), Ref<ShuffleServerRPCEngine>(),
                          Ref<BlobHandler>());
    FetchParameters parameters{3, 0, false, 1, 3, 0, 4};
    Ref<FetchMetadata> metadata = Metadata();
    FetchErrorInfo info{};
    Ref<ShuffleMapTaskInfo> none;
    // A null and an empty map-task record both give 0, with nothing gathered and no error code.
    EXPECT_EQ(fetcher.GetMetaData(parameters, metadata, none, info), 0U);
    Ref<ShuffleMapTaskInfo> empty = MakeRef<ShuffleMapTaskInfo>();
    EXPECT_EQ(fetcher.GetMetaData(parameters, metadata, empty, info), 0U);
    EXPECT_TRUE(metadata->mGatherList->mShuffleGathers.empty());
    EXPECT_EQ(info.resultCode, 0U);
}

// The answer's length word comes from another node: a word that reaches past
// the object holding it fails the read, and the object is still released.
TEST(GatherFetcher, AnswerLengthMustFitItsObject)
{
    // The object holds a 4-byte length word in host order, then the serialized answer of n bytes,
    // so an object of n + 4 bytes fits exactly.
    RYX_FRESH_CASE({
        ryx::test::BmStandIn standIn;
        FakeMemclient *fake = ryx::test::BmStandIn::Control();
        Ref<ShuffleGatherResponse> sent = Answer({100, 200});
        ASSERT_EQ(sent->Serialize(), 0U);
        const std::string bytes(reinterpret_cast<const char *>(sent->SerializedData()), sent->SerializedDataSize());
        const uint32_t n = static_cast<uint32_t>(bytes.size());
        struct Case {
            const char *name;
            // The length word written at the object's start.
            uint32_t length;
            // The object's size as the gather reports it.
            uint64_t object;
            // Whether the read must succeed.
            bool read;
        } cases[] = {
            {"exact fit", n, n + 4ULL, true},
            {"fit with room to spare", n, n + 64ULL, true},
            {"one byte past", n + 1, n + 4ULL, false},
            {"far past", 0x7ffffff0U, n + 4ULL, false},
            {"length plus word wraps 32 bits", 0xfffffffeU, n + 4ULL, false},
            {"no room for the word", 0, 3, false},
        };
        Ref<BlobHandler> handler =
            MakeRef<BlobHandler>("app1", "tok", 1, Ref<ShuffleMetaRPCEngine>(), Ref<ShuffleServerRPCEngine>());
        GatherFetcher fetcher("app1", "tok", Ref<ShuffleMetaRPCEngine>(), Ref<ShuffleServerRPCEngine>(), handler);
        FetchParameters parameters{3, 0, false, 0, 2147483647, 0, 4};
        for (const auto &item : cases) {
            // The object exactly as long as the fabric says, so that a read
            // past it is seen.
            std::vector<char> object(item.object, '\0');
            // Copies only as much of the word as fits, so the 3-byte object gets three of its
            // bytes.
            std::memcpy(object.data(), &item.length, std::min<size_t>(object.size(), sizeof(item.length)));
            // The answer is copied only where the object has room for it; otherwise the rest stays
            // zero.
            if (object.size() >= bytes.size() + 4) {
                std::memcpy(object.data() + 4, bytes.data(), bytes.size());
            }
            // The fake maps this buffer and reports item.object as the gathered size.
            fake->mapAddress = object.data();
            fake->gatherOut = item.object;
            // Counts frees before each read, so each case must add exactly one, whether it
            // succeeds or fails.
            const size_t freed = fake->Count("BM_FreeSec");
            std::vector<uint32_t> taskIds{1, 2};
            Ref<ShuffleGatherResponse> answer = MakeRef<ShuffleGatherResponse>();
            ryx::common::RyxResult ret = fetcher.GetShuffleGatherList(parameters, 2, taskIds, answer);
            // 0xfffffffe + 4 is 2 after a 32-bit wrap, below the object size, yet that case must
            // fail, as must a 3-byte object that has no whole word.
            EXPECT_EQ(ret == 0, item.read) << item.name << ": " << ret;
            // Only a full read yields the two groups of Answer({100, 200}).
            EXPECT_EQ(answer->mSliceGroupInMemory.size(), item.read ? 2U : 0U) << item.name;
            EXPECT_EQ(fake->Count("BM_FreeSec"), freed + 1) << item.name;
        }
        fake->mapAddress = nullptr;
    });
}

TEST(FaultHandler, RemoteFailuresTakeTheNodesValueAndOthersZero)
{
    Ref<ShuffleMapTaskInfo> info = MakeRef<ShuffleMapTaskInfo>();
    // The map status gives node 7 an entry of 41 under key 3.
    info->mNodeTaskMap[7][3] = 41;
    FaultHandler handler("app1", Ref<ShuffleServerRPCEngine>());
    struct Case {
        uint32_t code;
        uint16_t node;
        int32_t value;
        const char *line;
    } cases[] = {
        {2080019, 7, 41, "Remote connection problem found in copy task, record fetch failed information"},
        {2080019, 8, 0, "Can't find nodeId 8 in the map status"},
        {2080021, 7, 0, "Local exception found in copy task"},
        {2080017, 7, 0, "Local exception found in copy task"},
    };
    for (const auto &item : cases) {
        ryx::test::LogCapture logs;
        Ref<FetchError> error = MakeRef<FetchError>();
        // Set takes the code and the node, then the second and map-status values (5 and 9 here),
        // as the pool-mode case below shows when nothing is changed.
        error->Set(item.code, item.node, 5, 9);
        handler.ProcessFailure(info, error);
        // 2080019 from a known node takes that node's value of 41 and zeroes the second value.
        // From an unknown node the value is 0. Other codes zero the map value and keep the second
        // value of 5.
        EXPECT_EQ(error->mMapStatusValue, item.value) << item.code << " " << item.node;
        EXPECT_EQ(error->mFailedNodeId, item.node);
        EXPECT_EQ(error->mSecondValue, item.code == 2080019 ? 0 : 5);
        EXPECT_TRUE(HasLine(logs, item.line)) << item.line;
    }

    // Daemon-side pool mode has no client engine: the record stays.
    ryx::test::LogCapture logs;
    // Saves the static flags so they are restored straight after the call and later tests see them
    // unchanged.
    bool poolMode = ShuffleServerRPCEngine::mPoolMode;
    bool isSdk = ShuffleServerRPCEngine::mIsSdk;
    ShuffleServerRPCEngine::mPoolMode = true;
    ShuffleServerRPCEngine::mIsSdk = false;
    Ref<FetchError> error = MakeRef<FetchError>();
    error->Set(2080019, 7, 5, 9);
    // With pool mode on and not in the SDK, no client engine exists, so the error keeps 9 and 5
    // from Set.
    handler.ProcessFailure(info, error);
    ShuffleServerRPCEngine::mPoolMode = poolMode;
    ShuffleServerRPCEngine::mIsSdk = isSdk;
    EXPECT_EQ(error->mMapStatusValue, 9);
    EXPECT_EQ(error->mSecondValue, 5);
    EXPECT_TRUE(HasLine(logs, "Failed to get server rpc cli"));
}

TEST(FetchTask, InPlaceBlobsNeedTheirHeaderInsideTheObject)
{
    ryx::test::LogCapture logs;
    const uint32_t capacity = 4096;
    struct Case {
        uint32_t header;
        uint32_t result;
    } cases[] = {{capacity - 8, 0}, {capacity - 7, 1}, {0xFFFFFFFFU, 1}, {0, 0}};
    // The header takes 8 bytes, so 4088 fits 4096 exactly and 4089 is one byte over. 0xFFFFFFFF
    // must fail too, while 0 passes.
    for (const auto &item : cases) {
        Ref<FetchTask> task = Task(Metadata(), false);
        std::vector<char> memory(capacity);
        // The size is written big-endian in the first four bytes.
        memory[0] = static_cast<char>(item.header >> 24);
        memory[1] = static_cast<char>(item.header >> 16);
        memory[2] = static_cast<char>(item.header >> 8);
        memory[3] = static_cast<char>(item.header);
        Ref<ShuffleBlob> blob = HeapBlob(memory, 0, 1);
        EXPECT_EQ(task->SkipLocalBlob(blob), item.result) << item.header;
        if (item.result == 0) {
            // On success, the blob's size is the header's value and the blob is marked as having a
            // header.
            EXPECT_EQ(blob->GetBlobSize(), item.header);
            EXPECT_TRUE(blob->mWithHeader);
        }
        task->mLocalBlobs.clear();  // heap memory: nothing to unmap
    }
    EXPECT_TRUE(HasLine(logs, "Invalid real size: 4089, capacity: 4096"));

    // Another node's blob, or one only in its swap file, is copied instead.
    Ref<FetchTask> task = Task(Metadata(), false);
    std::vector<char> memory(64);
    // Node 2 is not the task's node 1.
    Ref<ShuffleBlob> remote = HeapBlob(memory, 0, 2);
    EXPECT_EQ(task->SkipLocalBlob(remote), 2080023U);
    Ref<ShuffleBlob> swapped = MakeRef<ShuffleBlob>();
    swapped->SetNodeId(1);
    // The blob is on the task's node but only in its file: no address is mapped, and nothing is
    // kept as local.
    swapped->SetStateEnum(ShuffleBlob::FILE_ONLY);
    EXPECT_EQ(task->SkipLocalBlob(swapped), 2080023U);
    EXPECT_EQ(swapped->mAddress, nullptr);
    EXPECT_TRUE(task->mLocalBlobs.empty());
    Ref<ShuffleBlob> null;
    // A null blob gives a code of its own.
    EXPECT_EQ(task->SkipLocalBlob(null), 2000057U);
}

// Compressed records behind an 8-byte header.
std::vector<char> Records(const std::vector<std::string> &plain, uint32_t &frames)
{
    // Same layout as in the compressor test: an 8-byte lead, then for each record a little-endian
    // plain length, a little-endian frame length and the frame. frames sums the frame lengths.
    std::vector<char> bytes(8);
    frames = 0;
    for (const auto &p : plain) {
        std::vector<char> frame(ZSTD_compressBound(p.size()));
        size_t t = ZSTD_compress(frame.data(), frame.size(), p.data(), p.size(), 1);
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<char>(p.size() >> (8 * b)));
        }
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<char>(t >> (8 * b)));
        }
        bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<long>(t));
        frames += static_cast<uint32_t>(t);
    }
    return bytes;
}

TEST(FetchTask, DecompressionContinuesFromItsCursor)
{
    std::vector<std::string> plain{std::string(3000, 'a'), std::string(2000, 'b'), std::string(1500, 'c')};
    uint32_t frames = 0;
    std::vector<char> source = Records(plain, frames);
    Ref<FetchTask> task = Task(Metadata(1), true);
    // 3500 bytes: the first call returns 3000, since 2000 more will not fit in the 500 left, and
    // the second call fits 2000 + 1500 exactly.
    std::vector<char> output(3500);
    task->mDecompressBlob = HeapBlob(output, 0, 1);
    // The blob comes from node 2, so it goes through decompression; its blob size excludes the
    // lead.
    Ref<ShuffleBlob> blob = HeapBlob(source, static_cast<uint32_t>(source.size() - 8), 2, true);
    // ExecuteDecompress takes its blobs from the full queue.
    ASSERT_TRUE(task->mBlobFullQueue->Push(blob));

    Ref<ShuffleBlob> out;
    ASSERT_EQ(task->ExecuteDecompress(out), 0U);
    EXPECT_EQ(std::string(out->mAddress, out->GetBlobSize()), plain[0]);
    // The cursor is still inside the blob, so the task has not ended.
    EXPECT_FALSE(task->IsTaskEnd());
    ASSERT_EQ(task->ExecuteDecompress(out), 0U);
    EXPECT_EQ(std::string(out->mAddress, out->GetBlobSize()), plain[1] + plain[2]);
    EXPECT_TRUE(task->IsTaskEnd());
    // mCompressedBytes counts frame bytes only, without headers.
    EXPECT_EQ(task->mCompressedBytes, frames);
    EXPECT_EQ(blob->GetBlobSize(), 0U);  // back in the empty queue
    EXPECT_FALSE(task->mBlobEmptyQueue->Empty());
}

TEST(FetchTask, ARecordedFailureComesWithTheNotifyBlob)
{
    for (bool compressed : {true, false}) {
        ryx::test::LogCapture logs;
        Ref<FetchTask> task = Task(Metadata(2), compressed);
        // A failure is recorded before the blob is popped.
        task->mFetchError->Set(2080019, 2, 0, 0);
        ASSERT_TRUE(task->mBlobFullQueue->Push(MakeRef<ShuffleBlob>()));
        Ref<ShuffleBlob> out;
        if (compressed) {
            // Compressed: the recorded code is returned and logged.
            EXPECT_EQ(task->ExecuteDecompress(out), 2080019U);
            EXPECT_TRUE(HasLine(logs, "Failed to execute mFetchError->ResultCode()"));
        } else {
            // Uncompressed: the pop succeeds and counts the read.
            EXPECT_EQ(task->PopReadQueue(out), 0U);
            EXPECT_EQ(task->mReadCount, 1U);
        }
    }
    Ref<FetchTask> empty = Task(Metadata(), false);
    // With no blobs in the list, the task has ended from the start.
    EXPECT_TRUE(empty->IsTaskEnd());
}

TEST(BlobFetcher, RemovedNodesTurnBlobModeOff)
{
    Ref<ShuffleBlobList> list = MakeRef<ShuffleBlobList>();
    for (uint32_t size : {10U, 300U, 20U}) {
        Ref<ShuffleBlob> blob = MakeRef<ShuffleBlob>();
        blob->SetBlobSize(size);
        list->mShuffleBlobs.push_back(blob);
    }
    std::set<uint16_t> removed;
    bool useBlobMode = true;
    // With no removed nodes, the result is the largest blob size, 300, and blob mode stays on.
    EXPECT_EQ(BlobFetcher::GetMaxShuffleBlobSize(removed, list, useBlobMode), 300U);
    EXPECT_TRUE(useBlobMode);
    removed.insert(4);
    // With node 4 removed, the result is 0 and blob mode is turned off.
    EXPECT_EQ(BlobFetcher::GetMaxShuffleBlobSize(removed, list, useBlobMode), 0U);
    EXPECT_FALSE(useBlobMode);
}

TEST(ReadFunctions, UnknownSequencesBeforeAnyPrepare)
{
    // The lambda returns the failing step's name, or an empty string when every step passes.
    RYX_EXPECT_IN_FRESH_PROCESS([]() -> std::string {
        ryx::test::LogCapture logs;
        // Starting a sequence that was never prepared returns 1.
        if (ShuffleStreamReadStart("s1", 4) != 1) {
            return "start";
        }
        uint32_t bytes = 0;
        if (ShuffleStreamReadStop("s1", &bytes) != 2080017 ||
            !HasLine(logs, "Failed to stop read stream for sequence s1 with reason as no sequenceId exists")) {
            return "stop";
        }
        int16_t node = 0;
        int32_t value = 0;
        int32_t second = 0;
        if (ShuffleStreamReadGatherError("s1", &node, &value, &second) != 1 ||
            !HasLine(logs, "Can't find fetch task for s1") || !HasLine(logs, "Failed to get fetch error for s1")) {
            return "gather error";
        }
        StreamReadResult result{};
        // The read also sets status to -1.
        if (ShuffleStreamReadGatherOneBlob("s1", &result) != 1 || result.status != -1) {
            return "read";
        }
        return ShuffleStreamReadGatherFlush("s1", 1) == 1 ? "" : "flush";
    });
}

TEST(ReadFunctions, BadIdsRangesAndFlushes)
{
    ryx::test::LogCapture logs;
    Ref<ShuffleMapTaskInfo> info = MakeRef<ShuffleMapTaskInfo>();
    FetchParameters good{3, 0, false, 1, 3, 0, 4};
    for (const char *bad : {"", "a.b"}) {
        // count starts at 7 to show that a refused call still zeroes it.
        uint64_t count = 7;
        StreamReadResult result{};
        uint32_t bytes = 0;
        int16_t node = 0;
        int32_t value = 0;
        // Each read function returns 2080001 for the empty id and for the id with a dot.
        EXPECT_EQ(ShuffleStreamReadSizesGet(bad, &count, &good, info.Get()), 2080001U);
        EXPECT_EQ(count, 0U);
        EXPECT_EQ(ShuffleStreamReadStart(bad, 4), 2080001U);
        EXPECT_EQ(ShuffleStreamReadGatherOneBlob(bad, &result), 2080001U);
        EXPECT_EQ(ShuffleStreamReadGatherFlush(bad, 1), 2080001U);
        EXPECT_EQ(ShuffleStreamReadStop(bad, &bytes), 2080001U);
        EXPECT_EQ(ShuffleStreamReadGatherError(bad, &node, &value, &value), 2080001U);
    }

    uint64_t count = 0;
    // Start map 5 comes after end map 4, and in the next case start partition 3 comes after end 2;
    // both are refused with 1.
    FetchParameters maps{3, 0, false, 5, 4, 0, 4};
    EXPECT_EQ(ShuffleStreamReadSizesGet("r1", &count, &maps, info.Get()), 1U);
    EXPECT_TRUE(HasLine(logs, "Invalid start/end mapId with 5,4"));
    FetchParameters partitions{3, 0, false, 1, 3, 3, 2};
    EXPECT_EQ(ShuffleStreamReadSizesGet("r1", &count, &partitions, info.Get()), 1U);
    EXPECT_TRUE(HasLine(logs, "Invalid start/end partitionId of 3,2"));
    // Equal bounds pass; a map-task record without nodes gathers nothing.
    FetchParameters equal{3, 0, false, 2, 2, 3, 3};
    EXPECT_EQ(ShuffleStreamReadSizesGet("r1", &count, &equal, info.Get()), 0U);
    EXPECT_EQ(count, 0U);
    // A null map-task record also prepares r2.
    EXPECT_EQ(ShuffleStreamReadSizesGet("r2", &count, &good, nullptr), 0U);

    // Flush with another id keeps the current blob; a second flush finds none.
    EXPECT_EQ(ShuffleStreamReadGatherFlush("r1", 5), 1U);
    EXPECT_TRUE(HasLine(logs, "Flush blob don't exist for sequenceId r1"));
    // Fetched to set r1's current read blob directly.
    Ref<StreamReader> reader =
        StreamReader::GetInstance("", "", 0, Ref<ShuffleMetaRPCEngine>(), Ref<ShuffleServerRPCEngine>());
    ASSERT_NE(reader, nullptr);
    Ref<FetchTask> task = reader->GetFetchTask("r1");
    ASSERT_NE(task, nullptr);
    Ref<ShuffleBlob> current = MakeRef<ShuffleBlob>();
    current->SetId(MakeRef<ShuffleBlobId>(1, 77));
    task->mReadBlob = current;
    // 78 differs from the current id 77, so the flush is refused and the blob is kept.
    EXPECT_EQ(ShuffleStreamReadGatherFlush("r1", 78), 2080001U);
    EXPECT_TRUE(HasLine(logs, "Failed to flush receive blob 78 in r1 with reason as blobId not equal to marked 77"));
    EXPECT_EQ(task->mReadBlob.Get(), current.Get());
    EXPECT_EQ(ShuffleStreamReadGatherFlush("r1", 77), 0U);
    // The matching flush clears the blob, so repeating it finds none.
    EXPECT_EQ(ShuffleStreamReadGatherFlush("r1", 77), 1U);

    // A prepared sequence without failure has a clean record.
    int16_t node = 3;
    // The outputs start at 3 to show that the query writes zeros.
    int32_t value = 3;
    int32_t second = 3;
    EXPECT_EQ(ShuffleStreamReadGatherError("r1", &node, &value, &second), 0U);
    EXPECT_EQ(node + value + second, 0);
    uint32_t bytes = 0;
    EXPECT_EQ(ShuffleStreamReadStop("r1", &bytes), 0U);
    // Stopping removes r1: a second stop finds it unknown, and a new start without preparing is
    // refused.
    EXPECT_EQ(ShuffleStreamReadStop("r1", &bytes), 2080017U);
    EXPECT_EQ(ShuffleStreamReadStart("r1", 4), 1U);
    // r2, prepared with a null record, stops normally.
    EXPECT_EQ(ShuffleStreamReadStop("r2", &bytes), 0U);
}

TEST(ReadFunctions, PreparingAnIdAgainStopsTheFirstTask)
{
    Ref<ShuffleMapTaskInfo> info = MakeRef<ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 1, 3, 0, 4};
    uint64_t count = 0;
    ASSERT_EQ(ShuffleStreamReadSizesGet("twice", &count, &parameters, info.Get()), 0U);
    Ref<StreamReader> reader =
        StreamReader::GetInstance("", "", 0, Ref<ShuffleMetaRPCEngine>(), Ref<ShuffleServerRPCEngine>());
    Ref<FetchTask> first = reader->GetFetchTask("twice");
    // Preparing the same id again replaces its task.
    ASSERT_EQ(ShuffleStreamReadSizesGet("twice", &count, &parameters, info.Get()), 0U);
    Ref<FetchTask> second = reader->GetFetchTask("twice");
    EXPECT_NE(first.Get(), second.Get());
    // The first task is stopped: it is not running and its full queue is stopped.
    EXPECT_FALSE(first->mRunning.load());
    EXPECT_TRUE(first->mBlobFullQueue->Stopped());
    EXPECT_TRUE(second->mRunning.load());
    uint32_t bytes = 0;
    // Stops the second task as well.
    EXPECT_EQ(ShuffleStreamReadStop("twice", &bytes), 0U);
}

}  // namespace
