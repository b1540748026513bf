// The shuffle and broadcast metadata of one application on a meta node. The
// leader and every follower keep one each and stay alike because the leader
// replays each changing request on the followers (the mediator base).
//
// Only blob records are stored (12-byte keys: big-endian bag word, then the
// big-endian blob id); everything else lives in memory. Each structure has
// its own lock: no operation holds two of them at once, and no store call
// runs under any of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster/mediator/metadata_mediator.h"
#include "common/kv_store/kv_store.h"
#include "common/util/ref.h"
#include "common/util/result.h"
#include "common/util/reverse_string_comparator.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_stage.h"
#include "quarn/message/shuffle/task_attempt_status.h"
#include "quarn/meta/broadcast_manager.h"
#include "quarn/meta/shuffle_bag_id_manager.h"
#include "quarn/meta/shuffle_blob_states.h"
#include "quarn/meta/shuffle_status_record.h"
#include "quarn/meta/stage_dag.h"

namespace ryx::quarn {

using common::Ref;
using common::RyxResult;

// What GetBagIdEntry copies out of an entry under the bag-id read lock.
struct BagIdEntryView {
    Ref<ShuffleBagIdEntry> entry;  // empty: the prefix has no entry
    std::vector<std::pair<uint32_t, uint8_t>> stageInfos;
    uint32_t baseBagId = 0;
    uint32_t bagCount = 0;
    uint32_t writerStageId = 0;
};

class ShuffleMetadataManager : public cluster::MetadataMediator {
public:
    static constexpr uint64_t BLOB_ID_WIDTH = 8;
    static constexpr uint64_t KEY_PREFIX_WIDTH = 4;
    static constexpr uint64_t BLOB_KEY_WIDTH = KEY_PREFIX_WIDTH + BLOB_ID_WIDTH;
    static constexpr uint32_t BLOB_RECORD_SIZE = 96;
    static constexpr uint32_t STATE_INDEX_OFFSET = 20;  // in the record
    static constexpr uint32_t STATE_BYTE_OFFSET = 26;   // in the record

    ShuffleMetadataManager();
    ~ShuffleMetadataManager() override;
    ShuffleMetadataManager(const ShuffleMetadataManager &) = delete;
    ShuffleMetadataManager &operator=(const ShuffleMetadataManager &) = delete;

    // Opens the store at path and makes the owned objects; with slaves, also
    // the "slaveSync" executor that replays requests on them.
    RyxResult Initialize(const std::string &path, const std::string &localAddress,
                         const std::vector<std::string> &slaves);

    // ---- Bag ids ----
    // Leader: takes the batch's base id and records the entry.
    RyxResult NewBagBatch(const Ref<ShuffleBagBatch> &request, const Ref<ShuffleBagIdEntry> &entry);
    // Follower: records the leader's entry.
    RyxResult DistributeBagBatch(const Ref<ShuffleBagIdEntry> &entry);
    RyxResult RemoveBagIdEntry(const std::string &bagNamePrefix);
    // 1 for a bad name, a refused or out-of-range partition, an unknown prefix.
    RyxResult GetBagId(const std::string &bagName, uint32_t &bagId);
    // False (INFO line) when the prefix has no entry; view is then empty.
    bool GetBagIdEntry(const std::string &bagNamePrefix, BagIdEntryView &view);
    // Records (stage, attempt) as a writer of the batch; cleanedNames gets
    // every cleaned stage-attempt name of the application.
    RyxResult GetBagList(const Ref<ShuffleBagInfoGetRequest> &request, const Ref<ShuffleBagIdList> &response,
                         std::vector<std::string> &cleanedNames);

    // ---- Blobs ----
    // Gives the records of the first keys.size() entries their state indexes
    // and stores them under the keys' first 12 bytes.
    RyxResult BlobBatchUpdate(uint32_t flag, const std::vector<std::string> &keys, std::vector<std::string> &records,
                              const Ref<ShuffleBlobStateIndexList> &response);
    RyxResult RemoveBatchBlobEntry(const std::vector<Ref<ShuffleBlobId>> &blobIds);
    RyxResult ListBlobsUnderBag(const std::string &bagName, bool mark, const Ref<ShuffleBlobListAndTaskInfo> &response,
                                uint32_t readerId);
    // The three state-index operations refuse the whole request with 1, no
    // bit changed, when one index lies outside every segment.
    // answers[i] is 1 when index i was claimed (nobody reads it), else 0.
    RyxResult MarkAndFetchBlobStates(const std::vector<uint32_t> &indexes, std::vector<uint8_t> &answers);
    RyxResult ReleaseBlobStates(const std::vector<uint32_t> &indexes);
    // Marks the indexes as read by readerId; answers[i] is the claimed bit,
    // 0 for an index whose segment does not exist.
    RyxResult CASBlobListState(const std::string &bagNamePrefix, uint32_t readerId,
                               const std::vector<uint32_t> &indexes, std::vector<uint8_t> &answers);
    // The reading cleaner: when readerId was the last reader of a cleaned
    // stage attempt, partitions 0 to partitionCount - 1 are no longer read.
    void SetShuffleFinishedBlobsUnReading(const std::set<std::string> &names, uint32_t partitionCount,
                                          uint32_t readerId);
    void SetShuffleFinishedBlobUnReading(const std::string &name, uint32_t partitionCount, uint32_t readerId);

