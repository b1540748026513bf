// The reduce side's process-wide reader behind the six read functions: it
// prepares read sequences (blob or gather mode), starts one detached
// "blobCopy" thread per sequence, hands filled blobs out one at a time,
// takes them back, reports failures and tears sequences down. Created at
// the first ShuffleStreamReadSizesGet of the process; lives until the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"
#include "quarn/sdk/shuffle/base/blob_fetcher.h"
#include "quarn/sdk/shuffle/base/blob_handler.h"
#include "quarn/sdk/shuffle/base/fault_handler.h"
#include "quarn/sdk/shuffle/base/fetch_task.h"
#include "quarn/sdk/shuffle/base/gather_fetcher.h"
#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::quarn {

class StreamReader : public common::Referable {
public:
    static constexpr uint32_t RECEIVE_POOL_SIZE = 3;
    static constexpr uint32_t WHOLE_MAP_RANGE_END = 2147483647;

    StreamReader(const std::string &appName, const std::string &token, uint32_t nodeId,
                 const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                 const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine,
                 const common::Ref<BlobHandler> &blobHandler);
    ~StreamReader() override;

    // The singleton; the arguments count only while no reader exists. A
    // failed creation leaves none, and the next call tries again.
    static common::Ref<StreamReader> GetInstance(const std::string &appName, const std::string &token, uint32_t nodeId,
                                                 const common::Ref<ShuffleMetaRPCEngine> &metaRpcEngine,
                                                 const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine);
    common::RyxResult Initialize();
    // Copies the codec setting; later sequences are created with it.
    void RefreshCodec(bool enabled, const std::string &codec);

    common::RyxResult Prepare(const std::string &sequenceId, unsigned long &blobCount, FetchParameters &parameters,
                              common::Ref<ShuffleMapTaskInfo> &mapTaskInfo);
    // view, when given, says which nodes to ask for which tasks (else each
    // node of mapTaskInfo for its own).
    common::RyxResult PrepareGather(const std::string &sequenceId, unsigned long &blobCount,
                                    FetchParameters &parameters, common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                    common::Ref<FetchMetadata> &metadata,
                                    const GatherFetcher::TaskIdView *view = nullptr);
    common::RyxResult CreateFetchTask(const std::string &sequenceId, uint32_t shuffleId,
                                      common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                      common::Ref<FetchMetadata> &metadata);
    // Stores task under sequenceId; a task it replaces is stopped.
    void AddFetchTask(const std::string &sequenceId, const common::Ref<FetchTask> &task);
    common::Ref<FetchTask> GetFetchTask(const std::string &sequenceId);
    common::RyxResult Start(const std::string &sequenceId, uint32_t partitionCount);
    // The body of a sequence's copy thread; it retires the task at its end.
    static void CopyTask(common::Ref<StreamReader> self, common::Ref<FetchTask> task);
    common::RyxResult ReadOneBlob(const std::string &sequenceId, StreamReadResult &result);
    // The last-error text of a call naming a sequence that is not open.
    static std::string UnknownSequenceText(const std::string &sequenceId);
    common::RyxResult Flush(const std::string &sequenceId, unsigned long blobId);
    // Never waits for the copy thread.
    common::RyxResult Stop(const std::string &sequenceId, unsigned &compressedBytes);
    static void PushFailedNotifyBlob(const common::Ref<FaultHandler> &faultHandler, const common::Ref<FetchTask> &task);

    // The failure record of a sequence, or NULL_PTR.
    common::Ref<FetchError> GetFetchError(const std::string &sequenceId);

    // For uninitialisation (no other call in flight): stops every sequence
    // of the process's reader, then waits up to limit for every copy thread
    // to end (a stopped sequence's thread still gives its receive blobs back
    // through the shuffle server and the fabric). False when some did not.
    static bool StopAll(std::chrono::milliseconds limit);

private:
    // What Stop does to a task leaving the table.
    static void StopTask(const common::Ref<FetchTask> &task);

    std::string mAppName;
    std::string mToken;
    uint32_t mNodeId;
    bool mCompressEnabled = true;
    std::string mCompressCodec;
    std::mutex mCodecLock;
    common::Ref<BlobFetcher> mBlobFetcher;
    common::Ref<GatherFetcher> mGatherFetcher;
    common::Ref<ShuffleMetaRPCEngine> mMetaRpcEngine;
    common::Ref<ShuffleServerRPCEngine> mServerRpcEngine;
    common::Ref<BlobHandler> mBlobHandler;
    common::Ref<FaultHandler> mFaultHandler;
    std::unordered_map<std::string, common::Ref<FetchTask>> mFetchTasks;
    std::shared_mutex mFetchTasksLock;

    static common::Ref<StreamReader> gInstance;
};

}  // namespace ryx::quarn
