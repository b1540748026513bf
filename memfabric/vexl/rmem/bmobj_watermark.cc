// Water marks: the host's callback, the thread that compares the pool's use
// with the marks once a period, and the two conversion registrations.
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/gtm/spa/lva/lva_region.h"
#include "memfabric/vexl/rmem/bm_server.h"
#include "memfabric/vexl/rmem/bmobj_swap.h"

// The registration read by the checker thread; every field the thread reads is written with Store
// and read with Load.
MfWaterMarkInfo g_MFWaterMarkInfo;
MfConvFuncInfo g_MFPathConvInfo;
MfConvFuncInfo g_MFBuckIdConvInfo;

namespace {

constexpr uint32_t DEFAULT_PERIOD_MS = 50;
constexpr uint32_t ALL_NUMA = 255;

// Default capacity source, asking the LVA region for its totals across ALL_NUMA.
int LvaDramCapacity(uint64_t *total, uint64_t *used)
{
    return LvaGetCapacity(0, ALL_NUMA, total, used);
}

// The capacity function the checker calls; tests may replace it, and passing null restores
// LvaDramCapacity.
std::atomic<BmWaterMarkCapacityFunc> gCapacity{LvaDramCapacity};
// Test observability: the last period slept, the number of sleeps completed, and the number of
// checker threads running.
std::atomic<uint64_t> gLastSleepMs{0};
std::atomic<uint64_t> gSleeps{0};
std::atomic<uint32_t> gThreads{0};

// The thread reads these fields while a registration may write them.
template <typename T>
T Load(const T &field)
{
    // Acquire pairs with the release in Store. A thread that loads enabled as 1 also sees the
    // marks, user data and callback that were stored before it.
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T>
void Store(T &field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// Disables checking. A running checker sees enabled as 0 at its next check and ends; the marks and
// swapDir are left as they were.
void ClearWaterMark()
{
    Store(g_MFWaterMarkInfo.enabled, static_cast<uint8_t>(0));
    Store(g_MFWaterMarkInfo.callback, static_cast<MfWaterMarkCallBack>(nullptr));
    Store(g_MFWaterMarkInfo.userData, static_cast<void *>(nullptr));
}

// One check; false when the thread is to end.
bool BmMfHandleWaterMarkCheckAndNotify()
{
    // Any false return ends the thread for good, not just this round. The same happens on a failed
    // capacity read, a zero total, or a missing callback.
    if (Load(g_MFWaterMarkInfo.enabled) == 0) {
        return false;
    }
    uint64_t total = 0;
    uint64_t used = 0;
    int ret = gCapacity.load()(&total, &used);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Water mark get capacity failed(%d).", ret);
        return false;
    }
    if (total == 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm handle water mark total cap is(%llu).", static_cast<unsigned long long>(total));
        return false;
    }
    // Integer percent, rounded down. For example, used 45 of total 60 gives 75; with high 70 the
    // callback gets direction 1 and percent 75.
    uint64_t percent = used * 100 / total;
    int64_t low = Load(g_MFWaterMarkInfo.low);
    int64_t high = Load(g_MFWaterMarkInfo.high);
    MfWaterMarkCallBack callback = Load(g_MFWaterMarkInfo.callback);
    void *userData = Load(g_MFWaterMarkInfo.userData);
    if (callback == nullptr) {
        return false;
    }
    // The callback fires only when use is strictly above high or strictly below low. Use equal to
    // a mark, or between the marks, makes no call. The callback's result is ignored.
    if (static_cast<uint64_t>(high) < percent) {
        (void)callback(userData, 1, percent);
    } else if (percent < static_cast<uint64_t>(low)) {
        (void)callback(userData, -1, percent);
    }
    return true;
}

void *BmMfHandleWaterMark(void *)
{
    (void)pthread_setname_np(pthread_self(), "MfWaterMark");
    gThreads.fetch_add(1);
    while (BmMfHandleWaterMarkCheckAndNotify()) {
        // The period is read again each round, so a changed configuration takes effect at the next
        // sleep.
        uint64_t period = MfConfigWaterMarkTimer();
        if (period == 0) {
            period = DEFAULT_PERIOD_MS;
        }
        gLastSleepMs.store(period);
        // The period is in milliseconds; MFSleep counts whole seconds and
        // would make this thread spin at any period under one second.
        std::this_thread::sleep_for(std::chrono::milliseconds(period));
        gSleeps.fetch_add(1);
    }
    gThreads.fetch_sub(1);
    return nullptr;
}

int StartWaterMarkThread()
{
    pthread_t thread;
    pthread_attr_t attr;
    (void)pthread_attr_init(&attr);
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int ret = pthread_create(&thread, &attr, BmMfHandleWaterMark, nullptr);
    (void)pthread_attr_destroy(&attr);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Create period task failed, ret(%d).", ret);
        return -1;
    }
    return 0;
}

// A null func unregisters: all three fields are cleared, and the same global info is returned
// either way.
MfConvFuncInfo *Register(MfConvFuncInfo *info, void *func, void *userData)
{
    if (func == nullptr) {
        Store(info->registered, static_cast<uint8_t>(0));
        Store(info->func, static_cast<void *>(nullptr));
        Store(info->userData, static_cast<void *>(nullptr));
        return info;
    }
    // registered drops to 0 while userData and func change, and it is set to 1 only after both are
    // stored.
    Store(info->registered, static_cast<uint8_t>(0));
    Store(info->userData, userData);
    Store(info->func, func);
    Store(info->registered, static_cast<uint8_t>(1));
    return info;
}

}  // namespace

