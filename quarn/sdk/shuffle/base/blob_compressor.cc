/*
 * Rewrites a hash-mode local blob into compressed records at its front on the map side, and
 * expands fetched records into a receive blob on the reduce side. CompressLocalBlob looks the blob
 * up in the index cache and hands its mapping to CompressHashBlob. That method checks every slot,
 * works out how far each record may reach, then compresses slot by slot while an output cursor
 * moves forward behind the data still waiting. Frames that cannot be written in place pass through
 * a per-thread scratch buffer that is reused across commits. Decompress walks records from a
 * cursor and can stop part way so the caller can resume.
 */
#include "quarn/sdk/shuffle/base/blob_compressor.h"

#include <zstd.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/util/log_line.h"
#include "quarn/sdk/shuffle/base/byte_order.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

namespace ryx::quarn {

namespace {

// Where a frame goes when it cannot be written in place; kept between
// commits of the thread.
thread_local std::vector<char> tScratch;

// One non-empty slot: where its data lies and how far its record may reach.
struct Slot {
    // Absolute offset from the blob's address (base plus the slot-relative start); a zero length
    // is the default and marks an empty slot.
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t limit = 0;  // lowest data start of a later non-empty slot, or the index region
};

}  // namespace

// Until this succeeds, mCompressor stays empty and CompressHashBlob and Decompress return 1.
common::RyxResult BlobCompressor::Initialize(std::string &codec)
{
    return common::Compressor::Initialize(mCompressor, codec);
}

// A non-null codec other than "disable" does not replace codecName here. The switch stays on, and
// only an empty name is filled with the default.
void BlobCompressor::SetCompressCodec(const char *codec, bool &enabled, std::string &codecName)
{
    enabled = true;
    if (codec == nullptr) {
        RYX_LOG_ERROR("Invalid compress codec as nullptr, will use default codec");
    } else if (std::strcmp(codec, "disable") == 0) {
        enabled = false;
        codecName.clear();
    }
    if (enabled && codecName.empty()) {
        codecName = common::Compressor::DEFAULT_CODEC;
    }
}

bool BlobCompressor::IsOffsetUnderRange(const common::Ref<ShuffleBlob> &blob, const char *address)
{
    if (blob->mAddress == nullptr) {
        RYX_LOG_ERROR("ShuffleBlob's local address is null");
        return false;
    }
    // mAddress is where the header begins, so a blob that has a header reaches HEADER_SIZE bytes
    // past its data size.
    uint64_t end = blob->GetBlobSize() + (blob->mWithHeader ? ShuffleBlob::HEADER_SIZE : 0);
    return address < blob->mAddress + end;
}

common::RyxResult BlobCompressor::CompressLocalBlob(uint64_t blobId, uint32_t partitionNum, uint32_t dataOffset,
                                                    uint32_t &total)
{
    if (mIndexCache == nullptr) {
        RYX_LOG_ERROR("Failed to compress local blob with null index cache");
        return common::RYX_FAIL;
    }
    common::Ref<BlobInfo> info = mIndexCache->GetBlobInfo(blobId);
    if (info == nullptr) {
        RYX_LOG_ERROR("Inner error, can't find local blob information for blobId " << blobId);
        return common::RYX_FAIL;
    }
    // Sort-mode blobs are sorted rather than compressed, so they are refused here.
    if (info->mAggregateType != HASH) {
        RYX_LOG_ERROR("Don't support sort mode");
        return common::RYX_FAIL;
    }
    // The cached size serves as the capacity C. Ids and lengths are read from its last 8P bytes.
    common::RyxResult ret = CompressHashBlob(static_cast<char *>(info->mAddress), static_cast<uint32_t>(info->mSize),
                                             partitionNum, dataOffset, total);
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to compress hash blob");
    }
    return ret;
}

