// The fixture of the aggregation tests: a shuffle server over the fake
// fabric's in-memory objects, local blobs written into it, and the stub
// leader answering bag ids and blob registrations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/opcodes.h"
#include "common/util/configuration.h"
#include "common/util/uid_generator.h"
#include "engine_test_env.h"
#include "quarn/server/shuffle/aggregate_hash_task.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "shared_fake_bm.h"
#include "stub_leader.h"
#include "support/free_port.h"
#include "support/log_capture.h"

namespace ryx::test::aggregation {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::SerializedBytes;
using ryx::test::StubRequest;
using ryx::test::StubScript;
using namespace ryx::quarn;

constexpr uint32_t NODE_ID = 0x2345;
constexpr uint32_t BAG_BASE = 100;
constexpr uint32_t STAGE = 2;
inline const std::string APP = "app_7_1";
inline const std::string BAG = "Spark_app_7_1_3_2_0";
constexpr int32_t NO_MEMORY = -79999;

// One slot of a local blob: the partition, where its bytes lie, their count.
struct Slot {
    uint32_t partition;
    uint32_t offset;
    uint32_t length;
};

inline void PutBigEndian(std::string &bytes, size_t at, uint32_t value)
{
    bytes[at] = static_cast<char>(value >> 24);
    bytes[at + 1] = static_cast<char>(value >> 16);
    bytes[at + 2] = static_cast<char>(value >> 8);
    bytes[at + 3] = static_cast<char>(value);
}

inline uint32_t GetBigEndian(const std::string &bytes, size_t at)
{
    // Each char goes through unsigned char first, so a byte above 0x7F does not sign-extend into
    // the higher bits of the result.
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

inline std::string Pattern(uint32_t seed, uint32_t length)
{
    // Byte i is (seed * 131 + i * 7) & 0xFF, so the tests can rebuild the expected bytes from the
    // seed alone. For example, seed 5 gives byte 1 as (655 + 7) & 0xFF = 150.
    std::string bytes(length, '\0');
    for (uint32_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((seed * 131 + i * 7) & 0xFF);
    }
    return bytes;
}

class AggregationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts from a reset fake with its in-memory objects switched on, a stub
        // leader client, an initialized manager and a server wired to that manager and to NODE_ID.
        ASSERT_NO_FATAL_FAILURE(ryx::test::ResetSharedFakeBm(mFake));
        mFake->objects = true;
        ASSERT_TRUE(ryx::test::ConfigureStubLeaderClient());
        ASSERT_EQ(mManager->Initialize(), 0u);
        ShuffleServer::TestAccess::Configure(*mServer, false);
        ShuffleServer::TestAccess::SetBlobManager(*mServer, mManager);
        ShuffleServer::TestAccess::SetNodeId(*mServer, NODE_ID);
        auto gen = MakeRef<ryx::common::UidGenerator>();
        gen->SetNodeId(NODE_ID);
        // The id generator carries NODE_ID. TearDown sets an empty Ref here so no generator
        // outlives the test.
        ShuffleServer::TestAccess::SetIdGen(gen);
        mManager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
        // The count of live shuffle blobs is recorded before any are made, so a test can check
        // that it returns to this value once the application is cleaned.
        mGlobalCount = ShuffleBlob::GLOBAL_COUNT.load();
    }
    void TearDown() override
    {
        // Resources are cleaned before the application is removed, and the fake is reset only
        // after that cleanup has released its objects.
        mManager->CleanApplicationResources(APP);
        mManager->RemoveApplication(APP);
        ryx::test::ResetStubLeaderClient();
        ShuffleServer::TestAccess::SetIdGen(Ref<ryx::common::UidGenerator>());
        // The allocation pause goes back to its default, so a value changed by one test does not
        // carry into the next.
        AggregateTask::TestAccess::gAllocPauseMs = AggregateTask::ALLOC_PAUSE_MS;
        mFake->Reset();
        mServer = nullptr;
        mManager = nullptr;
    }

    // The leader: bag ids from BAG_BASE, and the given registration answers.
    void StartLeader(std::vector<std::string> updates = {})
    {
        ShuffleBagIdList bags;
        // The leader hands out 4000 bag ids from BAG_BASE under the bag name prefix. The layout
        // test expects partition p to get bag BAG_BASE + p.
        bags.mStartBagId = BAG_BASE;
        bags.mBagCount = 4000;
        bags.mBagNamePrefix = "Spark_app_7_1_3";
        std::vector<std::string> scripts{StubScript(ryx::common::BAG_BATCH_LIST_GET, 0, 0, SerializedBytes(bags))};
        // With no answers given, one empty registration answer is scripted, so the first
        // BLOB_BATCH_UPDATE is still answered.
        if (updates.empty()) {
            updates.push_back(UpdateAnswer(0, 0, 0));
        }
        // The bag list answer always comes first, then the registration answers in the given
        // order.
        scripts.insert(scripts.end(), updates.begin(), updates.end());
        ASSERT_TRUE(ryx::test::StartStubLeader(mLeader, scripts));
    }
    static std::string UpdateAnswer(uint8_t group, uint32_t start, uint32_t count, uint32_t word = 0,
                                    uint32_t delayMs = 0)
    {
        ShuffleBlobStateIndexList answer;
        answer.mBlobIndexGroup = group;
        answer.mBlobIndexStart = start;
        answer.mBlobIndexCount = count;
        answer.mTimeCount = "leader";
        // A non-zero word is sent with an empty body instead of the serialized index list. The
        // flush test uses word 1 to make a registration fail.
        return StubScript(ryx::common::BLOB_BATCH_UPDATE, delayMs, word, word == 0 ? SerializedBytes(answer) : "");
    }
    // Registrations the leader saw, each as its list of blob records.
    std::vector<std::vector<Ref<ShuffleBlob>>> Registrations()
    {
        // Drain comes before reading, so requests still in flight are collected. The loop ends
        // once NextRequest finds nothing within its wait of 100.
        mLeader.Drain();
        std::vector<std::vector<Ref<ShuffleBlob>>> lists;
        StubRequest request;
        while (mLeader.NextRequest(request, 100)) {
            // Bag list requests are skipped; only registrations are decoded.
            if (request.id != ryx::common::BLOB_BATCH_UPDATE) {
                continue;
            }
            ShuffleBlobListAndTaskInfo sent;
            sent.SetInputRawData(request.bytes.data(), static_cast<uint32_t>(request.bytes.size()), true);
            EXPECT_EQ(sent.Deserialize(), ryx::common::RYX_OK);
            std::vector<Ref<ShuffleBlob>> blobs;
            EXPECT_EQ(sent.DeserializeToShuffleBlobList(blobs), ryx::common::RYX_OK);
            lists.push_back(blobs);
        }
        return lists;
    }

