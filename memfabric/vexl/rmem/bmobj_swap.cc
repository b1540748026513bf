// The swap engine's binding, its one instance and the wrappers over it.
#include "memfabric/vexl/rmem/bmobj_swap.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/utils/algs/mf_dynamic_load.h"
#include "memfabric/vexl/rmem/bm_server.h"
#include "tierswap/src/capi/tierswap_api.h"

// The options and the completion record must keep the swap engine's binary layout. These asserts
// stop a build against headers whose sizes or offsets differ.
static_assert(sizeof(_ts_option_) == 4116, "swapper options");
static_assert(offsetof(_swap_completion_rec_, usrCtx) == 8 && offsetof(_swap_completion_rec_, size) == 40 &&
                  offsetof(_swap_completion_rec_, status) == 46,
              "completion record");

// The names pair with TierswapOps fields by position, because that struct is loaded as an array of
// BM_TIERSWAP_OPS_NUM pointers. Reordering one list requires reordering the other.
const char *const g_dlName[BM_TIERSWAP_OPS_NUM] = {
    "TierSwapInitLog",     "TierSwapCreate",       "TierSwapDestroy",         "TierSwapRegisterSwapCompletionHandler",
    "TierSwapInitialize",  "TierSwapUnInitialize", "TierSwapCreateNamespace", "TierSwapRemoveNamespace",
    "TierSwapAsyncAlloc",  "TierSwapAsyncWrite",   "TierSwapAsyncWrite2",     "TierSwapAsyncRead",
    "TierSwapAsyncRemove",
};

namespace {

// The swap engine lies beside the fabric's library (a node's lib/mf), which
// the loader's search need not include: its path, not its name. A program
// that has the fabric linked in finds it by name, as the loader searches.
std::string TierswapPath()
{
    // dladdr on a function of this library yields the file it was loaded from. For example, a file
    // a/b/libself.so gives the candidate a/b/ plus BM_TIERSWAP_LIB. When no such file exists, or
    // the name has no slash, the bare name is returned for the loader to search.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void *>(&BMInitTierswapModule), &self) != 0 && self.dli_fname != nullptr) {
        std::string own = self.dli_fname;
        size_t slash = own.rfind('/');
        if (slash != std::string::npos) {
            std::string beside = own.substr(0, slash + 1) + BM_TIERSWAP_LIB;
            if (access(beside.c_str(), F_OK) == 0) {
                return beside;
            }
        }
    }
    return BM_TIERSWAP_LIB;
}

struct TierswapOps {
    int (*initLog)(TsLogFunc);
    int (*create)(_ts_type_, const char *, uint64_t *);
    void (*destroy)(uint64_t *);
    uint64_t (*registerHandler)(uint64_t, TsCompletionFunc, uint64_t);
    int (*initialize)(uint64_t, _ts_option_);
    void (*unInitialize)(uint64_t, uint64_t);
    int (*createNamespace)(uint64_t, const char *, uint16_t *);
    int (*removeNamespace)(uint64_t, const char *);
    int (*asyncAlloc)(uint64_t, uint16_t, uint64_t, uint32_t);
    int (*asyncWrite)(uint64_t, uint16_t, uint64_t, uint64_t, uint32_t);
    int (*asyncWrite2)(uint64_t, uint64_t, uint64_t, uint32_t, uint64_t, uint32_t);
    int (*asyncRead)(uint64_t, uint64_t, uint64_t, uint64_t, uint32_t);
    int (*asyncRemove)(uint64_t, uint64_t, uint64_t);
};
static_assert(sizeof(TierswapOps) == BM_TIERSWAP_OPS_NUM * sizeof(void *), "one slot per name");

// This is the single swap instance: the engine handle, the handle of the registered completion
// handler, the media type, the completion function, and the heap options it was initialized with.
// The options are freed by a failed start or by exit.
struct TierswapInstance {
    const char *name = BM_TIERSWAP_NAME;
    uint64_t swap = 0;
    uint64_t handlerHandle = 0;
    uint32_t mediaType = 0;
    TsCompletionFunc completion = nullptr;
    _ts_option_ *options = nullptr;
};

// The user context the completion handler is registered with.
constexpr uint64_t COMPLETION_CTX = 0x4d46u;

