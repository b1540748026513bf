/*
 * Implements the shuffle client's exported calls over process-wide state. Initialisation builds,
 * in order, the configuration, logging, the fabric module and shuffle server engine (executors
 * only), the leader's address, the index cache and the metadata engine; uninitialisation stops
 * copy threads and the fabric module. A map task gets a local blob from the shuffle server, maps
 * it, fills it and commits it; the commit sorts the blob by partition when the index cache asks
 * for it and compresses it first. Metadata calls refresh the metadata engine before each use and
 * turn failures into the calling thread's error text. The reduce-side stream calls share one
 * reader, which the first ShuffleStreamReadSizesGet sets.
 */
#include "quarn/sdk/shuffle/base/base_api_shuffle.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "chkmem.h"
#include "common/api/base_api_util.h"
#include "common/rpc/rpc_engine.h"
#include "common/rpc/rpc_setter.h"
#include "common/util/alloc_fault.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log.h"
#include "common/util/log_line.h"
#include "common/util/namespace_rules.h"
#include "common/util/ref.h"
#include "common/util/time_counter.h"
#include "quarn/sdk/big_memory/base/base_api_bm.h"
#include "quarn/sdk/shuffle/base/bag_batch_removal.h"
#include "quarn/sdk/shuffle/base/blob_compressor.h"
#include "quarn/sdk/shuffle/base/byte_order.h"
#include "quarn/sdk/shuffle/base/commit_answer.h"
#include "quarn/sdk/shuffle/base/local_blob_answer.h"
#include "quarn/sdk/shuffle/base/name_rules.h"
#include "quarn/sdk/shuffle/base/prefault.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"
#include "quarn/sdk/shuffle/base/stream_reader.h"
#include "ylog.h"

namespace ryx::quarn {

namespace {

// Each index entry holds three big-endian 32-bit words: partition, offset and length. The count
// word that follows the entries closes the blob.
constexpr uint64_t SORT_ENTRY_SIZE = 12;
constexpr uint64_t SORT_COUNT_SIZE = 4;

using SortOrder = std::multimap<uint32_t, common::Ref<SortMetaInfo>>;

// Bytes the index takes at the blob's end. For example, 2 elements take 12 * 2 + 4 = 28.
uint64_t IndexSize(uint64_t count)
{
    return SORT_ENTRY_SIZE * count + SORT_COUNT_SIZE;
}

// The blob's size against its index: 0, or 2080001 after the message.
common::RyxResult CheckBlobShape(const char *baseAddr, uint64_t blobSize)
{
    // Fewer than 4 bytes cannot hold even the count word, which is read from the last 4 bytes.
    if (blobSize <= 3) {
        RYX_LOG_ERROR("Blob size is too small." << blobSize);
        return SDK_ERR_INVALID_INPUT;
    }
    uint64_t count = LoadBigEndian(baseAddr + blobSize - SORT_COUNT_SIZE);
    // A 40-byte blob with count 2 has a 28-byte index and 12 data bytes. Count 3 needs 40 and
    // leaves no data. Count 4 needs 52 and is refused.
    if (blobSize < IndexSize(count)) {
        RYX_LOG_ERROR("Local blob size should not be zero or less than total size of elements! size:"
                      << blobSize << ", eleSize:" << IndexSize(count));
        return SDK_ERR_INVALID_INPUT;
    }
    return 0;
}

// First phase: the index into order. Elements must lie inside the data
// region and fit it together, so the rewrite can never overrun it.
common::RyxResult ReadSortIndex(const char *baseAddr, uint64_t blobSize, SortOrder &order)
{
    if (baseAddr == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value for "
                      << "baseAddr");
        return 0;  // the second phase refuses it
    }
    // A shape failure also returns 0 with an empty order. RewriteSortedBlob runs the same check
    // and returns its code, so the caller still gets the refusal and the blob is not touched.
    if (CheckBlobShape(baseAddr, blobSize) != 0) {
        return 0;
    }
    uint64_t count = LoadBigEndian(baseAddr + blobSize - SORT_COUNT_SIZE);
    uint64_t dataSize = blobSize - IndexSize(count);
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Entry i sits 12 * (count - i) bytes before the count word, so entry 0 starts right after
        // the data region. With count 2 in a 40-byte blob, the entries start at bytes 12 and 24.
        const char *entry = baseAddr + blobSize - SORT_COUNT_SIZE - SORT_ENTRY_SIZE * (count - i);
        uint32_t partition = LoadBigEndian(entry);
        uint32_t offset = LoadBigEndian(entry + 4);
        uint32_t length = LoadBigEndian(entry + 8);
        // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFF0 with length 0x20 would
        // otherwise sum to 0x10 in 32 bits and pass.
        if (uint64_t{offset} + length > dataSize) {
            RYX_LOG_ERROR("Element is out of range, index: " << i << ", offset: " << offset << ", length: " << length
                                                             << ", data size: " << dataSize);
            return SDK_ERR_INVALID_INPUT;
        }
        total += length;
        // Each element may lie in range and still overlap others. With 12 data bytes, elements (0,
        // 8) and (4, 8) pass one by one but total 16; packed back, they would spill into the
        // index.
        if (total > dataSize) {
            RYX_LOG_ERROR("Total length of elements exceeds data size, total: " << total
                                                                                << ", data size: " << dataSize);
            return SDK_ERR_INVALID_INPUT;
        }
        common::Ref<SortMetaInfo> meta = common::MakeRefOrFault<SortMetaInfo>(offset, length);
        if (meta == nullptr) {
            RYX_LOG_ERROR("New SortMetaInfoPtr failed, break sort local blob meta region.");
            return common::RYX_ERR_NULLPTR;
        }
        order.emplace(partition, meta);  // after equal keys: index order kept
    }
    return 0;
}

// Second phase: the packed elements and the rewritten index.
common::RyxResult RewriteSortedBlob(char *baseAddr, uint64_t blobSize, const SortOrder &order)
{
    if (baseAddr == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "baseAddr");
        return common::RYX_ERR_NULLPTR;
    }
    common::RyxResult ret = CheckBlobShape(baseAddr, blobSize);
    if (ret != 0) {
        return ret;
    }
    uint64_t count = LoadBigEndian(baseAddr + blobSize - SORT_COUNT_SIZE);
    // The elements are packed into a scratch copy first. Packing them inside the blob itself could
    // overwrite an element that has not been copied yet.
    char *buffer = static_cast<char *>(std::malloc(blobSize));
    if (buffer == nullptr) {
        RYX_LOG_ERROR("malloc failed, maybe out of memory!");
        return SDK_ERR_SHORT_COPY;
    }
    if (memset_s(buffer, blobSize, 0, blobSize) != 0) {
        std::free(buffer);
        RYX_LOG_ERROR("memset_s failed for sort local blob!");
        return SDK_ERR_INVALID_INPUT;
    }
    uint64_t sum = 0;
    uint64_t j = 0;
    // Walks the partitions in ascending order and packs each element right after the previous one.
    // For example, index (partition 1, offset 0, length 5), (partition 0, offset 5, length 3)
    // becomes partition 0's 3 bytes, then partition 1's 5 bytes, with index (0, 0, 3), (1, 3, 5).
    for (const auto &element : order) {
        const SortMetaInfo &meta = *element.second;
        if (memcpy_s(buffer + sum, blobSize - sum, baseAddr + meta.mOffset, meta.mLength) != 0) {
            std::free(buffer);
            RYX_LOG_ERROR("memcpy_s failed!");
            return SDK_ERR_SHORT_COPY;
        }
        sum += meta.mLength;
        // order was built from this same count, so j stays below it; the check keeps the entry
        // pointer inside the index if the two ever disagree.
        if (j >= count) {
            std::free(buffer);
            RYX_LOG_ERROR("Element number can't less than index.");
            return SDK_ERR_INVALID_INPUT;
        }
        // Entry j is rewritten in place while the data region is still unchanged. Phase one kept
        // every element inside the data region, so the index and the data never overlap.
        char *entry = baseAddr + blobSize - SORT_COUNT_SIZE - SORT_ENTRY_SIZE * (count - j);
        StoreBigEndian(entry, element.first);
        StoreBigEndian(entry + 4, static_cast<uint32_t>(sum - meta.mLength));
        StoreBigEndian(entry + 8, meta.mLength);
        ++j;
    }
    // Only the first sum bytes are copied back: data bytes past them keep their old contents, and
    // an empty order copies nothing.
    if (sum != 0 && memcpy_s(baseAddr, blobSize, buffer, sum) != 0) {
        std::free(buffer);
        RYX_LOG_ERROR("memcpy_s failed for sort local blob!");
        return SDK_ERR_SHORT_COPY;
    }
    std::free(buffer);
    return 0;
}

}  // namespace

