// Completes a read sequence's failure record: a failure on a remote node
// (2080019) gets the node's map-status value for the caller's shuffle
// manager, any other failure a value of 0.
#pragma once

#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"
#include "quarn/sdk/shuffle/base/fetch_task.h"
#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::quarn {

class FaultHandler : public common::Referable {
public:
    FaultHandler(const std::string &appName, const common::Ref<ShuffleServerRPCEngine> &serverRpcEngine)
        : mAppName(appName), mServerRpcEngine(serverRpcEngine)
    {}
    ~FaultHandler() override = default;

    void ProcessFailure(const common::Ref<ShuffleMapTaskInfo> &mapTaskInfo, const common::Ref<FetchError> &error);
    // Always 0.
    common::RyxResult SetRemoteErrorInfo(const common::Ref<ShuffleMapTaskInfo> &mapTaskInfo,
                                         const common::Ref<FetchError> &error);

private:
    std::string mAppName;
    common::Ref<ShuffleServerRPCEngine> mServerRpcEngine;
};

}  // namespace ryx::quarn