    // A local blob of the map task in the fake fabric: slot bytes from
    // Pattern(map * 100 + slot), the index region at the end.
    Ref<LocalBlob> LocalBlobOf(uint32_t map, uint32_t capacity, uint32_t partitions, const std::vector<Slot> &slots,
                               const std::vector<uint32_t> &lengths = {})
    {
        std::string bytes(capacity, '\0');
        // The index region is the last 8 * partitions bytes: first the partition ids, then the
        // lengths, 4 bytes each. With capacity 1016 and 2 partitions, ids sit at 1000..1007 and
        // lengths at 1008..1015. When the capacity is too small, the index starts at 0 and is
        // never written.
        const size_t index = capacity >= 8ULL * partitions ? capacity - 8ULL * partitions : 0;
        for (size_t i = 0; i < slots.size(); ++i) {
            const auto &slot = slots[i];
            // Slot bytes are written only when they end before the index region. This lets refusal
            // cases describe regions longer than the data the blob can hold.
            if (slot.length != 0 && static_cast<uint64_t>(slot.offset) + slot.length <= index) {
                bytes.replace(slot.offset, slot.length, Pattern(map * 100 + i, slot.length));
            }
            if (capacity >= 8ULL * partitions) {
                PutBigEndian(bytes, index + 4 * i, slot.partition);
                // An entry in lengths replaces the slot's length in the index only, so the
                // recorded length can differ from the bytes written.
                PutBigEndian(bytes, index + 4ULL * partitions + 4 * i, i < lengths.size() ? lengths[i] : slot.length);
            }
        }
        auto blob = MakeRef<LocalBlob>();
        // Blob ids count up from 1 within one fixture; the creation failure test resets mBlobIds
        // so each case's blob is 1.
        blob->mBlobId = ++mBlobIds;
        blob->mCapacity = capacity;
        blob->mPartitionNum = partitions;
        blob->mTaskId = TaskName(map);
        blob->mNs = APP;
        blob->mBmId = mFake->NewObject(capacity);
        EXPECT_EQ(mFake->ObjectIo(blob->mBmId, 0, capacity, bytes.data(), true), 0);
        // Once registered with the manager under the task name, the blob counts in the capacity in
        // use until it is freed.
        mManager->AddLocalBlob(blob->mTaskId, blob->mBlobId, blob);
        return blob;
    }
    static std::string TaskName(uint32_t map) { return "Spark_app_7_1_3_" + std::to_string(map); }

    Ref<AggregateTaskHash> TaskFor(const Ref<LocalBlob> &blob, uint32_t map, bool compressed = false)
    {
        LocalBlobCommitRequest request(APP, blob->mBlobId, 0, map, map, 0, STAGE, "", compressed);
        auto task = MakeRef<AggregateTaskHash>(request, blob, mManager);
        EXPECT_EQ(task->Initialize(), 0u);
        // The server pointer is set only after Initialize has returned 0.
        task->mShuffleServer = mServer.Get();
        return task;
    }
    // Aggregates and flushes one local blob the way a worker does.
    uint32_t Aggregate(const Ref<LocalBlob> &blob, uint32_t map, bool compressed = false)
    {
        auto task = TaskFor(blob, map, compressed);
        uint32_t result = task->Aggregate();
        uint32_t flushed = task->FlushMeta();
        (void)task->FreeLocalBlob();
        // An Aggregate failure takes precedence over the flush result. The flush and the free
        // still run in every case.
        return result != 0 ? result : flushed;
    }
    // Returns the partition's current writable shuffle blob in BAG, or an empty Ref when there is
    // none.
    Ref<ShuffleBlob> Writable(uint32_t partition) { return mManager->GetGlobalShuffleBlob(BAG, partition); }
    // Returns the whole object, header and unused tail included, so its size is the blob's total
    // size.
    std::string Bytes(const Ref<ShuffleBlob> &blob) { return mFake->ObjectBytes(blob->BmId()); }
    std::string SlotBytes(uint32_t map, uint32_t slot, uint32_t length) { return Pattern(map * 100 + slot, length); }

    FakeBm *mFake = nullptr;
    ryx::test::EngineStub mLeader;
    Ref<BlobManager> mManager = MakeRef<BlobManager>(NODE_ID);
    Ref<ShuffleServer> mServer = MakeRef<ShuffleServer>();
    uint64_t mBlobIds = 0;
    uint64_t mGlobalCount = 0;
};

}  // namespace ryx::test::aggregation
