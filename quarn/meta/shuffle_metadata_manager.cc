/*
 * Sets up and tears down one application's metadata manager. Initialize opens the key-value store
 * first, timing the open, then builds the blob states with one segment, the bag-id manager, and
 * the status and broadcast records. Next it fills the slave list and, only when there are slaves,
 * starts a slave-sync executor. Last it reads the port and timeout settings. The destructor stops
 * that executor before releasing anything else, and releases the store last.
 */
#include "quarn/meta/shuffle_metadata_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

#include "common/util/configuration.h"
#include "common/util/executor_service.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

namespace {

constexpr uint32_t SLAVE_SYNC_QUEUE_CAPACITY = 10000;

// Logs the missing member's name and returns RYX_ERR_NULLPTR, the code every failed creation here
// gives.
RyxResult MissingMember(const char *name)
{
    RYX_LOG_ERROR("Unexpected nullptr value " << name);
    return common::RYX_ERR_NULLPTR;
}

}  // namespace

ShuffleMetadataManager::ShuffleMetadataManager() = default;

ShuffleMetadataManager::~ShuffleMetadataManager()
{
    // The mediator may have dropped every slave since Initialize; its
    // executor still has threads to join.
    if (mExecutorService != nullptr) {
        mExecutorService->Stop();
    }
    mStageCompletion.clear();
    mBroadcastManager = nullptr;
    mRemovedBroadcastKeys.clear();
    mStatusRecord = nullptr;
    mBagIdManager = nullptr;
    mBlobStates = nullptr;
    mCleanedBagNamePrefixes.clear();
    mStageDags.clear();
    mAppId.clear();
    mKvStore = nullptr;  // closes the store
}

RyxResult ShuffleMetadataManager::Initialize(const std::string &path, const std::string &localAddress,
                                             const std::vector<std::string> &slaves)
{
    // Drops any store left from an earlier call before Create fills the reference again.
    mKvStore = nullptr;
    auto begin = std::chrono::steady_clock::now();
    RyxResult result = common::KvStore::Create(mKvStore, path);
    auto openNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to create kv store at << " << path << " <<, error code:" << result);
        return result;
    }
    RYX_LOG_INFO("Time cost for shuffle meta initialize " << openNs << "ns.");

    mBlobStates = Ref<ShuffleBlobStates>(new (std::nothrow) ShuffleBlobStates());
    if (mBlobStates == nullptr) {
        return MissingMember("mBlobStates");
    }
    // One segment exists from the start.
    mBlobStates->AddSegment();
    mBagIdManager = Ref<ShuffleBagIdManager>(new (std::nothrow) ShuffleBagIdManager());
    if (mBagIdManager == nullptr) {
        return MissingMember("mBagIdManager");
    }
    result = MakeStatusAndBroadcastRecords();
    if (result != common::RYX_OK) {
        return result;
    }

    // No distribution runs before Initialize returns.
    mSlaves.clear();
    for (const auto &address : slaves) {
        mSlaves.push_back(SlaveNode{address, 0});
    }
    if (!slaves.empty()) {
        // The executor gets one thread per slave, capped at 65535, and a queue of 10000 tasks; for
        // example, three slaves give three threads. With no slaves no executor exists, which the
        // destructor allows for.
        mExecutorService = common::ExecutorService::Create(
            static_cast<uint16_t>(std::min<size_t>(slaves.size(), UINT16_MAX)), SLAVE_SYNC_QUEUE_CAPACITY);
        if (mExecutorService == nullptr) {
            return MissingMember("mExecutorService");
        }
        mExecutorService->mName = "slaveSync";
        if (!mExecutorService->Start()) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mExecutorService->Start()");
            return common::RYX_FAIL;
        }
    }
    mLocalNode = localAddress;
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        return MissingMember("mConf");
    }
    // Default 3892 when unset, cut to 16 bits.
    mPort = static_cast<uint16_t>(mConf->GetInt("ryx.quarn.rpc.shuffle_meta.port", 3892));
    // Half the configured timeout: when unset, 240000 gives 120000.
    mTimeout = mConf->GetLong("ryx.quarn.rpc.shuffle_meta.timeout", 240000) / 2;
    return common::RYX_OK;
}

}  // namespace ryx::quarn
