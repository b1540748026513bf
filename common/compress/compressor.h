// The block compressor of the shuffle client: an abstract codec, made by
// name through Initialize. The one implementation is zstd (ZstdInterface);
// the blob compressor uses it to turn each partition of a local blob into one
// frame and back.
//
// A Compressor holds no state and may be shared between threads, but
// Compress runs on the calling thread's own compression context (see
// ZstdInterface). Results are byte counts, or -1 after an ERROR line.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::common {

class Compressor : public Referable {
public:
    static inline const std::string DEFAULT_CODEC = "zstd";
    static inline const std::set<std::string> SUPPORT_CODEC = {"zstd"};

    ~Compressor() override = default;

    // Makes the compressor for codec into compressor. A name outside
    // SUPPORT_CODEC (the empty name included) is first rewritten to
    // DEFAULT_CODEC in the caller's string. 0, or a result word with
    // compressor emptied: 2000061 for a supported name without an
    // implementation, 2000057 without memory, 1 without a compression context.
    static RyxResult Initialize(Ref<Compressor> &compressor, std::string &codec);

    // The uncompressed size recorded in the frame at src, or -1.
    virtual int64_t GetDecompressSize(const void *src, uint64_t srcLength) = 0;
    // One frame of src at dst (at most dstCapacity bytes): its length, or -1.
    virtual int64_t Compress(void *dst, uint64_t dstCapacity, const void *src, uint64_t srcLength, int32_t level) = 0;
    // The frame at src into dst: the bytes produced, or -1. Callers compare
    // the count with the length they expected.
    virtual int64_t Decompress(void *dst, uint64_t dstCapacity, const void *src, uint64_t srcLength) = 0;
};

}  // namespace ryx::common
