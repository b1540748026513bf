/*
 * Implements the zstd codec with per-thread contexts. ThreadCCtx lazily creates the calling
 * thread's compression context, which Initialize and Compress share. Decompress lazily makes the
 * thread's decompression context and otherwise falls back to a call without one. Each zstd return
 * value goes through CheckResult, which turns an error code into its name for an ERROR line, and
 * the caller gets -1.
 */
#include "common/compress/zstd_interface.h"

#include <zstd.h>

#include "common/util/log_line.h"

namespace ryx::common {

namespace {

// The thread's compression context, freed when the thread ends; and its
// decompression context, which only saves setting one up for every frame
// (a single-shot decompression resets it, so no frame sees another's state).
struct ThreadContext {
    ZSTD_CCtx *cctx = nullptr;
    ZSTD_DCtx *dctx = nullptr;
    ~ThreadContext()
    {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
};

// thread_local gives each thread its own pair, and the struct's destructor frees them when that
// thread ends; freeing a null context is a no-op in zstd.
thread_local ThreadContext tContext;

ZSTD_CCtx *ThreadCCtx()
{
    if (tContext.cctx == nullptr) {
        tContext.cctx = ZSTD_createCCtx();
    }
    return tContext.cctx;
}

}  // namespace

RyxResult ZstdInterface::Initialize()
{
    if (ThreadCCtx() == nullptr) {
        RYX_LOG_ERROR("Failed to create ZSTD compress context");
        return RYX_FAIL;
    }
    return 0;
}

uint32_t ZstdInterface::CheckResult(size_t result, std::string &message)
{
    if (ZSTD_isError(result) == 0U) {
        return 0;
    }
    message = ZSTD_getErrorName(result);
    return 1;
}

int64_t ZstdInterface::GetDecompressSize(const void *src, uint64_t srcLength)
{
    unsigned long long size = ZSTD_getFrameContentSize(src, srcLength);
    // ERROR means the bytes are not a valid zstd frame header. UNKNOWN means a valid frame written
    // without its size; frames made by Compress always record it.
    if (size == ZSTD_CONTENTSIZE_ERROR) {
        RYX_LOG_ERROR("Failed decompress as src not compressed by zstd");
        return -1;
    }
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
        RYX_LOG_ERROR("Failed decompress as src original size unknown");
        return -1;
    }
    return static_cast<int64_t>(size);
}

int64_t ZstdInterface::Compress(void *dst, uint64_t dstCapacity, const void *src, uint64_t srcLength, int32_t level)
{
    ZSTD_CCtx *cctx = ThreadCCtx();
    if (cctx == nullptr) {
        RYX_LOG_ERROR("Failed to create ZSTD compress context");
        return -1;
    }
    // Returns the frame length or a zstd error code, for example when dstCapacity is too small for
    // the frame.
    size_t result = ZSTD_compressCCtx(cctx, dst, dstCapacity, src, srcLength, level);
    std::string message;
    if (CheckResult(result, message) != 0) {
        RYX_LOG_ERROR("Failed to compress as " << message);
        return -1;
    }
    return static_cast<int64_t>(result);
}

int64_t ZstdInterface::Decompress(void *dst, uint64_t dstCapacity, const void *src, uint64_t srcLength)
{
    if (tContext.dctx == nullptr) {
        tContext.dctx = ZSTD_createDCtx();
    }
    // Without a context (no memory for one) zstd makes a temporary one itself.
    size_t result = tContext.dctx != nullptr ? ZSTD_decompressDCtx(tContext.dctx, dst, dstCapacity, src, srcLength)
                                             : ZSTD_decompress(dst, dstCapacity, src, srcLength);
    std::string message;
    if (CheckResult(result, message) != 0) {
        RYX_LOG_ERROR("Failed to decompress as " << message);
        return -1;
    }
    return static_cast<int64_t>(result);
}

}  // namespace ryx::common
