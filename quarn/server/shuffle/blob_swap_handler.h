// The swap of full shuffle blobs to files. Swapping is not part of this
// build: the handle keeps its settings and Initialize registers nothing.
#pragma once

#include <cstdint>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::quarn {

class BlobSwapHandle : public common::Referable {
public:
    BlobSwapHandle() = default;
    BlobSwapHandle(common::Ref<ShuffleMetaRPCEngine> metaEngine, common::Ref<BlobManager> blobManager)
        : mMetaEngine(std::move(metaEngine)), mBlobManager(std::move(blobManager))
    {}
    ~BlobSwapHandle() override = default;

    // Logs that swapping is not part of this build; 0.
    common::RyxResult Initialize();

    common::Ref<ShuffleMetaRPCEngine> mMetaEngine;
    common::Ref<BlobManager> mBlobManager;
    uint32_t mHighWaterMark = 100;
    uint32_t mLowWaterMark = 0;
    uint32_t mFreeWaterMark = 80;
    uint32_t mSwapBatch = 50;
    uint16_t mSwapInterval = 5000;
    uint8_t mFlags = 0;
};

}  // namespace ryx::quarn
