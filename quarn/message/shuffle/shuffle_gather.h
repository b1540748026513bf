// Gather messages. They travel through no RPC opcode: the request is the
// context of a big-memory gather call and the response comes back in the
// caller's buffer as [4-byte little-endian length][response bytes]. All three
// build in fbBuilder4096; the response also serializes its blobs in
// fbBuilder256 first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_gather_generated.h"

namespace ryx::quarn {

// A byte range of a blob's big-memory object; offsets include the 8-byte
// blob header, so a blob's data lies at [8, 8 + blobSize).
struct SliceItem {
    uint32_t offset;
    uint32_t size;

    bool operator==(const SliceItem &other) const { return offset == other.offset && size == other.size; }
};

// The wanted byte ranges of one shuffle blob. Serialize first rebuilds
// mSliceItems from mOrderSliceItems (and may replace them by their
// complement), so it changes the group and must not run on two threads.
class SliceGroup : public common::Message<TSliceGroup> {
public:
    // 0 without building anything when no item is left: users test
    // mSliceItems before taking the bytes.
    common::RyxResult Serialize() override;
    // Reads the wire members only; mBlobSize, mExcludeFailedSlice and
    // mOrderSliceItems stay.
    common::RyxResult Deserialize() override;

    // Rebuilds mSliceItems from mOrderSliceItems, joining adjacent slices.
    void MergeSliceItem();
    // Replaces mSliceItems by the gaps between them within the blob's data.
    // Overlapping slices and slices outside [8, 8 + mBlobSize) never yield a
    // gap outside that range; mTotalSize becomes the sum of the gaps.
    void ExcludeFailedSlice();

    uint64_t mBlobInnerId = 0;
    bool mIsInMemory = true;
    std::string mBmId;
    uint64_t mBucketId = 0;
    uint32_t mBlobStateIndex = 0;
    uint32_t mTotalSize = 0;
    std::vector<SliceItem> mSliceItems;
    uint32_t mBlobSize = 0;
    bool mExcludeFailedSlice = false;
    std::map<uint32_t, uint32_t> mOrderSliceItems;  // offset -> size

    static common::Ref<SliceGroup> NULL_INSTANCE;
};

class ShuffleGatherRequest : public common::Message<TGatherRequest> {
public:
    common::RyxResult Serialize() override;
    // Replaces mTaskIds; mFailedTaskIds is not on the wire and stays.
    common::RyxResult Deserialize() override;

    // "{ mAppId: app1, mShuffleId: 3, mIsPartialMapIndex1, partitionRange: [ 0, 4],
    //   mTaskIds: [ 5, 6, ], mFailedTaskIds: [ ]}" (one line).
    std::string ToString() const;

    std::string mAppId;
    uint32_t mShuffleId = 0;
    bool mIsPartialMapIndex = false;
    std::vector<uint32_t> mTaskIds;
    std::vector<uint32_t> mFailedTaskIds;  // filled by the daemon's gather handling
    uint32_t mPartitionStart = 0;
    uint32_t mPartitionEnd = 0;  // exclusive
};

class ShuffleGatherResponse : public common::Message<TGatherResponse> {
public:
    // Fails with the result of a blob that cannot be serialized.
    common::RyxResult Serialize() override;
    // Rebuilds mShuffleBlobList with new blobs and replaces both group lists.
    common::RyxResult Deserialize() override;

    std::vector<common::Ref<ShuffleBlob>> mShuffleBlobList;
    std::vector<std::string> mSliceGroupInMemory;
    std::vector<std::string> mSliceGroupInFile;
};

// The shuffle client's batch of slice groups fetched by one gather call.
class ShuffleGather : public common::Referable {
public:
    // The group at index, or an empty reference (logged) when out of range.
    common::Ref<SliceGroup> GetSliceGroup(size_t index) const;
    std::string ToString() const;

    uint32_t mNodeId = 0;     // node whose swap files hold the blobs; 0 in memory
    uint32_t mTotalSize = 0;  // sum of the groups' mTotalSize
    std::vector<common::Ref<SliceGroup>> mSliceGroups;
};

class ShuffleGatherList : public common::Referable {
public:
    std::vector<common::Ref<ShuffleGather>> mShuffleGathers;
};

}  // namespace ryx::quarn
