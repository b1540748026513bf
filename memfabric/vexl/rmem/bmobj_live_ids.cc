// The ids this node handed out and no free has taken back. Zones lie in
// memory that clients map, so the id check asks this set before it reads a
// zone. Its lock is taken alone.
#include <stdint.h>
#include <string.h>

#include <array>
#include <mutex>
#include <new>
#include <set>

#include "memfabric/vexl/rmem/bmobj_meta.h"

namespace {

using IdBytes = std::array<uint8_t, BM_INNER_ID_SIZE>;

std::mutex gLiveLock;
std::set<IdBytes> gLiveIds;

IdBytes BytesOf(const BmInnerId *innerId)
{
    IdBytes bytes;
    memcpy(bytes.data(), innerId, bytes.size());
    return bytes;
}

}  // namespace

extern "C" int BmLiveIdAdd(const BmInnerId *innerId)
{
    if (innerId == nullptr) {
        return BM_ERR_FAIL;
    }
    IdBytes bytes = BytesOf(innerId);
    std::lock_guard<std::mutex> guard(gLiveLock);
    try {
        gLiveIds.insert(bytes);
    } catch (const std::bad_alloc &) {
        return BM_ERR_NO_BUFFER;
    }
    return BM_OK;
}

extern "C" void BmLiveIdRemove(const BmInnerId *innerId)
{
    if (innerId == nullptr) {
        return;
    }
    IdBytes bytes = BytesOf(innerId);
    std::lock_guard<std::mutex> guard(gLiveLock);
    gLiveIds.erase(bytes);
}

extern "C" int BmLiveIdContains(const BmInnerId *innerId)
{
    if (innerId == nullptr) {
        return 0;
    }
    IdBytes bytes = BytesOf(innerId);
    std::lock_guard<std::mutex> guard(gLiveLock);
    return gLiveIds.count(bytes) != 0 ? 1 : 0;
}