// The whole index is read and checked before any byte is written, so a refused index leaves the
// blob as it was.
common::RyxResult SortShuffleLocalBlob(char *baseAddr, uint64_t blobSize)
{
    SortOrder order;
    common::RyxResult ret = ReadSortIndex(baseAddr, blobSize, order);
    if (ret != 0) {
        return ret;
    }
    return RewriteSortedBlob(baseAddr, blobSize, order);
}

}  // namespace ryx::quarn

// ---------------------------------------------------------------------------
// The exported API.

namespace ryx::quarn {

common::Ref<common::Configuration> g_conf;
common::Ref<ShuffleServerRPCEngine> g_shuffleServerRPCEngine;
common::Ref<ShuffleMetaRPCEngine> g_ShuffleMetaRPCEngine;
// Holds the metadata leader's address. Executors fill it from the local shuffle server and drivers
// from zookeeper.
common::Ref<common::MetaNodeInfo> g_metaNode;
common::Ref<cluster::ClusterZKAdapter> g_clusterZkAdapter;
// Built at initialisation. Holds one record per blob granted by ShuffleLocalBlobGet (fabric id,
// layout, task key, mapping), which the obtain, release and commit calls look up by id.
common::Ref<IndexCache> g_indexCache;
// Set only by a successful RegisterShuffleApp; the stream reader is built with it.
std::string g_appName;
// Set by RegisterShuffleApp even when the registration fails, and cleared by UnRegisterShuffleApp.
// Each blob request, free, mapping and unregistration sends whatever value it holds at that
// moment.
std::string g_token;
// The node id granted at registration, 0 until then. It is sent with map task status and given to
// the stream reader.
int32_t g_nodeId = 0;
// Changed by ShuffleSetArg kind 0. Commits and stream reads use the values they find when they
// run.
bool g_compressEnabled = true;
std::string g_compressCodec = "zstd";

}  // namespace ryx::quarn

