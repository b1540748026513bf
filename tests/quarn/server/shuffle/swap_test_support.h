// What the cleaner and swap handler tests share: blobs made by the test,
// the text of captured lines, and the contents of the handler's queues.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/server/shuffle/blob_swap_handler.h"
#include "support/log_capture.h"

namespace ryx::test {

// A 60-character big-memory id the binding accepts, unique per n.
inline std::string BmIdFor(uint64_t n)
{
    std::string digits = std::to_string(n);
    return std::string(60 - digits.size(), 'B') + digits;
}

struct BlobSpec {
    std::string app = "app-1";
    uint64_t id = 1;
    uint32_t index = 0;
    uint32_t capacity = 2097152;
    uint32_t dataSize = 1048576;
    uint8_t flags = 0x80;  // full, MEM_ONLY
};

inline common::Ref<quarn::ShuffleBlob> MakeBlob(const BlobSpec &spec)
{
    auto blob = common::MakeRef<quarn::ShuffleBlob>();
    blob->SetId(common::MakeRef<quarn::ShuffleBlobId>(1, spec.id));
    blob->mNs = spec.app;
    blob->SetBmId(BmIdFor(spec.id));
    blob->SetTotalSize(spec.capacity);
    blob->SetBlobSize(spec.dataSize);
    blob->SetBlobStateIndex(spec.index);
    blob->SetFlags(spec.flags);
    return blob;
}

// The text of a captured line after its "<file>:<line>] " prefix.
inline std::string Body(const std::string &line)
{
    size_t cut = line.find("] ");
    return cut == std::string::npos ? line : line.substr(cut + 2);
}

// Bodies of the lines written from one source file, in order.
inline std::vector<std::string> BodiesFrom(LogCapture &log, const std::string &file)
{
    std::vector<std::string> bodies;
    for (const auto &text : log.Texts()) {
        if (text.rfind(file + ":", 0) == 0) {
            bodies.push_back(Body(text));
        }
    }
    return bodies;
}

inline size_t CountBodies(LogCapture &log, const std::string &body)
{
    size_t n = 0;
    for (const auto &text : log.Texts()) {
        n += Body(text) == body ? 1 : 0;
    }
    return n;
}

// The inner ids of a queue's blobs, head first.
inline std::vector<uint64_t> QueueIds(std::mutex &mutex, const quarn::BlobSwapHandle::BlobList &queue)
{
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<uint64_t> ids;
    for (const auto &blob : queue) {
        ids.push_back(blob->GetInnerId());
    }
    return ids;
}

inline std::vector<uint64_t> CandidateIds(quarn::BlobSwapHandle &handle)
{
    return QueueIds(handle.mCandidateMutex, handle.mCandidateBlobs);
}
inline std::vector<uint64_t> SwappedIds(quarn::BlobSwapHandle &handle)
{
    return QueueIds(handle.mSwappedMutex, handle.mSwappedBlobs);
}
inline std::vector<uint64_t> FreeQueueIds(quarn::BlobSwapHandle &handle)
{
    return QueueIds(handle.mFreeQueueMutex, handle.mFreeQueue);
}

}  // namespace ryx::test
