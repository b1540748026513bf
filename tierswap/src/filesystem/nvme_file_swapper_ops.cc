// The asynchronous operations, namespaces and bucket-id queries of the NVMe
// file swapper. They check, fill a task and queue it; the path's threads do
// the work and complete it.
#include "tierswap/src/filesystem/nvme_file_swapper.h"
#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap {

namespace {
// GetFilePath returns a reference, so the "no path" answer must be a string that lives as long as
// the program.
const std::string EMPTY_TEXT;
// GetFileOffset's answer when it cannot give an offset: the swapper is not running or the path
// index is out of range.
constexpr uint64_t ALL_ONES = ~0ULL;
}  // namespace

// Needs only Initialize, not Start, so namespaces can exist before the path threads run.
int32_t NVMeFileSwapper::CreateNamespace(const std::string &name, uint16_t &id)
{
    if (!mInitialized.load()) {
        return TS_ERR_NOT_INIT;
    }
    return mNsManager.CreateNamespace(name, id);
}

// The removal is handed to the namespace manager, with this swapper, only while the swapper runs;
// otherwise nothing is removed and 0 is returned.
int32_t NVMeFileSwapper::RemoveNamespace(const std::string &name)
{
    if (!IsRunning()) {
        return 0;
    }
    return mNsManager.AsyncRemoveNamespace(this, name, 0);
}

// A failed Get and a null task both count as no task; callers report TS_ERR_NO_MEMORY. Clear and
// Reset run before every use so nothing from the task's earlier request carries over.
bool NVMeFileSwapper::TakeTask(NVMeFileSwapTask *&task)
{
    task = nullptr;
    if (!mTaskPool.Get(task) || task == nullptr) {
        return false;
    }
    task->Clear();
    task->Reset();
    return true;
}

// The next path in service that has room, round robin.
int32_t NVMeFileSwapper::ChoosePath(uint16_t &pathIdx, const char *what)
{
    std::shared_lock<std::shared_mutex> pathLock(mPathLock);
    // The counter moves on every call, even one that finds no path, and only spreads the load, so
    // relaxed order is enough. Example: paths in service [0, 2, 5] and n = 7 start at 7 % 3 = 1,
    // so path 2; if 2 is full, (7 + 1) % 3 = 2 gives path 5.
    uint32_t n = mRoundRobin.fetch_add(1, std::memory_order_relaxed);
    size_t count = mQueuesInService.size();
    for (size_t k = 0; k < count; ++k) {
        uint16_t candidate = mQueuesInService[(n + k) % count];
        if (mBadPaths.count(candidate) == 0 && mFullPaths.count(candidate) == 0) {
            pathIdx = candidate;
            return 0;
        }
    }
    // An empty list means every path has left service, so the cause is logged as a device error
    // rather than space.
    if (count > 0) {
        TS_LOG_E("Failed to create swap task for " << what << ", every path in service is out of space");
    } else {
        TS_LOG_E("Failed to create swap task for " << what << ", probably disk error");
    }
    return TS_ERR_PATH_DOWN;
}

bool NVMeFileSwapper::IsPathDown(uint16_t pathIdx)
{
    std::shared_lock<std::shared_mutex> pathLock(mPathLock);
    // With no path in service, every index counts as down.
    return mQueuesInService.empty() || mBadPaths.count(pathIdx) > 0;
}

int32_t NVMeFileSwapper::SubmitTask(uint16_t pathIdx, NVMeFileSwapTask *task, bool front)
{
    TsRef<FileSwapQueue> queue;
    {
        std::shared_lock<std::shared_mutex> pathLock(mPathLock);
        // The queue is copied out under the shared lock and the lock is dropped before Push, which
        // may wait for room and must not hold up the threads that need the write side.
        if (pathIdx >= mQueues.size()) {
            TS_LOG_E("Invalid path_index<" << pathIdx << "> must less than queue_capacity<" << mQueues.size() << ">.");
            return -3;
        }
        queue = mQueues[pathIdx];
    }
    if (task == nullptr) {
        TS_LOG_E("Invalid task as null.");
        return -3;
    }
    if (!queue) {
        TS_LOG_E("Null instance for swap queue in index<" << pathIdx << ">.");
        return TS_ERR_NULL_TASK;
    }
    // Waits for room; refused once the path's submit thread has ended.
    return queue->Push(task, front);
}

// Adds the device-error check in front of ValidatePlace; it is used for writes and for the answer
// to an allocation.
int32_t NVMeFileSwapper::ValidateBucketId(FBId id)
{
    uint16_t pathIdx = id.PathIndex();
    if (IsPathDown(pathIdx)) {
        TS_LOG_E("Failed to create swap task for pathId" << pathIdx << ", probably disk error");
        return TS_ERR_PATH_DOWN;
    }
    return ValidatePlace(id);
}

