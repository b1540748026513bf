/*
 * Cleans ended applications in two passes over mAppIds. The first drops the blob manager's
 * application entry where it has one and destroys each fabric namespace. The second clears the
 * manager's resource records, the swap handle's entries and the broadcast variables. The test hook
 * sees the ids first, even when the list is empty or no manager is set.
 */
#include "quarn/server/shuffle/app_cleaner.h"

#include "common/util/log_line.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/server/big_memory/bm_server_api.h"

namespace ryx::quarn {

void ApplicationCleanTask::Run()
{
    if (mRunHook != nullptr) {
        mRunHook(mAppIds);
    }
    if (mAppIds.empty() || mBlobManager == nullptr) {
        return;
    }
    // Every namespace goes before any record: the memory returns to the
    // fabric first, the references to the dead objects afterwards.
    for (const auto &appId : mAppIds) {
        RYX_LOG_INFO("Cleaning namespace for application " << appId);
        // "remote" when the manager holds no entry for the application; empty once its local entry
        // is removed.
        const char *location = "remote";
        if (mBlobManager->HasApplication(appId)) {
            mBlobManager->RemoveApplication(appId);
            location = "";
        }
        // A failure is only logged: the loop goes on, and the records are still cleaned in the
        // second pass.
        if (BmServerDestroyNamespace(mBlobManager->NodeId(), location, appId.c_str()) != 0) {
            const char *reason = BmServerGetLastErrorMessage();
            RYX_LOG_ERROR("Failed to destroy memory fabric namespace for application "
                          << appId << ", as reason " << (reason == nullptr ? "" : reason));
        }
    }
    for (const auto &appId : mAppIds) {
        mBlobManager->CleanApplicationResources(appId);
        if (mBlobSwapHandle != nullptr) {
            mBlobSwapHandle->ForgetApplicationBlobs(appId);
        }
        mBlobManager->CleanApplicationBroadcastVariables(appId);
        RYX_LOG_INFO("Success to clean resources for application " << appId);
    }
    RYX_LOG_INFO("============= Counting =============");
    RYX_LOG_INFO("Shuffle Blob: " << ShuffleBlob::GLOBAL_COUNT.load());
    RYX_LOG_INFO("Local Blob:   " << LocalBlob::GLOBAL_COUNT.load());
    mBlobManager->PrintCounting();
    RYX_LOG_INFO("====================================");
}

}  // namespace ryx::quarn
