// Cleaning of ended applications: their memory-fabric namespaces first, then
// the daemon's records of their blobs and broadcast variables. Runs on the
// single "appCleaner" thread.
#pragma once

#include <string>
#include <vector>

#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "quarn/server/shuffle/background_services.h"
#include "quarn/server/shuffle/blob_manager.h"
#include "quarn/server/shuffle/blob_swap_handler.h"

namespace ryx::quarn {

class ApplicationCleanTask : public common::Runable {
public:
    ApplicationCleanTask() = default;
    ~ApplicationCleanTask() override = default;

    void Run() override;

    common::Ref<BlobManager> mBlobManager;
    common::Ref<BlobSwapHandle> mBlobSwapHandle;
    std::vector<std::string> mAppIds;

    // Receives the ids of every task run before the clean; tests set it
    // before queueing.
    static inline void (*mRunHook)(const std::vector<std::string> &appIds) = nullptr;
};

}  // namespace ryx::quarn
