// The shuffle server's five background services: each owns one executor,
// created by its first Start with the service's name, threads and capacity.
#pragma once

#include <cstdint>

#include "common/util/executor_service.h"
#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::quarn {

class BackgroundService : public common::Referable {
public:
    BackgroundService(const char *name, uint16_t threads, uint32_t capacity)
        : mName(name), mThreads(threads), mCapacity(capacity)
    {}
    ~BackgroundService() override { mExecutorService = nullptr; }

    // Creates, names and starts the executor; false when it exists already,
    // cannot be created or does not start.
    bool Start();
    // Stops the executor; logs when there is none.
    void Stop();
    // False when there is no executor or its queue refuses the task.
    bool Execute(const common::Ref<common::Runable> &task);

    common::Ref<common::ExecutorService> mExecutorService;
    const char *const mName;
    const uint16_t mThreads;
    const uint32_t mCapacity;
};

class BroadcastCleanService : public BackgroundService {
public:
    BroadcastCleanService() : BackgroundService("broadcastCleaner", 1, 5000) {}
};

class BroadcastVarFetchService : public BackgroundService {
public:
    BroadcastVarFetchService() : BackgroundService("broadcastVarFetcher", 1, 5000) {}
};

class BlockFetchService : public BackgroundService {
public:
    BlockFetchService() : BackgroundService("blockFetcher", 8, 5000000) {}
};

class ShuffleBlobCleanService : public BackgroundService {
public:
    ShuffleBlobCleanService() : BackgroundService("blobCleaner", 1, 5000) {}
};

class ApplicationCleanService : public BackgroundService {
public:
    ApplicationCleanService() : BackgroundService("appCleaner", 1, 5000) {}
};

}  // namespace ryx::quarn
