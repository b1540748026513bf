// The meta node's slow housekeeping, on one background thread
// ("metaServiceCleaner", at most 5000 waiting tasks): deleting the store
// directory of a removed application, and clearing the reading marks of the
// blobs of stages whose output is no longer read. Tasks never let an
// exception out.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "quarn/meta/shuffle_metadata_manager.h"

namespace ryx::quarn {

class ShuffleMetaCleaner : public common::Referable {
public:
    static constexpr uint32_t QUEUE_CAPACITY = 5000;

    ShuffleMetaCleaner() = default;
    ~ShuffleMetaCleaner() override = default;

    // Makes and starts the worker; false on a second call or when the worker
    // cannot be made or started.
    bool Start();
    // Runs out the queued tasks and joins the worker.
    void Stop();
    // Every path that queues a clean task comes here: false when the cleaner
    // never started, is stopped or holds 5000 tasks (the task is dropped).
    bool Enqueue(const common::Ref<common::Runable> &task);

private:
    common::Ref<common::ExecutorService> mExecutorService;
    // An executor that never started would queue and report success; only a
    // started one is handed tasks. Set once, after mExecutorService.
    std::atomic<bool> mStarted{false};
};

// Deletes a store directory (the LevelDB base directory, "/", the app id).
class ShuffleMetaCleanTask : public common::Runable {
public:
    explicit ShuffleMetaCleanTask(std::string path) : mPath(std::move(path)) {}
    ~ShuffleMetaCleanTask() override = default;

    // Runs Clean; what it throws is recorded as the thread's last error and
    // logged.
    void Run() final;

    std::string mPath;

protected:
    virtual void Clean();
};

// Clears the reading marks of the stage attempts that one completed-stages
// request cleaned. Holds the manager until the task has run.
class ShuffleMetaReadingCleanTask : public ShuffleMetaCleanTask {
public:
    ShuffleMetaReadingCleanTask(common::Ref<ShuffleMetadataManager> manager, std::set<std::string> cleanedPrefixes,
                                uint32_t partitionCount, uint32_t readerId)
        : ShuffleMetaCleanTask(" "),
          mManager(std::move(manager)),
          mCleanedPrefixes(std::move(cleanedPrefixes)),
          mPartitionCount(partitionCount),
          mReaderId(readerId)
    {}
    ~ShuffleMetaReadingCleanTask() override = default;

    common::Ref<ShuffleMetadataManager> mManager;
    std::set<std::string> mCleanedPrefixes;
    uint32_t mPartitionCount;
    uint32_t mReaderId;

protected:
    void Clean() override;
};

}  // namespace ryx::quarn