TierswapOps g_TierswapOps;
TierswapInstance g_TierswapInstance;
// The flag is set only after the instance has fully started and is cleared first at exit. Every
// wrapper checks it before touching g_TierswapOps.
std::atomic<bool> g_tierswapInitFlag{false};
// This lock serializes start and exit, so concurrent starts cannot load the library or create the
// instance twice.
std::mutex gInitLock;

void TierswapLog(int level, const char *text)
{
    MF_GlogOther(level, text);
}

long long SwapHandle()
{
    return static_cast<long long>(g_TierswapInstance.swap);
}

// The options: the registration's directory when it names one, else the
// configured list.
int FillOptions(_ts_option_ *options)
{
    memset(options, 0, sizeof(*options));
    // A nonempty swapDir in the watermark info takes precedence over the configured tierswap path
    // list.
    const char *paths = g_MFWaterMarkInfo.swapDir[0] != '\0' ? g_MFWaterMarkInfo.swapDir : MfConfigGetTierswapPath();
    size_t len = strnlen(paths, sizeof(options->paths));
    // A path string that would fill the whole field is refused, so the zeroed options always keep
    // a terminating byte after the copied text.
    if (len >= sizeof(options->paths)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy tierswap path failed.");
        return -1;
    }
    memcpy(options->paths, paths, len);
    options->buckSize = BM_TIERSWAP_BUCK_KB;
    options->swapQueueCapacityPerPath = MfConfigGetTierswapQueueCap();
    options->swapThreadCpuIdStartIndex = -1;
    options->swapHarvestThreadCpuIdStartIndex = -1;
    options->swapTaskObjectPoolSize = MfConfigGetTierswapTaskPoolSize();
    options->maxAioFlyRequestCountPerThread = MfConfigGetTierswapMaxAioCount();
    return 0;
}

void CompletionAdapter(const _swap_completion_rec_ *rec, uint64_t usrCtx)
{
    // This adapts the engine's completion signature to TierSwapCompletionCB, which does not use
    // the registered context value.
    TierSwapCompletionCB(rec, usrCtx);
}

int StartInstance()
{
    // The order is fixed: logging first, then create, then registering the completion handler,
    // then initialize. Registration and initialize both need the handle that create writes into
    // g_TierswapInstance.swap.
    int ret = g_TierswapOps.initLog(TierswapLog);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm init tierswap log failed, ret(%d).", ret);
        return -1;
    }
    auto *options = static_cast<_ts_option_ *>(malloc(sizeof(_ts_option_)));
    if (options == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm init tierswap module malloc mem failed.");
        return -1;
    }
    if (FillOptions(options) != 0) {
        free(options);
        return -1;
    }
    g_TierswapInstance.options = options;
    g_TierswapInstance.mediaType = MfConfigGetTierswapMediaType();
    g_TierswapInstance.completion = CompletionAdapter;
    ret = g_TierswapOps.create(static_cast<_ts_type_>(g_TierswapInstance.mediaType), g_TierswapInstance.name,
                               &g_TierswapInstance.swap);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap create instance failed ,ret(%d).", ret);
    } else {
        // A returned handle of 0 counts as a failed registration. Since no code comes back, 0 is
        // what gets logged.
        g_TierswapInstance.handlerHandle =
            g_TierswapOps.registerHandler(g_TierswapInstance.swap, g_TierswapInstance.completion, COMPLETION_CTX);
        if (g_TierswapInstance.handlerHandle == 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap register instance callback failed ,ret(%lld).", 0LL);
            ret = -1;
        } else {
            // initialize takes the options by value. The heap block stays with the instance until
            // exit or a failed start frees it.
            _ts_option_ copy = *options;
            ret = g_TierswapOps.initialize(g_TierswapInstance.swap, copy);
            if (ret != 0) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap initialize instance failed ,ret(%d).", ret);
            }
        }
        if (ret != 0) {
            // The instance is not running; a later start makes it again.
            g_TierswapOps.destroy(&g_TierswapInstance.swap);
        }
    }
    // Any failure after the options were filled frees them and clears the pointer. The init flag
    // is still false, so a later call can retry the whole start.
    if (ret != 0) {
        free(options);
        g_TierswapInstance.options = nullptr;
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int BmTierswapIsUp(void)
{
    return g_tierswapInitFlag.load() ? 1 : 0;
}

extern "C" int BMInitTierswapModule(void)
{
    std::lock_guard<std::mutex> hold(gInitLock);
    // A start after a successful one returns 0 without reloading or recreating anything.
    if (g_tierswapInitFlag.load()) {
        return 0;
    }
    // Every named symbol is loaded into g_TierswapOps. On failure the table is reset to all null,
    // so no half-loaded set of functions is kept.
    if (MfDynamicLoadOps(TierswapPath().c_str(), g_dlName, BM_TIERSWAP_OPS_NUM,
                         reinterpret_cast<void **>(&g_TierswapOps), sizeof(g_TierswapOps)) != 0) {
        g_TierswapOps = TierswapOps();
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm init tierswap module load ops failed.");
        return -1;
    }
    if (StartInstance() != 0) {
        return -1;
    }
    // The flag is set last, under the lock, so wrappers see the module as up only once the
    // instance is usable.
    g_tierswapInitFlag.store(true);
    return 0;
}

extern "C" void BMExitTierswapModule(void)
{
    std::lock_guard<std::mutex> hold(gInitLock);
    if (!g_tierswapInitFlag.load()) {
        return;
    }
    // The flag is cleared before teardown, so later wrapper calls see the module as down.
    // unInitialize receives the handler handle registered at start.
    g_tierswapInitFlag.store(false);
    g_TierswapOps.unInitialize(g_TierswapInstance.swap, g_TierswapInstance.handlerHandle);
    g_TierswapOps.destroy(&g_TierswapInstance.swap);
    free(g_TierswapInstance.options);
    // Resetting to defaults means a later BMInitTierswapModule builds a fresh instance.
    g_TierswapInstance = TierswapInstance();
}

extern "C" int BmSwapWaitInit(BmSwapWait *wait)
{
    memset(wait, 0, sizeof(*wait));
    // The result starts at -1 and is replaced by the completion's status when the completion
    // arrives.
    wait->result = -1;
    if (sem_init(&wait->sem, 0, 0) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf init lwtSem failed(%d).", errno);
        return -1;
    }
    return 0;
}

extern "C" int32_t BmSwapWaitFor(BmSwapWait *wait)
{
    // Waits interrupted by a signal are retried. Any other semaphore error returns -1 without the
    // completion's result.
    while (sem_wait(&wait->sem) != 0) {
        if (errno != EINTR) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Mf down lwtSem failed(%d).", errno);
            return -1;
        }
    }
    return wait->result;
}

