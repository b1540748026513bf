// Release of the memory of swapped-out blobs, once the metadata leader
// agrees that no reader holds them.
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/util/log_line.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/blob_swap_handler.h"

namespace ryx::quarn {

using common::Ref;

// Shared by FreeMemory and CasCheckForFree to return blobs that are not freed this round;
// TakeFreeCandidates reads the queue again on the next FreeMemory call.
void BlobSwapHandle::AppendToFreeQueue(const Ref<ShuffleBlob> &blob)
{
    std::lock_guard<std::mutex> guard(mFreeQueueMutex);
    mFreeQueue.push_back(blob);
}

// The amount to free is the share above mHighMark of the pool size scaled by 1.1: percent 90,
// mHighMark 80 and mPoolSize 1000 give 10 * 1100 / 100 = 110. At or below the mark the result is
// zero or negative and nothing runs. Chosen blobs must pass the leader's CAS check before any
// object is freed.
void BlobSwapHandle::FreeMemory(int32_t percent)
{
    const auto size =
        static_cast<int64_t>(static_cast<float>(percent - mHighMark) * (static_cast<float>(mPoolSize) * 1.1f) / 100.0f);
    if (size <= 0) {
        RYX_LOG_DEBUG("Don't execute free memory as free size is " << size);
        return;
    }
    BlobList chosen;
    TakeFreeCandidates(chosen, size);
    if (chosen.empty()) {
        return;
    }
    // The engine is read from the global on every call, so an engine that appears later is picked
    // up by the next round.
    mMetaEngine = ShuffleMetaRPCEngine::gShuffleMetaRPCEngine;
    const Ref<ShuffleMetaRPCEngine> engine = mMetaEngine;
    if (engine == nullptr) {
        return;
    }
    BlobList freeable;
    CheckBlobsFreeable(chosen, freeable, engine);
    for (const auto &blob : freeable) {
        // A blob that gained GATHERED_MARK after it was chosen goes back to the queue instead of
        // being freed.
        if ((blob->GetFlags() & GATHERED_MARK) != 0) {
            AppendToFreeQueue(blob);
            continue;
        }
        // Marked before the free: a reader that sees the object gone finds
        // the blob already pointing at its swap file.
        blob->SetStateEnum(ShuffleBlob::FILE_ONLY);
        const std::string bmId = blob->BmId();
        // The blob's id is cleared only after a successful free; on failure it keeps its id and
        // FILE_ONLY state, and the error text is logged.
        if (BmServerFree(bmId.c_str(), 0, blob->mNs.c_str()) % 2 != 0) {
            const char *text = BmServerGetLastErrorMessage();
            RYX_LOG_ERROR("Failed to free blob " << blob->GetInnerId() << " in " << blob->mNs << " as "
                                                 << (text == nullptr ? "" : text));
            continue;
        }
        blob->SetBmId("");
    }
}

// Blobs swapped since the last call are moved into the free queue. mSwappedMutex is held only for
// the constant-time swap. mFreeQueueMutex stays held through SelectFreeBlobs, which needs it.
void BlobSwapHandle::TakeFreeCandidates(BlobList &chosen, int64_t budget)
{
    BlobList swapped;
    {
        std::lock_guard<std::mutex> guard(mSwappedMutex);
        swapped.swap(mSwappedBlobs);
    }
    std::lock_guard<std::mutex> guard(mFreeQueueMutex);
    mFreeQueue.splice(mFreeQueue.end(), swapped);
    if (mFreeQueue.empty()) {
        return;
    }
    SelectFreeBlobs(budget, chosen);
}

// Walks the queue from the front. It drops released blobs, skips gathered ones and moves the rest
// to chosen until their sizes cover the budget; the blob that crosses zero is included. Budget 100
// with sizes 60 and 50 takes both, leaving -10. The caller holds mFreeQueueMutex.
void BlobSwapHandle::SelectFreeBlobs(int64_t budget, BlobList &chosen)
{
    for (auto iter = mFreeQueue.begin(); iter != mFreeQueue.end();) {
        // Saved first, because erase invalidates iter and splice moves the node into chosen.
        auto next = std::next(iter);
        const ShuffleBlob::StorageState state = (*iter)->GetStateEnum();
        if (state == ShuffleBlob::MEM_ONLY || state == ShuffleBlob::FILE_ONLY) {
            RYX_LOG_ERROR("Failed assert as "
                          << "(*iter)->OccupiedMemory() && (*iter)->GetStateEnum() != ShuffleBlob::MEM_ONLY");
        }
        if ((*iter)->mReleased.load()) {
            mFreeQueue.erase(iter);
            iter = next;
            continue;
        }
        if (((*iter)->GetFlags() & GATHERED_MARK) != 0) {
            iter = next;
            continue;
        }
        budget -= (*iter)->GetBlobSize();
        chosen.splice(chosen.end(), mFreeQueue, iter);
        if (budget <= 0) {
            return;
        }
        iter = next;
    }
}

// Groups blobs by namespace into one CAS request each. blobsInApp keeps the blobs in the same
// order as the request's state indexes, so the i-th index and the i-th blob match. A blob whose
// new request cannot be allocated goes into neither map; a later blob of that namespace tries
// again.
void BuildStateCasRequests(const BlobSwapHandle::BlobList &list,
                           std::unordered_map<std::string, BlobSwapHandle::BlobList> &blobsInApp,
                           std::unordered_map<std::string, Ref<ShuffleBlobStateIndexCASList>> &requests,
                           uint8_t operation)
{
    for (const auto &blob : list) {
        const std::string &key = blob->mNs;
        auto request = requests.find(key);
        if (request != requests.end()) {
            request->second->mBlobIndex.push_back(blob->GetBlobStateIndex());
            auto blobs = blobsInApp.find(key);
            if (blobs == blobsInApp.end()) {
                RYX_LOG_WARN("Blobs not found by namespace: " << key);
            } else {
                blobs->second.push_back(blob);
            }
            continue;
        }
        Ref<ShuffleBlobStateIndexCASList> made(new (std::nothrow) ShuffleBlobStateIndexCASList());
        if (made == nullptr) {
            RYX_LOG_WARN("Failed to new shuffle blob sate index data body, because of running out of memory.");
            continue;
        }
        made->mCasMode = operation;
        made->mNs = key;
        made->mBlobIndex.push_back(blob->GetBlobStateIndex());
        requests.emplace(key, made);
        blobsInApp[key].push_back(blob);
    }
}

// Sends one CAS per namespace with mode 0 and gathers the blobs the leader reports as freeable.
void BlobSwapHandle::CheckBlobsFreeable(BlobList &chosen, BlobList &freeable, const Ref<ShuffleMetaRPCEngine> &engine)
{
    std::unordered_map<std::string, BlobList> blobsInApp;
    std::unordered_map<std::string, Ref<ShuffleBlobStateIndexCASList>> requests;
    BuildStateCasRequests(chosen, blobsInApp, requests, 0);
    if (blobsInApp.empty() && requests.empty()) {
        RYX_LOG_ERROR("Failed assert as "
                      << "!blobsInApp.empty() || !requests.empty()");
        return;
    }
    for (const auto &[app, request] : requests) {
        auto blobs = blobsInApp.find(app);
        if (blobs == blobsInApp.end()) {
            RYX_LOG_ERROR("Failed to find blobs.");
            continue;
        }
        (void)CasCheckForFree(freeable, request, blobs->second, engine);
    }
}

// Pairs the i-th entry of response->mBlobStates with the i-th blob. A nonzero state makes the blob
// freeable; a zero state sends it back to the free queue.
common::RyxResult BlobSwapHandle::CasCheckForFree(BlobList &freeable, const Ref<ShuffleBlobStateIndexCASList> &request,
                                                  BlobList &blobs, const Ref<ShuffleMetaRPCEngine> &engine)
{
    Ref<ShuffleBlobStateIndexCASResultList> response(new (std::nothrow) ShuffleBlobStateIndexCASResultList());
    if (response == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "response");
        return common::RYX_ERR_NULLPTR;
    }
    if (engine->BatchCASShuffleBlobStates(request, response) % 2 != 0) {
        RYX_LOG_ERROR("Failed to CAS batch check for memory free");
        return 1;
    }
    auto blob = blobs.begin();
    for (size_t i = 0; i < response->mBlobStates.size() && blob != blobs.end(); ++i, ++blob) {
        if (response->mBlobStates[i] != 0) {
            freeable.push_back(*blob);
        } else {
            AppendToFreeQueue(*blob);
        }
    }
    return 0;
}

}  // namespace ryx::quarn
