// Cleaning of the shuffle blobs of removed bags and of deleted rotation
// blobs of a running application. Runs on the single "blobCleaner" thread.
#pragma once

#include <string>
#include <vector>

#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::quarn {

class ShuffleBlobCleanTask : public common::Runable {
public:
    ShuffleBlobCleanTask() = default;
    ~ShuffleBlobCleanTask() override = default;

    void Run() override;
    // With free set the blobs are marked removed and their objects freed;
    // otherwise they wait on the list of blobs to swap.
    void CleanWritableBlobs(const std::string &bagName, bool free);
    void CleanFullBlobs(const std::string &bagName, bool free);

    common::Ref<BlobManager> mBlobManager;
    std::vector<std::string> mBagNames;  // bags the leader reports removed
    std::string mAppId;
    std::vector<common::Ref<ShuffleBlobId>> mBlobIds;  // rotation blobs to free
};

}  // namespace ryx::quarn
