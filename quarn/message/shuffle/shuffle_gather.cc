/*
 * Serializes and parses the gather messages with FlatBuffers. A SliceGroup keeps its requested
 * slices in an ordered offset map. Serialize merges them into mSliceItems, may swap them for the
 * uncovered gaps of the blob's data, and writes nothing when no item remains. The response first
 * serializes each ShuffleBlob into its own string and nests those strings as a list. On reading,
 * it builds a fresh ShuffleBlob from each string. ShuffleGather only holds groups, with checked
 * index access and a text dump for logs.
 */
#include "quarn/message/shuffle/shuffle_gather.h"

#include <algorithm>
#include <sstream>

#include "quarn/message/builder_room.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::Ref;
using common::RYX_OK;
using common::RyxResult;

Ref<SliceGroup> SliceGroup::NULL_INSTANCE;

// The map is ordered by offset, so mSliceItems comes out sorted, which ExcludeFailedSlice relies
// on. Example: {8:4, 12:6, 30:2} gives {8,10} and {30,2}. mTotalSize is not touched here.
void SliceGroup::MergeSliceItem()
{
    mSliceItems.clear();
    uint32_t next = 0;
    for (const auto &[offset, size] : mOrderSliceItems) {
        // Only a slice starting exactly where the previous one ended is joined; an overlapping
        // slice (offset below next) starts a new item.
        if (!mSliceItems.empty() && offset == next) {
            mSliceItems.back().size += size;
        } else {
            mSliceItems.push_back(SliceItem{offset, size});
        }
        // Each slice sets next, including a slice that was just joined, so a run of touching
        // slices keeps growing one item.
        next = offset + size;
    }
}

// Walks the sorted items with a cursor a that marks the end of data covered so far, and emits each
// stretch between a and the next offset. Example: HEADER_SIZE 8, mBlobSize 100, items
// {8,10},{30,2}: end is 108, the first item yields no gap and a becomes 18, the second yields
// {18,12} and a becomes 32, and the final gap is {32,76}, for a total of 88. With no items, the
// whole data is one gap; with mBlobSize 0, there are none.
void SliceGroup::ExcludeFailedSlice()
{
    // 64-bit bounds: a slice past the data, or overlapping the one before,
    // must not wrap a gap's size.
    const uint64_t end = uint64_t{ShuffleBlob::HEADER_SIZE} + mBlobSize;
    std::vector<SliceItem> gaps;
    gaps.reserve(mSliceItems.size() + 1);
    uint64_t a = ShuffleBlob::HEADER_SIZE;
    uint64_t total = 0;
    auto addGap = [&](uint64_t gapEnd) {
        // Clipping to end keeps an item that lies past the data from producing a gap beyond it.
        gapEnd = std::min(gapEnd, end);
        if (gapEnd > a) {
            gaps.push_back(SliceItem{static_cast<uint32_t>(a), static_cast<uint32_t>(gapEnd - a)});
            total += gapEnd - a;
        }
    };
    for (const auto &item : mSliceItems) {
        addGap(item.offset);
        // max keeps the cursor from moving back when an item lies inside one already passed.
        a = std::max(a, uint64_t{item.offset} + item.size);
    }
    // The tail after the last item, up to the end of the data.
    addGap(end);
    mSliceItems.swap(gaps);
    // The sum of the gaps fits in 32 bits here because it never exceeds mBlobSize.
    mTotalSize = static_cast<uint32_t>(total);
}