extern "C" void BmSwapWaitDestroy(BmSwapWait *wait)
{
    (void)sem_destroy(&wait->sem);
}

// usrCtx carries the BmSwapWait pointer that a request passed as its context. A zero context, or a
// null record, is ignored.
extern "C" void TierSwapCompletionCB(const void *record, uint64_t)
{
    const auto *rec = static_cast<const _swap_completion_rec_ *>(record);
    if (rec == nullptr || rec->usrCtx == 0) {
        return;
    }
    auto *wait = reinterpret_cast<BmSwapWait *>(static_cast<uintptr_t>(rec->usrCtx));
    // Besides the result, the record's buckId goes to value and its size goes to status.
    wait->value = rec->buckId;
    wait->status = static_cast<int32_t>(rec->size);
    // The whole word: a failure flag stays non-zero whatever its sign.
    wait->result = static_cast<int32_t>(rec->status);
    // When a done callback is set, it is called instead of posting the semaphore, so a
    // BmSwapWaitFor on that wait would not wake.
    if (wait->done != nullptr) {
        wait->done(wait->result, wait);
        return;
    }
    if (sem_post(&wait->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf up lwtSem failed(%d).", errno);
    }
}

extern "C" int BmCreateTierswapNameSpaceMade(const char *name, uint16_t *swapNsId, uint8_t *made)
{
    *made = 0;
    *swapNsId = 0;
    // While the module is down this returns 0 with made 0 and id 0. The made flag is what tells a
    // created namespace apart from a skipped one.
    if (!g_tierswapInitFlag.load()) {
        return 0;
    }
    int ret = g_TierswapOps.createNamespace(g_TierswapInstance.swap, name, swapNsId);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap create namespace return failed(%d), swap(%lld), name(%s).", ret,
                     SwapHandle(), name);
        return ret;
    }
    *made = 1;
    return 0;
}

// This form is for callers that do not need to know whether a namespace was actually made.
extern "C" int BmCreateTierswapNameSpace(const char *name, uint16_t *swapNsId)
{
    uint8_t made = 0;
    return BmCreateTierswapNameSpaceMade(name, swapNsId, &made);
}