extern "C" int32_t MF_ServerRegisterWaterMarkCallBack(MfWaterMarkCallBack callback, const int32_t marks[2],
                                                      void *userData, const char *swapDir)
{
    // Passing a null callback or null marks clears any earlier registration, so the checker stops,
    // and the call still returns -9999.
    if (callback == nullptr || marks == nullptr) {
        ClearWaterMark();
        return -9999;
    }
    int32_t low = marks[0];
    int32_t high = marks[1];
    // Marks must satisfy 0 <= low <= high <= 100, for example {20, 80}. Rejected marks return
    // before any Store, so an earlier registration stays in force.
    if (low < 0 || high > 100 || low > high) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf register warter mark callback failed, low(%d), high(%d).", low, high);
        return -9999;
    }
    Store(g_MFWaterMarkInfo.low, low);
    Store(g_MFWaterMarkInfo.high, high);
    Store(g_MFWaterMarkInfo.userData, userData);
    Store(g_MFWaterMarkInfo.callback, callback);
    // enabled is stored last, so the checker never runs with a half-written registration.
    Store(g_MFWaterMarkInfo.enabled, static_cast<uint8_t>(1));
    const char *dir = swapDir != nullptr ? swapDir : "";
    // The directory needs room for its NUL: a name as long as the buffer fails, and a null swapDir
    // is stored as an empty string.
    size_t len = strnlen(dir, sizeof(g_MFWaterMarkInfo.swapDir));
    if (len >= sizeof(g_MFWaterMarkInfo.swapDir)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf register tierswap path(%s) failed.", dir);
        ClearWaterMark();
        return -1;
    }
    memcpy(g_MFWaterMarkInfo.swapDir, dir, len);
    g_MFWaterMarkInfo.swapDir[len] = '\0';
    int ret = BMInitTierswapModule();
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf init tierswap module failed(%d).", ret);
        ClearWaterMark();
        return ret;
    }
    if (StartWaterMarkThread() != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf register warter mark callback, start task failed.");
        ClearWaterMark();
        return -1;
    }
    return 0;
}

extern "C" MfConvFuncInfo *MF_ServerRegisterPathConvFunc(MfPathConvFunc callback, void *userData)
{
    return Register(&g_MFPathConvInfo, reinterpret_cast<void *>(callback), userData);
}

extern "C" MfConvFuncInfo *MF_ServerRegisterBuckIdConvFunc(MfBuckIdConvFunc callback, void *userData)
{
    return Register(&g_MFBuckIdConvInfo, reinterpret_cast<void *>(callback), userData);
}

extern "C" int BmObj_UseRegisteredFuncConvBuckId(uint64_t *buckId, const char *ns)
{
    auto func = reinterpret_cast<MfBuckIdConvFunc>(Load(g_MFBuckIdConvInfo.func));
    if (Load(g_MFBuckIdConvInfo.registered) == 0 || func == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm not register buck id convert func.");
        return -1;
    }
    // The requested id is kept because func writes through buckId; the error log then shows what
    // was asked, not what func left behind.
    uint64_t asked = *buckId;
    int ret = func(Load(g_MFBuckIdConvInfo.userData), ns, buckId);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm buck id convert failed, buckId(%llu), ns(%s) ret(%d).",
                     static_cast<unsigned long long>(asked), ns, ret);
    }
    return ret;
}

extern "C" void BmWaterMarkSetCapacityForTest(BmWaterMarkCapacityFunc func)
{
    gCapacity.store(func != nullptr ? func : LvaDramCapacity);
}

extern "C" uint64_t BmWaterMarkLastSleepMsForTest(void)
{
    return gLastSleepMs.load();
}

extern "C" uint64_t BmWaterMarkSleepCountForTest(void)
{
    return gSleeps.load();
}

extern "C" uint32_t BmWaterMarkThreadsForTest(void)
{
    return gThreads.load();
}
