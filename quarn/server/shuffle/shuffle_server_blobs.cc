// Rotation-buffer blobs a client creates and gives back, and the two calls
// the aggregation makes to the metadata leader: registering filled blobs and
// learning a bag's id.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/util/alloc_fault.h"
#include "common/util/log_line.h"
#include "common/util/uid_generator.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/big_memory/ns_token_server.h"
#include "quarn/server/shuffle/request_deadline.h"
#include "quarn/server/shuffle/background_tasks.h"
#include "quarn/server/shuffle/shuffle_server.h"

namespace ryx::quarn {

using common::Ref;

namespace {

// Passed as the first field of every rotation blob's ShuffleBlobId; the second field is the
// generated unique id.
constexpr uint32_t ROTATION_BLOB_ID_FIELD = 1;
// Bag names carry the shuffle's name before their 5th "_"; the leader knows
// the bags by that prefix.
constexpr uint32_t BAG_PREFIX_PARTS = 5;

// Turns the fabric's last error message into a string, empty when the fabric returns null, so that
// logging never streams a null pointer.
std::string LastErrorText()
{
    const char *text = BmServerGetLastErrorMessage();
    return text == nullptr ? std::string() : std::string(text);
}

// Returns the text before the 5th underscore, or the whole name when it has fewer; for example
// "a_b_c_d_e_f" gives "a_b_c_d_e" and "a_b_c" stays "a_b_c".
std::string BagPrefix(const std::string &bagName)
{
    size_t pos = std::string::npos;
    for (uint32_t i = 0; i < BAG_PREFIX_PARTS; ++i) {
        // On the first pass pos is npos, so the search starts at 0; after that it starts just past
        // the underscore found before.
        pos = bagName.find('_', pos == std::string::npos ? 0 : pos + 1);
        if (pos == std::string::npos) {
            return bagName;
        }
    }
    return bagName.substr(0, pos);
}

// Works on a local copy of the process-wide handle; false when no service exists or it refuses the
// task, which both callers report as a queue failure.
bool QueueBlobClean(const Ref<ShuffleBlobCleanTask> &task)
{
    Ref<ShuffleBlobCleanService> service = ShuffleServer::gShuffleBlobCleanService;
    return service && service->Execute(Ref<common::Runable>(task));
}

}  // namespace

uint32_t ShuffleServer::BlobCreate(const std::string &appId, const std::string & /*bagName*/, uint64_t size,
                                   uint16_t flags, const Ref<ShuffleBlob> &blob, const std::string &token,
                                   int64_t deadlineMs)
{
    // With isolation on, the token must match the application's namespace before anything is
    // allocated.
    if (mIsolation) {
        uint32_t result = CheckToken(appId, token);
        if (result != 0) {
            return result;
        }
    }
    if ((flags & ROTATION_BUFFER_FLAG) == 0) {
        RYX_LOG_ERROR("Doesn't support for this branch.");
        return 1;
    }
    // Waits on the caller's RPC worker while the fabric is full, but not past
    // the request's deadline: nobody could take the answer then, and enough
    // such waits would hold every worker the freeing commits need.
    char idBuffer[64] = {};
    bool allocated = false;
    // The registration is checked again before every try: an application that is not registered
    // gets no try at all, and one unregistered during the wait ends the loop with allocated still
    // false.
    while (mBlobManager->HasApplication(appId)) {
        uint32_t result = BmServerAlloc(appId.c_str(), size, LOCAL_BLOB_ALLOC_FLAGS, 0, idBuffer);
        if (result == 0) {
            allocated = true;
            break;
        }
        // Only a full fabric is worth retrying; any other error ends the request at once.
        if (result != BM_ERR_NO_MEMORY) {
            RYX_LOG_ERROR("Error to create blob as " << LastErrorText());
            return result;
        }
        // The deadline is looked at only after a no-memory failure, so a first try that succeeds
        // never consults it.
        if (DeadlinePassed(static_cast<uint64_t>(deadlineMs))) {
            return 2020019;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(TestAccess::gBlobCreatePauseMs.load()));
    }
    if (!allocated) {
        return 2040065;  // the application went: nothing to answer with
    }
    auto id = common::MakeRefOrFault<ShuffleBlobId>(ROTATION_BLOB_ID_FIELD, gIdGen ? gIdGen->Generate() : 0);
    if (!id) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "blobId");
        // Nobody will learn this object's id, so nobody else could free it.
        (void)BmServerFree(idBuffer, 0, appId.c_str());
        return 2000057;
    }
    blob->SetId(id);
    blob->SetTotalSize(static_cast<uint32_t>(size));
    // Copies up to the first NUL but never past the 64-byte buffer, even if the fabric left it
    // unterminated.
    blob->SetBmId(std::string(idBuffer, strnlen(idBuffer, sizeof(idBuffer))));
    blob->SetNodeId(static_cast<uint16_t>(mNodeId & 0xFFFFU));
    // Stored only after every field of the blob is set.
    mBlobManager->AddRotationShuffleBlob(appId, id->mInnerId, blob);
    return 0;
}

