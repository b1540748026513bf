/*
 * Converts the shuffle blob messages between their fields and flatbuffer form, and keeps a blob's
 * run-time state behind a reader-writer lock. Most messages follow one pattern: Serialize resets a
 * shared builder, creates strings and vectors, finishes the root table and passes the bytes to
 * TakeFinished, and Deserialize takes the root and copies the fields back. A blob is handled
 * differently: its record is a fixed 96-byte struct written as the buffer's root, and it is read
 * back by bounds-checking the root offset and copying the bytes. A blob list message carries such
 * records as strings, and DeserializeToShuffleBlobList turns them into new blobs. Two helpers
 * write and read the id tables for the id lists, and WalkIndexes expands the state index reply
 * into one index per blob.
 */
#include "quarn/message/shuffle/shuffle_blob.h"

#include <malloc.h>

#include <cstring>
#include <new>

#include "chkmem.h"
#include "quarn/message/builder_room.h"

namespace ryx::quarn {

using common::MakeRef;
using common::MessageBuilders;
using common::Ref;
using common::RYX_ERR_MESSAGE;
using common::RYX_OK;
using common::RyxResult;

namespace {

using IdVector = flatbuffers::Vector<flatbuffers::Offset<TShuffleBlobId>>;

// Builds one TShuffleBlobId table per non-empty id; an empty one is skipped
// with `skipText` at WARN.
std::vector<flatbuffers::Offset<TShuffleBlobId>> CreateIdTables(flatbuffers::FlatBufferBuilder &builder,
                                                                const std::vector<Ref<ShuffleBlobId>> &ids,
                                                                const char *skipText)
{
    std::vector<flatbuffers::Offset<TShuffleBlobId>> tables;
    // Reserves room for every id, so the vector never reallocates while the tables are built, even
    // though it may end up holding fewer.
    tables.reserve(ids.size());
    for (const auto &id : ids) {
        // A null id leaves no table, so the written list can be shorter than ids; the remaining
        // ids keep their order.
        if (!id) {
            RYX_LOG_WARN(skipText);
            continue;
        }
        tables.push_back(CreateTShuffleBlobId(builder, id->mBagId, id->mInnerId));
    }
    return tables;
}

// Appends a new id per element; false when one cannot be made.
bool AppendIds(const IdVector *from, std::vector<Ref<ShuffleBlobId>> &to)
{
    // Ids already held stay in front, and the new ones follow in wire order.
    to.reserve(to.size() + from->size());
    for (const auto *item : *from) {
        auto id = MakeRef<ShuffleBlobId>(item->bagId(), item->innerId());
        // On failure, the ids appended before this one remain in `to`.
        if (!id) {
            return false;
        }
        to.push_back(std::move(id));
    }
    return true;
}

}  // namespace

// ---- ShuffleBlobId

RyxResult ShuffleBlobId::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    builder.Finish(CreateTShuffleBlobId(builder, mBagId, mInnerId));
    return TakeFinished(builder);
}

RyxResult ShuffleBlobId::Deserialize()
{
    RYX_MSG_ROOT(root);
    mBagId = root->bagId();
    mInnerId = root->innerId();
    return RYX_OK;
}

// ---- ShuffleBlob

std::atomic<uint64_t> ShuffleBlob::GLOBAL_COUNT{0};
bool ShuffleBlob::mIsSdk = true;
Ref<ShuffleBlob> ShuffleBlob::NULL_SHUFFLE_BLOB;

ShuffleBlob::ShuffleBlob()
{
    GLOBAL_COUNT.fetch_add(1, std::memory_order_relaxed);
}

ShuffleBlob::~ShuffleBlob()
{
    // Task records are dropped before the count falls, so their memory is already free by the time
    // the last blob trims the heap.
    mTaskRecords.clear();
    // Only the thread that brings the count to 0 trims.
    if (GLOBAL_COUNT.fetch_sub(1, std::memory_order_acq_rel) == 1 && !mIsSdk) {
        // malloc_trim(0) releases free heap and keeps no pad. With three blobs alive, only the
        // third destruction sees fetch_sub return 1, and it trims only outside the SDK.
        malloc_trim(0);
    }
}

