// The shuffle server's in-memory registry: registered applications, local
// blobs and their capacity, shuffle blobs per bag, bag ids, task flush
// replies and broadcast variables. Nothing is persisted.
//
// Lookups hand out counted copies. Lock nesting: mTaskFlushMutex, then
// mLocalBlobMutex; a broadcast record's mLock, then mGlobalShuffleBlobsLock;
// a stripe of mShuffleBlobLocks before any table lock.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/reverse_string_comparator.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/server/shuffle/broadcast_cache_info.h"

namespace ryx::rpc {
class ServerContext;
}

namespace ryx::quarn {

// The keys of one application's records: those that begin with its head
// (a prefix, the application id and "_"). Ids may hold "_", so "app_7_1"'s
// keys begin with "app_7"'s head too; the heads of registered applications
// whose ids extend the id that way are told apart. The tables are filled
// for processes registered on this node, so those ids are the ones to know.
struct ApplicationKeys {
    std::string mHead;
    std::vector<std::string> mLongerHeads;
    bool Matches(const std::string &key) const;
};

class BlobManager : public common::Referable {
public:
    using ContextPtr = std::shared_ptr<rpc::ServerContext>;
    template <typename V>
    using TextMap = std::unordered_map<std::string, V, std::hash<std::string>, common::ReverseStringComparator>;
    // Identity hash for numeric keys.
    struct IdHash {
        size_t operator()(uint64_t v) const { return static_cast<size_t>(v); }
    };
    using ShuffleBlobsById = std::unordered_map<uint32_t, common::Ref<ShuffleBlob>, IdHash>;

    static constexpr int64_t DEFAULT_MAX_LOCAL_BLOB_CAPACITY = 25769803776;  // 24 GiB
    static constexpr size_t SHUFFLE_BLOB_LOCK_COUNT = 16;

    explicit BlobManager(uint32_t nodeId) : mNodeId(nodeId) {}

    // 0, or 2000057 without a configuration. Sets the local-blob capacity limit.
    uint32_t Initialize();

    // Applications.
    void AddApplication(const std::string &name, const common::Ref<ApplicationInfo> &app);
    bool HasApplication(const std::string &name);
    common::Ref<ApplicationInfo> GetApplication(const std::string &name);
    void RemoveApplication(const std::string &name);
    void GetApplicationNames(std::vector<std::string> &names);

    // Local blobs and their capacity (the blob's mCapacity is its size).
    void AddLocalBlob(const std::string &taskName, uint64_t blobId, const common::Ref<LocalBlob> &blob);
    common::Ref<LocalBlob> GetLocalBlob(uint64_t blobId);
    uint32_t GetTaskLocalBlobCount(const std::string &taskName);
    void RemoveLocalBlob(const common::Ref<LocalBlob> &blob);
    void CleanApplicationLocalBlobs(const std::string &appName);
    // Hands the blob to one commit: empty when it is unknown, already taken,
    // or belongs to another namespace (byte for byte), so a retried or foreign
    // commit cannot queue it again.
    common::Ref<LocalBlob> TakeLocalBlobForCommit(uint64_t blobId, const std::string &ns);
    // A commit that failed after taking the blob gives it back.
    void ReleaseLocalBlobForCommit(uint64_t blobId);
    // True when size more bytes stay strictly below the limit; one critical
    // section, separate from AddLocalBlob, so the limit is soft.
    bool HasLocalBlobCapacity(uint64_t size);
    uint64_t GetLocalBlobCapacityInUse();
    uint64_t GetMaxLocalBlobCapacity();

    // Task flush contexts.
    void SetTaskFlushContext(const std::string &taskName, const bool &flag, const ContextPtr &context);
    bool TakeTaskFlushContext(const std::string &taskName, ContextPtr &out);
    // As above; failure receives the task's recorded failure (0 when none),
    // which is cleared with the hand-out.
    bool TakeTaskFlushContext(const std::string &taskName, ContextPtr &out, uint32_t &failure);
    // Keeps the first non-zero result of one of the map task's local blobs,
    // so the single answer of the task reports it.
    void RecordTaskFailure(const std::string &taskName, uint32_t result);
    // Drops the application's entries; a commit still waiting in one for its
    // task's other blobs is answered 2040065 (the application has finished).
    void CleanApplicationTaskFlushContexts(const std::string &appName);

    // Global shuffle blobs.
    void AddGlobalShuffleBlob(const std::string &bag, uint32_t id, const common::Ref<ShuffleBlob> &blob);
    common::Ref<ShuffleBlob> GetGlobalShuffleBlob(const std::string &bag, uint32_t id);
    void RemoveGlobalShuffleBlob(const std::string &bag, uint32_t id);
    uint32_t TakeGlobalShuffleBlobs(const std::string &bag, ShuffleBlobsById &out);
    void TakeShuffleBlobsToUpdateMeta(const std::string &bag, std::vector<common::Ref<ShuffleBlob>> &out);
    // Puts blobs whose metadata did not reach the leader back ahead of the
    // bag's list, in order; dropped when the bag's entry is gone.
    void ReturnShuffleBlobsToUpdateMeta(const std::string &bag, std::vector<common::Ref<ShuffleBlob>> &blobs);
    void CleanApplicationGlobalShuffleBlobs(const std::string &appName);