namespace {

using namespace ryx::quarn;
using ryx::common::CheckInputWithCharPtr;
using ryx::common::MakeRef;
using ryx::common::Ref;
using ryx::common::RyxResult;
using ryx::common::RyxSetErrorInfo;

// 1 once an initialisation has taken the once-only work. A failed run or an uninitialisation sets
// it back to 0, so the next ShuffleInitialize runs the whole sequence again.
std::atomic<uint8_t> g_initGuard{0};
// 1 until an initialisation completes, and 1 again after uninitialisation.
std::atomic<uint8_t> g_initInProgress{1};
// The first uninitialisation sets it to 1, and later ones return at once. A completed
// initialisation resets it so the next uninitialisation runs.
std::atomic<uint8_t> g_uninitGuard{0};

// One initialisation (or uninitialisation) at a time: steps 2 to 4 never run
// beside a running one. Callers that arrive while one runs take its outcome.
std::mutex gInitLock;
// Read before gInitLock is taken and again under it: a change means another caller's
// initialisation ended during the wait. Calls that return early (a bad path, an environment
// failure or an already initialised process) do not raise it, so callers waiting behind them run
// their own attempt.
std::atomic<uint64_t> gInitAttempts{0};  // initialisations that ended; raised under gInitLock
// Outcome of the last attempt that ran, plus the thread-local error text it left, so the text can
// be copied to a waiting caller's thread.
RyxResult gInitOutcome = 0;
bool gInitOutcomeHasText = false;
std::string gInitOutcomeText;

// Holds FindWorkerName's answer per thread. The pointer FindWorkerName hands out refers into this
// string and may not outlive that thread's next FindWorkerName.
thread_local std::string tWorkerName;

// Largest id the leader's 16-bit node field holds.
constexpr uint32_t NODE_ID_MAX = 65535;
// 4 GiB: local blob sizes must stay below it.
constexpr uint64_t LOCAL_BLOB_SIZE_LIMIT = 4294967296ULL;
// Profile lines show a task key only past its first 37 characters when the key is longer.
constexpr size_t TASK_KEY_PREFIX = 37;
// How long uninitialisation waits for copy threads still in a fabric call.
constexpr int64_t COPY_THREADS_END_MS = 30000;

// The calling thread's last-error text, or "".
std::string LastError()
{
    const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
    return info == nullptr ? std::string() : info->mErrorMessage;
}

// A message and the one it is followed by, kept apart.
std::string Joined(const std::string &message, const std::string &next)
{
    // Joined("A", "") is "A"; Joined("A", "B") is "A; B".
    return next.empty() ? message : message + "; " + next;
}

bool Profiling()
{
    // Profile level 1 or more turns timing on; initialisation sets the level from
    // ryx.quarn.shuffle.profile.level.
    return ryx::common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) >= 1;
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nanoseconds since start, 0 when time is not measured.
int64_t Since(int64_t start)
{
    return start == 0 ? 0 : NowNs() - start;
}

// Returns 0 when not profiling. Since then gives 0, so the clock is read only when timing is on.
int64_t StartClock()
{
    return Profiling() ? NowNs() : 0;
}

bool TextValid(const char *text, bool allowEmpty = false, bool withSeparators = false)
{
    // Empty texts are refused unless allowEmpty is set; withSeparators is passed through
    // unchanged.
    return CheckInputWithCharPtr(text, allowEmpty, withSeparators) == 0;
}

// 2080001 when no node can make the namespace appName names.
RyxResult RefuseUnfitName(const char *appName)
{
    std::string why = ryx::common::NamespaceNameProblem(appName);
    // An empty reason means the name is fit. Otherwise the reason becomes the thread's error text
    // and the invalid-input code is returned.
    return why.empty() ? 0 : RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Invalid input param, " + why);
}

bool RefreshMetaEngine()
{
    // Under the engine's lock: a leader change may be replacing the engine.
    g_ShuffleMetaRPCEngine = ShuffleMetaRPCEngine::Instance();
    // Every metadata call reassigns the global, so each call uses the engine the singleton holds
    // at that moment.
    return g_ShuffleMetaRPCEngine != nullptr;
}

bool RefreshServerEngine()
{
    // Same as RefreshMetaEngine, for the shuffle server engine.
    g_shuffleServerRPCEngine = ShuffleServerRPCEngine::GetInstance(true);
    return g_shuffleServerRPCEngine != nullptr;
}

// A failure after the once-only guard: frees it for the next caller and
// keeps whatever was built.
RyxResult ReleaseGuard(RyxResult result)
{
    // Only the guard is reset. Globals assigned before the failure stay set, and the next attempt
    // assigns them again as it reaches them.
    g_initGuard.store(0, std::memory_order_release);
    return result;
}

// Steps 6 to 15 of an initialisation that holds the guard.
RyxResult RunInitialization(const std::string &home, uint32_t flag)
{
    Ref<ryx::common::Configuration> conf;
    // The steps run in this order because logging needs the configured level and every later step
    // reads the configuration.
    RyxResult ret = ryx::common::BaseApiUtil::ConfigInit(home, conf);
    if (ret != 0) {
        // Until YLOG_Init succeeds, failures are also printed to standard output and flushed,
        // since the log may not be up yet.
        if (ret == ryx::common::RYX_ERR_CONF_NOT_EXIST) {
            std::printf("Configuration file doesn't exist\n");
        }
        std::printf("error to configInit %s\n", LastError().c_str());
        std::fflush(stdout);
        RYX_LOG_ERROR("Failed to initialize config.");
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    g_conf = conf;
    uint32_t level = ryx::common::Log::StringToLogLevel(g_conf->GetString("ryx.log.level", ""));
    // The log module starts only here, after the configuration has given its level from
    // ryx.log.level.
    if (YLOG_Init(2, static_cast<int>(level), nullptr, 0, 0) != 0) {
        const char *why = YLOG_GetLastErrorMessage();
        std::printf("Error to init ylog module. as %s\n", why != nullptr ? why : "");
        std::fflush(stdout);
        RYX_LOG_ERROR("Failed to initialize config.");
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    ryx::common::RpcSetter::DefaultSetting(g_conf);
    ryx::common::TimeCounter::SetTimeCountLevel(
        static_cast<uint8_t>(g_conf->GetInt("ryx.quarn.shuffle.profile.level", 0)));
    if (ryx::common::BaseApiUtil::SetOpensslDLPath(g_conf) != 0) {
        RYX_LOG_ERROR("SetOpensslDLPath Err");
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    // Bit 0 of flag marks an executor. Only executors start the fabric module and build the
    // shuffle server engine, and they later learn the leader's address from that server.
    const bool executor = (flag & 1U) != 0;
    if (executor) {
        if (BmInitialize(home.c_str(), 0) != 0) {
            RYX_LOG_ERROR("Failed to initialize memory fabric module.");
            return ReleaseGuard(BM_ERR_INIT);
        }
        g_shuffleServerRPCEngine = ShuffleServerRPCEngine::CreateInstance();
        if (g_shuffleServerRPCEngine == nullptr) {
            RYX_LOG_ERROR("Failed to New g_shuffleServerRPCEngine.");
            return ReleaseGuard(ryx::common::RYX_FAIL);
        }
        (void)g_shuffleServerRPCEngine->Initialize(1, true);
    }
    // Results here are tested by parity: an even word (0 included) passes and an odd one fails.
    if (GetMetaLeaderIp(flag) % 2 != 0) {
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    g_indexCache = MakeRef<IndexCache>();
    if (g_indexCache == nullptr) {
        RYX_LOG_ERROR("Failed to new IndexCachePtr.");
        return ReleaseGuard(ryx::common::RYX_FAIL);
    }
    // A missing timeout key gives 0.
    int64_t timeout = g_conf->GetLong("ryx.quarn.rpc.shuffle_meta.timeout", 0);
    // A driver builds no server engine here, so it passes whatever the global holds.
    g_ShuffleMetaRPCEngine = ShuffleMetaRPCEngine::CreateInstance(timeout, true, g_shuffleServerRPCEngine);
    if (g_ShuffleMetaRPCEngine == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_ShuffleMetaRPCEngine");
        return ReleaseGuard(ryx::common::RYX_ERR_NULLPTR);
    }
    // Executors reach the leader on its worker group 1, drivers on group 0.
    g_ShuffleMetaRPCEngine->mWorkerGroupIndex = static_cast<uint16_t>(flag & 1U);
    g_ShuffleMetaRPCEngine->mPoolSize = 1;
    (void)g_ShuffleMetaRPCEngine->Initialize();  // an unreachable leader is found again at each call
    // Only a completed run marks itself done and re-arms uninitialisation; a failed run leaves
    // both flags as they were.
    g_initInProgress.store(0, std::memory_order_release);
    g_uninitGuard.store(0, std::memory_order_release);
    RYX_LOG_INFO("Register signal handle to shuffle sdk");
    return 0;
}

// Steps 2 to 15, under gInitLock.
RyxResult InitializeLocked(const char *ryxHome, const char *version, const char *binaryType, uint32_t flag)
{
    std::string realPath;
    // ryxHome must resolve to a real path even when the dynamic path below replaces it.
    RYX_CHECK_RET(ryx::common::FileUtil::RealPath(ryxHome, realPath));
    // A dynamic path for /quarn/ wins; the resolved ryxHome is used only when that path is empty.
    std::string home = ryx::common::BaseApiUtil::GetDynamicPath("/quarn/");
    if (home.empty()) {
        home = realPath;
    }
    // The environment is set on every call, before the guard is checked, so an already initialised
    // process still gets it.
    if (ryx::common::BaseApiUtil::SetRyxEnv(home.c_str(), version, binaryType) != 0) {
        return ryx::common::RYX_FAIL;
    }
    // This early return, like the failures above it, leaves gInitAttempts unchanged.
    if (g_initGuard.exchange(1, std::memory_order_acq_rel) == 1) {
        return 0;  // ready: under the lock nobody else initialises
    }
    RyxResult ret = RunInitialization(home, flag);
    // Recorded under the lock before the counter moves, so a waiter that sees the new count reads
    // these values.
    gInitOutcome = ret;
    gInitOutcomeHasText = ryx::common::RetrieveErrorInfo() != nullptr;
    gInitOutcomeText = LastError();
    gInitAttempts.fetch_add(1, std::memory_order_acq_rel);
    return ret;
}

// The application a stage call names ("Spark_" + application).
std::string StageApplication(const std::string &stageApp)
{
    const std::string prefix = "Spark_";
    // "Spark_app1" gives "app1"; "app1" and "Spark" stay as they are.
    return stageApp.compare(0, prefix.size(), prefix) == 0 ? stageApp.substr(prefix.size()) : stageApp;
}

// Why the leader refused a call of app: "" unless it does not know app.
// Read before the caller records its own text over the engine's.
std::string LeaderRefusal(const std::string &app)
{
    return ShuffleMetaRPCEngine::UnknownApplicationText(app);
}

// The shape most metadata calls share: check, refresh, call.
template <typename Call, typename OnFailure>
RyxResult MetaCall(const char *appName, Call &&call, OnFailure &&onFailure)
{
    // An invalid name returns without error text and a missing engine sets one. A failed call runs
    // onFailure, which may set one, and always returns SDK_ERR_NOT_OBTAINED, whatever code the
    // engine gave.
    if (!TextValid(appName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (!RefreshMetaEngine()) {
        return RyxSetErrorInfo(SDK_ERR_NO_META_ENGINE, "Failed to get meta rpc cli " + LastError());
    }
    if (call(*g_ShuffleMetaRPCEngine) != 0) {
        onFailure();
        return SDK_ERR_NOT_OBTAINED;
    }
    return 0;
}

}  // namespace

extern "C" {

uint32_t ShuffleInitialize(const char *home, const char *version, const char *binaryType, uint32_t flag)
{
    if (home == nullptr || version == nullptr || binaryType == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value " << (home == nullptr      ? "ryxHome"
                                                      : version == nullptr ? "ryxVersion"
                                                                           : "ryxBinaryType"));
        return ryx::common::RYX_ERR_NULLPTR;
    }
    // Read before the lock, so a caller blocked behind a running initialisation sees the counter
    // move and returns that outcome instead of starting again. For example, A and B both read 5; A
    // runs and raises it to 6; B, once it holds the lock, sees 6 and returns A's result.
    uint64_t seen = gInitAttempts.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> guard(gInitLock);
    if (gInitAttempts.load(std::memory_order_acquire) != seen) {
        // An initialisation ran while this caller waited: its outcome is ours.
        if (gInitOutcome != 0 && gInitOutcomeHasText) {
            ryx::common::StoreErrorInfo(gInitOutcome, gInitOutcomeText);
        }
        return gInitOutcome;
    }
    return InitializeLocked(home, version, binaryType, flag);
}

uint32_t ShuffleUninitialize(void)
{
    // Checked before the lock, so a second concurrent call returns 0 at once, even while the first
    // is still running.
    if (g_uninitGuard.exchange(1, std::memory_order_acq_rel) == 1) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(gInitLock);
    // A stopped sequence's copy thread still gives its receive blobs back
    // through the engines and the fabric client: a caller that exits after
    // this call would otherwise tear them down under it.
    (void)StreamReader::StopAll(std::chrono::milliseconds(COPY_THREADS_END_MS));
    // Fabric uninitialisation starts only after StopAll returns, that is, after the copy threads
    // have ended or the 30-second wait has run out.
    uint32_t ret = BmUninitialize();
    if (ret != 0) {
        const char *why = BmGetLastErrorMessage();
        // A fabric failure is recorded, but the cache is still cleared and the guards reset. The
        // fabric's code is the return value.
        RyxSetErrorInfo(ret, Joined("Failed to uninitialize big memory.", why != nullptr ? why : ""));
    }
    if (g_indexCache != nullptr) {
        g_indexCache->CleanTable();
    }
    // Callers of the next initialisation wait for it, as for the first.
    g_initInProgress.store(1, std::memory_order_release);
    // With the guard at 0, the next ShuffleInitialize runs the whole initialisation again.
    g_initGuard.store(0, std::memory_order_release);
    return ret;
}

const char *ShuffleGetLastErrorMessage(void)
{
    const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
    // Points into the calling thread's error record; null when that thread has none.
    return info == nullptr ? nullptr : info->mErrorMessage.c_str();
}

void ShuffleSetArg(int32_t kind, const char *value)
{
    // Kind 0 sets both the codec and whether compression is on from value; other kinds are
    // ignored.
    if (kind == 0) {
        BlobCompressor::SetCompressCodec(value, g_compressEnabled, g_compressCodec);
    }
}

uint32_t RegisterShuffleApp(const char *appName, bool flag, const char *token, int32_t *nodeId)
{
    // The token may be empty; the application name may not.
    if (!TextValid(appName) || !TextValid(token, true)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (RefuseUnfitName(appName) != 0) {
        return SDK_ERR_INVALID_INPUT;
    }
    // The global is tested before it is refreshed, so a process whose global holds no shuffle
    // server engine yet is refused here.
    if (g_shuffleServerRPCEngine == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED, "Inner failed, don't exist shuffle service in this machine");
    }
    Ref<NodeIdResponse> reply = MakeRef<NodeIdResponse>();
    if (reply == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_NO_REPLY, "New NodeIdResponsePtr failed");
    }
    if (!RefreshServerEngine()) {
        return RyxSetErrorInfo(SDK_ERR_NO_SERVER_ENGINE, "Failed to get shuffle rpc cli " + LastError());
    }
    RyxResult ret = g_shuffleServerRPCEngine->AppRegister(appName, flag, reply, token);
    // Stored before the result is checked, so even a refused registration leaves this token in use
    // by later requests.
    g_token = token;
    if (ret != 0) {
        // The worker answers a refused token with a bare 1: the rule is ours to say.
        std::string text =
            Joined(std::string("Using AppName ") + appName + " to register Application error!", LastError());
        return RyxSetErrorInfo(ret, Joined(text, ryx::common::NamespaceTokenProblem(token)));
    }
    if (nodeId != nullptr) {
        *nodeId = reply->mNodeId;
    }
    // Only a successful registration sets the node id and the application name that later calls
    // send.
    g_nodeId = reply->mNodeId;
    g_appName = appName;
    return 0;
}

uint32_t UnRegisterShuffleApp(const char *appName)
{
    if (!TextValid(appName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    // ShuffleUnregisterApp sends g_token, so the token is cleared only afterwards, whatever the
    // result.
    RyxResult ret = ShuffleUnregisterApp(appName);
    g_token.clear();
    if (ret != 0) {
        return RyxSetErrorInfo(
            ret, Joined(std::string("Using AppName ") + appName + " to unregister application error!", LastError()));
    }
    return 0;
}

uint32_t ShuffleBagBatchCreate(const char *namespaceName, const char *bagPartName, uint32_t partitionNum,
                               int32_t priority, uint32_t flags)
{
    if (!TextValid(namespaceName) || !TextValid(bagPartName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    // Unlike removal, creation also checks that the namespace name is fit.
    if (RefuseUnfitName(namespaceName) != 0) {
        return SDK_ERR_INVALID_INPUT;
    }
    Ref<ShuffleBagBatch> batch = MakeRef<ShuffleBagBatch>();
    if (batch == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_ERR_NULLPTR, "ShuffleBagBatchPtr unexpected nullptr value.");
    }
    batch->mNs = namespaceName;
    batch->mPartName = bagPartName;
    batch->mPartitionNum = partitionNum;
    batch->mPriority = priority;
    batch->mFlags = flags;
    if (!RefreshMetaEngine()) {
        return RyxSetErrorInfo(SDK_ERR_NO_META_ENGINE, std::string("Create namespace: ") + namespaceName +
                                                           " error! as get shuffle rpc cli " + LastError());
    }
    RyxResult ret = g_ShuffleMetaRPCEngine->BagBatchNew(batch);
    // A leader that is not ready gets its own advice text; any other failure names all five
    // request values.
    if (ret == SDK_ERR_META_NOT_READY) {
        return RyxSetErrorInfo(ret,
                               "Failed to create batch bags as metadata service is not ready, please wait until "
                               "all metadata service is RUNNING and then resubmit the job");
    }
    if (ret != 0) {
        return RyxSetErrorInfo(ret, std::string("Failed to create batch bags { namespace: ") + namespaceName +
                                        ", bag_part_name: " + bagPartName + ", partition_num: " +
                                        std::to_string(partitionNum) + ", priority: " + std::to_string(priority) +
                                        ", flags: " + std::to_string(flags) + " as rpc request return error.");
    }
    return 0;
}

uint32_t ShuffleBagBatchRemove(const char *namespaceName, const char *bagPartName, uint32_t partitionNum)
{
    if (!TextValid(namespaceName) || !TextValid(bagPartName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    // One scratch list serves the whole removal; RemoveBagBatch empties it for each bag.
    Ref<ShuffleBlobList> blobs = MakeRef<ShuffleBlobList>();
    if (blobs == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_ERR_NULLPTR, "Failed to new ShuffleBlobListPtr.");
    }
    if (!RefreshMetaEngine()) {
        return RyxSetErrorInfo(SDK_ERR_NO_META_ENGINE, "failed to get meta rpc cli " + LastError());
    }
    // Frees through the fabric module with the token held at the moment of each free.
    auto freeObject = [](const std::string &bmId, const std::string &space) {
        return BmFree(bmId.c_str(), 1, space.c_str(), g_token.c_str());
    };
    std::string why;
    // RemoveBagBatch's text joins every bag's failures; it becomes the thread's error text only
    // when the removal fails.
    RyxResult ret =
        RemoveBagBatch(*g_ShuffleMetaRPCEngine, namespaceName, bagPartName, partitionNum, blobs, freeObject, why);
    if (ret != 0) {
        return RyxSetErrorInfo(ret, why);
    }
    return 0;
}

uint32_t SetStageShuffleId(const char *appName, uint32_t stageId, uint32_t shuffleId)
{
    if (!TextValid(appName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (!RefreshMetaEngine()) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Failed to get meta rpc cli " + LastError());
    }
    RyxResult ret = g_ShuffleMetaRPCEngine->SetStageShuffleId(appName, stageId, shuffleId);
    if (ret != 0) {
        return RyxSetErrorInfo(ret,
                               std::string("Failed to set stage life: ") + appName + ", hr = " + std::to_string(ret));
    }
    return 0;
}

// Marks stages useless at the leader and copies back the shuffle ids it answers with; first and
// second are passed through unchanged.
uint32_t MarkStagesCompleted(const char *appName, const uint32_t *stageIds, uint32_t stageCount, uint8_t flag,
                             uint32_t *shuffleIds, int32_t *shuffleIdCount, uint32_t first, uint32_t second)
{
    if (!TextValid(appName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (!RefreshMetaEngine()) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Failed to get meta rpc cli " + LastError());
    }
    // stageIds may be null only with a zero count. The engine is refreshed before these checks
    // run.
    if ((stageIds == nullptr && stageCount != 0) || shuffleIds == nullptr || shuffleIdCount == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Invalid input param, stage or shuffle id array is nullptr");
    }
    std::vector<uint32_t> stages(stageIds, stageIds + stageCount);
    Ref<ShuffleIdList> answer = MakeRef<ShuffleIdList>();
    if (answer == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_ERR_NULLPTR, "Failed to new ShuffleIdListPtr.");
    }
    RyxResult ret = g_ShuffleMetaRPCEngine->MarkStageUseless(appName, stages, flag != 0, answer, first, second);
    if (ret != 0) {
        return RyxSetErrorInfo(
            ret, std::string("Failed to Mark Stage Useless: ") + appName + ", hr = " + std::to_string(ret));
    }
    const size_t count = answer->mIds.size();
    // shuffleIds is taken to hold stageCount ids, so a longer answer is refused before anything is
    // written, for example 4 ids for 3 stages.
    if (count > stageCount) {
        return RyxSetErrorInfo(SDK_ERR_TOO_MANY_IDS,
                               "Err Size: " + std::to_string(count) + ", stagesNum: " + std::to_string(stageCount));
    }
    std::copy(answer->mIds.begin(), answer->mIds.end(), shuffleIds);
    *shuffleIdCount = static_cast<int32_t>(count);
    return 0;
}

uint32_t MarkStageHasFailedTask(const char *appName, uint32_t stageId)
{
    return MetaCall(
        appName, [&](ShuffleMetaRPCEngine &engine) { return engine.MarkStageHasFailedTask(appName, stageId); },
        [&] {
            // Stage calls name "Spark_" plus the application, so the refusal text is looked up by
            // the stripped name. Without such a text, the message ends in a space.
            std::string why = LeaderRefusal(StageApplication(appName));
            RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED, "Failed to mark stage " + std::to_string(stageId) +
                                                      " has failed task" + (why.empty() ? " " : why));
        });
}

uint32_t MarkStageAllTaskDone(const char *appName, uint32_t stageId)
{
    return MetaCall(
        appName, [&](ShuffleMetaRPCEngine &engine) { return engine.MarkStageAllTaskDone(appName, stageId); },
        [&] {
            RYX_LOG_ERROR("Failed to mark stage " << stageId << " has done all tasks ");
            // Otherwise the engine's own text stays.
            std::string why = LeaderRefusal(StageApplication(appName));
            if (!why.empty()) {
                RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED,
                                "Failed to mark stage " + std::to_string(stageId) + " has done all tasks" + why);
            }
        });
}

uint32_t MarkApplicationCompleted(const char *appName)
{
    // Marking the application completed removes it at the leader; the info line is logged only on
    // success.
    RyxResult ret = MetaCall(
        appName, [&](ShuffleMetaRPCEngine &engine) { return engine.AppRemove(appName); },
        [&] {
            RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED, std::string("Failed to mark completed status of application: ") +
                                                      appName + LeaderRefusal(appName));
        });
    if (ret == 0) {
        RYX_LOG_INFO("Success to mark completed status of application: " << appName);
    }
    return ret;
}

uint32_t MarkWorkerRemoved(const char *appName, uint32_t nodeId)
{
    if (!TextValid(appName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    RYX_LOG_DEBUG("start to mark worker removed in app name: " << appName << " node: " << nodeId);
    // 65537 cast to 16 bits would arrive as node 1, so the id is refused before MetaCall reaches
    // the engine.
    if (nodeId > NODE_ID_MAX) {
        // The leader takes 16 bits: a larger id would name another node.
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Invalid input param, node id is " + std::to_string(nodeId));
    }
    RyxResult ret = MetaCall(
        appName,
        [&](ShuffleMetaRPCEngine &engine) { return engine.MarkWorkerRemoved(appName, static_cast<uint16_t>(nodeId)); },
        [&] {
            RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED, std::string("fail to mark worker removed in app name: ") + appName +
                                                      " node: " + std::to_string(nodeId) + LeaderRefusal(appName));
        });
    if (ret == 0) {
        RYX_LOG_INFO("success to mark worker removed in app name: " << appName << " node: " << nodeId);
    }
    return ret;
}

uint32_t FindWorkerName(const char *appName, uint32_t nodeId, const char **name, int32_t *length)
{
    // The leader's answer lands in this thread's tWorkerName. name and length are set only on
    // success, and either may be null.
    RyxResult ret = MetaCall(
        appName, [&](ShuffleMetaRPCEngine &engine) { return engine.FindWorkerByNodeId(appName, nodeId, tWorkerName); },
        [&] {
            RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED, "Failed to find worker name of node: " + std::to_string(nodeId) +
                                                      " in app name: " + appName + LeaderRefusal(appName));
        });
    if (ret == 0) {
        if (name != nullptr) {
            *name = tWorkerName.c_str();
        }
        if (length != nullptr) {
            *length = static_cast<int32_t>(tWorkerName.size());
        }
        RYX_LOG_INFO("Success to get worker name of node: " << nodeId << " worker name: " << tWorkerName);
    }
    return ret;
}

uint32_t GetUnavailableNodeList(const char *appName, std::vector<std::string> *nodes)
{
    // A null output still makes the call, into a local list that is then discarded.
    std::vector<std::string> unused;
    return MetaCall(
        appName,
        [&](ShuffleMetaRPCEngine &engine) {
            return engine.GetUnavailableNodeList(appName, nodes != nullptr ? *nodes : unused);
        },
        [&] {
            RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED,
                            std::string("Failed to get unavailable node list of ") + appName + LeaderRefusal(appName));
        });
}

uint32_t GetMfCapacityInfo(const char *appName, std::vector<std::string> *capacities)
{
    // As in GetUnavailableNodeList, a null output is replaced by a discarded local list.
    std::vector<std::string> unused;
    return MetaCall(
        appName,
        [&](ShuffleMetaRPCEngine &engine) {
            return engine.GetMfCapacityList(appName, capacities != nullptr ? *capacities : unused);
        },
        [&] {
            RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED,
                            std::string("Failed to get mf capacity list of ") + appName + LeaderRefusal(appName));
        });
}

// Asks the local shuffle server for a blob of size bytes for a map task, then records it in the
// index cache so the map-side calls find it by id.
uint32_t ShuffleLocalBlobGet(const char *ns, const char *taskKey, uint64_t size, uint32_t partitionNum,
                             uint32_t aggregateType, uint64_t *blobId)
{
    // Only the HASH layout is granted; SORT and any other value are refused before any call is
    // made.
    if (!TextValid(ns) || !TextValid(taskKey) || aggregateType != HASH) {
        RYX_LOG_ERROR("Invalid input param, aggregate type is " << aggregateType);
        return SDK_ERR_INVALID_INPUT;
    }
    if (size >= LOCAL_BLOB_SIZE_LIMIT) {
        // The request carries 32 bits: a larger size would grant a smaller blob.
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Invalid input param, size is " + std::to_string(size));
    }
    if (g_indexCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_indexCache");
        return ryx::common::RYX_ERR_NULLPTR;
    }
    Ref<LocalBlob> reply = MakeRef<LocalBlob>();
    if (reply == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_ERR_NULLPTR, "LocalBlobPtr unexpected nullptr value.");
    }
    // After the size check the mask changes nothing. The request always asks for HASH and carries
    // the current token.
    Ref<LocalBlobGetRequest> request =
        MakeRef<LocalBlobGetRequest>(ns, taskKey, size & 0xFFFFFFFFULL, partitionNum, HASH, g_token);
    if (request == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_ERR_NULLPTR, "LocalBlobGetRequestPtr unexpected nullptr value.");
    }
    // The engine lookup, the blob request and the cache insert are timed separately; each time is
    // 0 when not profiling.
    int64_t start = StartClock();
    bool engine = RefreshServerEngine();
    int64_t rpcGet = Since(start);
    if (!engine) {
        return RyxSetErrorInfo(SDK_ERR_NO_SERVER_ENGINE, "Error to get shuffle rpc cli.");
    }
    start = StartClock();
    RyxResult ret = g_shuffleServerRPCEngine->GetLocalBlob(request, reply);
    int64_t blobGet = Since(start);
    if (ret != 0) {
        std::string text = std::string("Failed to get local blob for { namespace: ") + ns +
                           ", size: " + std::to_string(size) + ", flags: " + std::to_string(0) + " }";
        const RyxResult answer = ShuffleServerRPCEngine::LastAnswer();
        // A refusal text specific to the get request wins; otherwise the generic text for the
        // server's last answer is used.
        std::string refusal = LocalBlobGetAnswerText(answer, ns, size, partitionNum);
        return RyxSetErrorInfo(ret, Joined(text, refusal.empty() ? LocalBlobAnswerText(answer) : refusal));
    }
    start = StartClock();
    // Without this record, obtaining the address and committing cannot find the blob. A failed
    // insert hands back no blob id.
    ret = g_indexCache->InsertBlobRecord(reply->mBlobId, reply->mBmId, reply->mCapacity,
                                         static_cast<AggregateType>(reply->mAggregateType), taskKey);
    int64_t blobRec = Since(start);
    if (ret != 0) {
        return RyxSetErrorInfo(ret, "Failed to insert blob " + std::to_string(reply->mBlobId) + "when get local blob.");
    }
    if (blobId != nullptr) {
        *blobId = reply->mBlobId;
    }
    if (Profiling()) {
        std::string task = taskKey;
        // For example, a 40-character key is shown from its 38th character on.
        if (task.size() > TASK_KEY_PREFIX) {
            task = task.substr(TASK_KEY_PREFIX);
        }
        RYX_LOG_INFO("TimeCount GET_LOCAL_BLOB for task "
                     << task << ": rpc_get " << rpcGet << " blob_get " << blobGet << " blob_rec " << blobRec
                     << " rpc_ser " << ryx::common::RpcEngine::mTimeSer << " rpc_call "
                     << ryx::common::RpcEngine::mTimeCall << " rpc_des " << ryx::common::RpcEngine::mTimeDes << " "
                     << reply->mTimeCount);
    }
    return 0;
}

// Maps the blob into this process once and hands the same address to every caller until the
// address is released.
uint32_t ShuffleBlobObtainRawAddress(uint64_t blobId, void **address, const char *ns)
{
    if (!TextValid(ns)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (blobId == 0) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "blobID is 0 ");
    }
    if (address == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Invalid params, address is nullptr");
    }
    if (g_indexCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_indexCache");
        return ryx::common::RYX_ERR_NULLPTR;
    }
    RYX_LOG_DEBUG("Shuffle SDK enter function<shuffle_blob_obtain_raw_address> blob_id: " << blobId);
    Ref<BlobInfo> info = g_indexCache->GetBlobInfo(blobId);
    // No record means the blob was not granted through ShuffleLocalBlobGet in this process, or its
    // address was already released; the output is cleared.
    if (info == nullptr) {
        *address = nullptr;
        return RyxSetErrorInfo(SDK_ERR_NOT_OBTAINED,
                               "Internal error, hasn't find record for blob id: " + std::to_string(blobId));
    }
    // Fast path under the read lock: a blob that is already mapped returns the shared mapping
    // without a fabric call.
    pthread_rwlock_rdlock(&info->mLock);
    void *mapped = info->mAddress;
    pthread_rwlock_unlock(&info->mLock);
    if (mapped != nullptr) {
        *address = mapped;
        return 0;
    }
    pthread_rwlock_wrlock(&info->mLock);
    if (info->mAddress == nullptr) {  // another thread may have mapped it meanwhile
        // The fabric call runs under the write lock, so two threads never map the same blob twice.
        // The mapping is kept in the record and shared by later callers.
        uint32_t ret = BmMmap(info->mBmId.c_str(), 3, 1, &mapped, ns, g_token.c_str());
        if (ret != 0) {
            pthread_rwlock_unlock(&info->mLock);
            const char *why = BmGetLastErrorMessage();
            return RyxSetErrorInfo(ret, "Failed to obtain the raw address of blob id: " + std::to_string(blobId) +
                                            " as " + (why != nullptr ? why : ""));
        }
        // The caller fills the blob next.
        ryx::quarn::PrefaultRange(mapped, info->mSize, true);
        info->mAddress = mapped;
    }
    *address = info->mAddress;
    pthread_rwlock_unlock(&info->mLock);
    RYX_LOG_DEBUG("Shuffle SDK exit function<shuffle_blob_obtain_raw_address> blob_id: " << blobId);
    return 0;
}

uint32_t ShuffleBlobReleaseRawAddress(uint64_t blobId, void *address)
{
    if (blobId == 0 || address == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT,
                               "Invalid params, blobId  " + std::to_string(blobId) + " or ptr address is nullptr");
    }
    if (g_indexCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_indexCache");
        return ryx::common::RYX_ERR_NULLPTR;
    }
    Ref<BlobInfo> info = g_indexCache->GetBlobInfo(blobId);
    // Releasing an unknown or unmapped blob is not an error: both cases warn and return 0, so a
    // repeated release also returns 0.
    if (info == nullptr) {
        RYX_LOG_WARN("Try to release don't exist raw address of blob id: " << blobId);
        return 0;
    }
    pthread_rwlock_wrlock(&info->mLock);
    if (info->mAddress == nullptr) {
        pthread_rwlock_unlock(&info->mLock);
        RYX_LOG_WARN("Release don't exist raw address of blob id: " << blobId);
        return 0;
    }
    uint32_t ret = BmUnmap(info->mBmId.c_str(), address);
    if (ret != 0) {
        pthread_rwlock_unlock(&info->mLock);
        const char *why = BmGetLastErrorMessage();
        return RyxSetErrorInfo(ret, "Failed to release the raw address of blob id: " + std::to_string(blobId) + " as " +
                                        (why != nullptr ? why : ""));
    }
    info->mAddress = nullptr;
    pthread_rwlock_unlock(&info->mLock);
    // After a successful unmap the record is dropped, so a later obtain for this id fails with
    // SDK_ERR_NOT_OBTAINED.
    g_indexCache->RemoveBlobInfo(blobId);
    return 0;
}

