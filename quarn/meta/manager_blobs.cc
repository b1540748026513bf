// The manager's blob operations: registration, removal, listing with
// marking, claiming and the reading cleaner's step.
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "quarn/meta/bag_name.h"
#include "quarn/meta/meta_result.h"
#include "quarn/meta/shuffle_metadata_manager.h"

namespace ryx::quarn {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed nanoseconds on the steady clock, used only for the profiling strings.
int64_t NanosSince(Clock::time_point begin)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
}

// Profiling level read without ordering: 0 adds no timings, any non-zero level adds the time
// string, and only level 2 measures the index and mark steps.
uint8_t ProfileLevel()
{
    return common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed);
}

// Where the 96-byte record starts in a stored value; false when the value
// does not hold a whole record.
bool RecordOffset(const std::string &value, size_t &offset)
{
    // The first four bytes, copied in host byte order, hold the record's offset. The sum is
    // widened to 64 bits so a huge offset cannot wrap: a 120-byte value with offset 24 passes (24
    // + 96 = 120), while offset 25 fails.
    if (value.size() < sizeof(uint32_t)) {
        return false;
    }
    uint32_t word = 0;
    std::memcpy(&word, value.data(), sizeof(word));
    if (static_cast<uint64_t>(word) + ShuffleMetadataManager::BLOB_RECORD_SIZE > value.size()) {
        return false;
    }
    offset = word;
    return true;
}

uint32_t ReadStateIndex(const std::string &value, size_t offset)
{
    uint32_t index = 0;
    // memcpy reads the index without an aligned load; callers must have checked the record with
    // RecordOffset first.
    std::memcpy(&index, value.data() + offset + ShuffleMetadataManager::STATE_INDEX_OFFSET, sizeof(index));
    return index;
}

void AppendBigEndian(std::string &key, uint64_t value, int bytes)
{
    // Writes the low "bytes" bytes of value, most significant first, so keys compare bytewise in
    // numeric order; 0x0102 over 4 bytes becomes 00 00 01 02.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        key.push_back(static_cast<char>(value >> shift));
    }
}

// Why the batch cannot be walked safely; "" when it can.
std::string CheckBatch(const std::vector<std::string> &keys, const std::vector<std::string> &records)
{
    // Extra records past the keys are allowed; BlobBatchUpdate stores only the first keys.size()
    // of them.
    if (records.size() < keys.size()) {
        return "fewer records (" + std::to_string(records.size()) + ") than keys (" + std::to_string(keys.size()) + ")";
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        // Only the first BLOB_KEY_WIDTH bytes of a key are used later, so a longer key passes.
        if (keys[i].size() < ShuffleMetadataManager::BLOB_KEY_WIDTH) {
            return "key " + std::to_string(i) + " has " + std::to_string(keys[i].size()) + " bytes";
        }
        size_t offset = 0;
        if (!RecordOffset(records[i], offset)) {
            return "record " + std::to_string(i) + " does not hold a blob record";
        }
    }
    return "";
}

}  // namespace

