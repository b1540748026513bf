/*
 * Serves the shuffle server's application and local-blob requests on the memory fabric.
 * Registering an application creates a fabric namespace and a BlobManager record. Applications are
 * dropped only when CheckApplications, throttled to one run per interval, hears from the meta RPC
 * engine that they are invalid and queues a clean task. A local blob first passes GetLocalBlob,
 * which checks the request and capacity, allocates fabric memory and records the blob.
 * CommitLocalBlob then takes that recorded blob once and pushes a hash aggregation task onto the
 * normal or quick queue, giving the blob back if this fails.
 */
#include "quarn/server/shuffle/shuffle_server.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/util/alloc_fault.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "common/util/uid_generator.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/big_memory/ns_token_server.h"
#include "quarn/server/shuffle/aggregate_hash_task.h"

namespace ryx::quarn {

using common::Ref;

// Source of local blob ids; while it is empty, GetLocalBlob hands out id 0.
common::Ref<common::UidGenerator> ShuffleServer::gIdGen;

void ShuffleServer::TestAccess::SetIdGen(common::Ref<common::UidGenerator> gen)
{
    gIdGen = std::move(gen);
}

namespace {

constexpr uint32_t NAMESPACE_LIST_SIZE = 4096;
constexpr uint32_t NAMESPACE_NAME_SIZE = 64;
constexpr uint32_t NAMESPACE_NAMES_OFFSET = 8;
// 63 names fit after the count.
constexpr uint32_t NAMESPACE_LIST_MAX = (NAMESPACE_LIST_SIZE - NAMESPACE_NAMES_OFFSET) / NAMESPACE_NAME_SIZE;

// Monotonic time for the app-check throttle and the local-blob time counts.
int64_t NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A null message becomes an empty string so it can still be streamed into a log line.
std::string LastErrorText()
{
    const char *text = BmServerGetLastErrorMessage();
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

uint32_t ShuffleServer::AppRegister(const std::string &appId, bool freeMemory, const std::string &token)
{
    // The unlocked check answers the common case cheaply; the second check, under gRegisterLock,
    // keeps two racing registrations from both creating the namespace.
    if (mBlobManager->HasApplication(appId)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(gRegisterLock);
    if (mBlobManager->HasApplication(appId)) {
        return 0;
    }
    if (BmServerCreateNamespace("", appId.c_str(), 0, token.c_str(), mIsolation) != 0) {
        RYX_LOG_ERROR("Error to create namespace " << appId << " as " << LastErrorText());
        return 2100025;
    }
    auto app = common::MakeRefOrFault<ApplicationInfo>(appId, freeMemory);
    if (!app) {
        RYX_LOG_ERROR("Failed to new Application Info.");
        return 2000057;
    }
    mBlobManager->AddApplication(appId, app);
    RYX_LOG_INFO("Success to register application for " << appId);
    return 0;
}

uint32_t ShuffleServer::AppUnregister(const std::string & /*appId*/, const std::string & /*text*/)
{
    return 0;  // resources go when the application check finds the application invalid
}

bool ShuffleServer::GetNamespaceList(std::vector<std::string> &names)
{
    RYX_LOG_DEBUG("Start to get namespace list on this node.");
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[NAMESPACE_LIST_SIZE]);
    // TakeAllocFault sends an injected fault down the same path as a failed allocation.
    if (!buffer || common::TakeAllocFault()) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "buff");
        return false;
    }
    // Zeroing ends any name the query writes short of its 64-byte slot with zeros, where strnlen
    // stops.
    std::memset(buffer.get(), 0, NAMESPACE_LIST_SIZE);
    if (BmServerQueryNamespaceList(buffer.get(), NAMESPACE_LIST_SIZE) != 0) {
        RYX_LOG_ERROR("Error to get namespace list as " << LastErrorText());
        return false;
    }
    // A count, then from byte 8 names of 64 bytes each; a larger count is
    // not believed past the buffer.
    uint32_t count = 0;
    std::memcpy(&count, buffer.get(), sizeof(count));
    count = std::min(count, NAMESPACE_LIST_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = buffer.get() + NAMESPACE_NAMES_OFFSET + NAMESPACE_NAME_SIZE * i;
        // strnlen caps each name at 64 bytes, so a name filling its slot with no terminator is
        // still read within bounds.
        std::string text(name, strnlen(name, NAMESPACE_NAME_SIZE));
        if (text != "default") {
            names.push_back(std::move(text));
        }
    }
    // Names are appended, so entries the caller passed in also make the result true.
    return !names.empty();
}

int64_t ShuffleServer::AppCheckClockNs()
{
    // A clock set in gAppCheckClock replaces the monotonic one, so the throttle can be driven by a
    // chosen time.
    auto clock = gAppCheckClock.load();
    return clock != nullptr ? clock() : NowNs();
}

void ShuffleServer::SetLastAppCheckTime(int64_t nowNs)
{
    std::lock_guard<std::mutex> guard(gAppCheckTimeLock);
    gLastAppCheckTime = nowNs;
}

void ShuffleServer::CheckApplications(const Ref<BlobManager> &blobManager, bool force)
{
    if (!blobManager) {
        return;
    }
    {
        const int64_t now = AppCheckClockNs();
        std::lock_guard<std::mutex> guard(gAppCheckTimeLock);
        // The time is stamped under the lock before any work, so of several callers within one
        // interval only the first runs; force skips the test but still stamps. A call exactly one
        // interval after the last check returns, and only a later one runs.
        if (!force && now - gLastAppCheckTime <= APP_CHECK_INTERVAL_NS) {
            return;
        }
        gLastAppCheckTime = now;
    }
    std::vector<std::string> names;
    blobManager->GetApplicationNames(names);
    // Namespace names are added only while gAppCheckCounter is 0; sorting and removing duplicates
    // keeps once each namespace that also has a record.
    if (gAppCheckCounter.load(std::memory_order_relaxed) == 0) {
        // Namespaces left behind without a registration here are offered too.
        GetNamespaceList(names);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    if (names.empty()) {
        return;
    }
    auto appIds = common::MakeRefOrFault<ShuffleApplicationIdList>();
    if (!appIds) {
        RYX_LOG_ERROR("Failed to create an application id list due to out of memory");
        return;
    }
    appIds->mAppIds = std::move(names);
    Ref<ShuffleMetaRPCEngine> engine = ShuffleMetaRPCEngine::gShuffleMetaRPCEngine;
    if (!engine) {
        RYX_LOG_ERROR("Failed to get meta rpc");
        return;
    }
    auto invalid = common::MakeRefOrFault<ShuffleApplicationIdList>();
    if (!invalid) {
        RYX_LOG_ERROR("Failed to create an application id list due to out of memory");
        return;
    }
    // Only a successful answer names applications to clean: a failed call may
    // leave anything in the reply.
    if ((engine->CheckValidApps(appIds, invalid) & 1U) != 0 || invalid->mAppIds.empty()) {
        return;
    }
    // Only the ids the engine reported invalid are cleaned, and that happens later on the clean
    // service's executor.
    QueueCleanTask(blobManager, std::move(invalid->mAppIds));
}

void ShuffleServer::QueueCleanTask(const Ref<BlobManager> &blobManager, std::vector<std::string> &&appIds)
{
    auto task = common::MakeRefOrFault<ApplicationCleanTask>();
    if (!task) {
        RYX_LOG_ERROR("Failed to create a new task to clean application info due to out of memory");
        return;
    }
    task->mBlobManager = blobManager;
    task->mBlobSwapHandle = mBlobSwapHandle;
    task->mAppIds = std::move(appIds);
    // No service or executor yet refuses the task like a full queue.
    Ref<ApplicationCleanService> service = gAppCleanService;
    // The service Ref is copied before its executor is read, so the service is held between the
    // two steps.
    Ref<common::ExecutorService> executor = service ? service->mExecutorService : Ref<common::ExecutorService>();
    if (!executor || !executor->Execute(Ref<common::Runable>(task))) {
        RYX_LOG_ERROR("Failed to queue clean task, probably running out of memory or queue is full.");
        return;
    }
    RYX_LOG_INFO("Added clean task for applications to queue");
}

bool ShuffleServer::MarkTaskFailure(const std::string &appId, uint32_t shuffleId, uint32_t taskId)
{
    // Returns true when the application is unknown and false once the task is recorded. operator[]
    // creates the shuffle's set on its first failure, and a repeated task id leaves the set
    // unchanged.
    auto app = mBlobManager->GetApplication(appId);
    if (!app) {
        RYX_LOG_ERROR("Failed to mark taskId<" << taskId << "> failure as don't exist appId<" << appId << ">.");
        return true;
    }
    std::lock_guard<std::mutex> guard(app->mFailedTaskMutex);
    app->mFailedTasks[shuffleId].insert(taskId);
    return false;
}

uint32_t ShuffleServer::CheckToken(const std::string &ns, const std::string &token)
{
    auto map = common::NsTokenMap::GetInstance();
    if (!map) {
        RYX_LOG_ERROR("Get Ns token map is null");
        return 1;
    }
    uint32_t hr = map->CheckToken(ns, token);
    if (hr != 0) {
        RYX_LOG_ERROR("Error to check token for ns " << ns << " with hr " << hr);
        // Any nonzero answer from the token map becomes one code, and the map's own code appears
        // only in the log.
        return 2100043;
    }
    return 0;
}

uint32_t ShuffleServer::CheckLocalBlobRequest(const LocalBlobGetRequest &request)
{
    // Tokens are checked only with isolation on, the same flag AppRegister passes when it creates
    // namespaces.
    if (mIsolation) {
        uint32_t result = CheckToken(request.mNs, request.mToken);
        if (result != 0) {
            return result;
        }
    }
    // A zero partition count is refused first, which keeps the division below from dividing by
    // zero.
    if (request.mPartitionNum == 0 || request.mSize > MAX_LOCAL_BLOB_SIZE) {
        RYX_LOG_ERROR("Invalid partitionNum: " << request.mPartitionNum << " or localBlob size " << request.mSize);
        return 2040001;
    }
    if (request.mAggregateType != HASH) {
        RYX_LOG_ERROR("Invalid aggregate type " << request.mAggregateType << ", must be 0 (hash write).");
        return 2040001;
    }
    // The index region takes 8 bytes per partition and each partition needs
    // at least one data byte; a smaller blob would fail its aggregation after
    // the commit was answered.
    const auto size = static_cast<int64_t>(request.mSize);
    const auto partitions = static_cast<int64_t>(request.mPartitionNum);
    // Signed 64-bit math keeps 8 times the partition count from wrapping. The test passes only
    // when size is at least 9 bytes per partition: with 10 partitions, size 90 gives (90 - 80) /
    // 10 = 1 and passes, while size 89 gives 9 / 10 = 0 and fails.
    if ((size - partitions * 8) / partitions <= 0) {
        RYX_LOG_ERROR("Invalid local blob request size " << request.mSize << " partitionNum " << request.mPartitionNum);
        return 2040001;
    }
    return 0;
}

uint32_t ShuffleServer::CheckLocalBlobCapacity(const LocalBlobGetRequest &request, LocalBlob &answer)
{
    const uint64_t max = mBlobManager->GetMaxLocalBlobCapacity();
    // Above 90% of the maximum in use, the aggregator is asked to resize and the request still
    // goes on. For example, 901 of 1000 triggers it and 900 does not.
    if (static_cast<double>(mBlobManager->GetLocalBlobCapacityInUse()) > 0.9 * static_cast<double>(max) &&
        mAggregator) {
        mAggregator->Resize();
    }
    // A task at its local-blob limit asks for a resize and is refused with the same code as a
    // store without room.
    if (mBlobManager->GetTaskLocalBlobCount(request.mTaskId) >= mLocalBlobLimit) {
        if (mAggregator) {
            mAggregator->Resize();
        }
        return 2100041;
    }
    if (!mBlobManager->HasLocalBlobCapacity(request.mSize)) {
        // Only a lack of room clears the answer's capacity; the task-limit refusal leaves it as it
        // was.
        answer.mCapacity = 0;
        return 2100041;
    }
    return 0;
}

uint32_t ShuffleServer::GetLocalBlob(const LocalBlobGetRequest &request, const Ref<LocalBlob> &answer)
{
    // Any check failure, a token mismatch included, reaches the caller as the same invalid-request
    // code.
    if (CheckLocalBlobRequest(request) != 0) {
        return 2040001;
    }
    // Level 1 or higher times the fabric allocation; level 2 or higher also times the capacity
    // check and the record; the counts go back in mTimeCount.
    const uint8_t level = common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed);
    int64_t checkNs = 0;
    int64_t allocNs = 0;
    int64_t recordNs = 0;
    int64_t start = level > 1 ? NowNs() : 0;
    uint32_t result = CheckLocalBlobCapacity(request, *answer);
    if (result != 0) {
        return result;
    }
    if (level > 1) {
        checkNs = NowNs() - start;
    }
    char idBuffer[64] = {};
    start = level > 0 ? NowNs() : 0;
    result = BmServerAlloc(request.mNs.c_str(), request.mSize, LOCAL_BLOB_ALLOC_FLAGS, 0, idBuffer);
    if (level > 0) {
        allocNs = NowNs() - start;
    }
    // Running out of fabric memory is returned without the error log that other allocation
    // failures get.
    if (result == BM_ERR_NO_MEMORY) {
        return result;
    }
    if (result != 0) {
        RYX_LOG_ERROR("Error to create bm as " << LastErrorText() << " error code " << result);
        return result;
    }
    answer->mBlobId = gIdGen ? gIdGen->Generate() : 0;
    answer->mTaskId = request.mTaskId;
    // The whole 64-byte buffer is kept, trailing zeros included.
    answer->mBmId.assign(idBuffer, sizeof(idBuffer));
    answer->mCapacity = static_cast<uint32_t>(request.mSize);
    answer->mPartitionNum = request.mPartitionNum;
    answer->mAggregateType = request.mAggregateType != 0 ? 1 : 0;
    answer->mNs = request.mNs;
    start = level > 1 ? NowNs() : 0;
    // The blob is recorded only after all of its fields are set.
    mBlobManager->AddLocalBlob(request.mTaskId, answer->mBlobId, answer);
    if (level > 1) {
        recordNs = NowNs() - start;
    }
    if (level > 0) {
        answer->mTimeCount = "s_blob_check " + std::to_string(checkNs) + " s_bm_alloc " + std::to_string(allocNs) +
                             " s_blob_record " + std::to_string(recordNs);
    }
    return 0;
}

uint32_t ShuffleServer::CommitLocalBlob(const LocalBlobCommitRequest &request, const BlobManager::ContextPtr &context)
{
    if (mIsolation) {
        uint32_t result = CheckToken(request.mNs, request.mToken);
        if (result != 0) {
            return result;
        }
    }
    // Only the blob's own namespace may commit it, and only once; a foreign,
    // repeated or unknown commit sees the same answer.
    auto blob = mBlobManager->TakeLocalBlobForCommit(request.mBlobId, request.mNs);
    if (!blob) {
        RYX_LOG_ERROR("No such blob " << request.mBlobId << " in local blobs");
        return 2040019;
    }
    uint32_t result = 0;
    // The do-while(false) gives every failure after the take one exit, which hands the blob back
    // with ReleaseLocalBlobForCommit. Success returns from inside with the blob still taken, now
    // held by the task.
    do {
        if (blob->mAggregateType != 0) {
            RYX_LOG_ERROR("Only support for hash write aggregate type");
            result = 1;
            break;
        }
        Ref<AggregateTaskHash> task;
        // An injected allocation fault leaves task empty and follows the same path as a failed
        // allocation.
        if (!common::TakeAllocFault()) {
            task = common::MakeRef<AggregateTaskHash>(request, blob, mBlobManager);
        }
        if (!task) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "task");
            result = 2000057;
            break;
        }
        result = task->Initialize();
        if (result != 0) {
            RYX_LOG_ERROR("Failed to initialize aggregate task");
            break;
        }
        task->mShuffleServer = this;
        // Flag bit 0 sets mReplyOnFlush and gives the task the request's context to answer with.
        if ((request.mFlag & 1U) != 0) {
            task->mReplyOnFlush = true;
            task->mReplyContext = context;
        }
        // Flag bit 1 picks the quick queue; a missing or full queue fails the commit.
        auto &queue = (request.mFlag & 2U) != 0 ? mAggregateTaskQueueForQuick : mAggregateTaskQueue;
        if (!queue || !queue->Push(Ref<AggregateTask>(task))) {
            RYX_LOG_ERROR("Failed to commit local blob as task queue is full");
            result = 2040051;
            break;
        }
        RYX_LOG_DEBUG("Enqueue shuffle aggregation task with flag<" << request.mFlag << ">, app id " << request.mNs
                                                                    << " task id " << request.mTaskId);
        return 0;
    } while (false);
    mBlobManager->ReleaseLocalBlobForCommit(request.mBlobId);
    return result;
}

}  // namespace ryx::quarn