// The shared lock is declared before the return, so the value, including a copied string, is taken
// while the lock is held and released afterwards.
#define RYX_BLOB_READ(expr)                           \
    std::shared_lock<std::shared_mutex> guard(mLock); \
    return expr
// The statement runs under an exclusive lock that lasts to the end of the enclosing scope, so
// several statements separated by semicolons all share that one hold.
#define RYX_BLOB_WRITE(stmt)                          \
    std::unique_lock<std::shared_mutex> guard(mLock); \
    stmt

uint64_t ShuffleBlob::GetInnerId() const
{
    RYX_BLOB_READ(mRecord.innerId);
}
uint32_t ShuffleBlob::GetBagId() const
{
    RYX_BLOB_READ(mRecord.bagId);
}
uint32_t ShuffleBlob::GetTotalSize() const
{
    RYX_BLOB_READ(mRecord.totalSize);
}
void ShuffleBlob::SetTotalSize(uint32_t value)
{
    RYX_BLOB_WRITE(mRecord.totalSize = value);
}
uint32_t ShuffleBlob::GetBlobSize() const
{
    RYX_BLOB_READ(mRecord.blobSize);
}
void ShuffleBlob::SetBlobSize(uint32_t value)
{
    RYX_BLOB_WRITE(mRecord.blobSize = value);
}
uint32_t ShuffleBlob::GetBlobStateIndex() const
{
    RYX_BLOB_READ(mRecord.blobStateIndex);
}
void ShuffleBlob::SetBlobStateIndex(uint32_t value)
{
    RYX_BLOB_WRITE(mRecord.blobStateIndex = value);
}
uint16_t ShuffleBlob::GetNodeId() const
{
    RYX_BLOB_READ(mRecord.nodeId);
}
void ShuffleBlob::SetNodeId(uint16_t value)
{
    RYX_BLOB_WRITE(mRecord.nodeId = value);
}
uint8_t ShuffleBlob::GetFlags() const
{
    RYX_BLOB_READ(mRecord.flags);
}
void ShuffleBlob::SetFlags(uint8_t value)
{
    RYX_BLOB_WRITE(mRecord.flags = value);
}
void ShuffleBlob::AddFlags(uint8_t mask)
{
    RYX_BLOB_WRITE(mRecord.flags |= mask);
}
void ShuffleBlob::SetStateEnum(StorageState state)
{
    // Only the state bits change. With flags 0xC1 (full, gathered, MEM_AND_FILE) and state
    // FILE_ONLY, (0xC1 & ~0x7) | 2 gives 0xC2.
    RYX_BLOB_WRITE(mRecord.flags = static_cast<uint8_t>((mRecord.flags & ~STATE_MASK) | (state & STATE_MASK)));
}
ShuffleBlob::StorageState ShuffleBlob::GetStateEnum() const
{
    RYX_BLOB_READ(static_cast<StorageState>(mRecord.flags & STATE_MASK));
}
bool ShuffleBlob::OccupiedMemory() const
{
    // Only FILE_ONLY counts as not occupying memory, so SWAPPED_IN, MEM_AND_FILE and MEM_ONLY all
    // count as occupying it.
    RYX_BLOB_READ((mRecord.flags & STATE_MASK) != FILE_ONLY);
}
bool ShuffleBlob::MemoryOnly() const
{
    RYX_BLOB_READ((mRecord.flags & STATE_MASK) == MEM_ONLY);
}
std::string ShuffleBlob::BmId() const
{
    RYX_BLOB_READ(mBmId);
}
void ShuffleBlob::SetBmId(const std::string &bmId)
{
    RYX_BLOB_WRITE(mBmId = bmId);
}

void ShuffleBlob::SetId(const Ref<ShuffleBlobId> &id)
{
    // mId is assigned before the lock is taken. With a null id, the record keeps its previous
    // bagId and innerId.
    mId = id;
    if (id) {
        // Both id fields change under one exclusive hold, so a reader never sees a new bagId
        // paired with an old innerId.
        RYX_BLOB_WRITE(mRecord.innerId = id->mInnerId; mRecord.bagId = id->mBagId);
    }
}