int32_t NVMeFileSwapper::ValidatePlace(FBId id)
{
    uint16_t pathIdx = id.PathIndex();
    uint16_t goodPaths = GoodPathCount();
    // Indexes below GoodPathCount are taken to have a file group; the group, file and bucket index
    // are then checked against it.
    if (pathIdx < goodPaths) {
        TsRef<LevelFileGroup> group = mFileManager->Group(pathIdx);
        uint16_t fileIdx = id.FileIndex();
        // The file and bucket must exist too, or I/O would go to the wrong place.
        if (group && fileIdx < group->Files().size() && id.BucketIndex() < group->Files()[fileIdx]->Capacity()) {
            return 0;
        }
    }
    TS_LOG_E("Invalid buck id for bucketId " << id.Whole() << " as good_path_idx " << pathIdx << " expect less than "
                                             << goodPaths << " fileIdx " << id.FileIndex() << " bucketIdx "
                                             << id.BucketIndex());
    return TS_ERR_INVALID;
}

int32_t NVMeFileSwapper::QueueTask(NVMeFileSwapTask *task, uint16_t pathIdx, const char *what)
{
    // On refusal the task goes back to the pool and no completion follows, so the caller must not
    // touch the task after a nonzero return.
    if (SubmitTask(pathIdx, task, false) != 0) {
        mTaskPool.Return(task);
        TS_LOG_E("Failed to submit async " << what << " task.");
        return TS_ERR_QUEUE;
    }
    return 0;
}

// A request for a new bucket of the namespace, on the next path in service.
int32_t NVMeFileSwapper::QueueNewBucket(uint16_t nsId, uint8_t ioType, uint64_t usrCtx, uint64_t data, uint32_t length)
{
    const char *what = ioType == TS_IO_ALLOC ? "alloc" : "write";
    // The namespace is checked before a task is taken, so a bad id costs no pool entry; a task
    // taken before ChoosePath fails is given back.
    if (!mNsManager.IsNamespaceIdValid(nsId)) {
        TS_LOG_E("Don't exist namespace for nsId " << nsId);
        return TS_ERR_NAMESPACE;
    }
    NVMeFileSwapTask *task = nullptr;
    if (!TakeTask(task)) {
        TS_LOG_E("Failed to create swap task for " << what << ", probably out of memory");
        return TS_ERR_NO_MEMORY;
    }
    uint16_t pathIdx = 0;
    if (ChoosePath(pathIdx, what) != 0) {
        mTaskPool.Return(task);
        return TS_ERR_PATH_DOWN;
    }
    // Only the namespace is set here. The file and bucket come from AllocWholeBuck on the chosen
    // path's submit thread.
    task->buckId.SetNsId(nsId);
    task->ioType = ioType;
    task->pathIdx = pathIdx;
    task->usrCtx = usrCtx;
    // A new bucket is always written from its start.
    task->offset = 0;
    task->buffer = data;
    task->length = length;
    return QueueTask(task, pathIdx, what);
}

int32_t NVMeFileSwapper::AsyncAlloc(uint16_t nsId, uint64_t usrCtx, uint32_t capacity)
{
    if (!IsRunning()) {
        return TS_ERR_NOT_INIT;
    }
    // The capacity is only checked against the bucket size; an allocation completes with data and
    // size 0.
    if (capacity > mBuckBytes) {
        TS_LOG_E("Invalid capacity " << capacity << " exceed max size " << mBuckBytes);
        return -1;
    }
    return QueueNewBucket(nsId, TS_IO_ALLOC, usrCtx, 0, capacity);
}

int32_t NVMeFileSwapper::AsyncWrite(uint16_t nsId, uint64_t usrCtx, uint64_t data, uint32_t size)
{
    if (!IsRunning()) {
        return TS_ERR_NOT_INIT;
    }
    // The whole buffer must fit in one bucket, since a new bucket is written from offset 0.
    if (data == 0 || size == 0 || size > mBuckBytes) {
        TS_LOG_E("Invalid param for write");
        return TS_ERR_INVALID;
    }
    return QueueNewBucket(nsId, TS_IO_ALLOC_WRITE, usrCtx, data, size);
}

// The namespace and the place of a bucket that an operation names.
int32_t NVMeFileSwapper::CheckExistingId(FBId id, bool forWrite)
{
    if (!mNsManager.IsNamespaceIdValid(id.NsId())) {
        TS_LOG_W("Don't exist namespace id " << id.NsId());
        TS_LOG_E("Failed to convert buckId " << id.Whole());
        return TS_ERR_NAMESPACE;
    }
    // Writes also need a path with no device error; reads only need the place to exist.
    int32_t ret = forWrite ? ValidateBucketId(id) : ValidatePlace(id);
    if (ret != 0) {
        TS_LOG_E("Failed to convert buckId " << id.Whole());
    }
    return ret;
}

