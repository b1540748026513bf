// Application messages, and the node daemon's records of an application's
// shuffles, partitions and blobs (never sent).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/message/shuffle/shuffle_application_generated.h"
#include "quarn/message/shuffle/shuffle_blob.h"

namespace ryx::quarn {

// APP_REMOVE, GET_UNAVAILABLE_NODE_LIST and GET_MF_CAPACITY_LIST requests.
class ShuffleApplication : public common::Message<TShuffleApplication> {
public:
    ShuffleApplication() = default;
    explicit ShuffleApplication(std::string appId) : mAppId(std::move(appId)) {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
};

// CHECK_VALID_APP request and reply. Replaces its ids on Deserialize.
class ShuffleApplicationIdList : public common::Message<TApplicationList> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::vector<std::string> mAppIds;
};

// APP_REGISTER and APP_UNREGISTER requests.
class ApplicationRegisterRequest : public common::Message<TApplicationRegister> {
public:
    ApplicationRegisterRequest() = default;
    ApplicationRegisterRequest(std::string ns, std::string token, bool freeMemory)
        : mNs(std::move(ns)), mToken(std::move(token)), mFreeMemory(freeMemory)
    {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    std::string mToken;
    bool mFreeMemory = false;
};

// MARK_STAGE_HAS_FAILED_TASK and MARK_STAGE_ALL_TASKS_DONE requests.
class StageInfo : public common::Message<TStageInfo> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppId;
    uint32_t mStageId = 0;
};

// MARK_WORKER_REMOVED request.
class WorkerRemovedNotification : public common::Message<TWorkerRemovedNotification> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mAppName;
    uint16_t mNodeId = 0;
};

// The shuffle blobs recorded for one reduce partition, in recording order.
class PartitionInfo : public common::Referable {
public:
    uint32_t mPartitionId = 0;
    std::mutex mBlobMutex;
    std::vector<common::Ref<ShuffleBlob>> mBlobs;

    static common::Ref<PartitionInfo> NULL_PARTITION_INFO;
};

// One shuffle of an application on this node.
class ShuffleInfo : public common::Referable {
public:
    ShuffleInfo() = default;
    explicit ShuffleInfo(uint32_t shuffleId) : mShuffleId(shuffleId) {}

    // Records blob as the newest blob of the partition (one more count).
    // Lock order: mPartitionMutex, then the partition's mBlobMutex. When the
    // partition record cannot be made the blob stays unrecorded (logged).
    void AddNewShuffleBlob(uint32_t partitionId, common::Ref<ShuffleBlob> &blob);

    uint32_t mShuffleId = 0;
    std::mutex mPartitionMutex;
    std::unordered_map<uint32_t, common::Ref<PartitionInfo>> mPartitions;
    std::mutex mTaskMutex;
    std::unordered_set<uint32_t> mTaskIds;

    static common::Ref<ShuffleInfo> NULL_INSTANCE;
};

// One registered application on this node.
class ApplicationInfo : public common::Referable {
public:
    ApplicationInfo() = default;
    ApplicationInfo(std::string appId, bool freeMemory) : mAppId(std::move(appId)), mFreeMemory(freeMemory) {}

    // The shuffle's record, made when absent; empty only when it cannot be
    // allocated. One mutex covers lookup and insertion, so racing callers
    // share one record.
    common::Ref<ShuffleInfo> GetOrCreateShuffleInfo(uint32_t shuffleId);

    std::string mAppId;
    bool mFreeMemory = false;
    std::mutex mShuffleMutex;
    std::unordered_map<uint32_t, common::Ref<ShuffleInfo>> mShuffleInfos;
    std::shared_mutex mBlobLock;
    std::unordered_map<uint64_t, common::Ref<ShuffleBlob>> mShuffleBlobs;
    std::mutex mFailedTaskMutex;
    std::unordered_map<uint32_t, std::set<uint32_t>> mFailedTasks;

    static common::Ref<ApplicationInfo> NULL_APPLICATION;
};

}  // namespace ryx::quarn