extern "C" int BmRemoveTierswapNameSpace(const char *name)
{
    // With the module down there is nothing to remove, and this counts as success.
    if (!g_tierswapInitFlag.load()) {
        return 0;
    }
    int ret = g_TierswapOps.removeNamespace(g_TierswapInstance.swap, name);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap remove namespace return failed(%d), swap(%lld), name(%s).", ret,
                     SwapHandle(), name);
    }
    return ret;
}

namespace {

// Returns true, after a log, when the module is down. Each async wrapper then returns -1 without
// calling the engine.
bool DownForAsync(const char *what)
{
    if (g_tierswapInitFlag.load()) {
        return false;
    }
    MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap %s refused, the swap module is not up.", what);
    return true;
}

// Pointers pass to the engine as 64-bit integers. The completion handler casts a nonzero returned
// context back to a BmSwapWait.
uint64_t Ctx(const void *ctx)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx));
}

long long Addr(const void *addr)
{
    return static_cast<long long>(reinterpret_cast<uintptr_t>(addr));
}

}  // namespace

extern "C" int BmWriteTierswapObj(uint16_t swapNsId, const BmSwapData *data, BmSwapWait *wait)
{
    if (DownForAsync("write")) {
        return -1;
    }
    // The wait pointer is the request's context. Its completion fills wait->value with the bucket
    // id and, when no done callback is set, posts wait's semaphore.
    int ret = g_TierswapOps.asyncWrite(g_TierswapInstance.swap, swapNsId, Ctx(wait), Ctx(data->addr), data->size);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap write return failed(%d), swap(%lld), nsId(%hu), data(%lld), size(%u).",
                     ret, SwapHandle(), swapNsId, Addr(data->addr), data->size);
    }
    return ret;
}

extern "C" int BmReadTierswapObj(uint64_t buckId, const BmSwapData *data, BmSwapWait *wait)
{
    if (DownForAsync("read")) {
        return -1;
    }
    // buckId is passed unchanged. The completion arrives through wait, as with a write.
    int ret = g_TierswapOps.asyncRead(g_TierswapInstance.swap, buckId, Ctx(wait), Ctx(data->addr), data->size);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR,
                     "Tierswap read return failed(%d), swap(%lld), buckid(%llu) newBuckId(%llu), data(%lld), size(%u).",
                     ret, SwapHandle(), static_cast<unsigned long long>(buckId),
                     static_cast<unsigned long long>(buckId), Addr(data->addr), data->size);
    }
    return ret;
}

extern "C" int BmWriteTierswapObj2(uint64_t buckId, const BmSwapData *data, void *ctx)
{
    if (DownForAsync("write2")) {
        return -1;
    }
    // Unlike the first write, this one takes a bucket id and data->offset rather than a namespace
    // id. Its ctx reaches TierSwapCompletionCB, which treats any nonzero value as a BmSwapWait.
    int ret =
        g_TierswapOps.asyncWrite2(g_TierswapInstance.swap, buckId, Ctx(ctx), data->offset, Ctx(data->addr), data->size);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR,
                     "Tierswap write2 return failed(%d), swap(%lld), buckId(%lld), offset(%lld), data(%lld), size(%u).",
                     ret, SwapHandle(), static_cast<long long>(buckId), static_cast<long long>(data->offset),
                     Addr(data->addr), data->size);
    }
    return ret;
}

extern "C" int BmAllocTierswapObj(uint16_t swapNsId, void *ctx, uint32_t capacity)
{
    if (DownForAsync("alloc")) {
        return -1;
    }
    // As with the other async calls, a nonzero ctx is read back as a BmSwapWait by the completion
    // handler.
    int ret = g_TierswapOps.asyncAlloc(g_TierswapInstance.swap, swapNsId, Ctx(ctx), capacity);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap alloc obj return failed(%d), swap(%lld), nsId(%hu), capacity(%u).", ret,
                     SwapHandle(), swapNsId, capacity);
    }
    return ret;
}

extern "C" int BmRemoveTierswapObj(uint64_t buckId, void *ctx)
{
    if (DownForAsync("remove")) {
        return -1;
    }
    int ret = g_TierswapOps.asyncRemove(g_TierswapInstance.swap, buckId, Ctx(ctx));
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Tierswap RemoveData return failed(%d), swap(%lld), buckid(%llu) newBuckId(%llu).",
                     ret, SwapHandle(), static_cast<unsigned long long>(buckId),
                     static_cast<unsigned long long>(buckId));
    }
    return ret;
}