int32_t NVMeFileSwapper::AsyncWrite2(uint64_t buckId, uint64_t usrCtx, uint32_t offset, uint64_t data, uint32_t size)
{
    if (!IsRunning()) {
        return TS_ERR_NOT_INIT;
    }
    // The last test is written as a subtraction so offset + size cannot overflow; offset is
    // checked first so the subtraction cannot wrap. Example: with 4096-byte buckets, offset 4000
    // and size 200 give 96 < 200 and the write is refused.
    if (data == 0 || offset > mBuckBytes || size == 0 || size > mBuckBytes || mBuckBytes - offset < size) {
        TS_LOG_E("Invalid param for write");
        return TS_ERR_INVALID;
    }
    FBId id(buckId);
    // The id is checked before a task is taken, so a refused request holds no pool entry.
    int32_t ret = CheckExistingId(id);
    if (ret != 0) {
        return ret;
    }
    NVMeFileSwapTask *task = nullptr;
    if (!TakeTask(task)) {
        TS_LOG_E("Failed to create swap task for write, probably out of memory");
        return TS_ERR_NO_MEMORY;
    }
    task->offset = offset;
    task->ioType = TS_IO_WRITE;
    task->usrCtx = usrCtx;
    task->buckId = id;
    task->buffer = data;
    task->length = size;
    return QueueTask(task, id.PathIndex(), "write2");
}

int32_t NVMeFileSwapper::AsyncRead(uint64_t buckId, uint64_t usrCtx, uint64_t data, uint32_t size)
{
    if (!IsRunning()) {
        return TS_ERR_NOT_INIT;
    }
    FBId id(buckId);
    // Reads are tried even on a path with a device error: what it holds may
    // still be readable.
    int32_t ret = CheckExistingId(id, false);
    if (ret != 0) {
        return ret;
    }
    // A read always starts at offset 0 of its bucket.
    if (data == 0 || size == 0 || size > mBuckBytes) {
        TS_LOG_E("Invalid param for read, data " << data << ", size " << size);
        return TS_ERR_INVALID;
    }
    NVMeFileSwapTask *task = nullptr;
    if (!TakeTask(task)) {
        TS_LOG_E("Failed to create swap task for read, probably out of memory");
        return TS_ERR_NO_MEMORY;
    }
    task->usrCtx = usrCtx;
    task->buckId = id;
    task->ioType = TS_IO_READ;
    task->offset = 0;
    task->buffer = data;
    task->length = size;
    return QueueTask(task, id.PathIndex(), "read");
}

int32_t NVMeFileSwapper::AsyncRemove(uint64_t buckId, uint64_t usrCtx)
{
    if (!IsRunning()) {
        return TS_ERR_NOT_INIT;
    }
    FBId id(buckId);
    // Only the path index is checked. Whether the bucket is really freed is decided on the submit
    // thread, which frees it only if the namespace manager still records it as used.
    if (id.PathIndex() >= GoodPathCount()) {
        TS_LOG_E("Invalid buck id for remove");
        return TS_ERR_INVALID;
    }
    // Also on a path with a device error, so the namespace's record of the
    // bucket goes.
    NVMeFileSwapTask *task = nullptr;
    if (!TakeTask(task)) {
        TS_LOG_E("Failed to create swap task for remove, probably out of memory");
        return TS_ERR_NO_MEMORY;
    }
    task->usrCtx = usrCtx;
    task->buckId = id;
    task->ioType = TS_IO_DELETE;
    // A removal never reaches the completion handler; being queued is its only answer.
    return QueueTask(task, id.PathIndex(), "remove");
}

const std::string &NVMeFileSwapper::GetFilePath(uint64_t buckId)
{
    if (!IsRunning()) {
        return EMPTY_TEXT;
    }
    FBId id(buckId);
    TsRef<LevelFileGroup> group = mFileManager->Group(id.PathIndex());
    // The file index is checked against the group's path list before it is used.
    if (!group || id.FileIndex() >= group->FilePaths().size()) {
        return EMPTY_TEXT;
    }
    return group->FilePaths()[id.FileIndex()];
}

uint64_t NVMeFileSwapper::GetFileOffset(uint64_t buckId)
{
    if (!IsRunning()) {
        return ALL_ONES;
    }
    FBId id(buckId);
    if (id.PathIndex() >= GoodPathCount()) {
        return ALL_ONES;
    }
    // The offset is within the bucket's level file: bucket 3 with 1 MiB buckets starts at 3 MiB,
    // the same base SubmitIo adds to a task's offset. The file and bucket are not checked here.
    return static_cast<uint64_t>(id.BucketIndex()) * mBuckBytes;
}

}  // namespace ryx::tierswap