// Sorts when needed, compresses, then asks the shuffle server to commit. A failure in an earlier
// step skips the later ones.
uint32_t ShuffleLocalBlobCommit(const char *ns, uint64_t blobId, uint32_t flags, uint32_t mapId, uint32_t taskId,
                                uint32_t partitionNum, uint32_t stageId, uint8_t stageAttempt, uint32_t dataOffset,
                                uint32_t *total)
{
    if (!TextValid(ns) || blobId == 0) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Invalid input param, aggregate type is " +
                                                          std::to_string(flags) + ", blobId is " +
                                                          std::to_string(blobId));
    }
    if (g_indexCache == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_indexCache");
        return SDK_ERR_NOT_OBTAINED;
    }
    uint32_t unusedTotal = 0;
    // total is optional. The compressor writes through this reference, and with compression off
    // the value stays as the caller passed it.
    uint32_t &compressed = total != nullptr ? *total : unusedTotal;
    int64_t start = StartClock();
    void *sortAddress = nullptr;
    uint64_t sortSize = 0;
    // The index cache decides whether the blob needs sorting and supplies its address and size. A
    // failed sort ends the commit before compression, without error text.
    if (g_indexCache->IsLocalBlobNeedSort(blobId, sortAddress, sortSize) &&
        SortShuffleLocalBlob(static_cast<char *>(sortAddress), sortSize) != 0) {
        return SDK_ERR_NOT_OBTAINED;
    }
    int64_t blobSort = Since(start);
    start = StartClock();
    // Compression runs after sorting and before the commit request, which tells the server whether
    // compression is on.
    if (CompressShuffleLocalBlob(blobId, partitionNum, dataOffset, compressed) != 0) {
        return ryx::common::RYX_FAIL;
    }
    int64_t blobCompress = Since(start);
    Ref<LocalBlobCommitResponse> reply = MakeRef<LocalBlobCommitResponse>();
    if (reply == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_ERR_NULLPTR, "Failed to new LocalBlobCommitResponsePtr.");
    }
    Ref<LocalBlobCommitRequest> request = MakeRef<LocalBlobCommitRequest>(
        ns, blobId, flags, mapId, taskId, stageAttempt, stageId, g_token, g_compressEnabled);
    if (request == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_ERR_NULLPTR, "Failed to new LocalBlobCommitRequest.");
    }
    if (!RefreshServerEngine()) {
        return RyxSetErrorInfo(SDK_ERR_NO_SERVER_ENGINE, "Error to get shuffle rpc cli.");
    }
    start = StartClock();
    RyxResult ret = g_shuffleServerRPCEngine->CommitLocalBlob(request, reply);
    int64_t blobCommit = Since(start);
    if (ret != 0) {
        // The shuffle server refuses every commit of a task key it cannot
        // read a shuffle id from: say so rather than leave the caller guessing.
        Ref<BlobInfo> info = g_indexCache->GetBlobInfo(blobId);
        // The task-key problem is added only when a record with a non-empty task key is still
        // there.
        std::string why = info == nullptr || info->mTaskKey.empty() ? std::string() : TaskKeyProblem(info->mTaskKey);
        std::string text =
            Joined("Failed to commit local blob id: " + std::to_string(blobId) + " flag: " + std::to_string(flags) +
                       " map id: " + std::to_string(mapId) + " task id: " + std::to_string(taskId) + " stage attempt " +
                       std::to_string(stageAttempt) + " stage id: " + std::to_string(stageId),
                   LocalBlobAnswerText(ShuffleServerRPCEngine::LastAnswer()));
        RyxSetErrorInfo(ret, Joined(text, why));
    }
    // The profile line is written even when the commit failed, and the server's code is returned.
    if (Profiling()) {
        RYX_LOG_INFO("TimeCount COMMIT_BLOB for task " << taskId << ": flush " << flags << " blob_sort " << blobSort
                                                       << " blob_compress " << blobCompress << " blob_commit "
                                                       << blobCommit << " " << reply->mTimeCount);
    }
    return ret;
}

