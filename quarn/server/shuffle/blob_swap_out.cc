// Swap out of full shuffle blobs to the swap engine's files, and the
// bucket-id conversion with which the fabric finds them again.
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/util/log_line.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/blob_swap_handler.h"

namespace ryx::quarn {

namespace {

using common::Ref;

// Never returns null, so the result can be streamed straight into a log line.
const char *ErrorText()
{
    const char *text = BmServerGetLastErrorMessage();
    return text == nullptr ? "" : text;
}

}  // namespace

void BlobSwapHandle::SwapOut(int32_t percent)
{
    if (percent < mHighMark) {
        RYX_LOG_ERROR("Invalid water mark " << percent << " must higher than " << mHighMark);
        return;
    }
    // At most 128 swap-outs are in flight; with 100 in flight, 28 slots give a byte budget of 28 *
    // 2097152 = 58720256.
    const int32_t freeSlots = MAX_SWAP_OUT_COUNT - mSwapOutCount.load();
    if (freeSlots <= 0) {
        return;
    }
    // Only decides whether the pass goes on; with a pool of 1000000000 bytes, mark 70 and midpoint
    // 40 it is 1000000000 * 1.1 * 30 / 100 = 330000000.
    const auto size =
        static_cast<int64_t>(static_cast<float>(mPoolSize) * 1.1f * static_cast<float>(percent - mMidMark) / 100.0f);
    if (size <= 0) {
        RYX_LOG_DEBUG("Don't execute swap out as swap out size is " << size);
        return;
    }
    BlobList taken;
    if (mBlobManager != nullptr) {
        (void)mBlobManager->TakeShuffleBlobsToSwap(taken);
    }
    BlobList chosen;
    {
        std::lock_guard<std::mutex> guard(mCandidateMutex);
        // Blobs from the blob manager join the tail, behind candidates left from earlier passes.
        mCandidateBlobs.splice(mCandidateBlobs.end(), taken);
        if (mCandidateBlobs.empty()) {
            RYX_LOG_DEBUG("Not exists shuffle blobs to swap out");
            return;
        }
        SelectSwapOutBlobs(static_cast<int64_t>(freeSlots) * SWAP_OUT_BYTES_PER_SLOT, chosen);
    }
    // Counted up front for every chosen blob; each failure path in SwapOutBlob subtracts one, and
    // SwapOutCompletion subtracts one per accepted request.
    mSwapOutCount.fetch_add(static_cast<int32_t>(chosen.size()));
    for (const auto &shuffleBlob : chosen) {
        if (shuffleBlob->BmId().empty()) {
            RYX_LOG_ERROR("Failed assert as "
                          << "!shuffleBlob->BmId().empty()");
        }
        SwapOutBlob(shuffleBlob);
    }
}

void BlobSwapHandle::SelectSwapOutBlobs(int64_t budget, BlobList &chosen)
{
    for (auto iter = mCandidateBlobs.begin(); iter != mCandidateBlobs.end();) {
        auto next = std::next(iter);
        if (!(*iter)->MemoryOnly()) {
            RYX_LOG_ERROR("Failed assert as "
                          << "(*iter)->MemoryOnly()");
        }
        // Released blobs leave the candidates for good; gathered or aggregating ones stay for a
        // later pass.
        if ((*iter)->mReleased.load()) {
            mCandidateBlobs.erase(iter);
            iter = next;
            continue;
        }
        if (((*iter)->GetFlags() & GATHERED_MARK) != 0) {
            iter = next;
            continue;
        }
        int8_t aggregating = (*iter)->mAggregatingCount.load();
        if (aggregating < 0) {
            RYX_LOG_ERROR("Failed assert as "
                          << "aggregatingCount >= 0");
        } else if (aggregating > 0) {
            iter = next;
            continue;
        }
        // Charged before the check, so the last chosen blob may overrun: a 4 MiB budget with two 3
        // MiB blobs picks both and ends at -2 MiB.
        budget -= (*iter)->GetTotalSize();
        chosen.splice(chosen.end(), mCandidateBlobs, iter);
        if (budget <= 0) {
            return;
        }
        iter = next;
    }
}

void BlobSwapHandle::SwapOutBlob(const Ref<ShuffleBlob> &blob)
{
    // The blob already left the candidates, so for an unregistered application it is dropped and
    // only its slot is returned.
    if (mBlobManager == nullptr || !mBlobManager->HasApplication(blob->mNs)) {
        mSwapOutCount.fetch_sub(1);
        return;
    }
    Ref<SwapOutContext> context(new (std::nothrow) SwapOutContext(Ref<BlobSwapHandle>(this), blob));
    // The fabric's own count, handed over with the request.
    std::unique_ptr<Ref<SwapOutContext>> fabricRef;
    if (context != nullptr) {
        // context is this function's count; the heap Ref is the one the fabric owns until
        // SwapOutCompletion deletes it.
        fabricRef.reset(new (std::nothrow) Ref<SwapOutContext>(context));
    }
    if (fabricRef == nullptr) {
        {
            std::lock_guard<std::mutex> guard(mCandidateMutex);
            // On allocation failure the blob goes back to the tail of the candidates for a later
            // pass.
            mCandidateBlobs.push_back(blob);
        }
        mSwapOutCount.fetch_sub(1);
        RYX_LOG_ERROR("Failed to new swap out context, because of running out of memory.");
        return;
    }
    std::string bmId;
    uint32_t capacity = 0;
    {
        // Copied under the shared lock so the fabric call runs without the blob's lock held.
        std::shared_lock<std::shared_mutex> guard(blob->mLock);
        bmId = blob->mBmId;
        capacity = blob->mRecord.totalSize;
    }
    if (BmServerSwapOut(bmId.c_str(), capacity, "", fabricRef.get(), SwapOutCompletion, SWAP_OUT_FLAGS) != 0) {
        RYX_LOG_ERROR("Failed to swap out blob " << blob->GetInnerId() << " in application " << blob->mNs << " as "
                                                 << ErrorText());
        // fabricRef still owns the heap Ref and frees it on return; the blob is not queued again.
        mSwapOutCount.fetch_sub(1);
        return;
    }
    (void)fabricRef.release();
    RYX_LOG_DEBUG("Shuffle blob " << blob->GetInnerId() << " in app " << blob->mNs
                                  << " will be swap out to tierswap with bm " << bmId << " and capacity "
                                  << blob->GetBlobSize());
}

void SwapOutCompletion(void *context, int32_t status, uint64_t bucketId)
{
    // Adopts the heap Ref, so it is deleted on every return path.
    std::unique_ptr<Ref<SwapOutContext>> held(static_cast<Ref<SwapOutContext> *>(context));
    if (held == nullptr || *held == nullptr) {
        return;
    }
    Ref<ShuffleBlob> blob = (*held)->mBlob;
    // These copies keep the blob and the handler alive after the context's count is dropped on the
    // next line.
    Ref<BlobSwapHandle> handle = (*held)->mHandle;
    held.reset();
    if (status != 0) {
        RYX_LOG_ERROR("Failed to swap out the blob " << blob->GetInnerId() << " in the application " << blob->mNs
                                                     << ", ret " << status);
    } else {
        blob->SetStateEnum(ShuffleBlob::MEM_AND_FILE);
        {
            std::unique_lock<std::shared_mutex> guard(blob->mLock);
            // Written under the exclusive lock; ConvertBucketId reads it under a shared one.
            blob->mBucketId = static_cast<int64_t>(bucketId);
        }
        {
            std::lock_guard<std::mutex> guard(handle->mSwappedMutex);
            handle->mSwappedBlobs.push_back(blob);
        }
        Ref<ApplicationInfo> app =
            handle->mBlobManager != nullptr ? handle->mBlobManager->GetApplication(blob->mNs) : nullptr;
        if (app != nullptr) {
            // Taken after the swapped-list mutex was released, as the lock order requires.
            std::unique_lock<std::shared_mutex> guard(app->mBlobLock);
            // Indexed by inner id so ConvertBucketId can find the blob; an application already
            // removed is skipped.
            app->mShuffleBlobs[blob->GetInnerId()] = blob;
        }
        RYX_LOG_DEBUG("Success to swap out shuffle blob " << blob->GetInnerId() << " in the " << blob->mNs
                                                          << " with bm " << blob->BmId());
    }
    // Runs on success and failure alike, matching the count added in SwapOut.
    handle->mSwapOutCount.fetch_sub(1);
}

int32_t BlobSwapHandle::ConvertBucketId(const char *name, uint64_t *bucketId)
{
    if (bucketId == nullptr) {
        RYX_LOG_ERROR("Invalid bucketId address as nullptr.");
        return -1;
    }
    Ref<ApplicationInfo> app =
        mBlobManager != nullptr && name != nullptr ? mBlobManager->GetApplication(name) : Ref<ApplicationInfo>();
    if (app == nullptr) {
        RYX_LOG_ERROR("Don't exist application " << (name == nullptr ? "" : name));
        return -1;
    }
    // *bucketId is in and out: it arrives holding the blob's inner id and leaves holding the
    // bucket id stored by SwapOutCompletion.
    const uint64_t blobId = *bucketId;
    Ref<ShuffleBlob> blob;
    {
        std::shared_lock<std::shared_mutex> guard(app->mBlobLock);
        auto found = app->mShuffleBlobs.find(blobId);
        if (found != app->mShuffleBlobs.end()) {
            blob = found->second;
        }
    }
    if (blob == nullptr) {
        RYX_LOG_ERROR("Don't exist shuffle blob " << blobId);
        return -1;
    }
    std::shared_lock<std::shared_mutex> guard(blob->mLock);
    *bucketId = static_cast<uint64_t>(blob->mBucketId);
    return 0;
}

}  // namespace ryx::quarn
