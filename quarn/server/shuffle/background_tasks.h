// The cleaning tasks the shuffle server queues on its background services.
// Until its body lands, a blob clean task only reports what it was given.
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

    common::Ref<BlobManager> mBlobManager;
    std::string mAppId;
    std::vector<std::string> mBagNames;                // bags the leader reports removed
    std::vector<common::Ref<ShuffleBlobId>> mBlobIds;  // rotation blobs to free
};

}  // namespace ryx::quarn