uint32_t MapTaskStatusUpdate(const char *appName, uint32_t executorId, uint32_t shuffleId, uint32_t stageId,
                             uint32_t mapId, uint32_t taskId, uint8_t status)
{
    if (!TextValid(appName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    RYX_LOG_DEBUG("Update map task status map id : " << mapId << " task id " << taskId << " executor id: " << executorId
                                                     << " stage id: " << stageId
                                                     << " status: " << static_cast<uint32_t>(status));
    Ref<MapTaskStatus> message = MakeRef<MapTaskStatus>();
    if (message == nullptr) {
        return RyxSetErrorInfo(ryx::common::RYX_ERR_NULLPTR, "Failed to new MapTaskStatusPtr.");
    }
    message->mAppId = appName;
    message->mExecutorId = executorId;
    message->mShuffleId = shuffleId;
    message->mStageId = stageId;
    message->mMapId = mapId;
    message->mTaskId = taskId;
    message->mAttemptStatus = status;
    // The node id from registration; 0 when this process never registered.
    message->mNodeId = static_cast<uint32_t>(g_nodeId);
    int64_t start = StartClock();
    bool engine = RefreshMetaEngine();
    int64_t rpcGet = Since(start);
    if (!engine) {
        // A missing engine is recorded as RYX_FAIL in the error text but returned as
        // SDK_ERR_NOT_OBTAINED.
        RyxSetErrorInfo(ryx::common::RYX_FAIL, "failed to get meta rpc cli " + LastError());
        return SDK_ERR_NOT_OBTAINED;
    }
    start = StartClock();
    RyxResult ret = g_ShuffleMetaRPCEngine->MapTaskStatusUpdate(message);
    int64_t update = Since(start);
    if (ret != 0) {
        RyxSetErrorInfo(ret, std::string("Failed to update map task status ,appName: ") + appName +
                                 " shuffle id: " + std::to_string(shuffleId) + " map id: " + std::to_string(mapId) +
                                 " task id:" + std::to_string(taskId) +
                                 " attempt status: " + std::to_string(static_cast<uint32_t>(status)));
    }
    if (Profiling()) {
        RYX_LOG_INFO("TimeCount UPDATE_MAP_STATUS for task " << taskId << ": rpc_get " << rpcGet
                                                             << " map_status_update " << update);
    }
    return ret;
}

}  // extern "C"

// Asks the local shuffle server for the metadata leader's address and stores it in g_metaNode,
// which GetMetaLeaderIp sets before calling this.
uint32_t ShuffleMetaLeaderInfoGet()
{
    Ref<MetaLeaderInformation> request = MakeRef<MetaLeaderInformation>("sdk");
    if (request == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "request");
        return ryx::common::RYX_ERR_NULLPTR;
    }
    Ref<MetaLeaderInformation> reply = MakeRef<MetaLeaderInformation>();
    if (reply == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "response");
        return ryx::common::RYX_ERR_NULLPTR;
    }
    RYX_LOG_INFO("SDK get meta leader info from shuffle server");
    if (!RefreshServerEngine()) {
        return RyxSetErrorInfo(SDK_ERR_NO_SERVER_ENGINE,
                               "Shuffle SDK function<ShuffleMetaLeaderInfoGet> Err: g_shuffleServerRPCEngine nullptr");
    }
    RyxResult ret = g_shuffleServerRPCEngine->GetMetaLeaderInfo(request, reply);
    if (ret != 0) {
        return RyxSetErrorInfo(ret, "Failed to get Meta leader info");
    }
    // The address is fetched before g_metaNode is checked; with no node object, it is dropped.
    if (g_metaNode == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_metaNode");
        return ryx::common::RYX_ERR_NULLPTR;
    }
    {
        std::unique_lock<std::shared_mutex> guard(g_metaNode->mLeaderLock);
        g_metaNode->mLeaderIp = reply->mMetaLeaderInfo;
    }
    RYX_LOG_INFO("Get meta leader ip from shuffle server success, ip port: " << reply->mMetaLeaderInfo);
    return 0;
}

