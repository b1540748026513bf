// Compression of shuffle data in place. The map side rewrites a committed
// hash-mode local blob into the compressed hash-blob layout; the reduce side
// decompresses the records of a fetched shuffle blob into a receive blob.
//
// Local blob before compression (C capacity, P partitions, D data offset):
//   [C-8P, C-4P)  P partition ids, u32 big-endian
//   [C-4P, C)     P data lengths, u32 big-endian, 0 for an empty slot
//   slot i spans [B + iH, B + (i+1)H) with B = D & ~1, H = D / 2; an even
//   slot's data starts at its start, an odd slot's ends at its end.
// After compression: from offset 0 one record per non-empty slot, in slot
// order, [u32 uncompressed length][u32 frame length] (little-endian) then
// one zstd frame; each non-empty length entry becomes frame length + 8
// (big-endian); the ids stay.
//
// A map-side compressor lives for one commit on the committing thread; a
// reduce-side one lives as long as its fetch task. Every failure is logged
// at ERROR; none records a last error.
#pragma once

#include <cstdint>
#include <string>

#include "common/compress/compressor.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/sdk/shuffle/base/index_cache.h"

namespace ryx::quarn {

class BlobCompressor : public common::Referable {
public:
    static constexpr int32_t COMPRESS_LEVEL = 1;
    static constexpr uint32_t RECORD_HEADER_SIZE = 8;

    // indexCache: the library's cache on the map side, empty on the reduce side.
    explicit BlobCompressor(const common::Ref<IndexCache> &indexCache) : mIndexCache(indexCache) {}
    ~BlobCompressor() override = default;

    // Makes the codec for codec (which may be rewritten to "zstd") on the
    // calling thread. 0 or the factory's result word.
    common::RyxResult Initialize(std::string &codec);

    // The exported argument setter's switch: on, unless codec is "disable"
    // (off, name emptied). An empty name becomes "zstd" once the switch is
    // on, so no commit has to rewrite the shared name.
    static void SetCompressCodec(const char *codec, bool &enabled, std::string &codecName);

    // Whether address lies before the end of blob's data.
    static bool IsOffsetUnderRange(const common::Ref<ShuffleBlob> &blob, const char *address);

    // Compresses the hash-mode local blob of blobId as it is mapped; adds
    // the frame lengths to total. 0 or 1.
    common::RyxResult CompressLocalBlob(uint64_t blobId, uint32_t partitionNum, uint32_t dataOffset, uint32_t &total);
    // The same on a mapped blob. 0, or 1 after a refusal. A blob whose
    // records would overtake data not yet compressed is refused when it
    // happens (the slots done stay rewritten, the others intact); every
    // other refusal leaves the blob unchanged.
    common::RyxResult CompressHashBlob(char *address, uint32_t capacity, uint32_t partitionNum, uint32_t dataOffset,
                                       uint32_t &total);

    // Decompresses the records of src from cursor on into dst, from dst's
    // start, adding each frame length to consumed. 0 when every record is
    // done (cursor untouched); 2080025 when the next record does not fit,
    // with cursor on it and needed set to its uncompressed length; 1 on a
    // failure (a record reaching past src's data included).
    common::RyxResult Decompress(common::Ref<ShuffleBlob> &src, common::Ref<ShuffleBlob> &dst, char *&cursor,
                                 uint32_t &needed, uint32_t &consumed);

private:
    common::Ref<common::Compressor> mCompressor;
    common::Ref<IndexCache> mIndexCache;
};

}  // namespace ryx::quarn
