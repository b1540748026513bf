/*
 * Builds a Compressor from a codec name. Unknown names fall back to the default, and any name but
 * zstd fails. A zstd compressor is kept only after its Initialize succeeds, so the caller's Ref
 * ends up either ready or empty.
 */
#include "common/compress/compressor.h"

#include <new>

#include "common/compress/zstd_interface.h"
#include "common/util/log_line.h"

namespace ryx::common {

namespace {
constexpr RyxResult ERR_CODEC_NOT_IMPLEMENTED = MakeResult(RESULT_FAMILY_COMMON, 30);  // 2000061
}  // namespace

RyxResult Compressor::Initialize(Ref<Compressor> &compressor, std::string &codec)
{
    if (SUPPORT_CODEC.count(codec) == 0) {
        codec = DEFAULT_CODEC;
    }
    if (codec != "zstd") {
        RYX_LOG_ERROR("Inner fatal error, error codec " << codec);
        compressor.Release();
        RYX_LOG_ERROR("Failed to initialize compressor for " << codec);
        return ERR_CODEC_NOT_IMPLEMENTED;
    }
    auto *zstd = new (std::nothrow) ZstdInterface();
    if (zstd == nullptr) {
        compressor.Release();
        RYX_LOG_ERROR("Failed to initialize compressor for " << codec);
        return RYX_ERR_NULLPTR;
    }
    RyxResult ret = zstd->Initialize();
    // The object is handed to the Ref before the check, so on failure Release frees it through the
    // Ref.
    compressor.Set(zstd);
    if (ret != 0) {
        compressor.Release();
        RYX_LOG_ERROR("Failed to initialize compressor for " << codec);
        return ret;
    }
    return 0;
}

}  // namespace ryx::common