    // Full shuffle blobs and the swap list.
    bool AddFullShuffleBlob(const std::string &bag, const common::Ref<ShuffleBlob> &blob);
    uint32_t GetFullShuffleBlobs(const std::string &bag, std::vector<common::Ref<ShuffleBlob>> &out, bool take);
    void AddShuffleBlobsToSwap(const ShuffleBlobsById &blobs);
    // Returns the number of blobs taken.
    uint64_t TakeShuffleBlobsToSwap(std::list<common::Ref<ShuffleBlob>> &out);
    void RemoveApplicationShuffleBlobsToSwap(const std::string &appName);
    void CleanApplicationFullShuffleBlobs(const std::string &appName);

    // Rotation buffer.
    bool AddRotationShuffleBlob(const std::string &appId, uint64_t blobId, const common::Ref<ShuffleBlob> &blob);
    uint32_t TakeRotationShuffleBlobs(const std::string &appId, const std::vector<common::Ref<ShuffleBlobId>> &ids,
                                      std::list<common::Ref<ShuffleBlob>> &out);
    void CleanApplicationRotationShuffleBlobs(const std::string &appName);

    // Bag ids.
    void AddBagIdEntries(const std::string &bag, const common::Ref<ShuffleBagIdEntry> &entry);
    bool GetBagIdEntry(const std::string &bag, uint32_t partitionId, int &bagId);
    void CleanApplicationBagIdEntries(const std::string &appName);

    // Broadcast variables.
    uint32_t AddBroadcastVariable(const std::string &name, const common::Ref<BroadcastBlockInfo> &info, int type);
    common::Ref<BroadcastCacheInfo> GetBroadcastVariable(const std::string &name, bool create);
    int GetBroadcastVariableState(const std::string &name, common::Ref<BroadcastCacheInfo> &out,
                                  const ContextPtr &context, bool wait);
    int GetBroadcastFetchState(const common::Ref<BroadcastCacheInfo> &info);
    bool MarkBroadcastBlockFetched(const std::string &name, const common::Ref<BroadcastCacheInfo> &info,
                                   uint32_t blockIndex, bool success);
    void TakeBroadcastWaitingContexts(const std::string &name, const common::Ref<BroadcastCacheInfo> &info,
                                      std::vector<ContextPtr> &out);
    // Erases the variables of one application: keys of the name, "-" and a
    // decimal broadcast id, so "app-1" leaves "app-10-7" alone. The requests
    // still waiting for one of them are answered 2040065.
    void CleanApplicationBroadcastVariables(const std::string &appName);
    void RemoveBroadcastVariable(const std::string &name, const std::string &ns);

    // Everything of one application except its record and broadcast variables.
    void CleanApplicationResources(const std::string &name);
    void PrintCounting();

    uint32_t NodeId() const { return mNodeId; }
    std::mutex &ShuffleBlobLock(uint32_t idInBag) { return mShuffleBlobLocks[idInBag % SHUFFLE_BLOB_LOCK_COUNT]; }
    // Serialises the metadata flushes of one bag, from taking its list to the
    // end of the index assignment. Never taken under a stripe lock.
    std::mutex &MetaFlushLock(const std::string &bag)
    {
        return mMetaFlushLocks[std::hash<std::string>()(bag) % SHUFFLE_BLOB_LOCK_COUNT];
    }

private:
    struct LocalBlobEntry {
        common::Ref<LocalBlob> mBlob;
        bool mTaken = false;  // a commit has queued it
    };
    // A map task's flush reply; fields may join it.
    struct TaskFlushEntry {
        bool mFlag = false;
        ContextPtr mContext;
        uint32_t mFailure = 0;  // first failed local blob's result
    };

    void SubtractCapacityLocked(uint64_t size);
    // Takes mApplicationsLock; called before any table's lock.
    ApplicationKeys KeysOf(const std::string &prefix, const std::string &appName);

    std::array<std::mutex, SHUFFLE_BLOB_LOCK_COUNT> mShuffleBlobLocks;
    std::array<std::mutex, SHUFFLE_BLOB_LOCK_COUNT> mMetaFlushLocks;
    TextMap<common::Ref<ApplicationInfo>> mApplications;
    std::shared_mutex mApplicationsLock;
    TextMap<ShuffleBlobsById> mGlobalShuffleBlobs;
    std::shared_mutex mGlobalShuffleBlobsLock;
    TextMap<std::vector<common::Ref<ShuffleBlob>>> mShuffleBlobsToUpdateMeta;
    std::unordered_map<uint64_t, LocalBlobEntry, IdHash> mLocalBlobs;
    TextMap<uint32_t> mTaskLocalBlobCounts;
    std::mutex mLocalBlobMutex;
    TextMap<common::Ref<ShuffleBagIdEntry>> mBagIdEntries;
    std::shared_mutex mBagIdEntriesLock;
    TextMap<common::Ref<ShuffleBlob>> mRotationShuffleBlobs;
    std::mutex mRotationMutex;
    TextMap<std::vector<common::Ref<ShuffleBlob>>> mFullShuffleBlobs;
    std::list<common::Ref<ShuffleBlob>> mShuffleBlobsToSwap;
    uint64_t mShuffleBlobsToSwapCount = 0;
    std::mutex mFullShuffleBlobMutex;
    std::unordered_map<std::string, TaskFlushEntry> mTaskFlushEntries;
    std::mutex mTaskFlushMutex;
    uint64_t mMaxLocalBlobCapacity = 0;
    uint64_t mLocalBlobCapacityInUse = 0;
    const uint32_t mNodeId;
    TextMap<common::Ref<BroadcastCacheInfo>> mBroadcastVariables;
    TextMap<std::vector<ContextPtr>> mBroadcastWaitingContexts;  // under mGlobalShuffleBlobsLock
    std::mutex mBroadcastMutex;
};

}  // namespace ryx::quarn