common::RyxResult BlobCompressor::CompressHashBlob(char *address, uint32_t capacity, uint32_t partitionNum,
                                                   uint32_t dataOffset, uint32_t &total)
{
    if (mCompressor == nullptr) {
        RYX_LOG_ERROR("Failed to compress hash blob with null compressor");
        return common::RYX_FAIL;
    }
    if (address == nullptr) {
        RYX_LOG_ERROR("Failed to compress hash blob with null address");
        return common::RYX_FAIL;
    }
    const uint64_t c = capacity;
    if (dataOffset > capacity) {
        RYX_LOG_ERROR("Offset is out of range, capacity is " << capacity << " and offset is " << dataOffset);
        return common::RYX_FAIL;
    }
    const uint64_t indexSize = uint64_t{8} * partitionNum;
    if (c < indexSize) {
        RYX_LOG_ERROR("Capacity is too small, capacity is " << capacity << " and indexRegionSize is " << indexSize);
        return common::RYX_FAIL;
    }
    // This comes after the range checks, so a zero partition count is accepted only for a blob
    // whose offset still fits.
    if (partitionNum == 0) {
        return 0;
    }
    // For example, D = 100 gives base 100 and width 50, so slot 0 covers [100,150) and slot 1
    // covers [150,200).
    const uint64_t base = dataOffset & ~uint64_t{1};
    const uint64_t width = dataOffset / 2;
    const uint64_t indexStart = c - indexSize;
    char *lengths = address + (c - uint64_t{4} * partitionNum);

    // Every slot is checked before the first record is written.
    std::vector<Slot> slots(partitionNum);
    uint64_t e = 0;
    // e is the slot-relative start of slot i, which is i times the width.
    for (uint32_t i = 0; i < partitionNum; ++i, e += width) {
        uint64_t len = LoadBigEndian(lengths + uint64_t{4} * i);
        if (len > c) {
            RYX_LOG_ERROR("Region length is too long, length:" << len << ", capacity:" << capacity);
            return common::RYX_FAIL;
        }
        if (len == 0) {
            continue;
        }
        uint64_t f = e;
        // An odd slot's data ends at its slot's end. With width 50 and len 20, slot 1 gets f = 50
        // + 50 - 20 = 80, so its data is at [180,200). The check before the subtraction keeps f
        // from wrapping.
        if (i % 2 == 1) {
            if (e + width < len) {
                RYX_LOG_ERROR("Region length is too long, length:" << len << ", nextPartitionOffset:" << (e + width));
                return common::RYX_FAIL;
            }
            f = e + width - len;
        }
        if (f > c) {
            RYX_LOG_ERROR("Blob offset is out of range. capacity is " << capacity << " and offset is " << f);
            return common::RYX_FAIL;
        }
        uint64_t end = base + f + len;
        if (end > indexStart) {
            RYX_LOG_ERROR("Region is out of range, end: " << end << ", index region offset: " << indexStart);
            return common::RYX_FAIL;
        }
        slots[i] = Slot{base + f, len, 0};
    }
    // Walking backwards, each non-empty slot's limit is the lowest start of any later non-empty
    // slot, or indexStart. Records written for that slot must not reach data that has not been
    // compressed yet.
    uint64_t limit = indexStart;
    for (uint32_t i = partitionNum; i-- > 0;) {
        if (slots[i].length != 0) {
            slots[i].limit = limit;
            limit = std::min(limit, slots[i].start);
        }
    }

    uint64_t out = 0;
    for (uint32_t i = 0; i < partitionNum; ++i) {
        const Slot &slot = slots[i];
        if (slot.length == 0) {
            continue;
        }
        const char *src = address + slot.start;
        // An in-place frame must also stay below the slot's own start, because the compressor
        // still reads that source while it writes.
        uint64_t room = std::min(slot.start, slot.limit);
        uint64_t bound = ZSTD_compressBound(slot.length);
        int64_t frame = 0;
        // With out 0, room 100 and a bound of 93, 8 + 93 = 101 exceeds 100. The frame then goes to
        // tScratch and is copied only after the limit check, when the source is no longer needed.
        bool inPlace = out + RECORD_HEADER_SIZE + bound <= room;
        if (inPlace) {
            frame = mCompressor->Compress(address + out + RECORD_HEADER_SIZE, room - out - RECORD_HEADER_SIZE, src,
                                          slot.length, COMPRESS_LEVEL);
        } else {
            if (tScratch.size() < bound) {
                tScratch.resize(bound);
            }
            frame = mCompressor->Compress(tScratch.data(), bound, src, slot.length, COMPRESS_LEVEL);
        }
        if (frame < 0) {
            RYX_LOG_ERROR("Failed to executor compress.");
            return common::RYX_FAIL;
        }
        uint64_t end = out + RECORD_HEADER_SIZE + static_cast<uint64_t>(frame);
        // A frame is only accepted when it fits. Slots already done stay rewritten, and this slot
        // and the later ones are left intact.
        if (end > slot.limit) {
            RYX_LOG_ERROR("Compressed region overlaps uncompressed data, partition index: "
                          << i << ", end: " << end << ", limit: " << slot.limit);
            return common::RYX_FAIL;
        }
        if (!inPlace) {
            std::memcpy(address + out + RECORD_HEADER_SIZE, tScratch.data(), static_cast<size_t>(frame));
        }
        StoreLittleEndian(address + out, static_cast<uint32_t>(slot.length));
        StoreLittleEndian(address + out + 4, static_cast<uint32_t>(frame));
        // total is added to, not reset, so it also counts whatever the caller passed in.
        total += static_cast<uint32_t>(frame);
        // The length entry becomes the whole record size, while the id region above it is left
        // alone.
        StoreBigEndian(lengths + uint64_t{4} * i, static_cast<uint32_t>(frame) + RECORD_HEADER_SIZE);
        out = end;
    }
    return 0;
}

