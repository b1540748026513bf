// The shuffle server core inside the node daemon: application registration,
// namespaces, and the local blobs a map task writes into and commits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/server/shuffle/aggregate_task.h"
#include "quarn/server/shuffle/aggregator.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::common {
class UidGenerator;
}

namespace ryx::quarn {

class ShuffleServer : public common::Referable {
public:
    static constexpr uint32_t MAX_TASK_LOCAL_BLOBS = 10;
    static constexpr uint64_t MAX_LOCAL_BLOB_SIZE = 0x8014000;
    static constexpr uint32_t LOCAL_BLOB_ALLOC_FLAGS = 16;

    // Registers the application once: its namespace (with the token when
    // isolated) and its record. 0, 2100025 or 2000057.
    uint32_t AppRegister(const std::string &appId, bool freeMemory, const std::string &token);
    uint32_t AppUnregister(const std::string &appId, const std::string &text);
    // The node's namespaces except "default"; true when there is one.
    bool GetNamespaceList(std::vector<std::string> &names);
    // True when the application is unknown.
    bool MarkTaskFailure(const std::string &appId, uint32_t shuffleId, uint32_t taskId);

    uint32_t CheckLocalBlobRequest(const LocalBlobGetRequest &request);
    uint32_t CheckLocalBlobCapacity(const LocalBlobGetRequest &request, LocalBlob &answer);
    uint32_t GetLocalBlob(const LocalBlobGetRequest &request, const common::Ref<LocalBlob> &answer);
    uint32_t CommitLocalBlob(const LocalBlobCommitRequest &request, const BlobManager::ContextPtr &context);

    // What the server's set-up fills in; tests fill it themselves.
    struct TestAccess {
        static void SetIsolation(ShuffleServer &s, bool on) { s.mIsolation = on; }
        static void SetBlobManager(ShuffleServer &s, common::Ref<BlobManager> m) { s.mBlobManager = std::move(m); }
        static void SetQueues(ShuffleServer &s, common::Ref<AggregateTaskQueue> normal,
                              common::Ref<AggregateTaskQueue> quick)
        {
            s.mAggregateTaskQueue = std::move(normal);
            s.mAggregateTaskQueueForQuick = std::move(quick);
        }
        static void SetAggregator(ShuffleServer &s, common::Ref<Aggregator> a) { s.mAggregator = std::move(a); }
        static void SetIdGen(common::Ref<common::UidGenerator> gen);
    };

    // Process-wide handles; the server's set-up creates them.
    static common::Ref<common::UidGenerator> gIdGen;

private:
    uint32_t CheckToken(const std::string &ns, const std::string &token);

    bool mIsolation = false;
    common::Ref<BlobManager> mBlobManager;
    common::Ref<AggregateTaskQueue> mAggregateTaskQueue;
    common::Ref<AggregateTaskQueue> mAggregateTaskQueueForQuick;
    common::Ref<Aggregator> mAggregator;
    std::mutex mRegisterLock;
};

}  // namespace ryx::quarn
