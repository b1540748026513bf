/*
 * Keeps the namespaces of one swapper. CreateNamespace takes a free 16-bit id from the bitset and
 * records the name and a counted NamespaceObj under the manager lock. Submit threads then add and
 * forget bucket ids per namespace. Removals travel as pooled RemoveTask records through a task
 * queue to one clean thread. RemoveNamespace moves a namespace's buckets into the drained set
 * before releasing them through the swapper, so a bucket id stays recorded until RemoveBucket sees
 * its release. UnInitialize joins the clean thread before it empties the queue and releases the
 * pool.
 */
#include "tierswap/src/namespace_manager.h"

#include <vector>

#include "tierswap/src/tier_swapper.h"
#include "tierswap/src/tierswap_log.h"
#include "tierswap/src/ts_types.h"

namespace ryx::tierswap {

// An empty reference, used by AddBucket when the namespace id is unknown.
const TsRef<NamespaceObj> NamespaceManager::NULL_INSTANCE;

NamespaceManager::~NamespaceManager()
{
    if (IsInitialized()) {
        UnInitialize();
    }
}

bool NamespaceManager::IsInitialized()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mInitialized;
}

int32_t NamespaceManager::Initialize()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInitialized) {
        TS_LOG_W("Namespace manager already initialized");
        return 0;
    }
    if (!mIdBits.IsSetUp()) {
        int32_t ret = mIdBits.Initialize(MAX_NAMESPACES);
        if (ret != 0) {
            TS_LOG_E("Failed to initialize bitset for namespace manager, result " << ret);
            return ret;
        }
    }
    mRemoveTaskPool.SetName("RemoveTaskPool");
    mRemoveTaskPool.SetCapacity(MAX_NAMESPACES);
    int32_t ret = mRemoveTaskPool.Initialize();
    if (ret != 0) {
        TS_LOG_E("Failed to initialize remove task pool, result " << ret);
        return ret;
    }
    auto *queue = new (std::nothrow) TsTaskQueue<RemoveTask>();
    if (queue == nullptr) {
        TS_LOG_E("Failed to new instance for namespace clean queue.");
        return -2;
    }
    mCleanQueue = TsRef<TsTaskQueue<RemoveTask>>(queue);
    ret = mCleanQueue->Initialize(CLEAN_QUEUE_CAPACITY);
    if (ret != 0) {
        TS_LOG_E("Failed to initialize for namespace clean queue.");
        return ret;
    }
    // The thread starts while this function still holds the manager lock, so NSCleanHandle's first
    // step waits until Initialize returns and then finds mCleanQueue set.
    mCleanThread.reset(new (std::nothrow) std::thread(&NamespaceManager::NSCleanHandle, this));
    if (!mCleanThread) {
        TS_LOG_E("Failed to create namespace clean thread.");
        return -2;
    }
    mInitialized = true;
    return 0;
}

void NamespaceManager::UnInitialize()
{
    TsRef<TsTaskQueue<RemoveTask>> queue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mInitialized) {
            TS_LOG_W("Namespace manager is not initialized");
            return;
        }
        // The storage stays: the asynchronous operations test ids without a lock.
        mIdBits.Clear();
        mQuickIdx = 0;
        mIdTable.clear();
        mNameTable.clear();
        mInitialized = false;
        queue = mCleanQueue;
    }
    if (queue) {
        // The null task wakes an idle clean thread; the stop flag ends it
        // also when the queue has no room for the null task.
        queue->TryPush(nullptr, false);
        queue->RequestStop();
    }
    // The thread is joined before the queue is closed, so no task is still in its hands when the
    // leftover tasks are returned to the pool below.
    if (mCleanThread != nullptr) {
        mCleanThread->join();
        mCleanThread.reset();
    }
    if (queue) {
        for (RemoveTask *task : queue->Close()) {
            ReturnRemoveTask(task);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mDrainedMutex);
        mDrained.clear();
    }
    // The pool goes last, after the clean thread and the close loop have handed back their tasks.
    mRemoveTaskPool.Release();
}

