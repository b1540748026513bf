/*
 * Keeps one process-wide map from namespace name to token behind a reader-writer lock, created
 * lazily by GetInstance. Creation is double-checked: a lock-free acquire load serves the fast
 * path, and a spin flag lets exactly one thread construct and publish the map while the others
 * wait and then see it. Lookups and token checks share the read lock, while Put, Erase and Clear
 * take it exclusively.
 */
#include "quarn/server/big_memory/ns_token_server.h"

#include <new>

#include "common/util/log_line.h"

namespace ryx::common {

namespace {

// Holds the map's count for the life of the process; written once, under
// the spin flag.
NsTokenMapPtr gInstance;
// Non-null once the map exists. The release store after construction pairs with the acquire loads,
// so a reader that sees the pointer also sees a fully built map.
std::atomic<NsTokenMap *> gPublished{nullptr};
// Set to 1 while a thread is inside creation; the other threads spin until it returns to 0.
std::atomic<uint8_t> gCreating{0};

class ReadGuard {
public:
    explicit ReadGuard(pthread_rwlock_t &lock) : mLock(lock) { pthread_rwlock_rdlock(&mLock); }
    ~ReadGuard() { pthread_rwlock_unlock(&mLock); }

private:
    pthread_rwlock_t &mLock;
};

class WriteGuard {
public:
    explicit WriteGuard(pthread_rwlock_t &lock) : mLock(lock) { pthread_rwlock_wrlock(&mLock); }
    ~WriteGuard() { pthread_rwlock_unlock(&mLock); }

private:
    pthread_rwlock_t &mLock;
};

}  // namespace

// Starts with a bucket count of 1; the table grows as entries arrive.
NsTokenMap::NsTokenMap() : mTokenMap(1)
{
    pthread_rwlock_init(&mLock, nullptr);
}

NsTokenMap::~NsTokenMap()
{
    pthread_rwlock_destroy(&mLock);
}

NsTokenMapPtr NsTokenMap::GetInstance()
{
    NsTokenMap *map = gPublished.load(std::memory_order_acquire);
    if (map == nullptr) {
        while (gCreating.exchange(1, std::memory_order_acquire) != 0) {
        }
        // Checks again under the flag, because another thread may have published the map while
        // this one spun.
        map = gPublished.load(std::memory_order_acquire);
        if (map == nullptr) {
            map = new (std::nothrow) NsTokenMap();
            // On failure nothing is published and the flag is still cleared, so a later call tries
            // again; this call returns an empty reference.
            if (map == nullptr) {
                RYX_LOG_ERROR("New NsTokenMapPtr failed, gInstance is null.");
            } else {
                gInstance = map;
                gPublished.store(map, std::memory_order_release);
            }
        }
        gCreating.store(0, std::memory_order_release);
    }
    return NsTokenMapPtr(map);
}

uint32_t NsTokenMap::Put(const std::string &nsName, const std::string &token)
{
    WriteGuard guard(mLock);
    if (!mTokenMap.emplace(nsName, token).second) {
        RYX_LOG_WARN("Already exist token for ns " << nsName);
    }
    return 0;
}

bool NsTokenMap::Get(const std::string &nsName, std::string &token)
{
    ReadGuard guard(mLock);
    auto it = mTokenMap.find(nsName);
    if (it == mTokenMap.end()) {
        return false;
    }
    token = it->second;
    return true;
}

void NsTokenMap::Erase(const std::string &nsName)
{
    WriteGuard guard(mLock);
    mTokenMap.erase(nsName);
}

void NsTokenMap::Clear()
{
    WriteGuard guard(mLock);
    mTokenMap.clear();
}

uint32_t NsTokenMap::CheckToken(const std::string &nsName, const std::string &token)
{
    bool same;
    {
        ReadGuard guard(mLock);
        auto it = mTokenMap.find(nsName);
        // The lock is dropped before logging. Example: with no entry for the name, an empty token
        // passes and "abc" fails.
        same = it == mTokenMap.end() ? token.empty() : it->second == token;
    }
    if (!same) {
        RYX_LOG_ERROR("Invalid token, don't match for " << nsName);
        return 1;
    }
    return 0;
}

}  // namespace ryx::common
