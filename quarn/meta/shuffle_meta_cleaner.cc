/*
 * Runs the cleaner's single-thread executor and the tasks it carries. Start creates and starts the
 * executor once and only then sets mStarted, which Enqueue reads to refuse tasks until a start has
 * succeeded. Stop stops the executor but leaves mStarted set, so a later Enqueue depends on
 * Execute to refuse. Run wraps each task's Clean, so an exception becomes a logged error and does
 * not leave the worker thread.
 */
#include "quarn/meta/shuffle_meta_cleaner.h"

#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

namespace {

const char *const CLEANER_THREAD_NAME = "metaServiceCleaner";

}  // namespace

bool ShuffleMetaCleaner::Start()
{
    // A second Start logs, fails and keeps the first executor.
    if (mExecutorService != nullptr) {
        RYX_LOG_ERROR("Failed assert as "
                      << "false");
        return false;
    }
    mExecutorService = common::ExecutorService::Create(1, QUEUE_CAPACITY);
    if (mExecutorService == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mExecutorService");
        return false;
    }
    mExecutorService->mName = CLEANER_THREAD_NAME;
    if (!mExecutorService->Start()) {
        return false;
    }
    mStarted.store(true, std::memory_order_release);
    return true;
}

void ShuffleMetaCleaner::Stop()
{
    if (mExecutorService == nullptr) {
        RYX_LOG_ERROR("Failed assert as "
                      << "false");
        return;
    }
    mExecutorService->Stop();
}

bool ShuffleMetaCleaner::Enqueue(const common::Ref<common::Runable> &task)
{
    if (!mStarted.load(std::memory_order_acquire)) {
        return false;
    }
    return mExecutorService->Execute(task);
}

void ShuffleMetaCleanTask::Run()
{
    try {
        Clean();
    } catch (...) {
        // An int leaves the last error as it was; anything else records it.
        (void)RYX_RESULT_OF_CURRENT_EXCEPTION();
        const common::ErrorInfo *error = common::RetrieveErrorInfo();
        RYX_LOG_ERROR("Get exception when run clean task in meta service as "
                      << (error != nullptr ? error->mErrorMessage : std::string()));
    }
}

void ShuffleMetaCleanTask::Clean()
{
    // A nonzero result from RecursiveDeletePath is only logged; the task ends either way.
    if (common::FileUtil::RecursiveDeletePath(mPath) != 0) {
        RYX_LOG_ERROR("Failed to remove leveldb path " << mPath);
    }
}

void ShuffleMetaReadingCleanTask::Clean()
{
    RYX_LOG_DEBUG("Start to set shuffleFinished blob unReading state ");
    // The three values come from the completed-stages request that built the task and are passed
    // on unchanged.
    mManager->SetShuffleFinishedBlobsUnReading(mCleanedPrefixes, mPartitionCount, mReaderId);
    RYX_LOG_DEBUG("Success to set shuffleFinished blob unReading state ");
}

}  // namespace ryx::quarn