RyxResult SliceGroup::Serialize()
{
    // The builder is reset before the early return below, so an empty group leaves it reset but
    // unfinished.
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    // Merging must come first: ExcludeFailedSlice expects sorted items, and with the flag set the
    // group ends up holding the gaps instead of the slices.
    MergeSliceItem();
    if (mExcludeFailedSlice) {
        ExcludeFailedSlice();
    }
    // This is also reached when excluded slices cover the whole blob and no gap is left.
    if (mSliceItems.empty()) {
        return RYX_OK;
    }
    // An item is a table of two words (12 bytes) and its offset in the vector.
    ReserveBuilder(builder,
                   TABLE_ROOM + StringRoom(mBmId) + sizeof(flatbuffers::uoffset_t) * (4 * mSliceItems.size() + 1));
    // FlatBuffers needs every nested item, string and vector built before the table that refers to
    // them, so the table is created last.
    std::vector<flatbuffers::Offset<TSliceItem>> items;
    items.reserve(mSliceItems.size());
    for (const auto &item : mSliceItems) {
        items.push_back(CreateTSliceItem(builder, item.offset, item.size));
    }
    auto bmId = builder.CreateString(mBmId);
    auto itemVector = builder.CreateVector(items);
    // mTotalSize is sent as it stands; only ExcludeFailedSlice recomputes it, so a caller that
    // skips exclusion must set it.
    builder.Finish(CreateTSliceGroup(builder, mBlobInnerId, mIsInMemory, bmId, mBucketId, mTotalSize, mBlobStateIndex,
                                     itemVector));
    return TakeFinished(builder);
}

RyxResult SliceGroup::Deserialize()
{
    RYX_MSG_ROOT(root);
    mBlobInnerId = root->blobInnerId();
    mIsInMemory = root->isInMemory();
    RYX_MSG_READ_STRING(root, bmId, mBmId);
    mBucketId = root->bucketId();
    mTotalSize = root->totalSize();
    mBlobStateIndex = root->blobStateIndex();
    const auto *items = root->sliceItems();
    // The slice vector must be present; the string and scalar fields above take whatever the
    // buffer holds.
    RYX_MSG_REQUIRE(items, "(sliceItems)");
    // Cleared first, so the items read replace any already held rather than being appended.
    mSliceItems.clear();
    mSliceItems.reserve(items->size());
    for (const auto *item : *items) {
        mSliceItems.push_back(SliceItem{item->offset(), item->size()});
    }
    return RYX_OK;
}

// mFailedTaskIds is not on the wire; only the fields passed to CreateTGatherRequest travel.
RyxResult ShuffleGatherRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto appId = builder.CreateString(mAppId);
    auto taskIds = builder.CreateVector(mTaskIds);
    builder.Finish(
        CreateTGatherRequest(builder, appId, mShuffleId, mIsPartialMapIndex, taskIds, mPartitionStart, mPartitionEnd));
    return TakeFinished(builder);
}

RyxResult ShuffleGatherRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mShuffleId = root->shuffleId();
    mIsPartialMapIndex = root->isPartialMapIndex();
    mPartitionStart = root->partitionStart();
    mPartitionEnd = root->partitionEnd();
    // The true flag makes this read replace mTaskIds, where the stage messages pass false and
    // append.
    RYX_MSG_READ_VECTOR(root, taskIds, mTaskIds, true);
    return RYX_OK;
}

std::string ShuffleGatherRequest::ToString() const
{
    std::ostringstream text;
    // Every id is followed by ", ", so a list of one still ends in a comma.
    text << "{ mAppId: " << mAppId << ", mShuffleId: " << mShuffleId << ", mIsPartialMapIndex"
         << (mIsPartialMapIndex ? 1 : 0) << ", partitionRange: [ " << mPartitionStart << ", " << mPartitionEnd
         << "], mTaskIds: [ ";
    for (uint32_t id : mTaskIds) {
        text << id << ", ";
    }
    text << "], mFailedTaskIds: [ ";
    for (uint32_t id : mFailedTaskIds) {
        text << id << ", ";
    }
    text << "]}";
    return text.str();
}

