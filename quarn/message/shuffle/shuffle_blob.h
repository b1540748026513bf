// Shuffle blobs on the wire: ids, the 96-byte blob record, id lists, blob
// batches, the blob requests and the blob state index messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/message/shuffle/shuffle_blob_generated.h"

namespace ryx::quarn {

// The two-part id of a shuffle blob. Also the first 12 bytes of TShuffleBlob.
class ShuffleBlobId : public common::Message<TShuffleBlobId> {
public:
    ShuffleBlobId() = default;
    ShuffleBlobId(uint32_t bagId, uint64_t innerId) : mBagId(bagId), mInnerId(innerId) {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    uint32_t mBagId = 0;    // logs print it as "bagid"
    uint64_t mInnerId = 0;  // logs print it as "blobId"
};

// The wire record of a shuffle blob: a 96-byte little-endian struct, the root
// of a 104-byte buffer [root offset 8][4 zero bytes][struct].
struct TShuffleBlob {
    uint64_t innerId;
    uint32_t bagId;
    uint32_t totalSize;       // bytes allocated to the big-memory object
    uint32_t blobSize;        // data bytes after the header
    uint32_t blobStateIndex;  // see ShuffleBlobStateIndexList
    uint16_t nodeId;
    uint8_t flags;  // bits 0-2 storage state, bit 6 gathered, bit 7 full
    char bmId[64];  // NUL-terminated big-memory id
    uint8_t padding0;
    uint32_t padding1;
};
static_assert(sizeof(TShuffleBlob) == 96, "the blob record is 96 bytes on the wire");
static_assert(offsetof(TShuffleBlob, bmId) == 27 && offsetof(TShuffleBlob, padding1) == 92,
              "the blob record's layout is fixed by the wire form");

// One map task's bytes in a blob: offsets count from the blob's first byte,
// header included.
struct TaskRecord {
    uint32_t taskId;
    uint32_t offset;
    uint32_t length;
};

// A shuffle blob: its wire record plus the run-time state of the process
// that holds it. Every field of mRecord is read or changed under mLock, one
// field per hold, through the accessors below.
class ShuffleBlob : public common::BaseMessage {
public:
    enum StorageState : uint8_t { MEM_ONLY = 0, MEM_AND_FILE = 1, FILE_ONLY = 2, SWAPPED_IN = 3 };
    static constexpr uint8_t STATE_MASK = 0x7;
    static constexpr uint32_t HEADER_SIZE = 8;
    static constexpr uint32_t SERIALIZED_SIZE = 104;

    ShuffleBlob();
    ~ShuffleBlob() override;

    // 2020015 without an id or with a big-memory id of 64 characters or more.
    common::RyxResult Serialize() override;
    // The same bytes appended to out, leaving this blob's serialized-data
    // members alone, so threads sharing the blob may each serialize it.
    common::RyxResult SerializeInto(std::string &out) const;
    // Reads the struct with memcpy (the bytes may be only 4-byte aligned).
    common::RyxResult Deserialize() override;

    uint64_t GetInnerId() const;
    uint32_t GetBagId() const;
    uint32_t GetTotalSize() const;
    void SetTotalSize(uint32_t value);
    uint32_t GetBlobSize() const;
    void SetBlobSize(uint32_t value);
    uint32_t GetBlobStateIndex() const;
    void SetBlobStateIndex(uint32_t value);
    uint16_t GetNodeId() const;
    void SetNodeId(uint16_t value);
    uint8_t GetFlags() const;
    void SetFlags(uint8_t value);
    // Sets the bits of mask in flags (the gathered and full bits are only set).
    void AddFlags(uint8_t mask);
    void SetStateEnum(StorageState state);
    StorageState GetStateEnum() const;
    bool OccupiedMemory() const;  // state is not FILE_ONLY
    bool MemoryOnly() const;      // state is MEM_ONLY
    std::string BmId() const;
    void SetBmId(const std::string &bmId);
    // Sets mId and the record's two id fields together.
    void SetId(const common::Ref<ShuffleBlobId> &id);

    common::Ref<ShuffleBlobId> mId;
    TShuffleBlob mRecord{};
    std::string mBmId;
    uint32_t mPartitionId = 0;
    std::string mNs;
    char *mAddress = nullptr;       // where this process mapped the object
    uint64_t mServerWords[8] = {};  // shuffle-server bookkeeping
    std::atomic<bool> mCleaned{false};
    std::atomic<bool> mReleased{false};
    std::atomic<bool> mInUse{false};
    std::atomic<int8_t> mAggregatingCount{0};
    bool mWithHeader = false;
    int64_t mBucketId = -1;  // swap bucket; -1 while never swapped out
    mutable std::shared_mutex mLock;
    std::mutex mTaskMutex;
    std::map<uint32_t, std::vector<TaskRecord>> mTaskRecords;
    std::vector<uint64_t> mServerValues;  // shuffle-server use

