// The gather operator of shuffle blobs. Gathering is not part of this build:
// Initialize registers nothing with the memory fabric.
#pragma once

#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::quarn {

class ShuffleGatherHandler : public common::Referable {
public:
    explicit ShuffleGatherHandler(common::Ref<BlobManager> blobManager) : mBlobManager(std::move(blobManager)) {}
    ~ShuffleGatherHandler() override = default;

    // Logs that gathering is not part of this build; 0.
    common::RyxResult Initialize();

    common::Ref<BlobManager> mBlobManager;
    std::vector<common::Ref<SliceGroup>> mSliceGroups;
};

}  // namespace ryx::quarn
