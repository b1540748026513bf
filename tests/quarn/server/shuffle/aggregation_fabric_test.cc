// Aggregation over the real memory fabric: the binding over libmemobj in a
// network namespace of the case's own with a ZooKeeper server there, run in
// a fresh process (the binding binds its library once per process). Two map
// tasks' local blobs go into shuffle blobs that are read back through the
// fabric; bag ids come from the blob manager's cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/util/uid_generator.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/aggregate_hash_task.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "support/fabric_binding.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "support/two_node.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::test::Want;
using namespace ryx::quarn;

const std::string APP = "app_7_1";
// Both map tasks' aggregations land under this bag name, so their bytes end up in the same two
// shuffle blobs.
const std::string BAG = "Spark_app_7_1_3_2_0";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
constexpr uint32_t BAG_BASE = 100;

uint32_t BigEndian(const std::vector<uint8_t> &bytes)
{
    // Reads the first four bytes most significant first: 00 00 00 C8 gives 200, the header
    // expected for partition 0.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Slot 0 of 100 bytes at 0 and slot 1 of 120 bytes ending at 1000, the index
// in the last 16 bytes; bytes are seed-dependent.
std::vector<uint8_t> PlainLocalBlob(uint8_t seed)
{
    // 1016 bytes: slot 0 is [0,100), slot 1 is [880,1000), and the 16-byte index at 1000 holds the
    // words 0, 1, 100 and 120, each big-endian (b = 0 shifts by 24).
    std::vector<uint8_t> bytes(1016, 0);
    for (uint32_t i = 0; i < 100; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i);
    }
    for (uint32_t i = 0; i < 120; ++i) {
        // seed * 3 + i wraps modulo 256 in the byte cast.
        bytes[880 + i] = static_cast<uint8_t>(seed * 3 + i);
    }
    const uint32_t index[] = {0, 1, 100, 120};
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t b = 0; b < 4; ++b) {
            bytes[1000 + 4 * i + b] = static_cast<uint8_t>(index[i] >> (24 - 8 * b));
        }
    }
    return bytes;
}

std::string Aggregate(const Ref<BlobManager> &manager, ShuffleServer &server, uint32_t map, uint8_t seed)
{
    std::string why;
    char id[64] = {0};
    // The step checks are collected in why, and the function returns that text as its outcome.
    Want(why, "alloc local blob", BmServerAlloc(APP.c_str(), 1016, 0, 0, id), 0u);
    auto bytes = PlainLocalBlob(seed);
    Want(why, "write local blob", BmServerWrite(id, 0, bytes.size(), bytes.data(), 0, APP.c_str()), 0u);
    auto blob = MakeRef<LocalBlob>();
    blob->mBlobId = map;
    blob->mCapacity = 1016;
    blob->mPartitionNum = 2;
    blob->mTaskId = "Spark_app_7_1_3_" + std::to_string(map);
    blob->mBmId = id;
    blob->mNs = APP;
    // The local blob is registered under its task id and blob id before the task is built from it.
    manager->AddLocalBlob(blob->mTaskId, blob->mBlobId, blob);
    LocalBlobCommitRequest request(APP, map, 0, map, map, 0, 2, "", false);
    auto task = MakeRef<AggregateTaskHash>(request, blob, manager);
    Want(why, "initialize", task->Initialize(), 0u);
    // The server is attached after Initialize and before Aggregate runs.
    task->mShuffleServer = &server;
    Want(why, "aggregate", task->Aggregate(), 0u);
    Want(why, "free local blob", task->FreeLocalBlob(), 0u);
    std::vector<uint8_t> back(16);
    // Once freed, the old id no longer reads and gives BM_ERR_READ.
    Want(why, "local blob gone", BmServerRead(id, 0, back.size(), back.data(), 0, APP.c_str()), BM_ERR_READ);
    return why;
}

