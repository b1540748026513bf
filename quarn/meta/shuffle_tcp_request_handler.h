// The node query of a meta node: one request path on a secured TCP server
// bound to 127.0.0.1, answered with the JSON node list built from the status
// manager's host map. Its client is the node query tool on the same node.
//
// Use: construct, Initialize, Start, destroy (which stops the server).
// Requests are served one at a time on the server's event-loop thread; the
// members are written only by Initialize, before the server starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cluster/cluster_status_manager.h"
#include "comm/secured/tcp/secured_tcp_server.h"
#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/meta/shuffle_meta_manager_factory.h"

namespace ryx::quarn {

class ShuffleTcpRequestHandler : public common::Referable {
public:
    static constexpr const char *NODES_PATH = "/ws/v1/ryx/shuffle/statistics/nodes";
    static constexpr const char *SERVER_NAME = "shuffle_tcp_service";
    static constexpr const char *FAILED_REPLY = "fail to get the result by tcp server";

    ShuffleTcpRequestHandler(const Ref<ShuffleMetaManagerFactory> &factory,
                             const Ref<cluster::ClusterStatusManager> &statusManager);
    ~ShuffleTcpRequestHandler() override;
    ShuffleTcpRequestHandler(const ShuffleTcpRequestHandler &) = delete;
    ShuffleTcpRequestHandler &operator=(const ShuffleTcpRequestHandler &) = delete;

    // Makes the server and registers the path; 0, or 1 with an ERROR line.
    RyxResult Initialize(const std::string &ip, uint16_t port, const Ref<common::Configuration> &config);
    // Only after a successful Initialize; 0 or 1.
    RyxResult Start();

    void GetNodeInfoList(std::string path, const std::shared_ptr<rpc::TcpContext> &context);
    // The three switches and the server's option map.
    void GetSecurityConf(const Ref<common::Configuration> &config, std::map<std::string, const std::string> &options);
    bool RegisterService();

    // The request's query parameter, "" when absent.
    static std::string GetAppName(const std::shared_ptr<rpc::TcpContext> &context);
    static std::string GetHostName(const std::shared_ptr<rpc::TcpContext> &context);
    static std::string GetNodeId(const std::shared_ptr<rpc::TcpContext> &context);

    Ref<ShuffleMetaManagerFactory> mShuffleMetaManagerFactory;  // not used by the node query
    Ref<cluster::ClusterStatusManager> mClusterStatusManager;
    rpc::SecuredTcpServer *mServer = nullptr;  // owned
    bool mEnableTLS = true;
    bool mEnableAuthentication = true;
    bool mEnableAuthorization = true;
};

}  // namespace ryx::quarn