// Deletion is asynchronous: 0 means the clean task was queued, not that the blobs are freed. A
// token mismatch is reported as 2100043 whatever the map's own result was.
uint32_t ShuffleServer::BlobBatchDelete(const std::string &appId, std::vector<Ref<ShuffleBlobId>> &&ids, uint16_t flags,
                                        const std::string &token)
{
    if (mIsolation) {
        auto map = common::NsTokenMap::GetInstance();
        if (!map) {
            RYX_LOG_ERROR("Get Ns token map is null");
            return 1;
        }
        if (map->CheckToken(appId, token) != 0) {
            RYX_LOG_ERROR("Failed to check token for ns " << appId << " when batch delete blob");
            return 2100043;
        }
    }
    if ((flags & ROTATION_BUFFER_FLAG) == 0) {
        RYX_LOG_ERROR("Failed assert as "
                      << "false");
        return 1;
    }
    // An empty list succeeds without creating a task.
    if (ids.empty()) {
        return 0;
    }
    auto task = common::MakeRefOrFault<ShuffleBlobCleanTask>();
    if (!task) {
        RYX_LOG_ERROR("Failed to new clean task, because of running out of memory.");
        return 1;
    }
    task->mBlobManager = mBlobManager;
    task->mAppId = appId;
    task->mBlobIds = std::move(ids);
    if (!QueueBlobClean(task)) {
        RYX_LOG_ERROR(
            "Failed to queue clean rotation shuffle blob task, probably running out of memory or queue is "
            "full.");
        return 1;
    }
    return 0;
}

uint32_t ShuffleServer::UpdateBlobsMeta(const std::string &appId, uint32_t flag,
                                        const std::vector<Ref<ShuffleBlob>> &blobs,
                                        Ref<ShuffleBlobStateIndexList> &states)
{
    Ref<ShuffleMetaRPCEngine> engine = ShuffleMetaRPCEngine::gShuffleMetaRPCEngine;
    if (!engine) {
        RYX_LOG_ERROR("Failed to get meta rpc");
        return 2040011;
    }
    uint32_t result = engine->BlobBatchUpdate(appId, flag, blobs, states);
    // Only an odd result counts as failure; an even non-zero result from the leader is answered as
    // 0.
    if ((result & 1U) != 0) {
        RYX_LOG_ERROR("Failed to update data for blobs for " << appId);
        return result;
    }
    return 0;
}

uint32_t ShuffleServer::GetBagId(const std::string &bagName, uint32_t partition, uint32_t shuffleNum, uint8_t flag,
                                 int &bagId, const std::string &appId)
{
    // Double-checked lookup: concurrent misses for the same bag queue on gBagIdLock, and all but
    // the first find the entry on the second cache lookup, so the leader is asked once.
    if (mBlobManager->GetBagIdEntry(bagName, partition, bagId)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(gBagIdLock);
    if (mBlobManager->GetBagIdEntry(bagName, partition, bagId)) {
        return 0;
    }
    // Every leader lookup forces an application check, bypassing the 10 ms skip.
    CheckApplications(mBlobManager, true);
    Ref<ShuffleMetaRPCEngine> engine = ShuffleMetaRPCEngine::gShuffleMetaRPCEngine;
    if (!engine) {
        RYX_LOG_ERROR("Failed to get meta rpc");
        return 2040011;
    }
    Ref<ShuffleBagIdEntry> entry;
    std::vector<std::string> removedBags;
    // The leader is asked by prefix, so one answer can fill entries for other bags and partitions
    // sharing it; removedBags lists bags the leader reports as gone.
    uint32_t result = engine->BagListGetBatch(BagPrefix(bagName), shuffleNum, flag, entry, removedBags);
    if ((result & 1U) != 0) {
        RYX_LOG_ERROR("Error to get bag id by bag name from  meta server. Bag name: " << bagName);
        return result;
    }
    if (!removedBags.empty()) {
        auto task = common::MakeRefOrFault<ShuffleBlobCleanTask>();
        if (!task) {
            RYX_LOG_ERROR("Failed to new clean task, because of running out of memory.");
            return 1;
        }
        task->mBlobManager = mBlobManager;
        task->mAppId = appId;
        task->mBagNames = std::move(removedBags);
        // If the clean task cannot be queued, the answer is not cached and the call fails with 1.
        if (!QueueBlobClean(task)) {
            RYX_LOG_ERROR("Failed to queue clean task, probably running out of memory or queue is full.");
            return 1;
        }
    }
    mBlobManager->AddBagIdEntries(bagName, entry);
    // The final answer comes from the cache: if the leader's entries lack this partition, the call
    // fails with 1.
    if (mBlobManager->GetBagIdEntry(bagName, partition, bagId)) {
        return 0;
    }
    RYX_LOG_ERROR("Error to get bag id by bag name from blog manager. Bag name : " << bagName << "_" << partition);
    return 1;
}

}  // namespace ryx::quarn