    static std::atomic<uint64_t> GLOBAL_COUNT;
    // False in the node daemon once its shuffle service started: the last
    // blob's destruction then returns free heap to the system.
    static bool mIsSdk;
    static common::Ref<ShuffleBlob> NULL_SHUFFLE_BLOB;

private:
    // Builds the record, with the id text, from a copy taken under mLock.
    common::RyxResult FinishRecord(flatbuffers::FlatBufferBuilder &builder) const;
};

// Shuffle blobs handed between the parts of the shuffle client.
class ShuffleBlobList : public common::Referable {
public:
    std::vector<common::Ref<ShuffleBlob>> mShuffleBlobs;
};

// BLOB_BATCH_REMOVE: a name and blob ids. Replaces its list on Deserialize.
class ShuffleBlobIdList : public common::Message<TShuffleBlobIdList> {
public:
    common::RyxResult Serialize() override;  // empty ids are skipped (WARN)
    common::RyxResult Deserialize() override;

    std::string mNs;
    std::vector<common::Ref<ShuffleBlobId>> mBlobIdList;
};

// BLOB_BATCH_UPDATE request and BLOB_LIST_MARK_READING reply: serialized
// blobs with keys and bag-level information.
class ShuffleBlobListAndTaskInfo : public common::Message<TShuffleBlobListWithMapTaskInfo> {
public:
    common::RyxResult Serialize() override;
    // Replaces keys and values; adds to mRemovedNodeId.
    common::RyxResult Deserialize() override;

    // Appends one new blob per value, in order, after what `blobs` holds.
    // 2000057 when a blob cannot be made, else the first blob's failure.
    common::RyxResult DeserializeToShuffleBlobList(std::vector<common::Ref<ShuffleBlob>> &blobs);

    uint32_t mFlag = 0;
    std::string mNs;
    std::vector<std::string> mKeyList;
    std::vector<std::string> mValueList;
    bool mStageCompleted = true;
    std::set<uint16_t> mRemovedNodeId;
    std::string mTimeCount;
};

// BLOB_CREATE request.
class BlobCreateRequest : public common::Message<TBlobCreateRequest> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    std::string mBagName;
    uint64_t mSize = 0;
    uint16_t mFlags = 0;
    std::string mToken;
};

// BLOB_BATCH_DELETE request. Appends ids on Deserialize.
class BlobBatchDeleteRequest : public common::Message<TBlobBatchDeleteRequest> {
public:
    common::RyxResult Serialize() override;  // empty ids are skipped (WARN)
    common::RyxResult Deserialize() override;

    std::vector<common::Ref<ShuffleBlobId>> mBlobIdList;
    std::string mNs;
    uint16_t mFlags = 0;
    std::string mToken;
};

// BLOB_LIST_MARK_READING request.
class BlobListBagRequest : public common::Message<TBlobListBagRequest> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mBagName;
    bool mMarkReading = false;
    uint32_t mReaderId = 0;
};

// One blob id with a namespace; no operation sends it.
class BlobRequest : public common::Message<TBlobRequest> {
public:
    common::RyxResult Serialize() override;  // 2020015 without a blob id
    common::RyxResult Deserialize() override;

    common::Ref<ShuffleBlobId> mBlobId;
    std::string mNs;
    uint16_t mFlags = 0;
};

// BLOB_BATCH_UPDATE reply: the state indexes of the request's blobs, given as
// a walk from (group, start) over count positions. A state index holds the
// group's low 4 bits in bits 0-3 and the position in bits 5-29.
class ShuffleBlobStateIndexList : public common::Message<TShuffleBlobStateIndexList> {
public:
    static constexpr uint32_t POSITIONS_PER_GROUP = 25000000;
    // The count answers a request that carried a 96-byte record per blob in
    // one message below the largest size a message may have: a larger count
    // cannot be a true answer and is refused (2020015) before anything walks it.
    static constexpr uint32_t MAX_BLOB_INDEX_COUNT =
        static_cast<uint32_t>((FLATBUFFERS_MAX_BUFFER_SIZE - 1) / sizeof(TShuffleBlob));

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    uint32_t BlobIndexCount() const { return mBlobIndexCount; }

    // The index of blob i of the request, for i < count, in request order.
    // The leader and the worker both assign indexes with this walk.
    static std::vector<uint32_t> WalkIndexes(uint8_t group, uint32_t start, uint32_t count);
    std::vector<uint32_t> AssignedIndexes() const
    {
        return WalkIndexes(mBlobIndexGroup, mBlobIndexStart, mBlobIndexCount);
    }

    uint8_t mBlobIndexGroup = 0;
    uint32_t mBlobIndexStart = 0;
    uint32_t mBlobIndexCount = 0;
    std::string mTimeCount;
};

// BLOB_BATCH_MARK_AND_FETCH request. Replaces its indexes on Deserialize.
class ShuffleBlobStateIndexCASList : public common::Message<TShuffleBlobStateIndexCASList> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    uint8_t mCasMode = 0;  // 0: mark released where unread; 1: clear released marks
    std::vector<uint32_t> mBlobIndex;
};

// One state byte per asked index. Replaces its states on Deserialize.
class ShuffleBlobStateIndexCASResultList : public common::Message<TShuffleBlobStateIndexCASResultList> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::vector<uint8_t> mBlobStates;
};

// Request of ShuffleMeta opcode 31. Replaces its indexes on Deserialize.
class BlobListCasRequest : public common::Message<TBlobListCasRequest> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mBagName;
    uint32_t mReaderId = 0;
    std::vector<uint32_t> mBlobIndexes;
};

}  // namespace ryx::quarn
