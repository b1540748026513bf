// What the shuffle client knows of each local blob between its get and its
// release, by blob id: the big-memory object, where it is mapped in this
// process, its size and its aggregate type. One cache per process.
//
// Any thread may call in. The table lock is held only for the table
// operation; records are handed out as counted references, so a caller may
// go on using a record another thread has just removed. A record's mapped
// address is guarded by the record's own lock (mLock).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/sdk/shuffle/base/aggregate_type.h"

namespace ryx::quarn {

class BlobInfo : public common::Referable {
public:
    BlobInfo(const std::string &bmId, uint64_t size, AggregateType type);
    ~BlobInfo() override;
    BlobInfo(const BlobInfo &) = delete;
    BlobInfo &operator=(const BlobInfo &) = delete;

    std::string mBmId;
    std::string mTaskKey;      // as the get named the map task; set before the record is shared
    void *mAddress = nullptr;  // null while not mapped
    uint64_t mSize = 0;        // the capacity the shuffle server granted
    AggregateType mAggregateType = HASH;
    pthread_rwlock_t mLock;  // guards mAddress
};

class IndexCache : public common::Referable {
public:
    IndexCache();
    ~IndexCache() override;
    IndexCache(const IndexCache &) = delete;
    IndexCache &operator=(const IndexCache &) = delete;

    // A new unmapped record; empty (logged) without memory.
    static common::Ref<BlobInfo> GenerateBlobInfo(const std::string &bmId, uint64_t size, AggregateType type);

    // Adds a record unless blobId has one (the first stays, with a warning).
    // 0, or 2000057 without memory.
    common::RyxResult InsertBlobRecord(uint64_t blobId, const std::string &bmId, uint64_t size, AggregateType type,
                                       const std::string &taskKey = std::string());
    // The record, or an empty reference.
    common::Ref<BlobInfo> GetBlobInfo(uint64_t blobId);
    void RemoveBlobInfo(uint64_t blobId);
    // Drops every record, mapped or not, without unmapping.
    void CleanTable();
    // True for a SORT record, with its address (maybe null) and size; false
    // with address null for another record; false with the outputs untouched
    // for an unknown id.
    bool IsLocalBlobNeedSort(uint64_t blobId, void *&address, uint64_t &size);

private:
    std::unordered_map<uint64_t, common::Ref<BlobInfo>> mTable;
    pthread_rwlock_t mLock;  // guards mTable
};

}  // namespace ryx::quarn