int32_t NamespaceManager::CreateNamespace(const std::string &name, uint16_t &id)
{
    if (name.empty()) {
        TS_LOG_E("Namespace '" << name << "' is empty");
        return -3;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    auto named = mNameTable.find(name);
    if (named != mNameTable.end()) {
        id = named->second;
        TS_LOG_W("Namespace '" << name << "' already existed");
        return -9;
    }
    // A full bitset is refused before searching, so FindAndSet is only asked when at least one id
    // is free.
    if (!mIdBits.IsSetUp() || mIdBits.TrueCount() == mIdBits.Capacity()) {
        TS_LOG_E("Failed to create namespace '" << name << "' as the total namespaces >= " << MAX_NAMESPACES);
        return -10;
    }
    // mQuickIdx is the search start and receives the id that was set; RemoveNamespace lowers it
    // when a smaller id is freed, so with ids 0 to 4 in use and id 2 removed, the next create gets
    // 2.
    if (!mIdBits.FindAndSet(mQuickIdx, mQuickIdx)) {
        TS_LOG_E("Failed to create namespace '" << name << "' as the total namespaces >= " << MAX_NAMESPACES);
        return -10;
    }
    uint16_t newId = static_cast<uint16_t>(mQuickIdx);
    auto *obj = new (std::nothrow) NamespaceObj(newId);
    if (obj == nullptr) {
        TS_LOG_E("Failed to new instance for namespace object.");
        mIdBits.Unset(newId);  // give the id back
        return -2;
    }
    id = newId;
    mNameTable.emplace(name, newId);
    mIdTable.emplace(newId, TsRef<NamespaceObj>(obj));
    TS_LOG_I("Namespace '" << name << "' created, id is " << newId);
    return 0;
}

int32_t NamespaceManager::AddBucket(uint64_t buckId)
{
    uint16_t nsId = FBId(buckId).NsId();
    TsRef<NamespaceObj> obj;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mIdTable.find(nsId);
        // Only the reference is taken under the manager lock; the bucket set is changed under the
        // namespace's own lock, so submit threads of different namespaces do not contend.
        obj = it == mIdTable.end() ? NULL_INSTANCE : it->second;
    }
    if (obj) {
        std::lock_guard<std::mutex> lock(obj->mBucketLock);
        // A caller that fetched the object before RemoveNamespace erased it sees mRemoved here,
        // because the flag is set under this same lock, and gets -9 instead of adding a bucket to
        // a drained namespace.
        if (!obj->mRemoved) {
            obj->mBuckets.insert(buckId);
            return 0;
        }
    }
    TS_LOG_W("NamespaceId '" << nsId << "' doesn't exist");
    return -9;
}

bool NamespaceManager::RemoveBucket(uint64_t buckId)
{
    TsRef<NamespaceObj> obj;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mIdTable.find(FBId(buckId).NsId());
        if (it != mIdTable.end()) {
            obj = it->second;
        }
    }
    if (obj) {
        std::lock_guard<std::mutex> lock(obj->mBucketLock);
        if (obj->mBuckets.erase(buckId) > 0) {
            return true;
        }
    }
    // RemoveNamespace puts ids into mDrained while still holding the bucket lock, so an id that
    // has left mBuckets is already in mDrained when this lookup runs; true means the id was found
    // in one of the two sets.
    std::lock_guard<std::mutex> lock(mDrainedMutex);
    return mDrained.erase(buckId) > 0;
}

int32_t NamespaceManager::AsyncRemoveNamespace(TierSwapper *swapper, const std::string &name, uint16_t id)
{
    TsRef<TsTaskQueue<RemoveTask>> queue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queue = mCleanQueue;
    }
    RemoveTask *task = nullptr;
    if (!queue || !mRemoveTaskPool.Get(task) || task == nullptr) {
        TS_LOG_E("Failed to new instance for remove namespace task.");
        return -2;
    }
    task->swapper = swapper;
    task->name = name;
    task->nsId = id;
    TS_LOG_I("Will async remove namespace " << name << "  with " << id);
    // A refused push hands the task straight back to the pool, and the call still returns 0.
    if (queue->Push(task, false) != 0) {
        ReturnRemoveTask(task);  // the manager is being uninitialised
    }
    return 0;
}

