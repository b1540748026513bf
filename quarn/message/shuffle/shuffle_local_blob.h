// LOCAL_BLOB_GET (LocalBlobGetRequest -> LocalBlob) and LOCAL_BLOB_COMMIT
// (LocalBlobCommitRequest -> LocalBlobCommitResponse). Strings are sent full
// length: LocalBlob's bmId is the whole 64-byte id field, NULs included.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/util/base_message.h"
#include "quarn/message/shuffle/shuffle_local_blob_generated.h"

namespace ryx::quarn {

class LocalBlobGetRequest : public common::Message<TLocalBlobGetRequest> {
public:
    LocalBlobGetRequest() = default;
    LocalBlobGetRequest(std::string ns, std::string taskId, uint64_t size, uint32_t partitionNum,
                        uint32_t aggregateType, std::string token)
        : mNs(std::move(ns)),
          mTaskId(std::move(taskId)),
          mSize(size),
          mPartitionNum(partitionNum),
          mAggregateType(aggregateType),
          mToken(std::move(token))
    {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    std::string mTaskId;
    uint64_t mSize = 0;
    uint32_t mPartitionNum = 0;
    uint32_t mAggregateType = 0;  // 0: hash write, the only one the server accepts
    std::string mToken;
};

// The server's answer to LOCAL_BLOB_GET. GLOBAL_COUNT counts live objects.
class LocalBlob : public common::Message<TLocalBlob> {
public:
    LocalBlob();
    ~LocalBlob() override;

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    uint64_t mBlobId = 0;
    uint32_t mCapacity = 0;
    uint32_t mPartitionNum = 0;
    uint8_t mAggregateType = 0;
    std::string mTaskId;
    std::string mBmId;
    std::string mNs;
    std::string mTimeCount;

    static std::atomic<uint64_t> GLOBAL_COUNT;
    static common::Ref<LocalBlob> NULL_LOCAL_BLOB;
};

class LocalBlobCommitRequest : public common::Message<TLocalBlobCommitRequest> {
public:
    LocalBlobCommitRequest() = default;
    LocalBlobCommitRequest(std::string ns, uint64_t blobId, uint32_t flag, uint32_t mapId, uint32_t taskId,
                           uint8_t stageAttempt, uint32_t stageId, std::string token, bool compressed)
        : mNs(std::move(ns)),
          mBlobId(blobId),
          mFlag(flag),
          mMapId(mapId),
          mTaskId(taskId),
          mStageAttempt(stageAttempt),
          mStageId(stageId),
          mToken(std::move(token)),
          mCompressed(compressed)
    {}

    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    uint64_t mBlobId = 0;
    uint32_t mFlag = 0;  // bit 0: hold the reply until aggregated; bit 1: second queue
    uint32_t mMapId = 0;
    uint32_t mTaskId = 0;
    uint8_t mStageAttempt = 0;
    uint32_t mStageId = 0;
    std::string mToken;
    // True at construction while the table's default is false: a buffer
    // without the field reads false.
    bool mCompressed = true;
};

class LocalBlobCommitResponse : public common::Message<TLocalBlobCommitResponse> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mTimeCount = "na";
};

}  // namespace ryx::quarn
