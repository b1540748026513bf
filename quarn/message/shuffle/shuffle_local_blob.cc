/*
 * Serializes and parses the local-blob messages field by field with FlatBuffers. Requests use
 * fbBuilder128 and the replies use fbBuilder256. LocalBlob also keeps a process-wide count of live
 * objects through its constructor and destructor.
 */
#include "quarn/message/shuffle/shuffle_local_blob.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RyxResult;

// Raised in every LocalBlob constructor and lowered in the destructor, so it reads the number of
// objects alive right now.
std::atomic<uint64_t> LocalBlob::GLOBAL_COUNT{0};
// Never assigned, so it is an empty reference returned where no blob exists.
common::Ref<LocalBlob> LocalBlob::NULL_LOCAL_BLOB;

RyxResult LocalBlobGetRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    // The strings are built before CreateTLocalBlobGetRequest, as FlatBuffers needs nested objects
    // finished before their table.
    auto ns = builder.CreateString(mNs);
    auto taskId = builder.CreateString(mTaskId);
    auto token = builder.CreateString(mToken);
    builder.Finish(CreateTLocalBlobGetRequest(builder, ns, taskId, mSize, mPartitionNum, mAggregateType, token));
    return TakeFinished(builder);
}

RyxResult LocalBlobGetRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    RYX_MSG_READ_STRING(root, taskId, mTaskId);
    mSize = root->size();
    mPartitionNum = root->partitionNum();
    mAggregateType = root->aggregateType();
    // The token is read last but copied in full like the other strings, embedded NULs included.
    RYX_MSG_READ_STRING(root, token, mToken);
    return common::RYX_OK;
}

LocalBlob::LocalBlob()
{
    // Relaxed order is enough: the count is a tally and orders no other memory.
    GLOBAL_COUNT.fetch_add(1, std::memory_order_relaxed);
}

LocalBlob::~LocalBlob()
{
    GLOBAL_COUNT.fetch_sub(1, std::memory_order_relaxed);
}

RyxResult LocalBlob::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto taskId = builder.CreateString(mTaskId);
    auto bmId = builder.CreateString(mBmId);
    auto ns = builder.CreateString(mNs);
    // mTimeCount travels as an ordinary string, built with the others before the table.
    auto timeCount = builder.CreateString(mTimeCount);
    builder.Finish(
        CreateTLocalBlob(builder, mBlobId, taskId, mCapacity, mPartitionNum, mAggregateType, bmId, ns, timeCount));
    return TakeFinished(builder);
}

RyxResult LocalBlob::Deserialize()
{
    RYX_MSG_ROOT(root);
    mBlobId = root->blobId();
    RYX_MSG_READ_STRING(root, taskId, mTaskId);
    mCapacity = root->capacity();
    mPartitionNum = root->partitionNum();
    mAggregateType = root->aggregateType();
    RYX_MSG_READ_STRING(root, bmId, mBmId);
    RYX_MSG_READ_STRING(root, ns, mNs);
    RYX_MSG_READ_STRING(root, timeCount, mTimeCount);
    return common::RYX_OK;
}

RyxResult LocalBlobCommitRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto ns = builder.CreateString(mNs);
    auto token = builder.CreateString(mToken);
    // The arguments follow the table's field order. mTaskId here is a number, unlike the string
    // task id of the get request.
    builder.Finish(CreateTLocalBlobCommitRequest(builder, ns, mBlobId, mFlag, mMapId, mTaskId, mStageAttempt, mStageId,
                                                 token, mCompressed));
    return TakeFinished(builder);
}

RyxResult LocalBlobCommitRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    mBlobId = root->blobId();
    mFlag = root->flag();
    mMapId = root->mapId();
    mTaskId = root->taskId();
    mStageAttempt = root->stageAttempt();
    mStageId = root->stageId();
    RYX_MSG_READ_STRING(root, token, mToken);
    // A buffer written without this field reads false, replacing the constructor's true.
    mCompressed = root->compressed();
    return common::RYX_OK;
}

RyxResult LocalBlobCommitResponse::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto timeCount = builder.CreateString(mTimeCount);
    // Only the time count is sent; a default object sends "na".
    builder.Finish(CreateTLocalBlobCommitResponse(builder, timeCount));
    return TakeFinished(builder);
}

RyxResult LocalBlobCommitResponse::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, timeCount, mTimeCount);
    return common::RYX_OK;
}

}  // namespace ryx::quarn
