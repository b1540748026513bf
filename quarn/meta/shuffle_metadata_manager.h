// The shuffle and broadcast metadata of one application on a meta node. The
// leader and every follower keep one each and stay alike because the leader
// replays each changing request on the followers (the mediator base).
//
// Only blob records are stored (12-byte keys: big-endian bag word, then the
// big-endian blob id); everything else lives in memory. Each structure has
// its own lock: no operation holds two of them at once, and no store call
// runs under any of them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/mediator/metadata_mediator.h"
#include "common/kv_store/kv_store.h"
#include "common/util/ref.h"
#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/meta/shuffle_bag_id_manager.h"
#include "quarn/meta/shuffle_blob_states.h"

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
    static constexpr uint32_t NO_WRITER_STAGE = 999999;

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
    // answers[i] is 1 when index i was claimed (nobody reads it), else 0.
    RyxResult MarkAndFetchBlobStates(const std::vector<uint32_t> &indexes, std::vector<uint8_t> &answers);
    RyxResult ReleaseBlobStates(const std::vector<uint32_t> &indexes);
    // Marks the indexes as read by readerId; answers[i] is the claimed bit.
    RyxResult CASBlobListState(const std::string &bagNamePrefix, uint32_t readerId,
                               const std::vector<uint32_t> &indexes, std::vector<uint8_t> &answers);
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
};

}  // namespace ryx::quarn
