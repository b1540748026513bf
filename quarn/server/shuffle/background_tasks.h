// The cleaning and fetching tasks the shuffle server queues on its
// background services. Until its body lands, a variable fetch task fails the
// fetch, so every waiting request gets its answer.
#pragma once

#include <string>
#include <vector>

#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/server/shuffle/background_services.h"
#include "quarn/server/shuffle/blob_cleaner.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::quarn {

class BroadcastVarFetchTask : public common::Runable {
public:
    BroadcastVarFetchTask() = default;
    ~BroadcastVarFetchTask() override = default;

    void Run() override;

    common::Ref<BlobManager> mBlobManager;
    common::Ref<BroadcastVar> mRequest;
    common::Ref<ShuffleMetaRPCEngine> mMetaEngine;
    common::Ref<BlockFetchService> mBlockFetchService;
};

}  // namespace ryx::quarn