#undef RYX_BLOB_READ
#undef RYX_BLOB_WRITE

RyxResult ShuffleBlob::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    RYX_CHECK_RET(FinishRecord(builder));
    return TakeFinished(builder);
}

RyxResult ShuffleBlob::SerializeInto(std::string &out) const
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    RYX_CHECK_RET(FinishRecord(builder));
    // Appends rather than replaces, so several records can be packed one after another into out.
    out.append(reinterpret_cast<const char *>(builder.GetBufferPointer()), builder.GetSize());
    return RYX_OK;
}

RyxResult ShuffleBlob::FinishRecord(flatbuffers::FlatBufferBuilder &builder) const
{
    if (!mId) {
        RYX_LOG_ERROR("try to serialize shuffle blob, but its id is nullptr");
        return RYX_ERR_MESSAGE;
    }
    TShuffleBlob record;
    {
        std::shared_lock<std::shared_mutex> guard(mLock);
        // The record and mBmId are copied under one shared hold, so the struct that is written is
        // a single consistent snapshot.
        record = mRecord;
        // The copy includes the terminating NUL, so mBmId fits the 64-byte field only at 63
        // characters or fewer; a longer id fails here and nothing is finished.
        if (memcpy_s(record.bmId, sizeof(record.bmId), mBmId.c_str(), mBmId.size() + 1) != 0) {
            // The lock is released before logging, so the error path holds no lock while writing
            // the log.
            guard.unlock();
            RYX_LOG_ERROR("memcpy_s in ShuffleBlob serialize failed.");
            return RYX_ERR_MESSAGE;
        }
    }
    // The struct itself is the root, which gives the fixed-size buffer described for TShuffleBlob.
    builder.Finish(builder.CreateStruct(record));
    return RYX_OK;
}

namespace {

// Reads a blob's input into its id and record. `shared`: other threads may
// reach the blob, so the record is written under its lock; a blob just made
// by a list's read is not yet reachable, and the lock's two atomic operations
// were a seventh of that read.
RyxResult ReadBlobInput(ShuffleBlob &blob, bool shared)
{
    const char *input = blob.InputRawData();
    const uint32_t size = blob.InputRawDataSize();
    if (input == nullptr) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "(mInputRawData)");
        return RYX_ERR_MESSAGE;
    }
    // The root offset comes from the peer: the struct must lie inside the input.
    uint32_t rootOffset = 0;
    // The offset is read only when the input can hold a whole struct, so a short input is never
    // read past its end.
    if (size >= sizeof(TShuffleBlob)) {
        std::memcpy(&rootOffset, input, sizeof(rootOffset));
    }
    // The sum is taken in 64 bits so a huge offset cannot wrap. With size 104 and offset 8, 8 + 96
    // = 104 passes; offset 12 gives 108 and fails.
    if (size < sizeof(TShuffleBlob) || static_cast<uint64_t>(rootOffset) + sizeof(TShuffleBlob) > size) {
        RYX_LOG_ERROR("Failed to verify buffer.");
        return RYX_ERR_MESSAGE;
    }
    TShuffleBlob wire;
    std::memcpy(&wire, input + rootOffset, sizeof(wire));
    blob.mId = MakeRef<ShuffleBlobId>(wire.bagId, wire.innerId);
    if (!blob.mId) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "(mId)");
        return RYX_ERR_MESSAGE;
    }
    // defer_lock builds the guard unlocked. It locks only when shared is true, and in either case
    // it releases what it holds on return.
    std::unique_lock<std::shared_mutex> guard(blob.mLock, std::defer_lock);
    if (shared) {
        guard.lock();
    }
    TShuffleBlob &record = blob.mRecord;
    // Zeroing first leaves the padding and the record's own bmId bytes at zero; the id text is
    // kept in mBmId, not in the record.
    record = TShuffleBlob{};
    record.innerId = wire.innerId;
    record.bagId = wire.bagId;
    record.totalSize = wire.totalSize;
    record.blobSize = wire.blobSize;
    record.blobStateIndex = wire.blobStateIndex;
    record.nodeId = wire.nodeId;
    record.flags = wire.flags;
    // strnlen caps the text at 64 bytes, so a peer's unterminated bmId gives a 64-character id
    // instead of a read past the field.
    blob.mBmId.assign(wire.bmId, strnlen(wire.bmId, sizeof(wire.bmId)));
    return RYX_OK;
}

}  // namespace