// Refreshes g_metaNode from its singleton, then finds the leader by role. Executors (bit 0 set)
// ask the local shuffle server and flag 0, a driver, goes through zookeeper. Any other flag, such
// as 2, fetches nothing and returns 0.
uint32_t GetMetaLeaderIp(uint32_t flag)
{
    g_metaNode = ryx::common::MetaNodeInfo::GetInstance();
    if ((flag & 1U) != 0) {
        if (ShuffleMetaLeaderInfoGet() % 2 == 0) {
            return 0;
        }
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Failed to get meta leader ip from shuffle service");
    }
    if (flag != 0) {
        return 0;
    }
    g_clusterZkAdapter = ryx::cluster::ClusterZKAdapter::GetInstance(ryx::cluster::SDK);
    if (g_clusterZkAdapter == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_clusterZkAdapter");
        return ryx::common::RYX_ERR_NULLPTR;
    }
    // Session timeout from ryx.zookeeper.session.timeout; 0 when the key is missing or there is no
    // configuration.
    int32_t sessionTimeout = g_conf != nullptr ? g_conf->GetInt("ryx.zookeeper.session.timeout", 0) : 0;
    if (g_clusterZkAdapter->ClusterZKAdapterInit(sessionTimeout) % 2 != 0) {
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Driver init zookeeper failed");
    }
    // Reads the current leader into g_metaNode. On failure, the message names this node's local
    // IP.
    if (ryx::cluster::ClusterZKAdapter::ZKGetAndUpdateMetaLeaderInfo(g_metaNode) % 2 != 0) {
        std::string own;
        if (g_metaNode != nullptr) {
            own = g_metaNode->mLocalIp;
        }
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Driver get current meta leader info failed, ip: " + own);
    }
    if (ryx::cluster::ClusterZKAdapter::ZKRegisterWatcher(true) % 2 != 0) {
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, "Driver register watcher failed");
    }
    return 0;
}

