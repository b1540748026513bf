// The gather cases' fixture and their view of the fabric: the context block
// a gather sends and the [N][answer] it gets back, decoded.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/server/shuffle/blob_manager.h"

namespace ryx::test {

using quarn::ShuffleBlob;
using quarn::ShuffleGatherRequest;
using quarn::ShuffleGatherResponse;
using quarn::SliceGroup;

// A task's bytes within a blob; MakeBlob turns each Segment into a TaskRecord under that task.
struct Segment {
    uint32_t task;
    uint32_t offset;
    uint32_t length;
};

// Builds a 60-character id of 'B' with the decimal inner id right-aligned, e.g. inner 3 gives 59
// 'B's then "3". Different inner ids therefore give different ids.
inline std::string BmIdOf(uint64_t inner)
{
    std::string id(60, 'B');
    std::string digits = std::to_string(inner);
    id.replace(60 - digits.size(), digits.size(), digits);
    return id;
}

// The state index is 100 + inner, which the tests check in returned groups. Records for one task
// keep the order of segments.
inline common::Ref<ShuffleBlob> MakeBlob(uint64_t inner, uint32_t blobSize, const std::vector<Segment> &segments)
{
    auto blob = common::MakeRef<ShuffleBlob>();
    blob->SetId(common::MakeRef<quarn::ShuffleBlobId>(7, inner));
    blob->SetBmId(BmIdOf(inner));
    blob->SetBlobSize(blobSize);
    blob->SetBlobStateIndex(static_cast<uint32_t>(100 + inner));
    for (const auto &segment : segments) {
        blob->mTaskRecords[segment.task].push_back(quarn::TaskRecord{segment.task, segment.offset, segment.length});
    }
    return blob;
}

// The fabric's context block: u64 node id, u64 length L, L request bytes.
inline std::string ContextOfBytes(const std::string &bytes, uint64_t node = 5)
{
    // A 16-byte header with the node at offset 0 and the length at 8. memcpy writes both in the
    // host's byte order.
    std::string context(16, '\0');
    uint64_t length = bytes.size();
    std::memcpy(&context[0], &node, 8);
    std::memcpy(&context[8], &length, 8);
    return context + bytes;
}

// "" when the request cannot be serialized.
inline std::string Context(ShuffleGatherRequest &request, uint64_t node = 5)
{
    // When serialization fails the context is empty, so the operator gets no header.
    if (request.Serialize() != 0) {
        return "";
    }
    return ContextOfBytes(
        std::string(reinterpret_cast<const char *>(request.SerializedData()), request.SerializedDataSize()), node);
}

// A decoded answer: inner ids of blobs sent whole, then slice groups split by where the blob
// lives.
struct Answer {
    std::vector<uint64_t> whole;  // inner ids
    std::vector<common::Ref<SliceGroup>> inMemory;
    std::vector<common::Ref<SliceGroup>> inFile;
};

// Decodes [N][response]; false when it is not one.
inline bool Decode(const char *buffer, uint64_t length, Answer &answer)
{
    // The 4-byte count must equal the bytes that follow exactly, e.g. a length of 104 needs N =
    // 100. Any trailing or missing byte gives false.
    uint32_t n = 0;
    if (length < 4) {
        return false;
    }
    std::memcpy(&n, buffer, 4);
    if (uint64_t{n} + 4 != length) {
        return false;
    }
    ShuffleGatherResponse response;
    if (response.SetInputRawData(const_cast<char *>(buffer + 4), n, true) != 0 || response.Deserialize() != 0) {
        return false;
    }
    for (const auto &blob : response.mShuffleBlobList) {
        answer.whole.push_back(blob->GetInnerId());
    }
    // Each group arrives as its own serialized string and is decoded separately. The first failure
    // returns false and leaves the answer partly filled.
    auto groups = [](const std::vector<std::string> &texts, std::vector<common::Ref<SliceGroup>> &out) {
        for (const auto &text : texts) {
            auto group = common::MakeRef<SliceGroup>();
            if (group->SetInputRawData(const_cast<char *>(text.data()), static_cast<uint32_t>(text.size()), true) !=
                    0 ||
                group->Deserialize() != 0) {
                return false;
            }
            out.push_back(group);
        }
        return true;
    };
    // In-memory groups are decoded first; a failure there skips the file groups.
    return groups(response.mSliceGroupInMemory, answer.inMemory) && groups(response.mSliceGroupInFile, answer.inFile);
}

// Application "app1", shuffle 3, tasks {1, 2, 3, 4}: b1 and b2 in partition
// 0, b3 in 1, b4 (FILE_ONLY, bucket 77) in 2, b5 in 5; bmIdOf names each
// blob's object.
struct GatherFixture {
    common::Ref<quarn::ApplicationInfo> app;
    common::Ref<quarn::ShuffleInfo> shuffle;
    std::vector<common::Ref<ShuffleBlob>> blobs;
};

// bmIdOf is called with 1 to 5 in blob order and replaces the id MakeBlob set, so callers can name
// real objects.
template <typename BmIdOf>
GatherFixture AddGatherFixture(quarn::BlobManager &manager, BmIdOf bmIdOf)
{
    GatherFixture f;
    f.app = common::MakeRef<quarn::ApplicationInfo>("app1", false);
    manager.AddApplication("app1", f.app);
    f.shuffle = f.app->GetOrCreateShuffleInfo(3);
    f.shuffle->mTaskIds = {1, 2, 3, 4};
    // Blob sizes equal the sum of their segment lengths, with segments laid out from offset 8.
    f.blobs = {
        MakeBlob(1, 150, {{1, 8, 100}, {2, 108, 50}}),
        MakeBlob(2, 40, {{3, 8, 40}}),
        MakeBlob(3, 60, {{1, 8, 30}, {4, 38, 20}, {2, 58, 10}}),
        MakeBlob(4, 40, {{4, 8, 16}, {3, 24, 24}}),
        MakeBlob(5, 10, {{1, 8, 10}}),
    };
    // Blob 4 becomes FILE_ONLY with bucket 77; the other blobs keep MakeBlob's state.
    f.blobs[3]->SetStateEnum(ShuffleBlob::FILE_ONLY);
    f.blobs[3]->mBucketId = 77;
    // partitions[i] is the partition of blobs[i], so blob 5 sits alone in partition 5.
    const uint32_t partitions[] = {0, 0, 1, 2, 5};
    for (size_t i = 0; i < f.blobs.size(); ++i) {
        f.blobs[i]->SetBmId(bmIdOf(i + 1));
        f.shuffle->AddNewShuffleBlob(partitions[i], f.blobs[i]);
    }
    return f;
}

}  // namespace ryx::test
