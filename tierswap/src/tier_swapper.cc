/*
 * Keeps one swapper per name in a process-wide map guarded by gMutex, creating an NVMe file
 * swapper on the first request for a name. It also builds the process-wide TsUId record on first
 * use, guarded by a spin flag.
 */
#include "tierswap/src/tier_swapper.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <new>

#include "tierswap/src/filesystem/nvme_file_swapper.h"
#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap {

std::map<std::string, TierSwapper *> TierSwapper::gInstances;
std::mutex TierSwapper::gMutex;

const char *TsTypeName(int32_t type)
{
    switch (type) {
        case TS_TYPE_NVME_FILE:
            return "nvmeFile";
        case TS_TYPE_NVME_RAW:
            return "nvmeRaw";
        default:
            return "";
    }
}

TierSwapper::TierSwapper(const std::string &name) : mName(name)
{
    // The options record starts all zero.
    std::memset(&mOptions, 0, sizeof(mOptions));
}

TierSwapper *TierSwapper::Instance(int32_t type, const std::string &name)
{
    if (name.empty()) {
        TS_LOG_E("Empty swapper name.");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gInstances.find(name);
    if (it != gInstances.end()) {
        // An existing swapper is returned whatever type is asked for.
        return it->second;
    }
    if (type != TS_TYPE_NVME_FILE) {
        TS_LOG_E("Unknown media type< " << TsTypeName(type) << "> with name<" << name << ">.");
        return nullptr;
    }
    TierSwapper *swapper = new (std::nothrow) NVMeFileSwapper(name);
    if (swapper == nullptr) {
        TS_LOG_E("Failed to new NVMeFileSwapper " << name << "for " << TsTypeName(type) << ", probably out of memory");
        return nullptr;
    }
    gInstances.emplace(name, swapper);
    return swapper;
}

void TierSwapper::Unregister(TierSwapper *swapper)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gInstances.find(swapper->Name());
    // Comparing the pointer leaves a different swapper registered under the same name in place.
    if (it != gInstances.end() && it->second == swapper) {
        gInstances.erase(it);
    }
}

namespace {
std::atomic<TsUId *> gUIdInstance{nullptr};
std::atomic<uint8_t> gUIdLock{0};
}  // namespace

TsUId *TsUId::Instance()
{
    TsUId *uid = gUIdInstance.load(std::memory_order_acquire);
    if (uid != nullptr) {
        return uid;
    }
    // Spins until this thread sets the flag; acquire ordering lets the re-check below see a record
    // published by an earlier holder.
    while (gUIdLock.exchange(1, std::memory_order_acquire) != 0) {
    }
    uid = gUIdInstance.load(std::memory_order_relaxed);
    if (uid == nullptr) {
        uid = new (std::nothrow) TsUId();
        if (uid != nullptr) {
            struct timeval tv {};
            gettimeofday(&tv, nullptr);
            uid->createSeconds = static_cast<uint64_t>(tv.tv_sec);
            // The release store publishes createSeconds together with the pointer, so the
            // lock-free fast path above never sees a half-built record; on allocation failure
            // nothing is stored and a later call tries again.
            gUIdInstance.store(uid, std::memory_order_release);
        }
    }
    gUIdLock.store(0, std::memory_order_release);
    return uid;
}

}  // namespace ryx::tierswap