uint32_t ShuffleUnregisterApp(const char *appName)
{
    if (!TextValid(appName)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (!RefreshServerEngine()) {
        return RyxSetErrorInfo(SDK_ERR_NO_SERVER_ENGINE, std::string("Failed to unregister ") + appName +
                                                             " as get shuffle rpc cli " + LastError());
    }
    // Sends the token held now; UnRegisterShuffleApp clears it afterwards.
    RyxResult ret = g_shuffleServerRPCEngine->AppUnregister(appName, g_token);
    if (ret != 0) {
        return RyxSetErrorInfo(ret, std::string("Failed to unregister ") + appName + " as " + LastError());
    }
    return 0;
}

uint32_t CompressShuffleLocalBlob(uint64_t blobId, uint32_t partitionNum, uint32_t dataOffset, uint32_t &total)
{
    // With compression off, returns 0 and leaves total untouched.
    if (!g_compressEnabled) {
        return 0;
    }
    // A new compressor is made for each commit; it reads blobs through the shared index cache.
    Ref<BlobCompressor> compressor = MakeRef<BlobCompressor>(g_indexCache);
    if (compressor == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "blobCompressor");
        return ryx::common::RYX_ERR_NULLPTR;
    }
    // A copy: the factory may rewrite the name, and commits run concurrently.
    std::string codec = g_compressCodec;
    if (compressor->Initialize(codec) != 0) {
        RYX_LOG_ERROR("Failed to initialize compressor at commit local blob");
        return ryx::common::RYX_FAIL;
    }
    if (compressor->CompressLocalBlob(blobId, partitionNum, dataOffset, total) != 0) {
        RYX_LOG_ERROR("Failed to compress local blob");
        return ryx::common::RYX_FAIL;
    }
    return 0;
}

