/*
 * Fills in the map-status part of a read sequence's failure record. The failure's result code
 * decides between a value looked up for the failed node and zero.
 */
#include "quarn/sdk/shuffle/base/fault_handler.h"

#include "common/util/log_line.h"
#include "quarn/sdk/shuffle/base/blob_fetcher.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

namespace ryx::quarn {

void FaultHandler::ProcessFailure(const common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                  const common::Ref<FetchError> &error)
{
    // The engine is fetched again on every call, replacing the one given at construction. If none
    // is available, the record is left untouched.
    mServerRpcEngine = ShuffleServerRPCEngine::GetInstance(true);
    if (mServerRpcEngine == nullptr) {
        RYX_LOG_ERROR("Failed to get server rpc cli");
        return;
    }
    if (error->mResultCode == SDK_ERR_REMOTE) {
        (void)SetRemoteErrorInfo(mapTaskInfo, error);
        RYX_LOG_ERROR("Remote connection problem found in copy task, record fetch failed information");
        return;
    }
    error->mMapStatusValue = 0;
    RYX_LOG_ERROR(
        "Local exception found in copy task, and fetch failed information will not be reported to shuffle manager");
}

common::RyxResult FaultHandler::SetRemoteErrorInfo(const common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                                   const common::Ref<FetchError> &error)
{
    bool found = false;
    // If the node is missing from the map status, a warning is logged, but whatever
    // MapStatusValueOf returned is still stored.
    int32_t value = MapStatusValueOf(mapTaskInfo, error->mFailedNodeId, &found);
    if (!found) {
        RYX_LOG_WARN("Can't find nodeId " << error->mFailedNodeId << " in the map status");
    }
    // The second value is always cleared, so only the map-status value carries information to the
    // caller.
    error->mSecondValue = 0;
    error->mMapStatusValue = value;
    return 0;
}

}  // namespace ryx::quarn
