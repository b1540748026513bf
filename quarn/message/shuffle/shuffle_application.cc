/*
 * Converts the application messages to and from FlatBuffers tables and keeps the node's in-memory
 * records of an application's shuffles and partitions. Each Serialize builds its strings first,
 * then the root table, and hands the bytes to TakeFinished. ApplicationInfo hands out ShuffleInfo
 * records, and ShuffleInfo files each incoming blob under its partition; both create records on
 * first use under their owner's mutex.
 */
#include "quarn/message/shuffle/shuffle_application.h"

#include "common/util/alloc_fault.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RYX_OK;
using common::RyxResult;

RyxResult ShuffleApplication::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto appId = builder.CreateString(mAppId);
    builder.Finish(CreateTShuffleApplication(builder, appId));
    return TakeFinished(builder);
}

RyxResult ShuffleApplication::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    return RYX_OK;
}

RyxResult ShuffleApplicationIdList::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    // Application ids go out as a vector of strings, so this message starts from the 4096 builder.
    auto appIds = common::CreateStrings(builder, mAppIds);
    builder.Finish(CreateTApplicationList(builder, appIds));
    return TakeFinished(builder);
}

RyxResult ShuffleApplicationIdList::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_VECTOR(root, appIds, mAppIds, true);
    return RYX_OK;
}

RyxResult ApplicationRegisterRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto ns = builder.CreateString(mNs);
    auto token = builder.CreateString(mToken);
    // ns and token are both built before the table opens; mFreeMemory is a scalar written into it.
    builder.Finish(CreateTApplicationRegister(builder, ns, token, mFreeMemory));
    return TakeFinished(builder);
}

RyxResult ApplicationRegisterRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    RYX_MSG_READ_STRING(root, token, mToken);
    mFreeMemory = root->freeMemory();
    return RYX_OK;
}

RyxResult StageInfo::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto appId = builder.CreateString(mAppId);
    builder.Finish(CreateTStageInfo(builder, appId, mStageId));
    return TakeFinished(builder);
}

RyxResult StageInfo::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appId, mAppId);
    mStageId = root->stageId();
    return RYX_OK;
}

RyxResult WorkerRemovedNotification::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto appName = builder.CreateString(mAppName);
    builder.Finish(CreateTWorkerRemovedNotification(builder, appName, mNodeId));
    return TakeFinished(builder);
}

RyxResult WorkerRemovedNotification::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, appName, mAppName);
    mNodeId = root->nodeId();
    return RYX_OK;
}

// Default-constructed, so each is an empty Ref; GetOrCreateShuffleInfo returns NULL_INSTANCE when
// allocation fails.
common::Ref<PartitionInfo> PartitionInfo::NULL_PARTITION_INFO;
common::Ref<ShuffleInfo> ShuffleInfo::NULL_INSTANCE;
common::Ref<ApplicationInfo> ApplicationInfo::NULL_APPLICATION;

void ShuffleInfo::AddNewShuffleBlob(uint32_t partitionId, common::Ref<ShuffleBlob> &blob)
{
    // The partition mutex stays held across lookup and insertion, so two callers adding to a new
    // partition cannot both create it and lose one blob.
    std::lock_guard<std::mutex> partitionsGuard(mPartitionMutex);
    auto found = mPartitions.find(partitionId);
    if (found != mPartitions.end()) {
        // Appending to an existing partition also takes its mBlobMutex, nested inside
        // mPartitionMutex.
        std::lock_guard<std::mutex> blobsGuard(found->second->mBlobMutex);
        found->second->mBlobs.push_back(blob);
    } else {
        auto partition = common::MakeRef<PartitionInfo>();
        if (!partition) {
            RYX_LOG_ERROR("New PartitionInfoPtr failed");
            return;
        }
        partition->mPartitionId = partitionId;
        {
            // The new record is not yet in the map, but its blob list is still filled under its
            // mutex, and the record is inserted only once it already holds the blob.
            std::lock_guard<std::mutex> blobsGuard(partition->mBlobMutex);
            partition->mBlobs.push_back(blob);
        }
        mPartitions.emplace(partitionId, std::move(partition));
    }
    // The log line copes with a null blob or a null blob id, printing 0 and an empty app instead.
    RYX_LOG_DEBUG("Record shuffleBlob " << (blob && blob->mId ? blob->mId->mInnerId : 0) << " for app "
                                        << (blob ? blob->mNs : std::string()) << " shuffleId " << mShuffleId
                                        << " partitionId " << partitionId);
}

common::Ref<ShuffleInfo> ApplicationInfo::GetOrCreateShuffleInfo(uint32_t shuffleId)
{
    std::lock_guard<std::mutex> guard(mShuffleMutex);
    auto found = mShuffleInfos.find(shuffleId);
    if (found != mShuffleInfos.end()) {
        return found->second;
    }
    auto info = common::MakeRefOrFault<ShuffleInfo>(shuffleId);
    if (!info) {
        RYX_LOG_ERROR("Unexpected nullptr error for create new shuffle info");
        return ShuffleInfo::NULL_INSTANCE;
    }
    // The lookup above failed under this same lock, so the emplace always inserts and returns the
    // stored new record.
    return mShuffleInfos.emplace(shuffleId, std::move(info)).first->second;
}

}  // namespace ryx::quarn
