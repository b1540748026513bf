/*
 * Keeps blob records keyed by blob id in a table behind a reader-writer lock, with a separate lock
 * on each record; both locks are created in constructors and destroyed in destructors. Lookups
 * return counted references, and removals move records out under the lock so their last references
 * are dropped after it is released.
 */
#include "quarn/sdk/shuffle/base/index_cache.h"

#include "common/util/log_line.h"

namespace ryx::quarn {

namespace {

// Scoped shared hold: locks in the constructor and unlocks when the scope ends, including early
// returns.
class ReadLock {
public:
    explicit ReadLock(pthread_rwlock_t &lock) : mLock(lock) { pthread_rwlock_rdlock(&mLock); }
    ~ReadLock() { pthread_rwlock_unlock(&mLock); }

private:
    pthread_rwlock_t &mLock;
};

// Scoped exclusive hold, with the same scope rule as ReadLock.
class WriteLock {
public:
    explicit WriteLock(pthread_rwlock_t &lock) : mLock(lock) { pthread_rwlock_wrlock(&mLock); }
    ~WriteLock() { pthread_rwlock_unlock(&mLock); }

private:
    pthread_rwlock_t &mLock;
};

}  // namespace

BlobInfo::BlobInfo(const std::string &bmId, uint64_t size, AggregateType type)
    : mBmId(bmId), mSize(size), mAggregateType(type)
{
    pthread_rwlock_init(&mLock, nullptr);
}

BlobInfo::~BlobInfo()
{
    pthread_rwlock_destroy(&mLock);
}

IndexCache::IndexCache()
{
    pthread_rwlock_init(&mLock, nullptr);
}

IndexCache::~IndexCache()
{
    pthread_rwlock_destroy(&mLock);
}

common::Ref<BlobInfo> IndexCache::GenerateBlobInfo(const std::string &bmId, uint64_t size, AggregateType type)
{
    common::Ref<BlobInfo> info = common::MakeRef<BlobInfo>(bmId, size, type);
    if (info == nullptr) {
        RYX_LOG_ERROR("Failed to new BlobInfoPtr.");
    }
    return info;
}

common::RyxResult IndexCache::InsertBlobRecord(uint64_t blobId, const std::string &bmId, uint64_t size,
                                               AggregateType type, const std::string &taskKey)
{
    common::Ref<BlobInfo> blobInfo = GenerateBlobInfo(bmId, size, type);
    if (blobInfo == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "blobInfo");
        return common::RYX_ERR_NULLPTR;
    }
    blobInfo->mTaskKey = taskKey;
    common::Ref<BlobInfo> existing;
    {
        WriteLock guard(mLock);
        // emplace leaves an existing record in place; the old record is copied out so the warning
        // is logged after the lock is released.
        auto inserted = mTable.emplace(blobId, blobInfo);
        if (!inserted.second) {
            existing = inserted.first->second;
        }
    }
    if (existing != nullptr) {
        RYX_LOG_WARN("Already exist record for blobId " << blobId << " with bmId " << existing->mBmId);
    }
    return 0;
}

common::Ref<BlobInfo> IndexCache::GetBlobInfo(uint64_t blobId)
{
    ReadLock guard(mLock);
    auto it = mTable.find(blobId);
    return it == mTable.end() ? common::Ref<BlobInfo>() : it->second;
}

void IndexCache::RemoveBlobInfo(uint64_t blobId)
{
    // Declared before the guard, so it is destroyed after the guard unlocks and the record's
    // destructor runs outside the lock.
    common::Ref<BlobInfo> dropped;  // destroyed after the lock is left
    WriteLock guard(mLock);
    auto it = mTable.find(blobId);
    if (it != mTable.end()) {
        dropped = std::move(it->second);
        mTable.erase(it);
    }
}

void IndexCache::CleanTable()
{
    // Swapping empties the table under the lock; the old records are destroyed with dropped after
    // the guard has released it.
    std::unordered_map<uint64_t, common::Ref<BlobInfo>> dropped;
    WriteLock guard(mLock);
    dropped.swap(mTable);
}

bool IndexCache::IsLocalBlobNeedSort(uint64_t blobId, void *&address, uint64_t &size)
{
    // An unknown id returns before the outputs are touched.
    common::Ref<BlobInfo> info = GetBlobInfo(blobId);
    if (info == nullptr) {
        return false;
    }
    ReadLock guard(mLock);
    if (info->mAggregateType == SORT) {
        address = info->mAddress;
        size = info->mSize;
        return true;
    }
    address = nullptr;
    return false;
}

}  // namespace ryx::quarn