RyxResult ShuffleBlob::Deserialize()
{
    // A blob reached through Deserialize may already be shared with other threads, so its record
    // is written under its lock.
    return ReadBlobInput(*this, true);
}

// ---- ShuffleBlobIdList

RyxResult ShuffleBlobIdList::Serialize()
{
    if (mBlobIdList.empty()) {
        RYX_LOG_DEBUG("ShuffleBlobIdList is empty");
    }
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder512);
    // The id tables are built before the namespace string and the vector, since each must be
    // finished before the enclosing table begins.
    auto tables = CreateIdTables(builder, mBlobIdList, "nullPtr in shuffle blobId list");
    auto ns = builder.CreateString(mNs);
    auto list = builder.CreateVector(tables);
    builder.Finish(CreateTShuffleBlobIdList(builder, ns, list));
    return TakeFinished(builder);
}

RyxResult ShuffleBlobIdList::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    const auto *list = root->blobIdList();
    RYX_MSG_REQUIRE(list, "(blobIdList)");
    mBlobIdList.clear();
    if (!AppendIds(list, mBlobIdList)) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "(tmp)");
        return RYX_ERR_MESSAGE;
    }
    return RYX_OK;
}

// ---- ShuffleBlobListAndTaskInfo

RyxResult ShuffleBlobListAndTaskInfo::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    // Reserves room for the whole message up front: the table, each string, the node-id vector's
    // length word plus 2 bytes per id, and the time text. This lets the builder avoid growing
    // while the pieces are added.
    ReserveBuilder(builder, TABLE_ROOM + StringRoom(mNs) + StringsRoom(mKeyList) + StringsRoom(mValueList) +
                                sizeof(flatbuffers::uoffset_t) + sizeof(uint16_t) * mRemovedNodeId.size() + 3 +
                                StringRoom(mTimeCount));
    // Copying from the std::set gives the node ids in ascending order with no duplicates.
    std::vector<uint16_t> removed(mRemovedNodeId.begin(), mRemovedNodeId.end());  // ascending
    auto ns = builder.CreateString(mNs);
    auto keys = common::CreateStrings(builder, mKeyList);
    auto values = common::CreateStrings(builder, mValueList);
    auto removedIds = builder.CreateVector(removed);
    auto timeCount = builder.CreateString(mTimeCount);
    builder.Finish(CreateTShuffleBlobListWithMapTaskInfo(builder, mFlag, ns, keys, values, mStageCompleted, removedIds,
                                                         timeCount));
    return TakeFinished(builder);
}

RyxResult ShuffleBlobListAndTaskInfo::Deserialize()
{
    RYX_MSG_ROOT(root);
    mFlag = root->flag();
    RYX_MSG_READ_STRING(root, ns, mNs);
    mStageCompleted = root->stageCompleted();
    const auto *keys = root->keyList();
    RYX_MSG_REQUIRE(keys, "(keyList)");
    mKeyList.clear();
    mKeyList.reserve(keys->size());
    for (const auto *key : *keys) {
        // An empty key is refused, and the keys already read stay in mKeyList.
        if (key->size() == 0) {
            RYX_LOG_ERROR("Unexpected key for ShuffleBlobListAndTaskInfo");
            return RYX_ERR_MESSAGE;
        }
        mKeyList.emplace_back(key->data(), key->size());
    }
    const auto *values = root->valueList();
    RYX_MSG_REQUIRE(values, "(valueList)");
    mValueList.clear();
    mValueList.reserve(values->size());
    for (const auto *value : *values) {
        // Each value must hold at least one 96-byte record, so a shorter one is refused before any
        // blob is built from it. Longer values are kept whole.
        if (value->size() < sizeof(TShuffleBlob)) {
            RYX_LOG_ERROR("Unexpected value for ShuffleBlobListAndTaskInfo");
            return RYX_ERR_MESSAGE;
        }
        mValueList.emplace_back(value->data(), value->size());
    }
    const auto *removed = root->removedNodeId();
    RYX_MSG_REQUIRE(removed, "(removedNodeId)");
    // insert merges into the existing set, so node ids from earlier messages stay and repeated ids
    // collapse into one.
    mRemovedNodeId.insert(removed->begin(), removed->end());
    RYX_MSG_READ_STRING(root, timeCount, mTimeCount);
    return RYX_OK;
}