RyxResult ShuffleGatherResponse::Serialize()
{
    // Every blob builds in fbBuilder256 and is copied out at once; the blobs
    // may be shared with other threads serializing them too.
    std::vector<std::string> blobs(mShuffleBlobList.size());
    // All blobs are serialized before the outer builder is reset. A null blob or a failing one
    // returns at once and leaves that builder untouched.
    for (size_t i = 0; i < mShuffleBlobList.size(); ++i) {
        const auto &blob = mShuffleBlobList[i];
        if (!blob) {
            RYX_LOG_ERROR(
                "Unexpected nullptr value "
                "blob");
            return common::RYX_ERR_NULLPTR;
        }
        RyxResult result = blob->SerializeInto(blobs[i]);
        if (result != RYX_OK) {
            RYX_LOG_ERROR("Failed to execute "
                          << "blob->Serialize()");
            return result;
        }
    }
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    ReserveBuilder(builder,
                   TABLE_ROOM + StringsRoom(blobs) + StringsRoom(mSliceGroupInMemory) + StringsRoom(mSliceGroupInFile));
    // Each blob goes in as one opaque string, so the reader must parse it again with
    // ShuffleBlob::Deserialize.
    auto blobList = common::CreateStrings(builder, blobs);
    auto inMemory = common::CreateStrings(builder, mSliceGroupInMemory);
    auto inFile = common::CreateStrings(builder, mSliceGroupInFile);
    builder.Finish(CreateTGatherResponse(builder, blobList, inMemory, inFile));
    return TakeFinished(builder);
}

RyxResult ShuffleGatherResponse::Deserialize()
{
    RYX_MSG_ROOT(root);
    const auto *blobList = root->blobList();
    RYX_MSG_REQUIRE(blobList, "(blobList)");
    // On a failure partway, the list keeps the blobs already read, and the group lists keep their
    // old contents.
    mShuffleBlobList.clear();
    mShuffleBlobList.reserve(blobList->size());
    for (const auto *iter : *blobList) {
        auto shuffleBlob = common::MakeRef<ShuffleBlob>();
        if (!shuffleBlob) {
            RYX_LOG_ERROR(
                "Unexpected nullptr value "
                "shuffleBlob");
            return common::RYX_ERR_NULLPTR;
        }
        // The blob reads the bytes inside this message's input and copies them.
        RYX_CHECK_RET(shuffleBlob->SetInputRawData(const_cast<char *>(iter->data()), iter->size()));
        // Each blob's bytes are parsed right after they are attached, one blob at a time.
        RYX_CHECK_RET(shuffleBlob->Deserialize());
        mShuffleBlobList.push_back(std::move(shuffleBlob));
    }
    // Both group lists are replaced rather than appended to; each element is the bytes of one
    // serialized group.
    RYX_MSG_READ_VECTOR(root, gatherListInMemory, mSliceGroupInMemory, true);
    RYX_MSG_READ_VECTOR(root, gatherListInFile, mSliceGroupInFile, true);
    return RYX_OK;
}

Ref<SliceGroup> ShuffleGather::GetSliceGroup(size_t index) const
{
    // An index equal to the size is already out of range; the log shows the size, not the index.
    if (index >= mSliceGroups.size()) {
        RYX_LOG_ERROR("Invalid index out of range " << mSliceGroups.size());
        // The static NULL_INSTANCE is never assigned, so callers get an empty reference they must
        // test.
        return SliceGroup::NULL_INSTANCE;
    }
    return mSliceGroups[index];
}

std::string ShuffleGather::ToString() const
{
    std::ostringstream text;
    for (const auto &group : mSliceGroups) {
        // Empty references are skipped silently, and group dumps are written back to back with no
        // separator.
        if (!group) {
            continue;
        }
        text << "{ mBlobInnerId: " << group->mBlobInnerId << ", mBmId: \"" << group->mBmId
             << "\", mIsInMemory: " << (group->mIsInMemory ? 1 : 0) << ", mBucketId: " << group->mBucketId
             << ", mTotalSize " << group->mTotalSize << ", mBlobSize: " << group->mBlobSize
             << ", mSliceItems: { size: " << group->mSliceItems.size() << ", items: [ ";
        for (const auto &item : group->mSliceItems) {
            text << "{ offset: " << item.offset << ", size: " << item.size << " }, ";
        }
        // This lists the slices as originally requested, in offset order, next to the merged or
        // excluded items above.
        text << ", mOrderSliceItems: { size: " << group->mOrderSliceItems.size() << ", slice: ";
        for (const auto &[offset, size] : group->mOrderSliceItems) {
            text << "{ offset: " << offset << ", size: " << size << " }, ";
        }
        text << "]}}";
    }
    return text.str();
}

}  // namespace ryx::quarn
