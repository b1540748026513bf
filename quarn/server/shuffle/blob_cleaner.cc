/*
 * Runs the blob cleaning of one application. Run looks the application up in the BlobManager,
 * cleans the writable and full blobs of each listed bag, then takes the listed rotation blobs and
 * frees their memory objects. The application's mFreeMemory flag decides for every bag whether its
 * blobs are freed now or left for swapping. Every free goes through FreeBlob, which calls
 * BmServerFree with the blob's bm id in the application's namespace and logs the binding's last
 * error text on failure.
 */
#include "quarn/server/shuffle/blob_cleaner.h"

#include <list>

#include "common/util/log_line.h"
#include "quarn/server/big_memory/bm_server_api.h"

namespace ryx::quarn {

namespace {

void FreeBlob(const common::Ref<ShuffleBlob> &blob, const std::string &appId)
{
    const std::string bmId = blob->BmId();
    if (BmServerFree(bmId.c_str(), 0, appId.c_str()) != 0) {
        const char *text = BmServerGetLastErrorMessage();
        RYX_LOG_ERROR((text == nullptr ? "" : text));
    }
}

}  // namespace

void ShuffleBlobCleanTask::Run()
{
    if (mBlobManager == nullptr) {
        RYX_LOG_ERROR("Failed assert as "
                      << "false");
        return;
    }
    common::Ref<ApplicationInfo> app = mBlobManager->GetApplication(mAppId);
    if (app == nullptr) {
        RYX_LOG_INFO(mAppId << "is not existed when cleaning blobs of applications ");
        return;
    }
    for (const auto &bag : mBagNames) {
        CleanWritableBlobs(bag, app->mFreeMemory);
        CleanFullBlobs(bag, app->mFreeMemory);
    }
    if (mBlobIds.empty()) {
        return;
    }
    std::list<common::Ref<ShuffleBlob>> rotation;
    // Matched entries leave the rotation map, so a blob id listed twice or already taken is freed
    // at most once.
    uint32_t count = mBlobManager->TakeRotationShuffleBlobs(mAppId, mBlobIds, rotation);
    if (count != 0) {
        RYX_LOG_DEBUG("Got <" << count << "> rotation blobs in <" << mAppId << "> to be freed.");
    }
    for (const auto &blob : rotation) {
        FreeBlob(blob, mAppId);
    }
}

void ShuffleBlobCleanTask::CleanWritableBlobs(const std::string &bagName, bool free)
{
    BlobManager::ShuffleBlobsById taken;
    uint32_t count = mBlobManager->TakeGlobalShuffleBlobs(bagName, taken);
    if (count == 0) {
        return;
    }
    RYX_LOG_INFO("Got <" << count << "> writable shuffle blobs with bagName prefix <" << bagName
                         << "> to clean. Free memory flag <" << (free ? 1 : 0) << ">");
    // Without free the taken blobs go to the swap queue instead of being freed.
    if (!free) {
        mBlobManager->AddShuffleBlobsToSwap(taken);
        return;
    }
    for (const auto &entry : taken) {
        entry.second->mReleased.exchange(true);
        FreeBlob(entry.second, mAppId);
    }
}

void ShuffleBlobCleanTask::CleanFullBlobs(const std::string &bagName, bool free)
{
    std::vector<common::Ref<ShuffleBlob>> taken;
    uint32_t count = mBlobManager->GetFullShuffleBlobs(bagName, taken, true);
    if (count == 0) {
        return;
    }
    RYX_LOG_INFO("Got <" << count << "> full shuffle blobs with bagName prefix <" << bagName
                         << "> to clean. Free memory flag <" << (free ? 1 : 0) << ">");
    // Nothing else is needed here: AddFullShuffleBlob already queued each full blob for swapping
    // when it was added.
    if (!free) {
        return;
    }
    for (const auto &blob : taken) {
        blob->mReleased.exchange(true);
        if (blob->GetStateEnum() == ShuffleBlob::FILE_ONLY) {
            continue;
        }
        FreeBlob(blob, mAppId);
    }
}

}  // namespace ryx::quarn
