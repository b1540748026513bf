// What the metadata manager tests share: a manager over a fresh store, blob
// keys and records as the shuffle servers send them, and log look-ups.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/meta/shuffle_meta_manager_factory.h"
#include "support/log_capture.h"
#include "support/registry.h"
#include "support/temp_dir.h"

namespace ryx::quarn::metatest {

using common::Ref;

// "Spark_" + an application id with two '_' + "_" + the shuffle id.
inline std::string Prefix(int shuffle)
{
    // For example, Prefix(3) gives "Spark_app_17_1_3".
    return "Spark_app_17_1_" + std::to_string(shuffle);
}

// The key the shuffle servers send: 12 bytes (big-endian bag word and blob
// id) followed by 84 zero bytes.
inline std::string BlobKey(uint32_t bagId, uint32_t stage, uint32_t attempt, uint64_t blobId, size_t size = 96)
{
    // Puts the bag in the high 16 bits, the stage from bit 4 and the attempt in the low 4 bits.
    // Bag 1, stage 2, attempt 0 gives 65568 (0x00010020). A stage of 4096 or more, or an attempt
    // of 16 or more, spills into the neighbouring field.
    uint32_t word = bagId * 65536u + stage * 16u + attempt;
    std::string key;
    // The 4-byte word goes in most significant byte first, and the 8-byte blob id follows the same
    // way.
    for (int shift = 24; shift >= 0; shift -= 8) {
        key.push_back(static_cast<char>(word >> shift));
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        key.push_back(static_cast<char>(blobId >> shift));
    }
    // Pads with zero bytes up to size; a size below 12 cuts the packed fields short instead.
    key.resize(size, '\0');
    return key.substr(0, size);
}

// A serialized blob: [offset 8][4 zero bytes][96-byte record], state byte 0.
inline std::string BlobRecord(uint64_t blobId, uint32_t offset = 8, size_t size = 104)
{
    // The record is zero-filled. The offset and the blob id are copied in host byte order, unlike
    // the big-endian key.
    std::string value(size, '\0');
    std::memcpy(&value[0], &offset, sizeof(offset));
    // The id is written only when its 8 bytes fit. With the defaults it lands at bytes 8 to 15 of
    // 104.
    if (offset + 8 <= size) {
        std::memcpy(&value[offset], &blobId, sizeof(blobId));
    }
    return value;
}

inline uint32_t StateIndexOf(const std::string &value)
{
    uint32_t index = 0;
    // Reads 4 bytes at byte 28, which is byte 20 past the 8-byte header. The value must therefore
    // be at least 32 bytes long.
    std::memcpy(&index, value.data() + 8 + 20, sizeof(index));
    return index;
}

inline uint8_t StateByteOf(const std::string &value)
{
    // Reads byte 34, which is byte 26 past the header.
    return static_cast<uint8_t>(value[8 + 26]);
}

inline uint64_t BlobIdOf(const std::string &value)
{
    uint64_t id = 0;
    // Reads the id at byte 8, where BlobRecord puts it with its default offset.
    std::memcpy(&id, value.data() + 8, sizeof(id));
    return id;
}

inline size_t CountLines(test::LogCapture &log, const std::string &part)
{
    auto texts = log.Texts();
    // Counts lines that contain part anywhere, not lines equal to it.
    return static_cast<size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string &text) { return text.find(part) != std::string::npos; }));
}

// Registers count blobs of (bag, stage, attempt), ids first .. first+count-1.
inline common::RyxResult Register(ShuffleMetadataManager &manager, uint32_t bagId, uint32_t stage, uint32_t attempt,
                                  uint64_t first, uint32_t count, Ref<ShuffleBlobStateIndexList> *reply = nullptr)
{
    std::vector<std::string> keys;
    std::vector<std::string> records;
    for (uint32_t i = 0; i < count; ++i) {
        // Keys and records are built in parallel, so record i carries the same blob id as key i.
        keys.push_back(BlobKey(bagId, stage, attempt, first + i));
        records.push_back(BlobRecord(first + i));
    }
    Ref<ShuffleBlobStateIndexList> response(new ShuffleBlobStateIndexList());
    if (reply != nullptr) {
        *reply = response;
    }
    return manager.BlobBatchUpdate(8, keys, records, response);
}

inline Ref<ShuffleBagIdEntry> NewBatch(ShuffleMetadataManager &manager, const std::string &prefix, uint32_t count)
{
    Ref<ShuffleBagBatch> request(new ShuffleBagBatch());
    request->mPartName = prefix;
    request->mNs = "ns";
    request->mPartitionNum = count;
    Ref<ShuffleBagIdEntry> entry(new ShuffleBagIdEntry());
    // EXPECT instead of ASSERT lets a helper that returns a value record a failure and still hand
    // back the entry.
    EXPECT_EQ(manager.NewBagBatch(request, entry), 0u);
    return entry;
}

inline void RecordWriter(ShuffleMetadataManager &manager, const std::string &prefix, uint32_t stage, uint8_t attempt)
{
    Ref<ShuffleBagInfoGetRequest> request(new ShuffleBagInfoGetRequest());
    request->mName = prefix;
    request->mStageId = stage;
    request->mStageAttempt = attempt;
    Ref<ShuffleBagIdList> response(new ShuffleBagIdList());
    std::vector<std::string> cleaned;
    // The list of cleaned names is discarded; only the status is checked.
    EXPECT_EQ(manager.GetBagList(request, response, cleaned), 0u);
}

// One manager per test over its own base directory.
class ManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::LoadDefaultRegistry(mTmp));
        mFactory = Ref<ShuffleMetaManagerFactory>(new ShuffleMetaManagerFactory());
        // Every test starts with "app1" already created. NewManager adds further ids under the
        // same factory and base directory.
        ASSERT_EQ(mFactory->GetOrCreateManager("app1", mTmp.Path(), "127.0.0.1:3892", {}, mManager), 0u);
    }

    Ref<ShuffleMetadataManager> NewManager(const std::string &appId)
    {
        Ref<ShuffleMetadataManager> manager;
        EXPECT_EQ(mFactory->GetOrCreateManager(appId, mTmp.Path(), "127.0.0.1:3892", {}, manager), 0u);
        return manager;
    }

    test::TempDir mTmp;
    Ref<ShuffleMetaManagerFactory> mFactory;
    Ref<ShuffleMetadataManager> mManager;
};

}  // namespace ryx::quarn::metatest
