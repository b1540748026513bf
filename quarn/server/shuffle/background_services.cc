/*
 * Wraps one executor per service: Start creates it once from the service's threads and capacity,
 * names it and starts it, Stop stops it, and Execute queues a task only while an executor exists.
 */
#include "quarn/server/shuffle/background_services.h"

#include "common/util/log_line.h"

namespace ryx::quarn {

bool BackgroundService::Start()
{
    if (mExecutorService != nullptr) {
        return false;
    }
    mExecutorService = common::ExecutorService::Create(mThreads, mCapacity);
    if (mExecutorService == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mExecutorService");
        return false;
    }
    // Named before Start so the running executor already carries the service name.
    mExecutorService->mName = mName;
    return mExecutorService->Start();
}

void BackgroundService::Stop()
{
    if (mExecutorService == nullptr) {
        RYX_LOG_ERROR("Failed assert as "
                      << "false");
        return;
    }
    mExecutorService->Stop();
}

bool BackgroundService::Execute(const common::Ref<common::Runable> &task)
{
    common::Ref<common::ExecutorService> executor = mExecutorService;
    return executor != nullptr && executor->Execute(task);
}

}  // namespace ryx::quarn
