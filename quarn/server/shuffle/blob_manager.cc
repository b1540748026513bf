/*
 * Holds the shuffle server's per-application state under several locks: registered applications,
 * local blobs with a capacity total and per-task counts, task flush contexts, shuffle blobs by bag
 * with a meta update queue, full blobs with a swap queue, rotation blobs, bag id ranges, and
 * broadcast variables with their waiting RPC contexts. Most keys start with a prefix, the
 * application name and an underscore, and most CleanApplication methods drop one application's
 * keys through ApplicationKeys, which skips applications whose names extend it. Take methods swap
 * containers out under the lock so callers work on them unlocked, and several removals move the
 * last references into locals declared before the guard so they are released after unlocking.
 * Waiting flush and broadcast requests of a cleaned application are answered with the result code
 * APP_GONE.
 */
#include "quarn/server/shuffle/blob_manager.h"

#include <ctime>
#include <utility>

#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/alloc_fault.h"
#include "common/util/configuration.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/server/big_memory/bm_server_api.h"

namespace ryx::quarn {

using common::IsBroadcastKeyOf;
using common::Ref;

namespace {

// True when key begins with match; a match longer than the key fails on the size check. Example:
// key "Spark_a_1" with match "Spark_a_" gives true.
bool StartsWith(const std::string &key, const std::string &match)
{
    return key.size() >= match.size() && key.compare(0, match.size(), match) == 0;
}

const char *const SPARK_PREFIX = "Spark_";
constexpr uint32_t APP_GONE = 2040065;

// Erases every entry whose key ApplicationKeys::Matches; erase returns the next iterator, so the
// loop advances by hand only past kept entries.
template <typename Map>
void EraseKeysOf(Map &map, const ApplicationKeys &keys)
{
    for (auto it = map.begin(); it != map.end();) {
        it = keys.Matches(it->first) ? map.erase(it) : std::next(it);
    }
}

// Monotonic clock in nanoseconds, unaffected by wall clock changes. Example: 2 s and 5 ns give
// 2000000005.
uint64_t MonotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

// A key belongs to the application when it starts with mHead and with none of mLongerHeads, the
// heads of other applications whose names extend this one.
bool ApplicationKeys::Matches(const std::string &key) const
{
    if (!StartsWith(key, mHead)) {
        return false;
    }
    for (const auto &longer : mLongerHeads) {
        if (StartsWith(key, longer)) {
            return false;
        }
    }
    return true;
}

// Builds the key matcher for appName. Example: with prefix "Spark_" and appName "app", mHead is
// "Spark_app_"; if "app_2" is registered, "Spark_app_2_" becomes a longer head, so keys of app_2
// are not taken as keys of app. The size check skips a registered name equal to appName plus the
// underscore. Only applications present in mApplications at call time are excluded.
ApplicationKeys BlobManager::KeysOf(const std::string &prefix, const std::string &appName)
{
    ApplicationKeys keys;
    keys.mHead = prefix + appName + "_";
    std::shared_lock<std::shared_mutex> guard(mApplicationsLock);
    for (const auto &app : mApplications) {
        if (app.first.size() > appName.size() + 1 && StartsWith(app.first, appName + "_")) {
            keys.mLongerHeads.push_back(prefix + app.first + "_");
        }
    }
    return keys;
}

// Reads the local blob capacity cap from configuration, falling back to
// DEFAULT_MAX_LOCAL_BLOB_CAPACITY; returns 0 on success and an error code when no configuration
// exists. The cap is written under mLocalBlobMutex, the lock every reader of it takes.
uint32_t BlobManager::Initialize()
{
    auto conf = common::Configuration::GetInstance();
    if (!conf) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return 2000057;
    }
    int64_t limit = conf->GetLong("ryx.quarn.server.max_local_blob_capacity", DEFAULT_MAX_LOCAL_BLOB_CAPACITY);
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    mMaxLocalBlobCapacity = static_cast<uint64_t>(limit);
    return 0;
}

// emplace leaves an existing entry of the same name in place.
void BlobManager::AddApplication(const std::string &name, const Ref<ApplicationInfo> &app)
{
    std::unique_lock<std::shared_mutex> guard(mApplicationsLock);
    mApplications.emplace(name, app);
}

bool BlobManager::HasApplication(const std::string &name)
{
    std::shared_lock<std::shared_mutex> guard(mApplicationsLock);
    return mApplications.find(name) != mApplications.end();
}

Ref<ApplicationInfo> BlobManager::GetApplication(const std::string &name)
{
    std::shared_lock<std::shared_mutex> guard(mApplicationsLock);
    auto found = mApplications.find(name);
    return found == mApplications.end() ? ApplicationInfo::NULL_APPLICATION : found->second;
}

void BlobManager::RemoveApplication(const std::string &name)
{
    Ref<ApplicationInfo> dropped;  // destroyed outside the lock
    std::unique_lock<std::shared_mutex> guard(mApplicationsLock);
    auto found = mApplications.find(name);
    if (found != mApplications.end()) {
        dropped = std::move(found->second);
        mApplications.erase(found);
    }
}

// Appends to names without clearing it; reserve makes room for all names at once.
void BlobManager::GetApplicationNames(std::vector<std::string> &names)
{
    std::shared_lock<std::shared_mutex> guard(mApplicationsLock);
    names.reserve(names.size() + mApplications.size());
    for (const auto &entry : mApplications) {
        names.push_back(entry.first);
    }
}

// Caller must hold mLocalBlobMutex. Clamps at zero instead of wrapping: 100 in use minus a size of
// 150 gives 0, and minus 40 gives 60.
void BlobManager::SubtractCapacityLocked(uint64_t size)
{
    mLocalBlobCapacityInUse = size >= mLocalBlobCapacityInUse ? 0 : mLocalBlobCapacityInUse - size;
}

void BlobManager::AddLocalBlob(const std::string &taskName, uint64_t blobId, const Ref<LocalBlob> &blob)
{
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    mLocalBlobs.emplace(blobId, LocalBlobEntry{blob, false});
    ++mTaskLocalBlobCounts[taskName];
    // A null blob adds no capacity but still counts for the task.
    mLocalBlobCapacityInUse += blob ? blob->mCapacity : 0;
}

Ref<LocalBlob> BlobManager::GetLocalBlob(uint64_t blobId)
{
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    auto found = mLocalBlobs.find(blobId);
    return found == mLocalBlobs.end() ? LocalBlob::NULL_LOCAL_BLOB : found->second.mBlob;
}

uint32_t BlobManager::GetTaskLocalBlobCount(const std::string &taskName)
{
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    auto found = mTaskLocalBlobCounts.find(taskName);
    return found == mTaskLocalBlobCounts.end() ? 0 : found->second;
}

// Undoes AddLocalBlob: lowers the task count of blob->mTaskId, logging when it is already zero,
// then removes the map entry found by mBlobId and subtracts the passed blob's capacity.
void BlobManager::RemoveLocalBlob(const Ref<LocalBlob> &blob)
{
    if (!blob) {
        return;
    }
    Ref<LocalBlob> dropped;
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    auto count = mTaskLocalBlobCounts.find(blob->mTaskId);
    if (count != mTaskLocalBlobCounts.end()) {
        if (count->second > 0) {
            --count->second;
        } else {
            RYX_LOG_ERROR("Failed assert as "
                          << "false");
        }
    }
    auto found = mLocalBlobs.find(blob->mBlobId);
    if (found != mLocalBlobs.end()) {
        dropped = std::move(found->second.mBlob);
        mLocalBlobs.erase(found);
        SubtractCapacityLocked(blob->mCapacity);
    }
}

// Removes the application's local blobs, matched by task id, with their capacity and per-task
// counts. The removed blobs move into dropped, declared before the guard, so their references are
// released only after the mutex unlocks.
void BlobManager::CleanApplicationLocalBlobs(const std::string &appName)
{
    // KeysOf runs before the local blob mutex is taken, since it takes mApplicationsLock itself.
    const ApplicationKeys keys = KeysOf(SPARK_PREFIX, appName);
    std::vector<Ref<LocalBlob>> dropped;
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    for (auto it = mLocalBlobs.begin(); it != mLocalBlobs.end();) {
        const auto &blob = it->second.mBlob;
        if (blob && keys.Matches(blob->mTaskId)) {
            SubtractCapacityLocked(blob->mCapacity);
            dropped.push_back(std::move(it->second.mBlob));
            it = mLocalBlobs.erase(it);
        } else {
            ++it;
        }
    }
    EraseKeysOf(mTaskLocalBlobCounts, keys);
}

// Hands a blob to one commit at a time: a miss, a null blob, a namespace other than ns, or a blob
// already taken all give NULL_LOCAL_BLOB. The entry stays in the map marked taken until
// ReleaseLocalBlobForCommit clears the mark or the blob is removed.
Ref<LocalBlob> BlobManager::TakeLocalBlobForCommit(uint64_t blobId, const std::string &ns)
{
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    auto found = mLocalBlobs.find(blobId);
    if (found == mLocalBlobs.end() || found->second.mTaken || !found->second.mBlob || found->second.mBlob->mNs != ns) {
        return LocalBlob::NULL_LOCAL_BLOB;
    }
    found->second.mTaken = true;
    return found->second.mBlob;
}

void BlobManager::ReleaseLocalBlobForCommit(uint64_t blobId)
{
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    auto found = mLocalBlobs.find(blobId);
    if (found != mLocalBlobs.end()) {
        found->second.mTaken = false;
    }
}

// Strict comparison: with 90 in use and a cap of 100, a size of 10 is refused and a size of 9 is
// accepted.
bool BlobManager::HasLocalBlobCapacity(uint64_t size)
{
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    return mLocalBlobCapacityInUse + size < mMaxLocalBlobCapacity;
}

uint64_t BlobManager::GetLocalBlobCapacityInUse()
{
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    return mLocalBlobCapacityInUse;
}

uint64_t BlobManager::GetMaxLocalBlobCapacity()
{
    std::lock_guard<std::mutex> guard(mLocalBlobMutex);
    return mMaxLocalBlobCapacity;
}

// Creates the task's entry on first use and overwrites flag and context on later calls, keeping
// any recorded failure.
void BlobManager::SetTaskFlushContext(const std::string &taskName, const bool &flag, const ContextPtr &context)
{
    std::lock_guard<std::mutex> guard(mTaskFlushMutex);
    auto &entry = mTaskFlushEntries[taskName];
    entry.mFlag = flag;
    entry.mContext = context;
}

// Same as the three-argument form with the failure code discarded.
bool BlobManager::TakeTaskFlushContext(const std::string &taskName, ContextPtr &out)
{
    uint32_t failure = 0;
    return TakeTaskFlushContext(taskName, out, failure);
}

// Succeeds only when the task's flag is set and it has no local blobs left; the context moves to
// out, the flag is cleared and the first recorded failure is handed back and reset. On failure out
// is reset; on success without a stored context out keeps its value. mTaskFlushMutex is held while
// GetTaskLocalBlobCount takes mLocalBlobMutex, so the order is flush lock, then local blob lock.
bool BlobManager::TakeTaskFlushContext(const std::string &taskName, ContextPtr &out, uint32_t &failure)
{
    failure = 0;
    std::lock_guard<std::mutex> guard(mTaskFlushMutex);
    auto found = mTaskFlushEntries.find(taskName);
    if (found == mTaskFlushEntries.end() || !found->second.mFlag || GetTaskLocalBlobCount(taskName) != 0) {
        out.reset();
        return false;
    }
    if (found->second.mContext) {
        out = std::move(found->second.mContext);
        found->second.mContext.reset();
    }
    found->second.mFlag = false;
    failure = found->second.mFailure;
    found->second.mFailure = 0;
    return true;
}

// Keeps only the first nonzero result of a task until TakeTaskFlushContext reads it: results 5
// then 7 leave 5, and a result of 0 returns without locking.
void BlobManager::RecordTaskFailure(const std::string &taskName, uint32_t result)
{
    if (result == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mTaskFlushMutex);
    auto &entry = mTaskFlushEntries[taskName];
    if (entry.mFailure == 0) {
        entry.mFailure = result;
    }
}

// Removes the application's flush entries and answers each waiting commit request with APP_GONE
// and an empty LocalBlobCommitResponse. Contexts are collected under the lock and replied to after
// it is released, so no RPC send runs with mTaskFlushMutex held.
void BlobManager::CleanApplicationTaskFlushContexts(const std::string &appName)
{
    const ApplicationKeys keys = KeysOf(SPARK_PREFIX, appName);
    std::vector<ContextPtr> waiting;
    {
        std::lock_guard<std::mutex> guard(mTaskFlushMutex);
        for (auto it = mTaskFlushEntries.begin(); it != mTaskFlushEntries.end();) {
            if (!keys.Matches(it->first)) {
                ++it;
                continue;
            }
            if (it->second.mContext) {
                waiting.push_back(std::move(it->second.mContext));
            }
            it = mTaskFlushEntries.erase(it);
        }
    }
    for (const auto &context : waiting) {
        auto response = common::MakeRefOrFault<LocalBlobCommitResponse>();  // "na"
        (void)common::RpcEngine::SyncRpcReply(common::LOCAL_BLOB_COMMIT, context, APP_GONE,
                                              Ref<common::BaseMessage>(response), 0);
    }
}

// Each new blob is both indexed by bag and id and queued for a meta update of its bag.
void BlobManager::AddGlobalShuffleBlob(const std::string &bag, uint32_t id, const Ref<ShuffleBlob> &blob)
{
    std::unique_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
    mGlobalShuffleBlobs[bag].emplace(id, blob);
    mShuffleBlobsToUpdateMeta[bag].push_back(blob);
}

Ref<ShuffleBlob> BlobManager::GetGlobalShuffleBlob(const std::string &bag, uint32_t id)
{
    std::shared_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
    auto found = mGlobalShuffleBlobs.find(bag);
    if (found == mGlobalShuffleBlobs.end()) {
        return ShuffleBlob::NULL_SHUFFLE_BLOB;
    }
    auto blob = found->second.find(id);
    return blob == found->second.end() ? ShuffleBlob::NULL_SHUFFLE_BLOB : blob->second;
}

void BlobManager::RemoveGlobalShuffleBlob(const std::string &bag, uint32_t id)
{
    Ref<ShuffleBlob> dropped;
    std::unique_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
    auto found = mGlobalShuffleBlobs.find(bag);
    if (found == mGlobalShuffleBlobs.end()) {
        return;
    }
    auto blob = found->second.find(id);
    if (blob != found->second.end()) {
        dropped = std::move(blob->second);
        found->second.erase(blob);
    }
}

// Moves the whole bag map into out by swap and returns the count it held; the bag key stays in the
// map holding what out held before, so out should be passed empty. A missing bag returns 0 and
// leaves out alone.
uint32_t BlobManager::TakeGlobalShuffleBlobs(const std::string &bag, ShuffleBlobsById &out)
{
    std::unique_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
    auto found = mGlobalShuffleBlobs.find(bag);
    if (found == mGlobalShuffleBlobs.end()) {
        return 0;
    }
    auto count = static_cast<uint32_t>(found->second.size());
    found->second.swap(out);
    return count;
}

// Same swap handoff as TakeGlobalShuffleBlobs for the meta update queue; blobs can be handed back
// through ReturnShuffleBlobsToUpdateMeta.
void BlobManager::TakeShuffleBlobsToUpdateMeta(const std::string &bag, std::vector<Ref<ShuffleBlob>> &out)
{
    std::unique_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
    auto found = mShuffleBlobsToUpdateMeta.find(bag);
    if (found != mShuffleBlobsToUpdateMeta.end()) {
        found->second.swap(out);
    }
}

// Puts returned blobs in front of the bag's queue, ahead of blobs added since they were taken, so
// the queue keeps its order. blobs is empty afterwards either way.
void BlobManager::ReturnShuffleBlobsToUpdateMeta(const std::string &bag, std::vector<Ref<ShuffleBlob>> &blobs)
{
    std::vector<Ref<ShuffleBlob>> dropped;
    std::unique_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
    auto found = mShuffleBlobsToUpdateMeta.find(bag);
    if (found == mShuffleBlobsToUpdateMeta.end()) {
        dropped.swap(blobs);  // the bag was cleaned meanwhile
        return;
    }
    found->second.insert(found->second.begin(), std::make_move_iterator(blobs.begin()),
                         std::make_move_iterator(blobs.end()));
    blobs.clear();
}

// Both bag-keyed maps are cleaned under one exclusive lock.
void BlobManager::CleanApplicationGlobalShuffleBlobs(const std::string &appName)
{
    const ApplicationKeys keys = KeysOf(SPARK_PREFIX, appName);
    std::unique_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
    EraseKeysOf(mGlobalShuffleBlobs, keys);
    EraseKeysOf(mShuffleBlobsToUpdateMeta, keys);
}

// Queues the blob for swapping and records it as full under its bag; always returns true.
bool BlobManager::AddFullShuffleBlob(const std::string &bag, const Ref<ShuffleBlob> &blob)
{
    std::lock_guard<std::mutex> guard(mFullShuffleBlobMutex);
    mShuffleBlobsToSwap.push_back(blob);
    ++mShuffleBlobsToSwapCount;
    mFullShuffleBlobs[bag].push_back(blob);
    return true;
}

// With take the bag's vector is swapped into out, leaving the entry with out's previous contents;
// otherwise out receives a copy and the entry is kept. Returns out's size, or 0 with out untouched
// when the bag is missing or empty.
uint32_t BlobManager::GetFullShuffleBlobs(const std::string &bag, std::vector<Ref<ShuffleBlob>> &out, bool take)
{
    std::lock_guard<std::mutex> guard(mFullShuffleBlobMutex);
    auto found = mFullShuffleBlobs.find(bag);
    if (found == mFullShuffleBlobs.end() || found->second.empty()) {
        return 0;
    }
    if (take) {
        found->second.swap(out);
    } else {
        out = found->second;
    }
    return static_cast<uint32_t>(out.size());
}

void BlobManager::AddShuffleBlobsToSwap(const ShuffleBlobsById &blobs)
{
    if (blobs.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(mFullShuffleBlobMutex);
    for (const auto &entry : blobs) {
        mShuffleBlobsToSwap.push_back(entry.second);
        ++mShuffleBlobsToSwapCount;
    }
}

// Returns the count before the swap; the counter is then reset to the size of what out held
// before, so out should come in empty. Example: 3 queued blobs and an empty out give 3, with the
// counter back at 0.
uint64_t BlobManager::TakeShuffleBlobsToSwap(std::list<Ref<ShuffleBlob>> &out)
{
    std::lock_guard<std::mutex> guard(mFullShuffleBlobMutex);
    uint64_t taken = mShuffleBlobsToSwapCount;
    mShuffleBlobsToSwap.swap(out);
    mShuffleBlobsToSwapCount = mShuffleBlobsToSwap.size();
    return taken;
}

// Matches by a namespace equal to appName, not by key prefix. next is saved first because splice
// moves the node into dropped, whose blobs are released after the guard.
void BlobManager::RemoveApplicationShuffleBlobsToSwap(const std::string &appName)
{
    std::list<Ref<ShuffleBlob>> dropped;
    std::lock_guard<std::mutex> guard(mFullShuffleBlobMutex);
    for (auto it = mShuffleBlobsToSwap.begin(); it != mShuffleBlobsToSwap.end();) {
        auto next = std::next(it);
        if (*it && (*it)->mNs == appName) {
            dropped.splice(dropped.end(), mShuffleBlobsToSwap, it);
            --mShuffleBlobsToSwapCount;
        }
        it = next;
    }
}

void BlobManager::CleanApplicationFullShuffleBlobs(const std::string &appName)
{
    const ApplicationKeys keys = KeysOf(SPARK_PREFIX, appName);
    std::lock_guard<std::mutex> guard(mFullShuffleBlobMutex);
    EraseKeysOf(mFullShuffleBlobs, keys);
}

// Keys are appId, an underscore and the decimal blob id, such as "app1_42"; returns false and
// keeps the old blob when the key exists.
bool BlobManager::AddRotationShuffleBlob(const std::string &appId, uint64_t blobId, const Ref<ShuffleBlob> &blob)
{
    std::string key = appId + "_" + std::to_string(blobId);
    std::lock_guard<std::mutex> guard(mRotationMutex);
    return mRotationShuffleBlobs.emplace(std::move(key), blob).second;
}

// Looks up each id under appId with the same key form, taking the lock once per id; null ids and
// unknown keys are skipped. Found blobs move to out and leave the map, so an id listed twice is
// moved once. Returns how many moved.
uint32_t BlobManager::TakeRotationShuffleBlobs(const std::string &appId, const std::vector<Ref<ShuffleBlobId>> &ids,
                                               std::list<Ref<ShuffleBlob>> &out)
{
    uint32_t moved = 0;
    for (const auto &id : ids) {
        if (!id) {
            continue;
        }
        std::string key = appId + "_" + std::to_string(id->mInnerId);
        std::lock_guard<std::mutex> guard(mRotationMutex);
        auto found = mRotationShuffleBlobs.find(key);
        if (found != mRotationShuffleBlobs.end()) {
            out.push_back(std::move(found->second));
            mRotationShuffleBlobs.erase(found);
            ++moved;
        }
    }
    return moved;
}

void BlobManager::CleanApplicationRotationShuffleBlobs(const std::string &appName)
{
    // Empty prefix because rotation keys start with the application id itself.
    const ApplicationKeys keys = KeysOf("", appName);
    std::lock_guard<std::mutex> guard(mRotationMutex);
    EraseKeysOf(mRotationShuffleBlobs, keys);
}

void BlobManager::AddBagIdEntries(const std::string &bag, const Ref<ShuffleBagIdEntry> &entry)
{
    std::unique_lock<std::shared_mutex> guard(mBagIdEntriesLock);
    mBagIdEntries.emplace(bag, entry);
}

// bagId is the start id plus partitionId and is written even when the range check fails. Example:
// start 100 with 4 bags gives 103 and true for partition 3, and 104 and false, with a log line,
// for partition 4.
bool BlobManager::GetBagIdEntry(const std::string &bag, uint32_t partitionId, int &bagId)
{
    std::shared_lock<std::shared_mutex> guard(mBagIdEntriesLock);
    auto found = mBagIdEntries.find(bag);
    if (found == mBagIdEntries.end() || !found->second) {
        return false;
    }
    const auto &entry = found->second;
    bagId = static_cast<int>(entry->mStartBagId + partitionId);
    if (partitionId < entry->mBagCount) {
        return true;
    }
    RYX_LOG_ERROR("partitionId " << partitionId << " bag id count " << entry->mBagCount);
    return false;
}

void BlobManager::CleanApplicationBagIdEntries(const std::string &appName)
{
    const ApplicationKeys keys = KeysOf(SPARK_PREFIX, appName);
    std::unique_lock<std::shared_mutex> guard(mBagIdEntriesLock);
    EraseKeysOf(mBagIdEntries, keys);
}

// Cleans each structure under its own lock, one after another, so another thread can see some maps
// cleaned and others not. mApplications and the broadcast variables are left to RemoveApplication
// and CleanApplicationBroadcastVariables.
void BlobManager::CleanApplicationResources(const std::string &name)
{
    RYX_LOG_INFO("Start to clean all resources for application <" << name << ">");
    CleanApplicationBagIdEntries(name);
    CleanApplicationRotationShuffleBlobs(name);
    CleanApplicationLocalBlobs(name);
    CleanApplicationFullShuffleBlobs(name);
    RemoveApplicationShuffleBlobsToSwap(name);
    CleanApplicationGlobalShuffleBlobs(name);
    CleanApplicationTaskFlushContexts(name);
}

// Each count is read under its own lock in turn, so the logged sizes are not one consistent
// snapshot.
void BlobManager::PrintCounting()
{
    size_t applications = 0;
    size_t globalBlobs = 0;
    size_t toUpdateMeta = 0;
    size_t localBlobs = 0;
    size_t taskCounts = 0;
    size_t fullBlobs = 0;
    uint64_t toSwap = 0;
    size_t flushEntries = 0;
    size_t rotation = 0;
    size_t bagIds = 0;
    size_t broadcasts = 0;
    {
        std::shared_lock<std::shared_mutex> guard(mApplicationsLock);
        applications = mApplications.size();
    }
    {
        std::shared_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
        globalBlobs = mGlobalShuffleBlobs.size();
        toUpdateMeta = mShuffleBlobsToUpdateMeta.size();
    }
    {
        std::lock_guard<std::mutex> guard(mLocalBlobMutex);
        localBlobs = mLocalBlobs.size();
        taskCounts = mTaskLocalBlobCounts.size();
    }
    {
        std::lock_guard<std::mutex> guard(mFullShuffleBlobMutex);
        fullBlobs = mFullShuffleBlobs.size();
        toSwap = mShuffleBlobsToSwapCount;
    }
    {
        std::lock_guard<std::mutex> guard(mTaskFlushMutex);
        flushEntries = mTaskFlushEntries.size();
    }
    {
        std::lock_guard<std::mutex> guard(mRotationMutex);
        rotation = mRotationShuffleBlobs.size();
    }
    {
        std::shared_lock<std::shared_mutex> guard(mBagIdEntriesLock);
        bagIds = mBagIdEntries.size();
    }
    {
        std::lock_guard<std::mutex> guard(mBroadcastMutex);
        broadcasts = mBroadcastVariables.size();
    }
    RYX_LOG_INFO("Size of applications map: " << applications);
    RYX_LOG_INFO("Size of global shuffle blobs: " << globalBlobs);
    RYX_LOG_INFO("Size of global shuffle blobs to update meta: " << toUpdateMeta);
    RYX_LOG_INFO("Size of local blobs: " << localBlobs);
    RYX_LOG_INFO("Size of counting task blobs: " << taskCounts);
    RYX_LOG_INFO("Size of full shuffle blobs: " << fullBlobs);
    RYX_LOG_INFO("Size of full shuffle blobs to swap: " << toSwap);
    RYX_LOG_INFO("Size of task flush flags: " << flushEntries);
    RYX_LOG_INFO("Size of task flush rpc context: " << flushEntries);
    RYX_LOG_INFO("Size of rotation buffer shuffle blobs: " << rotation);
    RYX_LOG_INFO("Size of bag id entries: " << bagIds);
    RYX_LOG_INFO("Size of broadcast variables map: " << broadcasts);
}

// Replaces any existing record of name, whose reference is released after the guard. A COMPLETE
// type sets the fetched count to the number of block sizes, any other type to 0; without info the
// record has no blocks. Returns 0, or an error code when the record cannot be made.
uint32_t BlobManager::AddBroadcastVariable(const std::string &name, const Ref<BroadcastBlockInfo> &info, int type)
{
    Ref<BroadcastCacheInfo> replaced;
    std::lock_guard<std::mutex> guard(mBroadcastMutex);
    auto found = mBroadcastVariables.find(name);
    if (found != mBroadcastVariables.end()) {
        RYX_LOG_WARN("broadcast variable: " << name << " already exists.");
        replaced = std::move(found->second);
        mBroadcastVariables.erase(found);
    }
    auto record = common::MakeRefOrFault<BroadcastCacheInfo>();
    if (!record) {
        RYX_LOG_ERROR("Failed to new BroadcastCacheInfoPtr.");
        return 2040007;
    }
    if (info) {
        record->mBmIds = info->mBmIds;
        record->mSizes = info->mSizes;
    }
    record->mFetchedCount = type == BroadcastCacheInfo::COMPLETE ? static_cast<uint32_t>(record->mSizes.size()) : 0;
    record->mFetchState = static_cast<int8_t>(type);
    mBroadcastVariables.emplace(name, std::move(record));
    return 0;
}

// Returns the record of name. On a miss with create set, a placeholder is inserted so later
// lookups find it; a miss returns an empty Ref in both cases.
Ref<BroadcastCacheInfo> BlobManager::GetBroadcastVariable(const std::string &name, bool create)
{
    std::lock_guard<std::mutex> guard(mBroadcastMutex);
    auto found = mBroadcastVariables.find(name);
    if (found != mBroadcastVariables.end()) {
        return found->second;
    }
    if (create) {
        auto placeholder = common::MakeRefOrFault<BroadcastCacheInfo>();
        if (!placeholder) {
            RYX_LOG_ERROR("New BroadcastCacheInfoPtr failed, return null");
        } else {
            mBroadcastVariables.emplace(name, std::move(placeholder));
        }
    }
    return Ref<BroadcastCacheInfo>();
}

// Returns 0 when no record came back, a stored state above FETCHING as it is, and otherwise
// FETCHING, registering context when wait is set. The record's lock stays held while the context
// is queued, so a state change made under that lock cannot fall between the check and the
// registration.
int BlobManager::GetBroadcastVariableState(const std::string &name, Ref<BroadcastCacheInfo> &out,
                                           const ContextPtr &context, bool wait)
{
    out = GetBroadcastVariable(name, true);  // mBroadcastMutex is released here
    if (!out) {
        return 0;
    }
    std::unique_lock<std::shared_mutex> recordGuard(out->mLock);
    if (out->mFetchState > BroadcastCacheInfo::FETCHING) {
        return out->mFetchState;
    }
    if (wait) {
        // mBroadcastWaitingContexts is guarded by mGlobalShuffleBlobsLock, taken here inside the
        // record's lock.
        std::unique_lock<std::shared_mutex> waitingGuard(mGlobalShuffleBlobsLock);
        mBroadcastWaitingContexts[name].push_back(context);
    }
    return BroadcastCacheInfo::FETCHING;
}

// Reports only COMPLETE or FETCHING; a FAILED record and a null record both read as FETCHING.
int BlobManager::GetBroadcastFetchState(const Ref<BroadcastCacheInfo> &info)
{
    if (!info) {
        return BroadcastCacheInfo::FETCHING;
    }
    std::shared_lock<std::shared_mutex> guard(info->mLock);
    return info->mFetchState == BroadcastCacheInfo::COMPLETE ? BroadcastCacheInfo::COMPLETE
                                                             : BroadcastCacheInfo::FETCHING;
}

// Counts one successful block per call; when the count reaches the block count the record turns
// COMPLETE. Example: with 3 blocks, three successes make it COMPLETE, while a failure at any point
// sets FAILED. The first success stamps mFirstFetchTime. Returns success, or false for a null
// record or an index past the last block.
bool BlobManager::MarkBroadcastBlockFetched(const std::string &name, const Ref<BroadcastCacheInfo> &info,
                                            uint32_t blockIndex, bool success)
{
    if (!info) {
        RYX_LOG_ERROR("Broadcast variable " << name << " not exist.");
        return false;
    }
    // The block count comes from mBmIds, read before the record lock is taken.
    const size_t blocks = info->mBmIds.size();
    if (blockIndex >= blocks) {
        RYX_LOG_ERROR("Broadcast variable " << name << " has no block " << blockIndex << " max block id is " << blocks);
        return false;
    }
    std::unique_lock<std::shared_mutex> guard(info->mLock);
    if (success) {
        if (info->mFirstFetchTime == 0) {
            info->mFirstFetchTime = MonotonicNanos();
        }
        ++info->mFetchedCount;
        // A failed variable stays failed.
        if (info->mFetchedCount == blocks && info->mFetchState != BroadcastCacheInfo::FAILED) {
            info->mFetchState = BroadcastCacheInfo::COMPLETE;
        }
    } else {
        info->mFetchState = BroadcastCacheInfo::FAILED;
    }
    return success;
}

// Moves all contexts waiting on name into out and drops the entry; info is only checked for null.
void BlobManager::TakeBroadcastWaitingContexts(const std::string &name, const Ref<BroadcastCacheInfo> &info,
                                               std::vector<ContextPtr> &out)
{
    if (!info) {
        RYX_LOG_ERROR("Broadcast variable " << name << " not exist.");
        return;
    }
    std::unique_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
    auto found = mBroadcastWaitingContexts.find(name);
    if (found != mBroadcastWaitingContexts.end()) {
        found->second.swap(out);
        mBroadcastWaitingContexts.erase(found);
    }
}

// Removes the application's broadcast records, chosen by IsBroadcastKeyOf, then its waiting
// contexts, each under its own lock, and replies to those contexts with APP_GONE and no message
// after both locks are released.
void BlobManager::CleanApplicationBroadcastVariables(const std::string &appName)
{
    std::vector<Ref<BroadcastCacheInfo>> dropped;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(mBroadcastMutex);
        for (auto it = mBroadcastVariables.begin(); it != mBroadcastVariables.end();) {
            if (IsBroadcastKeyOf(it->first, appName)) {
                dropped.push_back(std::move(it->second));
                it = mBroadcastVariables.erase(it);
                ++count;
            } else {
                ++it;
            }
        }
    }
    // No fetch task answers a request for a variable that is gone: the clean does.
    std::vector<ContextPtr> waiting;
    {
        std::unique_lock<std::shared_mutex> guard(mGlobalShuffleBlobsLock);
        for (auto it = mBroadcastWaitingContexts.begin(); it != mBroadcastWaitingContexts.end();) {
            if (IsBroadcastKeyOf(it->first, appName)) {
                waiting.insert(waiting.end(), it->second.begin(), it->second.end());
                it = mBroadcastWaitingContexts.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &context : waiting) {
        (void)common::RpcEngine::SyncRpcReply(common::BROADCAST_BLOCK_BATCH_FETCH, context, APP_GONE, nullptr, 0, 0);
    }
    RYX_LOG_INFO("Number of broadcast variables cleaned: " << count);
}

// Frees each block's memory object in namespace ns while mBroadcastMutex is held, then removes the
// record even when some frees failed; an unknown name only logs a warning.
void BlobManager::RemoveBroadcastVariable(const std::string &name, const std::string &ns)
{
    Ref<BroadcastCacheInfo> dropped;
    std::lock_guard<std::mutex> guard(mBroadcastMutex);
    auto found = mBroadcastVariables.find(name);
    if (found == mBroadcastVariables.end()) {
        RYX_LOG_WARN("broadcast variable " << name << " not exists.");
        return;
    }
    for (const auto &bmId : found->second->mBmIds) {
        if (BmServerFree(bmId.c_str(), 0, ns.c_str()) != 0) {
            // The binding has logged the failure; add its thread's error text when it left one.
            const char *message = BmServerGetLastErrorMessage();
            if (message != nullptr && message[0] != '\0') {
                RYX_LOG_ERROR(message);
            }
        }
    }
    dropped = std::move(found->second);
    mBroadcastVariables.erase(found);
    RYX_LOG_INFO("Broadcast variable " << name << " is cleared.");
}

}  // namespace ryx::quarn