common::RyxResult BlobCompressor::Decompress(common::Ref<ShuffleBlob> &src, common::Ref<ShuffleBlob> &dst,
                                             char *&cursor, uint32_t &needed, uint32_t &consumed)
{
    if (mCompressor == nullptr) {
        RYX_LOG_ERROR("Failed to decompress hash blob with null compressor");
        return common::RYX_FAIL;
    }
    if (cursor == nullptr || src->mAddress == nullptr || dst->mAddress == nullptr) {
        RYX_LOG_ERROR("ShuffleBlob's local address is null");
        return common::RYX_FAIL;
    }
    const char *dataStart = src->mAddress + (src->mWithHeader ? ShuffleBlob::HEADER_SIZE : 0);
    char *output = dst->mAddress;
    char *position = cursor;
    // The loop ends once position reaches the end of src's data. When no record is left, cursor is
    // not written back.
    while (IsOffsetUnderRange(src, position)) {
        // Records come from other processes: each must lie inside the data.
        uint64_t dataLength = src->GetBlobSize();
        uint64_t offset = static_cast<uint64_t>(position - dataStart);
        uint64_t frameLength = 0;
        // Short-circuiting means the frame length is read only after the record header is known to
        // lie inside the data. A failure before that logs it as 0.
        if (position < dataStart || offset + RECORD_HEADER_SIZE > dataLength ||
            offset + RECORD_HEADER_SIZE + (frameLength = LoadLittleEndian(position + 4)) > dataLength) {
            RYX_LOG_ERROR("Compressed record is out of range, offset: " << offset << ", frame length: " << frameLength
                                                                        << ", data length: " << dataLength);
            return common::RYX_FAIL;
        }
        uint32_t uncompressed = LoadLittleEndian(position);
        uint64_t dstLength = dst->GetBlobSize();
        uint64_t dstCapacity = dst->GetTotalSize();
        // When the record does not fit, nothing of it is decompressed or counted. The caller gets
        // the record's place and size and can call again.
        if (dstLength + uncompressed > dstCapacity) {
            cursor = position;
            needed = uncompressed;
            return SDK_ERR_DESTINATION_FULL;
        }
        int64_t produced = mCompressor->Decompress(output, uncompressed, position + RECORD_HEADER_SIZE, frameLength);
        // A frame has to expand to exactly the length its header states; any other count is a
        // failure.
        if (produced != static_cast<int64_t>(uncompressed)) {
            RYX_LOG_ERROR("Failed to decompress, dataSize is " << produced << " except " << uncompressed);
            return common::RYX_FAIL;
        }
        consumed += static_cast<uint32_t>(frameLength);
        {
            // The record's size is changed only while holding dst's lock exclusively, one record
            // at a time.
            std::unique_lock<std::shared_mutex> guard(dst->mLock);
            dst->mRecord.blobSize += uncompressed;
        }
        output += uncompressed;
        position += RECORD_HEADER_SIZE + frameLength;
    }
    return 0;
}

}  // namespace ryx::quarn
