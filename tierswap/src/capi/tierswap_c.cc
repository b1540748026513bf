// The exported functions of the swap engine: flat wrappers over the swapper
// objects. Handles are object addresses; no function throws to its caller.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "chkmem.h"
#include "common/version/version_record.h"
#include "tierswap/src/capi/tierswap_api.h"
#include "tierswap/src/capi/tierswap_def_inner.h"
#include "tierswap/src/tier_swapper.h"
#include "tierswap/src/tierswap_log.h"

using ryx::tierswap::EpHdlAdp;
using ryx::tierswap::gEpHdlMgr;
using ryx::tierswap::TierswapLog;
using ryx::tierswap::TierSwapper;

// The host lays out these records itself, so any change of field order, type or padding must fail
// the build here. 4116 is the 4096-byte paths array plus 4+4+2+2+4 bytes of scalar fields, with
// the last field at 4112.
static_assert(sizeof(_ts_option_) == 4116, "options record shared with the host");
static_assert(offsetof(_ts_option_, maxAioFlyRequestCountPerThread) == 4112, "options record shared with the host");
// usrCtx follows the 8-byte buckId. size follows buckId, usrCtx, two reserved words and data (5 ×
// 8 = 40). status follows size and the 2-byte nsId (40+4+2 = 46).
static_assert(offsetof(_swap_completion_rec_, usrCtx) == 8 && offsetof(_swap_completion_rec_, size) == 40 &&
                  offsetof(_swap_completion_rec_, status) == 46,
              "completion record read by the host");

namespace {
// Makes the zero check, the free and the reset of *swap in TierSwapDestroy one step for concurrent
// callers.
std::mutex gDestroyLock;
// A static empty string whose c_str stays valid across calls; it is the answer for a zero handle.
const std::string EMPTY_TEXT;
// 655360 KiB is 640 MiB; larger bucket sizes are cut to it. MAX_COUNT caps the queue capacity, the
// pool size and the in-flight AIO request count.
constexpr uint32_t MAX_BUCK_SIZE_KB = 655360;
constexpr uint32_t MAX_COUNT = 65536;
constexpr const char *BAD_SWAP = "Invalid param, swap must be correct swap address";

// A handle is the swapper's address. Callers check only for zero; any other value is taken as a
// live swapper.
TierSwapper *AsSwapper(uint64_t swap)
{
    return reinterpret_cast<TierSwapper *>(static_cast<uintptr_t>(swap));
}
}  // namespace