    // ---- Members: store, bag ids, blob states ----
    Ref<common::KvStore> mKvStore;
    std::string mAppId;
    Ref<ShuffleBlobStates> mBlobStates;
    Ref<ShuffleBagIdManager> mBagIdManager;

private:
    // 1 with an ERROR line naming the first bad index.
    static RyxResult CheckStateIndexes(const std::vector<uint32_t> &indexes);

    // ==== Stages, map tasks and broadcast records ====
public:
    using TextSet = std::unordered_set<std::string, std::hash<std::string>, common::ReverseStringComparator>;
    using StageDagMap =
        std::unordered_map<std::string, Ref<StageDag>, std::hash<std::string>, common::ReverseStringComparator>;

    // Makes the status record and the broadcast records (Initialize, after
    // the bag ids); 2000057 naming the member that cannot be made.
    RyxResult MakeStatusAndBroadcastRecords();

    // ---- Stages and map tasks ----
    // The application text's StageDag, made when new; empty when it cannot
    // be made.
    Ref<StageDag> GetStageDag(const std::string &appText);
    // Records stage -> shuffle; the first shuffle id of a stage stays.
    RyxResult SetStageShuffleId(const Ref<ShuffleStage> &request);
    // For each listed stage with a shuffle id: answers the shuffle id and
    // records every stage attempt of its bags as cleaned (also in
    // cleanedNames); with the clean flag the attempts leave the bag entry.
    RyxResult MarkStageUseless(const Ref<ShuffleStagesCompletedInfo> &request, const Ref<ShuffleIdList> &response,
                               std::set<std::string> &cleanedNames);
    // Attempt statuses 0 and 1 go to the status record; others give 2060405.
    RyxResult UpdateMapTaskStatus(const Ref<MapTaskStatus> &request);
    RyxResult MarkWorkerRemoved(const Ref<WorkerRemovedNotification> &request);
    // Replaces executorIds with the executors of the request's node; on a
    // failure they stay as they were.
    RyxResult GetExecutors(const Ref<MapTaskStatus> &request, std::vector<int32_t> &executorIds);
    // True when the stage has all its tasks done and none failed (WARN line
    // otherwise); ListBlobsUnderBag asks it for the writer stage.
    bool IsStageCompleted(uint32_t stageId);
    // Appends every cleaned stage-attempt name (GetBagList).
    void AppendCleanedBagNamePrefixes(std::vector<std::string> &names);

    // ---- Broadcast records ----
    // Stores entry (filled from the request) as the variable's record.
    RyxResult AddBroadcastVar(const Ref<BroadcastVar> &request, const Ref<BroadcastVarEntry> &entry);
    // 0 also when the variable is not registered (WARN line).
    RyxResult RemoveBroadcastVar(const std::string &appId, uint32_t broadcastId);
    // The batch of the asking node (the request's block number), else the
    // first; 2060411 when the variable has none.
    RyxResult GetBroadcastVarInfo(const Ref<BroadcastVar> &request, Ref<BroadcastBlockInfo> &out);
    RyxResult AddBroadcastVarInfo(const Ref<BroadcastBlockInfo> &info);
    // One copy of one block: the first object id under the block index given
    // by the first size. 1 unless one list has a single element.
    RyxResult AddBroadcastBlockInfo(const Ref<BroadcastBlockInfo> &info);
    // The block's copies, whether more are wanted, and for block 0 the
    // removed variables; 2060411 when the block has no copy.
    RyxResult GetBroadcastBlockInfo(uint32_t broadcastId, uint32_t blockIndex, const Ref<BlockBmInfo> &out);
    // BROADCAST_VAR_REMOVE: lists the variable as one to clean, once.
    void AddRemovedBroadcastKey(const std::string &name);

    // ---- Members: stages, status record, broadcast records ----
    std::mutex mStageDagsMutex;
    StageDagMap mStageDags;  // mStageDagsMutex
    std::shared_mutex mCleanedBagNamePrefixesLock;
    TextSet mCleanedBagNamePrefixes;  // only grows
    Ref<ShuffleStatusRecord> mStatusRecord;
    // Under mBroadcastManager->mBroadcastLock.
    TextSet mRemovedBroadcastKeys;
    Ref<BroadcastManager> mBroadcastManager;
    // The request handler sets the marks under the write lock.
    std::shared_mutex mStageCompletionLock;
    std::unordered_map<uint32_t, StageCompletion> mStageCompletion;
    // Copies of each block the application aims at: release store, acquire load.
    std::atomic<int32_t> mBroadcastHolderCount{0};

    // ==== Client heart beats ====
public:
    // Refreshes (making it when new) the registry entry of this application's
    // client process to the current time.
    void UpdateHeartBeat(uint8_t processType, const std::string &processName);
    void StopHeartBeat(uint8_t processType, const std::string &processName);
};

}  // namespace ryx::quarn
