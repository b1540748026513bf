/*
 * Aggregates a hash-written local blob. Its last 8 bytes per partition form an index of big-endian
 * partition ids followed by big-endian slot lengths, and the bytes before the index are the data
 * region, cut into one slot per partition. The constructor sizes both regions. DoAggregate reads
 * the index from the big-memory store, derives each non-empty slot's offset, checks it against the
 * capacity and the data region, and hands it to AggregatePartition.
 */
#include "quarn/server/shuffle/aggregate_hash_task.h"

#include <chrono>
#include <memory>
#include <new>
#include <sstream>

#include "common/util/log_line.h"
#include "quarn/server/big_memory/bm_server_api.h"

namespace ryx::quarn {

namespace {

// Partition ids above this value are rejected before any region is reserved.
constexpr uint32_t MAX_PARTITION_ID = 2147483646;
constexpr uint32_t ERR_OFFSET = 2040007;
constexpr uint32_t ERR_PARTITION = 2040009;

// Reads four bytes most-significant first; bytes 00 00 01 02 give 258.
uint32_t BigEndian32(const unsigned char *bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

}  // namespace

std::string LocalBlobInfoText(const LocalBlob &blob)
{
    std::ostringstream text;
    text << "local blob info: id <" << blob.mBlobId << "> Capacity <" << blob.mCapacity << "> PartitionNum < "
         << blob.mPartitionNum << "> TaskId <" << blob.mTaskId << "> BmId <" << blob.mBmId.c_str() << ">";
    return text.str();
}

AggregateTaskHash::AggregateTaskHash(const LocalBlobCommitRequest &request, const common::Ref<LocalBlob> &localBlob,
                                     const common::Ref<BlobManager> &blobManager)
    : AggregateTask(request, localBlob, blobManager, HASH)
{
    mCompressed = request.mCompressed;
    mIndexRegionSize = mPartitionNum * 8;
    const uint32_t capacity = localBlob ? localBlob->mCapacity : 0;
    // Subtracted in 64 bits before narrowing, so a blob smaller than its index yields a negative
    // size rather than a huge unsigned one.
    mDataRegionSize = static_cast<int32_t>(static_cast<int64_t>(capacity) - mIndexRegionSize);
    if (capacity < mIndexRegionSize) {
        RYX_LOG_ERROR("Blob capacity is less than indexRegionSize");
    }
    RYX_LOG_DEBUG("Construct AggregateTaskHash as task id: " << mTaskId << ", index region size: " << mIndexRegionSize
                                                             << ", data region size: " << mDataRegionSize);
}

uint32_t AggregateTaskHash::DoAggregate()
{
    const uint32_t partitions = mPartitionNum;
    if (partitions == 0) {
        RYX_LOG_ERROR("Blob partition Number can't be zero");
        return 1;
    }
    // Value-initialised buffer for the whole index region, released on every return.
    std::unique_ptr<unsigned char[]> index(new (std::nothrow) unsigned char[mIndexRegionSize]());
    if (!index) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "indexBasePtr");
        return common::RYX_ERR_NULLPTR;
    }
    const uint32_t capacity = mLocalBlob->mCapacity;
    if (capacity < mIndexRegionSize) {
        RYX_LOG_ERROR("Error blob offset for BM Read, capacity: " << capacity
                                                                  << ", indexRegionSize:" << mIndexRegionSize);
        return 1;
    }
    uint32_t result;
    {
        const auto start = std::chrono::steady_clock::now();
        // The index sits at the blob's end, starting at offset capacity minus the index size; its
        // read time is stored only when time counting is on.
        result = BmServerRead(mLocalBlob->mBmId.c_str(), capacity - mIndexRegionSize, mIndexRegionSize, index.get(), 1,
                              mAppId.c_str());
        if (mTimeCount) {
            mTimeCount->mIndexRead =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        }
    }
    if (result != 0) {
        const char *text = BmServerGetLastErrorMessage();
        RYX_LOG_ERROR("BM Read failed for index, " << LocalBlobInfoText(*mLocalBlob) << " as "
                                                   << (text == nullptr ? "" : text));
        return result;
    }
    // Non-negative here: the capacity holds the index region.
    const uint32_t dataRegionSize = static_cast<uint32_t>(mDataRegionSize);
    // Slot width for the uncompressed layout; the remainder of the division is left unused.
    // Example: 4 partitions and a 4000-byte data region give width 1000.
    const uint32_t width = dataRegionSize / partitions;
    const unsigned char *ids = index.get();
    const unsigned char *lengths = index.get() + 4 * static_cast<size_t>(partitions);
    uint32_t running = 0;
    common::Ref<ShuffleBlob> blob;
    for (uint32_t i = 0; i < partitions; ++i) {
        const uint32_t len = BigEndian32(lengths + 4 * static_cast<size_t>(i));
        if (len > capacity) {
            RYX_LOG_ERROR("Region length is too long, length:" << len << ", capacity:" << capacity);
            return 1;
        }
        if (len == 0) {
            continue;
        }
        const uint32_t pid = BigEndian32(ids + 4 * static_cast<size_t>(i));
        if (pid > MAX_PARTITION_ID) {
            RYX_LOG_ERROR("Invalid partition id:" << pid);
            return 1;
        }
        uint32_t s;
        // Compressed slots are packed back to back, each starting where the last non-empty slot
        // ended; empty slots leave running unchanged.
        if (mCompressed) {
            s = running;
        } else if (i % 2 == 0) {
            s = i * width;
        } else {
            // A length longer than the odd slot's end offset would put its start below zero, so it
            // is rejected.
            const uint32_t e = (i + 1) * width;
            if (e < len) {
                RYX_LOG_ERROR("Region length is too long, length:" << len << ", nextPartitionOffset:" << e);
                return 1;
            }
            s = e - len;
        }
        if (s > capacity) {
            RYX_LOG_ERROR("Offset is too long, offset:" << s << ", capacity:" << capacity);
            return ERR_OFFSET;
        }
        // The map task's process writes the index: a slot must lie inside
        // the data region before anything is reserved for it.
        if (static_cast<uint64_t>(s) + len > dataRegionSize) {
            RYX_LOG_ERROR("Region end is out of data region, offset:" << s << ", length:" << len
                                                                      << ", dataRegionSize:" << dataRegionSize);
            return ERR_OFFSET;
        }
        // Only an odd result counts as a failure. The same blob reference is carried between slots
        // and is refilled by each call.
        if ((AggregatePartition(pid, mBagName, blob, s, len) & 1U) != 0) {
            return ERR_PARTITION;
        }
        running = s + len;
    }
    return 0;
}

}  // namespace ryx::quarn