TEST(AggregationFabric, PlainLayoutThroughTheFabric)
{
    RYX_TWO_NODE_CASE();
    std::unique_ptr<ryx::test::NetnsZooKeeper> zk;
    // Only the parent process starts ZooKeeper; the fresh process inherits the host list through
    // the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!testing::internal::InDeathTestChild()) {
        zk = std::make_unique<ryx::test::NetnsZooKeeper>();
        ASSERT_FALSE(zk->Hosts().empty());
        setenv("AGGREGATION_TEST_ZK_HOSTS", zk->Hosts().c_str(), 1);
    }
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        const char *hosts = getenv("AGGREGATION_TEST_ZK_HOSTS");
        // Allocated once and never deleted, so the home directory lasts for the rest of the fresh
        // process.
        static ryx::test::TempDir *home = new ryx::test::TempDir();
        // An empty result means the binding started; otherwise that text is the case's failure.
        const std::string started = ryx::test::StartFabricBinding(home->Path(), hosts);
        if (!started.empty()) {
            return started;
        }
        uint32_t nodeId = 0;
        Want(why, "node id", BmServerQueryNodeId(&nodeId), 0u);
        Want(why, "namespace", BmServerCreateNamespace("", APP.c_str(), 0, TOKEN.c_str(), true), 0u);

        // A snapshot of the live shuffle-blob count, checked again after cleanup to show that
        // every blob made here was released.
        const uint64_t globalCount = ShuffleBlob::GLOBAL_COUNT.load();
        auto manager = MakeRef<BlobManager>(nodeId);
        auto server = MakeRef<ShuffleServer>();
        ShuffleServer::TestAccess::Configure(*server, false);
        ShuffleServer::TestAccess::SetBlobManager(*server, manager);
        auto gen = MakeRef<ryx::common::UidGenerator>();
        gen->SetNodeId(nodeId);
        ShuffleServer::TestAccess::SetIdGen(gen);
        manager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
        auto bags = MakeRef<ShuffleBagIdEntry>();
        // Partition p is expected to take bag id 100 + p from this entry of four.
        bags->mStartBagId = BAG_BASE;
        bags->mBagCount = 4;
        manager->AddBagIdEntries(BAG, bags);

        why += Aggregate(manager, *server, 5, 1);
        why += Aggregate(manager, *server, 6, 2);
        const uint32_t lengths[] = {100, 120};
        for (uint32_t p = 0; p < 2; ++p) {
            const std::string at = "partition " + std::to_string(p) + ": ";
            auto blob = manager->GetGlobalShuffleBlob(BAG, p);
            if (!blob) {
                return why + at + "no writable blob\n";
            }
            Want(why, at + "capacity", blob->GetTotalSize(), 2097152u);
            // The bag word is 32 + 65536 × bag id: 6553632 for partition 0 and 6619168 for
            // partition 1.
            Want(why, at + "word", blob->GetBagId(), 32u + 65536u * (BAG_BASE + p));
            Want(why, at + "node", blob->GetNodeId(), static_cast<uint16_t>(nodeId));
            // An 8-byte header, then both tasks' slices: 8 + 200 = 208 bytes for partition 0 and
            // 248 for partition 1.
            std::vector<uint8_t> bytes(8 + 2 * lengths[p]);
            Want(why, at + "read", BmServerRead(blob->BmId().c_str(), 0, bytes.size(), bytes.data(), 0, APP.c_str()),
                 0u);
            Want(why, at + "header", BigEndian(bytes), 2 * lengths[p]);
            auto first = PlainLocalBlob(1);
            auto second = PlainLocalBlob(2);
            // Partition 0 comes from offset 0 and partition 1 from 880. Task 5's (seed 1) bytes
            // come first, then task 6's (seed 2).
            const uint32_t source = p == 0 ? 0 : 880;
            Want(why, at + "task 5 bytes",
                 std::equal(first.begin() + source, first.begin() + source + lengths[p], bytes.begin() + 8), true);
            Want(why, at + "task 6 bytes",
                 std::equal(second.begin() + source, second.begin() + source + lengths[p],
                            bytes.begin() + 8 + lengths[p]),
                 true);
            // No aggregation may still be in flight on the blob.
            Want(why, at + "aggregating", static_cast<int>(blob->mAggregatingCount.load()), 0);
        }
        // Resources are cleaned before the application is removed; the global count must then be
        // back at its snapshot.
        manager->CleanApplicationResources(APP);
        manager->RemoveApplication(APP);
        Want(why, "blobs released", ShuffleBlob::GLOBAL_COUNT.load(), globalCount);
        // The id generator set through TestAccess is cleared before the fresh process ends.
        ShuffleServer::TestAccess::SetIdGen(Ref<ryx::common::UidGenerator>());
        return why;
    });
}

}  // namespace