RyxResult ShuffleBlobListAndTaskInfo::DeserializeToShuffleBlobList(std::vector<Ref<ShuffleBlob>> &blobs)
{
    if (mValueList.empty()) {
        return RYX_OK;
    }
    blobs.reserve(blobs.size() + mValueList.size());
    for (auto &value : mValueList) {
        auto blob = MakeRef<ShuffleBlob>();
        if (!blob) {
            RYX_LOG_ERROR(
                "Unexpected nullptr value "
                "blob");
            return common::RYX_ERR_NULLPTR;
        }
        // If SetInputRawData fails, the read is skipped and its code is returned.
        RyxResult ret = blob->SetInputRawData(value.data(), static_cast<uint32_t>(value.size()));
        if (ret == RYX_OK) {
            // Passes false because the new blob is not yet in `blobs` or anywhere else, so its
            // record is written without taking the lock.
            ret = ReadBlobInput(*blob, false);
        }
        if (ret != RYX_OK) {
            // On failure, the blobs already appended for earlier values stay in `blobs`, and this
            // blob is dropped.
            return ret;
        }
        blobs.push_back(std::move(blob));
    }
    return RYX_OK;
}

// ---- Blob requests

RyxResult BlobCreateRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto ns = builder.CreateString(mNs);
    auto bagName = builder.CreateString(mBagName);
    auto token = builder.CreateString(mToken);
    builder.Finish(CreateTBlobCreateRequest(builder, ns, bagName, mSize, mFlags, token));
    return TakeFinished(builder);
}

RyxResult BlobCreateRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, bagName, mBagName);
    RYX_MSG_READ_STRING(root, ns, mNs);
    mSize = root->size();
    mFlags = root->flags();
    RYX_MSG_READ_STRING(root, token, mToken);
    return RYX_OK;
}

RyxResult BlobBatchDeleteRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    // Null ids are skipped, so the request can list fewer ids than mBlobIdList holds.
    auto tables = CreateIdTables(builder, mBlobIdList, "BlobBatchDeleteRequest contains null blob id");
    auto list = builder.CreateVector(tables);
    auto ns = builder.CreateString(mNs);
    auto token = builder.CreateString(mToken);
    builder.Finish(CreateTBlobBatchDeleteRequest(builder, list, ns, mFlags, token));
    return TakeFinished(builder);
}

RyxResult BlobBatchDeleteRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    const auto *list = root->blobIdList();
    RYX_MSG_REQUIRE(list, "(blobIdList)");
    if (!AppendIds(list, mBlobIdList)) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "(tmp)");
        return RYX_ERR_MESSAGE;
    }
    RYX_MSG_READ_STRING(root, ns, mNs);
    mFlags = root->flags();
    RYX_MSG_READ_STRING(root, token, mToken);
    return RYX_OK;
}

RyxResult BlobListBagRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto bagName = builder.CreateString(mBagName);
    builder.Finish(CreateTBlobListBagRequest(builder, bagName, mMarkReading, mReaderId));
    return TakeFinished(builder);
}

RyxResult BlobListBagRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, bagName, mBagName);
    mMarkReading = root->markReading();
    mReaderId = root->readerId();
    return RYX_OK;
}

RyxResult BlobRequest::Serialize()
{
    if (!mBlobId) {
        RYX_LOG_ERROR("blob id is nullptr.");
        return RYX_ERR_MESSAGE;
    }
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto id = CreateTShuffleBlobId(builder, mBlobId->mBagId, mBlobId->mInnerId);
    auto ns = builder.CreateString(mNs);
    builder.Finish(CreateTBlobRequest(builder, id, ns, mFlags));
    return TakeFinished(builder);
}

