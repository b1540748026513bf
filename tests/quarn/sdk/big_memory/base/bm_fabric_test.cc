// The wrapper over the real libmemclient, against the fabric of bm_host in
// local mode with namespace isolation on: a compressed hash blob written in
// place in shared memory reads back through the fabric. The case runs in a
// network namespace of its own (bm_host's descriptor socket has one name per
// namespace).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/shuffle/base/blob_compressor.h"
#include "quarn/sdk/shuffle/base/hash_blob_fixture.h"
#include "support/bm_host.h"
#include "support/log_capture.h"
#include "support/mf_tree.h"
#include "support/own_netns.h"
#include "support/test_ryx_home.h"

namespace {

const std::string NS = "app_1";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
constexpr uint64_t OBJECT_SIZE = 4U << 20;

// P = 200 slots of 16 KiB from offset 32768: text, noise and empty slots.
ryx::test::HashBlob MixedLayout()
{
    std::mt19937 rng(200);
    std::vector<std::string> slots(200);
    for (size_t i = 0; i < slots.size(); ++i) {
        size_t len = i % 5 == 4 ? 0 : 1 + rng() % 8000;
        std::string s(len, '\0');
        for (size_t k = 0; k < len; ++k) {
            s[k] = i % 3 == 0 ? static_cast<char>(rng()) : "shuffle partition "[k % 18];
        }
        slots[i] = std::move(s);
    }
    return ryx::test::HashBlob(static_cast<uint32_t>(OBJECT_SIZE), 32768, slots);
}

TEST(BmFabric, CompressedBlobInSharedMemoryReadsBackThroughTheFabric)
{
    RYX_RUN_IN_OWN_NETNS();
    // One tree for both: the host's and the client's mf.conf, ryx.conf with
    // the security switches off, lib/mf with the build's fabric libraries.
    ryx::test::TestRyxHome home;
    std::ofstream(home.Path() + "/conf/mf.conf") << ryx::test::BmHostConf();
    ASSERT_NE(ryx::test::InstallMfTree(home.Path()), "");
    home.Export();
    ryx::test::BmHost host;
    ASSERT_TRUE(host.Start(home.Path()));
    const char *ns = NS.c_str();
    const char *token = TOKEN.c_str();
    ryx::test::LogCapture logs(0, false);
    ASSERT_EQ(BmInitialize(home.Path().c_str(), 0), 0U) << [&] {
        std::string all;
        for (const auto &text : logs.Texts()) {
            all += text + "\n";
        }
        return all;
    }();
    ASSERT_EQ(BmCreateNamespace(0, "", ns, 0, token), 0U);
    EXPECT_EQ(BmCreateNamespace(0, "", ns, 0, token), 0U);
    EXPECT_TRUE(logs.HasLineEndingWith("the namespace already exists."));
    char id[64] = {0};
    ASSERT_EQ(BmAlloc(ns, OBJECT_SIZE, 0, 0, id, token), 0U) << BmGetLastErrorMessage();
    EXPECT_EQ(std::strlen(id), 60U);
    void *address = nullptr;
    ASSERT_EQ(BmMmap(id, 3, 1, &address, ns, token), 0U) << BmGetLastErrorMessage();
    ASSERT_NE(address, nullptr);
    int32_t node = -1;
    EXPECT_EQ(BmQueryNodeId(&node), 0U);

    // The map task writes in place; the commit compresses there.
    ryx::test::HashBlob blob = MixedLayout();
    std::memcpy(address, blob.bytes.data(), OBJECT_SIZE);
    auto cache = ryx::common::MakeRef<ryx::quarn::IndexCache>();
    ASSERT_EQ(cache->InsertBlobRecord(77, id, OBJECT_SIZE, ryx::quarn::HASH), 0U);
    cache->GetBlobInfo(77)->mAddress = address;
    auto compressor = ryx::common::MakeRef<ryx::quarn::BlobCompressor>(cache);
    std::string codec = "zstd";
    ASSERT_EQ(compressor->Initialize(codec), 0U);
    uint32_t total = 0;
    ASSERT_EQ(compressor->CompressLocalBlob(77, 200, 32768, total), 0U);

    std::vector<char> read(OBJECT_SIZE);
    ASSERT_EQ(BmRead(id, 0, OBJECT_SIZE, read.data(), 0, ns, token), 0U) << BmGetLastErrorMessage();
    EXPECT_EQ(std::memcmp(read.data(), address, OBJECT_SIZE), 0);
    blob.bytes = read;
    EXPECT_EQ(ryx::test::CheckRecords(blob, total), "");

    char copyId[64] = {0};
    ASSERT_EQ(BmAlloc(ns, 1U << 20, 0, 0, copyId, token), 0U);
    ASSERT_EQ(BmCopy(id, 0, copyId, 0, 1U << 20, ns, token), 0U) << BmGetLastErrorMessage();
    std::vector<char> copied(1U << 20);
    ASSERT_EQ(BmRead(copyId, 0, copied.size(), copied.data(), 0, ns, token), 0U);
    EXPECT_EQ(std::memcmp(copied.data(), read.data(), copied.size()), 0);

    EXPECT_EQ(BmUnmap(id, address), 0U);
    EXPECT_EQ(BmFree(id, 0, ns, token), 0U);
    EXPECT_EQ(BmFree(copyId, 0, ns, token), 0U);
    host.Kill(SIGTERM);
}

}  // namespace
