// zstd behind Compressor: single-shot frames at the caller's level, with the
// content size recorded, no checksum and no dictionary.
//
// Compression contexts are per thread, not per object: a thread's first
// Initialize (or Compress) creates its context, later ones reuse it, and the
// thread's end frees it, so a commit per Initialize accumulates nothing.
// Decompression reuses a context of the thread, made at its first frame.
#pragma once

#include <cstddef>
#include <string>

#include "common/compress/compressor.h"

namespace ryx::common {

class ZstdInterface : public Compressor {
public:
    ~ZstdInterface() override = default;

    // Gives the calling thread its compression context: 0, or 1 when it
    // cannot be created.
    RyxResult Initialize();

    // 0 when result is not a zstd error; else 1 with message set to its name.
    static uint32_t CheckResult(size_t result, std::string &message);

    int64_t GetDecompressSize(const void *src, uint64_t srcLength) override;
    int64_t Compress(void *dst, uint64_t dstCapacity, const void *src, uint64_t srcLength, int32_t level) override;
    int64_t Decompress(void *dst, uint64_t dstCapacity, const void *src, uint64_t srcLength) override;
};

}  // namespace ryx::common