RyxResult BlobRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    const auto *id = root->blobId();
    RYX_MSG_REQUIRE(id, "(blobId)");
    mBlobId = MakeRef<ShuffleBlobId>(id->bagId(), id->innerId());
    RYX_MSG_REQUIRE(mBlobId.Get(), "(mBlobId)");
    RYX_MSG_READ_STRING(root, ns, mNs);
    mFlags = root->flags();
    return RYX_OK;
}

// ---- Blob state indexes

std::vector<uint32_t> ShuffleBlobStateIndexList::WalkIndexes(uint8_t group, uint32_t start, uint32_t count)
{
    std::vector<uint32_t> indexes;
    indexes.reserve(count);
    uint32_t position = start;
    for (uint32_t i = 0; i < count; ++i) {
        // Only the group's low 4 bits are stored, so groups 1 and 17 give the same index.
        // Positions below 25000000 still fit under bit 30 after the shift by 5. For group 3 and
        // position 2: (2 << 5) | 3 = 67.
        indexes.push_back((position << 5) | (group & 0xFu));
        // Moving past the last position starts the next group at 0. For example, group 3, start
        // 24999999 and count 2 give (24999999 << 5) | 3, then (0 << 5) | 4 = 4.
        if (position >= POSITIONS_PER_GROUP - 1) {
            position = 0;
            group = static_cast<uint8_t>(group + 1);  // 8-bit counter, wraps at 256
        } else {
            ++position;
        }
    }
    return indexes;
}

RyxResult ShuffleBlobStateIndexList::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto timeCount = builder.CreateString(mTimeCount);
    builder.Finish(
        CreateTShuffleBlobStateIndexList(builder, mBlobIndexGroup, mBlobIndexStart, mBlobIndexCount, timeCount));
    return TakeFinished(builder);
}

RyxResult ShuffleBlobStateIndexList::Deserialize()
{
    RYX_MSG_ROOT(root);
    mBlobIndexGroup = root->blobIndexGroup();
    mBlobIndexStart = root->blobIndexStart();
    mBlobIndexCount = root->blobIndexCount();
    RYX_MSG_READ_STRING(root, timeCount, mTimeCount);
    // The count is checked only after all fields are copied, so after a refusal the members still
    // hold the refused values.
    if (mBlobIndexCount > MAX_BLOB_INDEX_COUNT) {
        RYX_LOG_ERROR("Failed to verify buffer. blobIndexCount " << mBlobIndexCount << " exceeds "
                                                                 << MAX_BLOB_INDEX_COUNT);
        return RYX_ERR_MESSAGE;
    }
    return RYX_OK;
}

RyxResult ShuffleBlobStateIndexCASList::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto ns = builder.CreateString(mNs);
    auto indexes = builder.CreateVector(mBlobIndex);
    builder.Finish(CreateTShuffleBlobStateIndexCASList(builder, ns, mCasMode, indexes));
    return TakeFinished(builder);
}

RyxResult ShuffleBlobStateIndexCASList::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    mCasMode = root->casMode();
    RYX_MSG_READ_VECTOR(root, blobIndex, mBlobIndex, true);
    return RYX_OK;
}

RyxResult ShuffleBlobStateIndexCASResultList::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto states = builder.CreateVector(mBlobStates);
    builder.Finish(CreateTShuffleBlobStateIndexCASResultList(builder, states));
    return TakeFinished(builder);
}

RyxResult ShuffleBlobStateIndexCASResultList::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_VECTOR(root, blobStates, mBlobStates, true);
    return RYX_OK;
}

RyxResult BlobListCasRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto bagName = builder.CreateString(mBagName);
    auto indexes = builder.CreateVector(mBlobIndexes);
    builder.Finish(CreateTBlobListCasRequest(builder, bagName, mReaderId, indexes));
    return TakeFinished(builder);
}

RyxResult BlobListCasRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, bagName, mBagName);
    mReaderId = root->readerId();
    RYX_MSG_READ_VECTOR(root, blobIndexes, mBlobIndexes, true);
    return RYX_OK;
}

}  // namespace ryx::quarn
