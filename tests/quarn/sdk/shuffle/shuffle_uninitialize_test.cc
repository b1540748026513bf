// Uninitialisation of a reading executor: a stopped sequence's copy thread
// still gives its receive blobs back through the shuffle server and the
// fabric, so ShuffleUninitialize returns only after it has ended (a process
// that exits right after the call would otherwise tear the engines down
// under the thread).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/sdk/shuffle/base/read_records.h"
#include "quarn/sdk/shuffle/read_api.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"
#include "support/own_netns.h"

namespace {

using namespace ryx::test;
namespace op = ryx::common;

constexpr uint32_t NODE = 3;
constexpr uint32_t OTHER_NODE = 5;
constexpr uint32_t RECEIVE_SIZE = 2097152;
constexpr uint32_t RELEASE_DELAY_MS = 3000;

std::string BlobRecord(const std::string &bmId, uint64_t id, uint32_t size, uint16_t node)
{
    ryx::quarn::ShuffleBlob blob;
    blob.SetId(ryx::common::MakeRef<ryx::quarn::ShuffleBlobId>(16, id));
    blob.SetBmId(bmId);
    blob.SetTotalSize(RECEIVE_SIZE);
    blob.SetBlobSize(size);
    blob.SetNodeId(node);
    return SerializedBytes(blob);
}

// Four blobs of another node for three receive blobs: the copy thread is
// still running when the sequence is stopped, so it gives the receive pool
// back itself; the shuffle server answers that after 3 s (within the
// client's time-out).
TEST(ShuffleUninitialize, WaitsForTheCopyThreadOfAStoppedSequence)
{
    RYX_RUN_IN_OWN_NETNS();
    ExecutorTree tree;
    BmHost fabric;
    EngineStub shuffleServer;
    EngineStub leader;
    ASSERT_TRUE(tree.tree->Open() && fabric.Start(tree.Home()) &&
                fabric.Cmd("ns " + kAppNs + " " + kAppToken) == std::vector<std::string>{"0"});
    auto alloc = [&] {
        auto answer = fabric.Cmd("alloc " + kAppNs + " " + std::to_string(RECEIVE_SIZE));
        return answer.size() == 2 ? answer[1] : std::string();
    };
    ryx::quarn::ShuffleBlobListAndTaskInfo list;
    list.mStageCompleted = true;
    std::vector<std::string> listed;
    for (uint64_t i = 0; i < 4; ++i) {
        std::string bmId = alloc();
        ASSERT_FALSE(bmId.empty());
        listed.push_back(bmId);
        list.mKeyList.push_back(std::to_string(101 + i));
        list.mValueList.push_back(BlobRecord(bmId, 101 + i, 3000, OTHER_NODE));
    }
    ryx::quarn::NodeIdResponse node;
    node.mNodeId = NODE;
    std::vector<std::string> server{StubScript(op::APP_REGISTER, 0, 0, SerializedBytes(node))};
    for (uint64_t i = 0; i < 3; ++i) {
        std::string bmId = alloc();
        ASSERT_FALSE(bmId.empty());
        server.push_back(StubScript(op::BLOB_CREATE, 0, 0, BlobRecord(bmId, 900 + i, 0, NODE)));
    }
    server.push_back(StubScript(op::BLOB_BATCH_DELETE, RELEASE_DELAY_MS, 0));
    server.push_back(LeaderAnswer("127.0.0.2"));
    ASSERT_TRUE(shuffleServer.Start(tree.serverPort, server));
    ASSERT_TRUE(leader.Start(tree.metaPort, {"--ip=127.0.0.2", "--net:worker.thread.groups=1,1",
                                             StubScript(op::BLOB_LIST_MARK_READING, 0, 0, SerializedBytes(list))}));
    ASSERT_EQ(tree.Initialize(), 0U);
    ShuffleApi &api = tree.Api();
    // Each listed blob: a header saying 3000, then 3000 bytes.
    using MmapFn = uint32_t (*)(const char *, uint32_t, uint32_t, void **, const char *, const char *);
    using UnmapFn = uint32_t (*)(const char *, void *);
    auto mmap = reinterpret_cast<MmapFn>(dlsym(api.handle, "BmMmap"));
    auto unmap = reinterpret_cast<UnmapFn>(dlsym(api.handle, "BmUnmap"));
    ASSERT_TRUE(mmap && unmap);
    for (const auto &bmId : listed) {
        void *address = nullptr;
        ASSERT_EQ(mmap(bmId.c_str(), 3, 1, &address, kAppNs.c_str(), kAppToken.c_str()), 0U);
        auto *bytes = static_cast<unsigned char *>(address);
        std::memset(bytes, 'q', 3008);
        bytes[0] = 0;
        bytes[1] = 0;
        bytes[2] = 3000 >> 8;
        bytes[3] = 3000 & 0xff;
        ASSERT_EQ(unmap(bmId.c_str(), address), 0U);
    }
    int32_t id = 0;
    ASSERT_EQ(api.RegisterShuffleApp(kAppNs.c_str(), false, kAppToken.c_str(), &id), 0U);
    api.ShuffleSetArg(0, "disable");
    using SizesGetFn = uint32_t (*)(const char *, uint64_t *, FetchParameters *, ryx::quarn::ShuffleMapTaskInfo *);
    using StartFn = uint32_t (*)(const char *, uint32_t);
    using OneBlobFn = uint32_t (*)(const char *, StreamReadResult *);
    using FlushFn = uint32_t (*)(const char *, uint64_t);
    using StopFn = uint32_t (*)(const char *, uint32_t *);
    auto sizesGet = reinterpret_cast<SizesGetFn>(dlsym(api.handle, "ShuffleStreamReadSizesGet"));
    auto start = reinterpret_cast<StartFn>(dlsym(api.handle, "ShuffleStreamReadStart"));
    auto oneBlob = reinterpret_cast<OneBlobFn>(dlsym(api.handle, "ShuffleStreamReadGatherOneBlob"));
    auto flush = reinterpret_cast<FlushFn>(dlsym(api.handle, "ShuffleStreamReadGatherFlush"));
    auto stop = reinterpret_cast<StopFn>(dlsym(api.handle, "ShuffleStreamReadStop"));
    ASSERT_TRUE(sizesGet && start && oneBlob && flush && stop);

    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 16, 17};
    uint64_t count = 0;
    ASSERT_EQ(sizesGet("held", &count, &parameters, info.Get()), 0U);
    ASSERT_EQ(count, 4U);
    ASSERT_EQ(start("held", 4), 0U);
    StreamReadResult first{};
    ASSERT_EQ(oneBlob("held", &first), 0U);
    ASSERT_EQ(first.status, 1);
    ASSERT_EQ(flush("held", first.blobId), 0U);
    uint32_t bytes = 0;
    ASSERT_EQ(stop("held", &bytes), 0U);

    auto ended = std::async(std::launch::async, [&] { return api.ShuffleUninitialize(); });
    // The answer cannot have come within 1 s of the stop (a wrong early
    // return shows here on any machine; a slow one only waits longer).
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0U);
    // The copy thread has left the library once it has counted itself out;
    // its task entry goes a moment later, as the detached thread exits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CopyThreads() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(CopyThreads(), 0);
    // The receive pool went back before the call returned.
    auto deleted = StubRequest();
    ASSERT_TRUE(shuffleServer.NextRequest(deleted));  // APP_REGISTER
    bool gaveBack = false;
    for (int i = 0; i < 8 && !gaveBack && shuffleServer.NextRequest(deleted); ++i) {
        gaveBack = deleted.id == op::BLOB_BATCH_DELETE;
    }
    EXPECT_TRUE(gaveBack);
}

}  // namespace
