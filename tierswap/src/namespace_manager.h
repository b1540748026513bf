// Swap namespaces of one swapper: 16-bit ids drawn lowest-first, the buckets
// recorded per namespace, and a clean thread that removes namespaces
// asynchronously by releasing their buckets through the swapper.
// Lock order: manager lock before a namespace's bucket lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "tierswap/src/dynamic_bitset.h"
#include "tierswap/src/ts_obj_pool.h"
#include "tierswap/src/ts_ref.h"
#include "tierswap/src/ts_task_queue.h"

namespace ryx::tierswap {

class TierSwapper;

class NamespaceObj : public TsCounted {
public:
    explicit NamespaceObj(uint16_t id) : mId(id) {}
    uint16_t Id() const { return mId; }

private:
    friend class NamespaceManager;
    uint16_t mId;
    std::mutex mBucketLock;
    std::unordered_set<uint64_t> mBuckets;
    bool mRemoved = false;  // drained by a removal; takes no more buckets
};

struct RemoveTask {
    TierSwapper *swapper = nullptr;
    std::string name;
    uint16_t nsId = 0;
};

class NamespaceManager {
public:
    static constexpr uint32_t MAX_NAMESPACES = 65536;
    static constexpr uint32_t CLEAN_QUEUE_CAPACITY = 2000;
    static const TsRef<NamespaceObj> NULL_INSTANCE;

    NamespaceManager() = default;
    ~NamespaceManager();
    NamespaceManager(const NamespaceManager &) = delete;
    NamespaceManager &operator=(const NamespaceManager &) = delete;

    // Host thread, from the swapper's Initialize/UnInitialize.
    int32_t Initialize();
    void UnInitialize();

    // 0; -3 empty name; -9 name exists (its id written); -10 ids exhausted; -2.
    int32_t CreateNamespace(const std::string &name, uint16_t &id);
    // Submit threads: records a new bucket; -9 when its namespace is gone.
    int32_t AddBucket(uint64_t buckId);
    // Submit threads: true when the id was recorded as used (in its
    // namespace, or drained by a removal) and is now forgotten; only then
    // may the bucket be freed.
    bool RemoveBucket(uint64_t buckId);
    // Queues a removal for the clean thread; 0 or -2.
    int32_t AsyncRemoveNamespace(TierSwapper *swapper, const std::string &name, uint16_t id);
    // Clean thread only: 0, -9, -1.
    int32_t RemoveNamespace(TierSwapper *swapper, const std::string &name, uint16_t id);

    // The id test of the asynchronous operations; no lock.
    bool IsNamespaceIdValid(uint16_t id) const { return mIdBits.Test(id); }
    bool IsInitialized();
    std::string ToString();

private:
    void NSCleanHandle();
    void ReturnRemoveTask(RemoveTask *task);

    DynamicBitSet mIdBits;
    uint32_t mQuickIdx = 0;
    std::mutex mMutex;
    bool mInitialized = false;
    std::unordered_map<std::string, uint16_t> mNameTable;
    std::unordered_map<uint16_t, TsRef<NamespaceObj>> mIdTable;
    TsRef<TsTaskQueue<RemoveTask>> mCleanQueue;
    std::unique_ptr<std::thread> mCleanThread;
    TsObjPool<RemoveTask> mRemoveTaskPool;
    // Ids drained by removals whose releases have not been seen yet.
    std::mutex mDrainedMutex;
    std::unordered_set<uint64_t> mDrained;
};

}  // namespace ryx::tierswap
