#include "quarn/sdk/shuffle/base/base_api_shuffle.h"

#include <cstdlib>
#include <map>

#include "chkmem.h"
#include "common/util/alloc_fault.h"
#include "common/util/log_line.h"
#include "common/util/ref.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

namespace ryx::quarn {

namespace {

constexpr uint64_t SORT_ENTRY_SIZE = 12;
constexpr uint64_t SORT_COUNT_SIZE = 4;

using SortOrder = std::multimap<uint32_t, common::Ref<SortMetaInfo>>;

uint32_t LoadBigEndian(const char *at)
{
    const auto *b = reinterpret_cast<const uint8_t *>(at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void StoreBigEndian(char *at, uint32_t value)
{
    auto *b = reinterpret_cast<uint8_t *>(at);
    b[0] = static_cast<uint8_t>(value >> 24);
    b[1] = static_cast<uint8_t>(value >> 16);
    b[2] = static_cast<uint8_t>(value >> 8);
    b[3] = static_cast<uint8_t>(value);
}

uint64_t IndexSize(uint64_t count)
{
    return SORT_ENTRY_SIZE * count + SORT_COUNT_SIZE;
}

// The blob's size against its index: 0, or 2080001 after the message.
common::RyxResult CheckBlobShape(const char *baseAddr, uint64_t blobSize)
{
    if (blobSize <= 3) {
        RYX_LOG_ERROR("Blob size is too small." << blobSize);
        return SDK_ERR_INVALID_INPUT;
    }
    uint64_t count = LoadBigEndian(baseAddr + blobSize - SORT_COUNT_SIZE);
    if (blobSize < IndexSize(count)) {
        RYX_LOG_ERROR("Local blob size should not be zero or less than total size of elements! size:"
                      << blobSize << ", eleSize:" << IndexSize(count));
        return SDK_ERR_INVALID_INPUT;
    }
    return 0;
}

// First phase: the index into order. Elements must lie inside the data
// region and fit it together, so the rewrite can never overrun it.
common::RyxResult ReadSortIndex(const char *baseAddr, uint64_t blobSize, SortOrder &order)
{
    if (baseAddr == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "baseAddr");
        return 0;  // the second phase refuses it
    }
    if (CheckBlobShape(baseAddr, blobSize) != 0) {
        return 0;
    }
    uint64_t count = LoadBigEndian(baseAddr + blobSize - SORT_COUNT_SIZE);
    uint64_t dataSize = blobSize - IndexSize(count);
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const char *entry = baseAddr + blobSize - SORT_COUNT_SIZE - SORT_ENTRY_SIZE * (count - i);
        uint32_t partition = LoadBigEndian(entry);
        uint32_t offset = LoadBigEndian(entry + 4);
        uint32_t length = LoadBigEndian(entry + 8);
        if (uint64_t{offset} + length > dataSize) {
            RYX_LOG_ERROR("Element is out of range, index: " << i << ", offset: " << offset << ", length: " << length
                                                             << ", data size: " << dataSize);
            return SDK_ERR_INVALID_INPUT;
        }
        total += length;
        if (total > dataSize) {
            RYX_LOG_ERROR("Total length of elements exceeds data size, total: " << total
                                                                                << ", data size: " << dataSize);
            return SDK_ERR_INVALID_INPUT;
        }
        common::Ref<SortMetaInfo> meta = common::MakeRefOrFault<SortMetaInfo>(offset, length);
        if (meta == nullptr) {
            RYX_LOG_ERROR("New SortMetaInfoPtr failed, break sort local blob meta region.");
            return common::RYX_ERR_NULLPTR;
        }
        order.emplace(partition, meta);  // after equal keys: index order kept
    }
    return 0;
}

// Second phase: the packed elements and the rewritten index.
common::RyxResult RewriteSortedBlob(char *baseAddr, uint64_t blobSize, const SortOrder &order)
{
    if (baseAddr == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "baseAddr");
        return common::RYX_ERR_NULLPTR;
    }
    common::RyxResult ret = CheckBlobShape(baseAddr, blobSize);
    if (ret != 0) {
        return ret;
    }
    uint64_t count = LoadBigEndian(baseAddr + blobSize - SORT_COUNT_SIZE);
    char *buffer = static_cast<char *>(std::malloc(blobSize));
    if (buffer == nullptr) {
        RYX_LOG_ERROR("malloc failed, maybe out of memory!");
        return SDK_ERR_SHORT_COPY;
    }
    if (memset_s(buffer, blobSize, 0, blobSize) != 0) {
        std::free(buffer);
        RYX_LOG_ERROR("memset_s failed for sort local blob!");
        return SDK_ERR_INVALID_INPUT;
    }
    uint64_t sum = 0;
    uint64_t j = 0;
    for (const auto &element : order) {
        const SortMetaInfo &meta = *element.second;
        if (memcpy_s(buffer + sum, blobSize - sum, baseAddr + meta.mOffset, meta.mLength) != 0) {
            std::free(buffer);
            RYX_LOG_ERROR("memcpy_s failed!");
            return SDK_ERR_SHORT_COPY;
        }
        sum += meta.mLength;
        if (j >= count) {
            std::free(buffer);
            RYX_LOG_ERROR("Element number can't less than index.");
            return SDK_ERR_INVALID_INPUT;
        }
        char *entry = baseAddr + blobSize - SORT_COUNT_SIZE - SORT_ENTRY_SIZE * (count - j);
        StoreBigEndian(entry, element.first);
        StoreBigEndian(entry + 4, static_cast<uint32_t>(sum - meta.mLength));
        StoreBigEndian(entry + 8, meta.mLength);
        ++j;
    }
    if (sum != 0 && memcpy_s(baseAddr, blobSize, buffer, sum) != 0) {
        std::free(buffer);
        RYX_LOG_ERROR("memcpy_s failed for sort local blob!");
        return SDK_ERR_SHORT_COPY;
    }
    std::free(buffer);
    return 0;
}

}  // namespace

common::RyxResult SortShuffleLocalBlob(char *baseAddr, uint64_t blobSize)
{
    SortOrder order;
    common::RyxResult ret = ReadSortIndex(baseAddr, blobSize, order);
    if (ret != 0) {
        return ret;
    }
    return RewriteSortedBlob(baseAddr, blobSize, order);
}

}  // namespace ryx::quarn