// Reduce side. The reader is set once by the first ShuffleStreamReadSizesGet
// that obtains it; the other five functions read it and, before that, treat
// every id as unknown.
namespace {

// Guards the single assignment of gReadReader. gReadReaderSet, stored with release after that
// assignment, lets later calls skip the lock.
std::mutex gReadReaderLock;
std::atomic<bool> gReadReaderSet{false};
Ref<StreamReader> gReadReader;

StreamReader *ReadReader()
{
    // The acquire load pairs with the release store in ShuffleStreamReadSizesGet, so a true flag
    // means the Ref is visible. The raw pointer borrows gReadReader's reference.
    return gReadReaderSet.load(std::memory_order_acquire) ? gReadReader.Get() : nullptr;
}

}  // namespace

uint32_t ShuffleStreamReadSizesGet(const char *sequenceId, uint64_t *blobCount, FetchParameters *parameters,
                                   ShuffleMapTaskInfo *mapTaskInfo)
{
    // Zeroed first, so every early failure reports no blobs.
    if (blobCount != nullptr) {
        *blobCount = 0;
    }
    if (!TextValid(sequenceId)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (blobCount == nullptr || parameters == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Invalid parameter, count or parameters is null");
    }
    Ref<StreamReader> reader = StreamReader::GetInstance(g_appName, g_token, static_cast<uint32_t>(g_nodeId),
                                                         g_ShuffleMetaRPCEngine, g_shuffleServerRPCEngine);
    if (reader == nullptr) {
        return ryx::common::RYX_FAIL;
    }
    // Double-checked, so later calls skip the lock once the flag is set. Only the first reader
    // obtained is kept.
    if (!gReadReaderSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(gReadReaderLock);
        if (!gReadReaderSet.load(std::memory_order_relaxed)) {
            gReadReader = reader;
            gReadReaderSet.store(true, std::memory_order_release);
        }
    }
    // The codec is refreshed on every call, so a change made through ShuffleSetArg reaches the
    // next read.
    reader->RefreshCodec(g_compressEnabled, g_compressCodec);
    Ref<ShuffleMapTaskInfo> info(mapTaskInfo);
    unsigned long count = 0;
    RyxResult ret = reader->Prepare(sequenceId, count, *parameters, info);
    *blobCount = count;
    return ret;
}

uint32_t ShuffleStreamReadStart(const char *sequenceId, uint32_t partitionCount)
{
    if (!TextValid(sequenceId)) {
        return SDK_ERR_INVALID_INPUT;
    }
    StreamReader *reader = ReadReader();
    // Only an info line is logged here; no error text is set.
    if (reader == nullptr) {
        RYX_LOG_INFO("Failed to find task for " << sequenceId);
        return ryx::common::RYX_FAIL;
    }
    return reader->Start(sequenceId, partitionCount);
}

uint32_t ShuffleStreamReadGatherOneBlob(const char *sequenceId, StreamReadResult *result)
{
    if (!TextValid(sequenceId)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (result == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, "Invalid parameter, result is null");
    }
    StreamReader *reader = ReadReader();
    // With no reader, the result is still filled with status -1 and zero sizes, so the caller does
    // not read leftover fields.
    if (reader == nullptr) {
        result->status = -1;
        result->blobId = 0;
        result->size = 0;
        result->capacity = 0;
        return RyxSetErrorInfo(ryx::common::RYX_FAIL, StreamReader::UnknownSequenceText(sequenceId));
    }
    return reader->ReadOneBlob(sequenceId, *result);
}

uint32_t ShuffleStreamReadGatherFlush(const char *sequenceId, uint64_t blobId)
{
    if (!TextValid(sequenceId)) {
        return SDK_ERR_INVALID_INPUT;
    }
    StreamReader *reader = ReadReader();
    if (reader == nullptr) {
        RYX_LOG_ERROR("Failed to find task " << sequenceId);
        return ryx::common::RYX_FAIL;
    }
    return reader->Flush(sequenceId, blobId);
}

uint32_t ShuffleStreamReadStop(const char *sequenceId, uint32_t *compressedBytes)
{
    if (!TextValid(sequenceId)) {
        return SDK_ERR_INVALID_INPUT;
    }
    StreamReader *reader = ReadReader();
    if (reader == nullptr) {
        RYX_LOG_ERROR("Failed to stop read stream for sequence " << sequenceId
                                                                 << " with reason as no sequenceId exists");
        return SDK_ERR_SHORT_COPY;
    }
    // compressedBytes is both input and output: its value goes to Stop, and Stop's value comes
    // back.
    unsigned bytes = compressedBytes == nullptr ? 0 : *compressedBytes;
    RyxResult ret = reader->Stop(sequenceId, bytes);
    if (compressedBytes != nullptr) {
        *compressedBytes = bytes;
    }
    return ret;
}

uint32_t ShuffleStreamReadGatherError(const char *sequenceId, int16_t *nodeId, int32_t *mapStatusValue,
                                      int32_t *secondValue)
{
    if (!TextValid(sequenceId)) {
        return SDK_ERR_INVALID_INPUT;
    }
    StreamReader *reader = ReadReader();
    Ref<FetchError> error = FetchError::NULL_PTR;
    if (reader == nullptr) {
        RYX_LOG_ERROR("Can't find fetch task for " << sequenceId);
    } else {
        error = reader->GetFetchError(sequenceId);
    }
    // Null both when there is no reader and when the reader holds no error for the sequence;
    // either case returns RYX_FAIL.
    if (error == nullptr) {
        RYX_LOG_ERROR("Failed to get fetch error for " << sequenceId);
        return ryx::common::RYX_FAIL;
    }
    // Each output is optional; the node id is narrowed to 16 bits.
    if (nodeId != nullptr) {
        *nodeId = static_cast<int16_t>(error->mFailedNodeId);
    }
    if (mapStatusValue != nullptr) {
        *mapStatusValue = error->mMapStatusValue;
    }
    if (secondValue != nullptr) {
        *secondValue = error->mSecondValue;
    }
    return 0;
}