void NamespaceManager::ReturnRemoveTask(RemoveTask *task)
{
    if (task == nullptr) {
        return;
    }
    task->name.clear();
    // Requests that the name's storage be freed while the task sits in the pool.
    task->name.shrink_to_fit();
    task->swapper = nullptr;
    mRemoveTaskPool.Return(task);
}

void NamespaceManager::NSCleanHandle()
{
    TsRef<TsTaskQueue<RemoveTask>> queue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queue = mCleanQueue;
    }
    while (true) {
        RemoveTask *task = nullptr;
        // A failed pop or the null task pushed by UnInitialize ends the thread.
        if (!queue->Pop(task, false)) {
            return;
        }
        if (task == nullptr) {
            TS_LOG_E("Task dequeued for clean ns is null");
            return;
        }
        // Requests still waiting when the manager is uninitialised are dropped.
        bool initialized = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            initialized = mInitialized;
        }
        if (!initialized) {
            ReturnRemoveTask(task);
            return;
        }
        RemoveNamespace(task->swapper, task->name, task->nsId);
        ReturnRemoveTask(task);
    }
}

int32_t NamespaceManager::RemoveNamespace(TierSwapper *swapper, const std::string &name, uint16_t)
{
    // The id argument is unused: the namespace is found by name.
    std::vector<uint64_t> buckets;
    uint16_t nsId = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto named = mNameTable.find(name);
        if (named == mNameTable.end()) {
            TS_LOG_W("Namespace '" << name << "' doesn't exist");
            return -9;
        }
        nsId = named->second;
        auto found = mIdTable.find(nsId);
        if (found == mIdTable.end() || !found->second) {
            TS_LOG_E("Don't exit namespace instance for nsId " << nsId);
            return -1;
        }
        // Lock order here is manager lock, then bucket lock, then mDrainedMutex; RemoveBucket
        // takes the bucket lock and mDrainedMutex one after the other without nesting them, so no
        // cycle forms.
        TsRef<NamespaceObj> obj = found->second;
        {
            // Drained ids stay recorded as used until their releases are seen.
            std::lock_guard<std::mutex> bucketLock(obj->mBucketLock);
            obj->mRemoved = true;
            buckets.assign(obj->mBuckets.begin(), obj->mBuckets.end());
            obj->mBuckets.clear();
            std::lock_guard<std::mutex> drainedLock(mDrainedMutex);
            mDrained.insert(buckets.begin(), buckets.end());
        }
        mNameTable.erase(named);
        mIdTable.erase(found);
        // Unset reports whether the bit was set; only then is the freed id made the new search
        // start, and only when it lies below the current one.
        if (mIdBits.Unset(nsId) && nsId < mQuickIdx) {
            mQuickIdx = nsId;
        }
    }
    // Releases may wait for room in a submit queue: never under the manager lock.
    for (uint64_t buckId : buckets) {
        if (swapper != nullptr) {
            // The bucket id also serves as the user context of each release.
            swapper->AsyncRemove(buckId, buckId);
        }
    }
    TS_LOG_I("Namespace '" << name << "' removed, id is " << nsId);
    return 0;
}

std::string NamespaceManager::ToString()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::ostringstream out;
    out << "{\"bitset-count\":" << mIdBits.TrueCount() << ",\"quick-find-bit\":" << mQuickIdx << ",\"ns-map\": \"";
    for (const auto &entry : mIdTable) {
        out << entry.first << ":" << entry.first << " ";
    }
    out << "\"}";
    return out.str();
}

}  // namespace ryx::tierswap