extern "C" {

TIERSWAP_API int TierSwapInitLog(TsLogFunc logFunc)
{
    // This fails only when the logger singleton is absent; the callback, null included, is passed
    // on unchanged.
    TierswapLog *logger = TierswapLog::Instance();
    if (logger == nullptr) {
        return -2;
    }
    logger->SetCallback(logFunc);
    return 0;
}

TIERSWAP_API int TierSwapCreate(_ts_type_ type, const char *name, uint64_t *swap)
{
    if (name == nullptr || swap == nullptr) {
        TS_LOG_E("Invalid param, name or swap is null");
        return -3;
    }
    TierSwapper *swapper = nullptr;
    // Exceptions from Instance are caught so none crosses the C boundary, and they are reported as
    // -2 like a null result.
    try {
        swapper = TierSwapper::Instance(static_cast<int32_t>(type), name);
    } catch (...) {
        swapper = nullptr;
    }
    if (swapper == nullptr) {
        TS_LOG_E("Failed to create swapper");
        return -2;
    }
    *swap = reinterpret_cast<uintptr_t>(swapper);
    return 0;
}

TIERSWAP_API void TierSwapDestroy(uint64_t *swap)
{
    if (swap == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(gDestroyLock);
    if (*swap == 0) {
        TS_LOG_W("Invalid param.");
        return;
    }
    TierSwapper *swapper = AsSwapper(*swap);
    // The swapper is unregistered before deletion, so a later lookup by its name cannot return the
    // freed object.
    TierSwapper::Unregister(swapper);
    delete swapper;
    *swap = 0;
}

TIERSWAP_API uint64_t TierSwapRegisterSwapCompletionHandler(uint64_t swap, TsCompletionFunc handler, uint64_t usrCtx)
{
    // 0 signals failure, because no adapter has address 0.
    if (swap == 0 || handler == nullptr) {
        TS_LOG_E("Invalid param, swap or handler is null");
        return 0;
    }
    auto *adapter = new (std::nothrow) EpHdlAdp(handler, usrCtx);
    if (adapter == nullptr) {
        TS_LOG_E("Failed to new instance for handler context instance.");
        return 0;
    }
    // The adapter's address is the handle given to the host. TierSwapUnInitialize looks it up in
    // gEpHdlMgr before deleting it.
    uint64_t handle = reinterpret_cast<uintptr_t>(adapter);
    try {
        // The lambda holds the raw adapter pointer, which stays valid until TierSwapUnInitialize
        // clears it from the swapper and deletes it. Either the setter or the set insertion may
        // throw; both cases give a 0 result.
        AsSwapper(swap)->SetCompletionHandler(
            [adapter](const ryx::tierswap::_swap_completion_ctx_ &ctx) { adapter->SwapCompletion(ctx); }, handle);
        std::lock_guard<std::mutex> lock(gEpHdlMgr.mutex);
        gEpHdlMgr.handlers.insert(handle);
    } catch (...) {
        TS_LOG_E("Failed to new instance for handler context instance.");
        return 0;
    }
    return handle;
}

TIERSWAP_API int TierSwapInitialize(uint64_t swap, _ts_option_ options)
{
    // Work happens on a zeroed local copy, so any field not set below stays 0 and the caller's
    // record is untouched.
    _ts_option_ copy;
    std::memset(&copy, 0, sizeof(copy));
    // paths must hold a terminator within its 4096 bytes. If strnlen returns 4096 there is none,
    // and strcpy_s never runs.
    bool copied = strnlen(options.paths, sizeof(options.paths)) < sizeof(options.paths) &&
                  strcpy_s(copy.paths, sizeof(copy.paths), options.paths) == 0;
    if (!copied) {
        TS_LOG_E("error to strcopy options.paths");
    } else {
        // Clamping examples: buckSize 1048576 KiB becomes 655360; counts above 65536 become 65536;
        // a CPU start index below -1, such as -5, becomes -1 (no pinning).
        copy.buckSize = options.buckSize > MAX_BUCK_SIZE_KB ? MAX_BUCK_SIZE_KB : options.buckSize;
        copy.swapQueueCapacityPerPath =
            options.swapQueueCapacityPerPath > MAX_COUNT ? MAX_COUNT : options.swapQueueCapacityPerPath;
        copy.swapTaskObjectPoolSize =
            options.swapTaskObjectPoolSize > MAX_COUNT ? MAX_COUNT : options.swapTaskObjectPoolSize;
        copy.maxAioFlyRequestCountPerThread =
            options.maxAioFlyRequestCountPerThread > MAX_COUNT ? MAX_COUNT : options.maxAioFlyRequestCountPerThread;
        copy.swapThreadCpuIdStartIndex =
            options.swapThreadCpuIdStartIndex < -1 ? -1 : options.swapThreadCpuIdStartIndex;
        copy.swapHarvestThreadCpuIdStartIndex =
            options.swapHarvestThreadCpuIdStartIndex < -1 ? -1 : options.swapHarvestThreadCpuIdStartIndex;
    }
    // The handle is checked only after the copy, so a zero handle gives -3 even when paths was
    // bad; -1 for bad paths needs a non-zero handle.
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        return -3;
    }
    if (!copied) {
        return -1;
    }
    TierSwapper *swapper = AsSwapper(swap);
    if (swapper->Initialize(copy) != 0) {
        TS_LOG_E("Failed to initialize swapper.");
        return -1;
    }
    if (swapper->Start() != 0) {
        TS_LOG_E("Failed to start swapper.");
        // A Start failure undoes Initialize, leaving the swapper uninitialised.
        swapper->UnInitialize();
        return -1;
    }
    return 0;
}

TIERSWAP_API void TierSwapUnInitialize(uint64_t swap, uint64_t handlerHandle)
{
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        return;
    }
    TierSwapper *swapper = AsSwapper(swap);
    // Stop runs first so the engine's threads are joined before the files are released and the
    // adapter is deleted below.
    swapper->Stop();
    swapper->UnInitialize();
    {
        std::lock_guard<std::mutex> lock(gEpHdlMgr.mutex);
        // An unknown or already released handle returns here, leaving the swapper's handler alone
        // and freeing nothing; a repeated call with the same handle does nothing further.
        auto it = gEpHdlMgr.handlers.find(handlerHandle);
        if (it == gEpHdlMgr.handlers.end()) {
            return;
        }
        gEpHdlMgr.handlers.erase(it);
    }
    // The swapper must not keep calling the adapter freed here: a later
    // Initialize then refuses until a new registration.
    swapper->ClearCompletionHandlerOf(handlerHandle);
    // The handle was found in the registry, so it is an EpHdlAdp address made by
    // TierSwapRegisterSwapCompletionHandler.
    delete reinterpret_cast<EpHdlAdp *>(static_cast<uintptr_t>(handlerHandle));
}