// Stops at the first invalid index, so a refused request has changed no state bits.
RyxResult ShuffleMetadataManager::CheckStateIndexes(const std::vector<uint32_t> &indexes)
{
    for (uint32_t index : indexes) {
        if (!ShuffleBlobStates::ValidIndex(index)) {
            RYX_LOG_ERROR("Invalid blob state index " << index << ", the request is refused");
            return common::RYX_FAIL;
        }
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::BlobBatchUpdate(uint32_t flag, const std::vector<std::string> &keys,
                                                  std::vector<std::string> &records,
                                                  const Ref<ShuffleBlobStateIndexList> &response)
{
    auto begin = Clock::now();
    uint8_t level = ProfileLevel();
    // The whole batch is checked before any slot is allocated, so a refused batch takes no slots
    // and writes nothing.
    std::string why = CheckBatch(keys, records);
    if (!why.empty()) {
        RYX_LOG_ERROR("Refused the blob list of flag " << flag << ": " << why);
        return common::RYX_FAIL;
    }
    auto count = static_cast<uint32_t>(keys.size());
    uint8_t segment = 0;
    uint32_t slot = 0;
    // Asks for count consecutive state slots, beginning at the returned segment and slot.
    RyxResult result = mBlobStates->AllocateSlots(count, segment, slot);
    if (result != common::RYX_OK) {
        return result;
    }
    // The client gets the run as segment, start slot and count rather than one index per blob.
    response->mBlobIndexGroup = segment;
    response->mBlobIndexStart = slot;
    response->mBlobIndexCount = count;

    std::vector<std::string> storeKeys;
    storeKeys.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = ShuffleBlobStates::MakeIndex(segment, slot);
        size_t offset = 0;
        RecordOffset(records[i], offset);
        // The blob's state index is written into its record before the store, so later reads of
        // the record find their state bits.
        std::memcpy(&records[i][offset + STATE_INDEX_OFFSET], &index, sizeof(index));
        // Slots roll into the next segment: starting at slot SEGMENT_SLOTS - 1 of segment 2, the
        // first record gets that slot and the second gets slot 0 of segment 3.
        if (++slot == ShuffleBlobStates::SEGMENT_SLOTS) {
            slot = 0;
            ++segment;
        }
        // The stored key is cut to BLOB_KEY_WIDTH bytes.
        storeKeys.emplace_back(keys[i].data(), BLOB_KEY_WIDTH);
    }
    int64_t indexNs = level == 2 ? NanosSince(begin) : 0;

    auto putBegin = Clock::now();
    // When extra records were sent, only the first count are copied and stored, keeping keys and
    // values paired.
    if (records.size() == count) {
        result = mKvStore->PutList(storeKeys, records);
    } else {
        std::vector<std::string> values(records.begin(), records.begin() + count);
        result = mKvStore->PutList(storeKeys, values);
    }
    if (level != 0) {
        response->mTimeCount =
            " m_index_get " + std::to_string(indexNs) + " m_db_put " + std::to_string(NanosSince(putBegin));
    }
    if (result != common::RYX_OK) {
        RYX_LOG_ERROR("Failed to Update the record of the blob list to db, flag: " << flag);
        return result;
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::RemoveBatchBlobEntry(const std::vector<Ref<ShuffleBlobId>> &blobIds)
{
    std::vector<std::string> keys;
    keys.reserve(blobIds.size());
    for (const auto &id : blobIds) {
        // Null ids are skipped, so fewer keys than ids may be deleted.
        if (id == nullptr) {
            continue;
        }
        std::string key;
        key.reserve(BLOB_KEY_WIDTH);
        // Key layout: the bag id in KEY_PREFIX_WIDTH bytes followed by the inner id in
        // BLOB_ID_WIDTH bytes, both big-endian.
        AppendBigEndian(key, id->mBagId, KEY_PREFIX_WIDTH);
        AppendBigEndian(key, id->mInnerId, BLOB_ID_WIDTH);
        keys.push_back(std::move(key));
    }
    RyxResult result = mKvStore->DelList(keys);
    // An odd result counts as failure; any even result passes.
    if (result % 2 != 0) {
        RYX_LOG_ERROR("RemoveBatchBlobEntry failed blobList length:" << blobIds.size() << "error code:" << result);
        return result;
    }
    return common::RYX_OK;
}

RyxResult ShuffleMetadataManager::ListBlobsUnderBag(const std::string &bagName, bool mark,
                                                    const Ref<ShuffleBlobListAndTaskInfo> &response, uint32_t readerId)
{
    uint8_t level = ProfileLevel();
    std::string prefix = BagNamePrefix(bagName);
    if (prefix.empty()) {
        RYX_LOG_ERROR("Invalid bag name as " << bagName);
        return common::RYX_FAIL;
    }
    BagIdEntryView view;
    // A missing entry is not an error: the view stays default, its stage list is empty and the
    // call returns an empty list.
    bool known = GetBagIdEntry(prefix, view);
    std::string partitionText = bagName.substr(prefix.size() + 1);
    int64_t partition = 0;
    if (!ParsePartitionId(partitionText, partition)) {
        RYX_LOG_ERROR("Failed to parse partition id from <" << partitionText << ">");
        return RYX_ERR_META_NOT_FOUND;
    }
    // Outside the batch the bag word would be another shuffle's.
    if (known && (partition < 0 || partition >= static_cast<int64_t>(view.bagCount))) {
        RYX_LOG_ERROR("Partition id " << partition << " is outside the bag batch of " << prefix);
        return common::RYX_FAIL;
    }

    auto readBegin = Clock::now();
    std::vector<std::string> values;
    std::set<std::string> names;
    // The bag id is the batch base plus the partition; base 100 and partition 3 read bag 103.
    uint32_t bagId = view.baseBagId + static_cast<uint32_t>(partition);
    // Every stage attempt recorded for the prefix is read into the same values vector.
    for (const auto &stage : view.stageInfos) {
        RyxResult result = mKvStore->GetValuesByPrefix(BagWordKey(bagId, stage.first, stage.second), values);
        if (result != common::RYX_OK) {
            RYX_LOG_ERROR("Failed to read the blobs of bag " << bagName << ", error code:" << result);
            return result;
        }
        if (mark) {
            names.insert(StageAttemptName(prefix, stage.first, stage.second));
        }
    }
    int64_t readNs = level != 0 ? NanosSince(readBegin) : 0;

    auto markBegin = Clock::now();
    if (mark) {
        // Reader registration and bit changes happen under the states mutex, the same one
        // MarkAndFetchBlobStates takes. A blob is therefore either claimed before it is marked
        // reading, or the claim sees the reading bit and is refused.
        std::lock_guard<std::mutex> guard(mBlobStates->mMutex);
        for (const auto &name : names) {
            mBlobStates->mReaders[name].insert(readerId);
        }
        auto table = mBlobStates->Segments();
        for (auto &value : values) {
            size_t offset = 0;
            // Values too short for a whole record are left unchanged.
            if (!RecordOffset(value, offset)) {
                continue;
            }
            uint32_t index = ReadStateIndex(value, offset);
            // The state byte is edited in the returned copy only; nothing here writes the record
            // back to the store.
            auto &state = reinterpret_cast<uint8_t &>(value[offset + STATE_BYTE_OFFSET]);
            uint8_t *bits = table.StateBits(index);
            if (bits != nullptr) {
                *bits |= ShuffleBlobStates::ReadingMask(index);
                uint8_t claimed = (*bits & ShuffleBlobStates::ClaimedMask(index)) != 0 ? 2 : 0;
                // The low three bits are cleared, bit 64 is set and 2 is added when claimed; state
                // 0x05 on a claimed blob becomes ((0x05 | 0x40) & ~7) | 2 = 0x42.
                state = static_cast<uint8_t>(((state | 64u) & ~7u) | claimed);
            } else {
                // An index without state bits only has its low three bits cleared.
                state = static_cast<uint8_t>(state & ~7u);
            }
        }
    }
    int64_t markNs = level == 2 ? NanosSince(markBegin) : 0;

    // The flag is only lowered here; a completed writer stage leaves the response's value as it
    // was.
    if (!IsStageCompleted(view.writerStageId)) {
        response->mStageCompleted = false;
    }
    mStatusRecord->CopyRemovedWorkers(response->mRemovedNodeId);
    response->mValueList = std::move(values);
    if (level != 0) {
        response->mTimeCount =
            " m_db_get " + std::to_string(readNs) + " m_mark " + std::to_string(markNs) + " m_status_get ";
    }
    return common::RYX_OK;
}

// Claims each blob that no reader has marked reading. The answer is 1 for a claim, and 0 for a
// blob being read or an index without bits; a blob already claimed answers 1 again.
RyxResult ShuffleMetadataManager::MarkAndFetchBlobStates(const std::vector<uint32_t> &indexes,
                                                         std::vector<uint8_t> &answers)
{
    RyxResult result = CheckStateIndexes(indexes);
    if (result != common::RYX_OK) {
        return result;
    }
    answers.reserve(answers.size() + indexes.size());
    std::lock_guard<std::mutex> guard(mBlobStates->mMutex);
    auto table = mBlobStates->Segments();
    for (uint32_t index : indexes) {
        uint8_t *bits = table.StateBits(index);
        bool claimed = bits != nullptr && (*bits & ShuffleBlobStates::ReadingMask(index)) == 0;
        if (claimed) {
            *bits |= ShuffleBlobStates::ClaimedMask(index);
        }
        answers.push_back(claimed ? 1 : 0);
    }
    return common::RYX_OK;
}

// Clears only the claimed bit; reading bits stay set, and indexes without bits are skipped.
RyxResult ShuffleMetadataManager::ReleaseBlobStates(const std::vector<uint32_t> &indexes)
{
    RyxResult result = CheckStateIndexes(indexes);
    if (result != common::RYX_OK) {
        return result;
    }
    std::lock_guard<std::mutex> guard(mBlobStates->mMutex);
    auto table = mBlobStates->Segments();
    for (uint32_t index : indexes) {
        uint8_t *bits = table.StateBits(index);
        if (bits != nullptr) {
            *bits &= static_cast<uint8_t>(~ShuffleBlobStates::ClaimedMask(index));
        }
    }
    return common::RYX_OK;
}

// Reader side of the exchange with MarkAndFetchBlobStates: registers readerId for each stage
// attempt of the prefix (none when the prefix is unknown) and sets every blob's reading bit. It
// answers 1 for each blob already claimed, 0 otherwise.
RyxResult ShuffleMetadataManager::CASBlobListState(const std::string &bagNamePrefix, uint32_t readerId,
                                                   const std::vector<uint32_t> &indexes, std::vector<uint8_t> &answers)
{
    RyxResult result = CheckStateIndexes(indexes);
    if (result != common::RYX_OK) {
        return result;
    }
    BagIdEntryView view;
    // The found flag is ignored; an unknown prefix still marks the blobs reading.
    GetBagIdEntry(bagNamePrefix, view);
    answers.reserve(answers.size() + indexes.size());
    std::lock_guard<std::mutex> guard(mBlobStates->mMutex);
    for (const auto &stage : view.stageInfos) {
        mBlobStates->mReaders[StageAttemptName(bagNamePrefix, stage.first, stage.second)].insert(readerId);
    }
    auto table = mBlobStates->Segments();
    for (uint32_t index : indexes) {
        uint8_t *bits = table.StateBits(index);
        if (bits != nullptr) {
            *bits |= ShuffleBlobStates::ReadingMask(index);
        }
        answers.push_back(bits != nullptr && (*bits & ShuffleBlobStates::ClaimedMask(index)) != 0 ? 1 : 0);
    }
    return common::RYX_OK;
}

// Each name is handled on its own; one that stops early does not stop the others.
void ShuffleMetadataManager::SetShuffleFinishedBlobsUnReading(const std::set<std::string> &names,
                                                              uint32_t partitionCount, uint32_t readerId)
{
    if (names.empty()) {
        RYX_LOG_INFO("bagNamePrefixCleanedList is empty");
        return;
    }
    for (const auto &name : names) {
        SetShuffleFinishedBlobUnReading(name, partitionCount, readerId);
    }
}

// Clears the reading bits of the records in partitions 0 to partitionCount - 1, starting from the
// batch's base bag id, but only when this reader is the last one left.
void ShuffleMetadataManager::SetShuffleFinishedBlobUnReading(const std::string &name, uint32_t partitionCount,
                                                             uint32_t readerId)
{
    std::string prefix = BagNamePrefix(name);
    BagIdEntryView view;
    if (!GetBagIdEntry(prefix, view)) {
        return;
    }
    if (view.stageInfos.empty()) {
        RYX_LOG_INFO("stageInfos is empty");
        return;
    }
    std::vector<std::string> values;
    size_t cleared = 0;  // records before this one have had their bit cleared
    for (uint32_t i = 0; i < partitionCount; ++i) {
        for (const auto &stage : view.stageInfos) {
            RyxResult result =
                mKvStore->GetValuesByPrefix(BagWordKey(view.baseBagId + i, stage.first, stage.second), values);
            if (result != common::RYX_OK) {
                RYX_LOG_ERROR("Failed to read the blobs of " << name << " partition " << i
                                                             << ", nothing cleared, error code:" << result);
                return;
            }
        }
        // No records yet means no reader check and no lock for this partition.
        if (values.empty()) {
            continue;
        }
        std::lock_guard<std::mutex> guard(mBlobStates->mMutex);
        auto readers = mBlobStates->mReaders.find(name);
        // With readers registered, readerId is removed. If it was not among them or others remain,
        // the whole walk stops and later partitions keep their bits; with no readers registered
        // the bits are cleared.
        if (readers != mBlobStates->mReaders.end() && !readers->second.empty()) {
            if (readers->second.erase(readerId) == 0 || !readers->second.empty()) {
                return;  // someone else still reads the stage attempt
            }
        }
        auto table = mBlobStates->Segments();
        // cleared carries across partitions, so records already handled for an earlier partition
        // are not walked again.
        for (; cleared < values.size(); ++cleared) {
            size_t offset = 0;
            if (!RecordOffset(values[cleared], offset)) {
                continue;
            }
            uint32_t index = ReadStateIndex(values[cleared], offset);
            uint8_t *bits = table.StateBits(index);
            if (bits != nullptr) {
                *bits &= static_cast<uint8_t>(~ShuffleBlobStates::ReadingMask(index));
            }
        }
    }
}

}  // namespace ryx::quarn