TIERSWAP_API int TierSwapCreateNamespace(uint64_t swap, const char *name, uint16_t *nsId)
{
    // An empty name is refused just like a null one.
    if (name == nullptr || swap == 0 || nsId == nullptr || name[0] == '\0') {
        TS_LOG_E("Invalid param, name, swap or id is null");
        return -3;
    }
    int32_t ret = -1;
    try {
        // CreateNamespace writes through the reference, so *nsId may change even when -1 is
        // returned. Every non-zero result, including -2 for an exception, reaches the caller as
        // -1.
        ret = AsSwapper(swap)->CreateNamespace(name, *nsId);
    } catch (...) {
        ret = -2;
    }
    if (ret != 0) {
        TS_LOG_E("Failed to create namespace for " << name);
        return -1;
    }
    return 0;
}

TIERSWAP_API int TierSwapRemoveNamespace(uint64_t swap, const char *name)
{
    if (name == nullptr || swap == 0 || name[0] == '\0') {
        TS_LOG_E("Invalid param, name or swap is null");
        return -3;
    }
    try {
        // The result and any exception from RemoveNamespace are dropped; any valid argument gives
        // 0.
        AsSwapper(swap)->RemoveNamespace(name);
    } catch (...) {
    }
    return 0;
}

TIERSWAP_API int TierSwapAsyncAlloc(uint64_t swap, uint16_t nsId, uint64_t usrCtx, uint32_t capacity)
{
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        return -3;
    }
    // Engine codes are folded into -1 here, unlike in TierSwapAsyncRead.
    if (AsSwapper(swap)->AsyncAlloc(nsId, usrCtx, capacity) != 0) {
        TS_LOG_E("Failed to submit async alloc for nsId " << nsId);
        return -1;
    }
    return 0;
}

TIERSWAP_API int TierSwapAsyncWrite(uint64_t swap, uint16_t nsId, uint64_t usrCtx, uint64_t data, uint32_t size)
{
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        return -3;
    }
    if (AsSwapper(swap)->AsyncWrite(nsId, usrCtx, data, size) != 0) {
        TS_LOG_E("Failed to submit async write for nsId " << nsId);
        return -1;
    }
    return 0;
}

TIERSWAP_API int TierSwapAsyncWrite2(uint64_t swap, uint64_t buckId, uint64_t usrCtx, uint32_t offset, uint64_t data,
                                     uint32_t size)
{
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        return -3;
    }
    if (AsSwapper(swap)->AsyncWrite2(buckId, usrCtx, offset, data, size) != 0) {
        TS_LOG_E("Failed to submit async write2 for bucketId " << buckId);
        return -1;
    }
    return 0;
}

TIERSWAP_API int TierSwapAsyncRead(uint64_t swap, uint64_t buckId, uint64_t usrCtx, uint64_t data, uint32_t size)
{
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        return -3;
    }
    // Only the read passes on the engine's own negative code, so the caller can tell, for example,
    // -7 from -9.
    int32_t ret = AsSwapper(swap)->AsyncRead(buckId, usrCtx, data, size);
    if (ret != 0) {
        TS_LOG_E("Failed to submit async read for buckId " << buckId);
        return ret;
    }
    return 0;
}

TIERSWAP_API int TierSwapAsyncRemove(uint64_t swap, uint64_t buckId, uint64_t usrCtx)
{
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        return -3;
    }
    if (AsSwapper(swap)->AsyncRemove(buckId, usrCtx) != 0) {
        TS_LOG_E("Failed to submit async remove for buckId " << buckId);
        return -1;
    }
    return 0;
}

TIERSWAP_API const char *TierSwapGetFilePath(uint64_t swap, uint64_t buckId)
{
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        return EMPTY_TEXT.c_str();
    }
    return AsSwapper(swap)->GetFilePath(buckId).c_str();
}

TIERSWAP_API uint64_t TierSwapGetFileOffset(uint64_t swap, uint64_t buckId)
{
    if (swap == 0) {
        TS_LOG_E(BAD_SWAP);
        // All ones is the same value the swapper's answer uses for an unknown bucket.
        return ~0ULL;
    }
    return AsSwapper(swap)->GetFileOffset(buckId);
}

TIERSWAP_API int TierswapVersion(void)
{
    // The printer's result is returned unchanged.
    return ryx::common::PrintVersionRecord("tierswap", ryx::common::BuildIdForm::SHORT);
}

}  // extern "C"
