/*
 * Serves the node query over a secured TCP server. Initialize reads the TLS and authentication
 * switches and an option map from configuration, replaces any earlier server, initializes it with
 * those options and registers one service path. Start then runs the server, and each request on
 * that path copies the status manager's host map, masks the entries of offline nodes and replies
 * with the JSON node list. Every request path ends with exactly one Reply, either the JSON text or
 * FAILED_REPLY.
 */
#include "quarn/meta/shuffle_tcp_request_handler.h"

#include <new>
#include <utility>
#include <vector>

#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/http/shuffle_http_json_proto.h"

namespace ryx::quarn {

namespace {

// These are the status texts placed in each node's JSON entry.
const char *const NODE_ONLINE = "Online";
const char *const NODE_OFFLINE = "Offline";

// Looks up key in the raw request text, passing the sizes explicitly rather than relying on
// terminators.
std::string QueryParameter(const std::shared_ptr<rpc::TcpContext> &context, const std::string &key)
{
    const std::string &text = context->GetRequestData();
    return rpc::TcpContext::FindQueryFromRequestData(text, text.size(), key, key.size());
}

}  // namespace

ShuffleTcpRequestHandler::ShuffleTcpRequestHandler(const Ref<ShuffleMetaManagerFactory> &factory,
                                                   const Ref<cluster::ClusterStatusManager> &statusManager)
    : mShuffleMetaManagerFactory(factory), mClusterStatusManager(statusManager)
{}

ShuffleTcpRequestHandler::~ShuffleTcpRequestHandler()
{
    // The server's destructor joins its loop thread, so no request runs on
    // this handler afterwards.
    delete mServer;
    mServer = nullptr;
}

void ShuffleTcpRequestHandler::GetSecurityConf(const Ref<common::Configuration> &config,
                                               std::map<std::string, const std::string> &options)
{
    // Absent keys turn all three switches off, overriding the members' true defaults.
    mEnableTLS = config->GetBool("ryx.quarn.rpc.enableTLS", false);
    mEnableAuthentication = config->GetBool("ryx.quarn.rpc.enableAuthentication", false);
    mEnableAuthorization = config->GetBool("ryx.quarn.rpc.enableAuthorization", false);
    // A missing string key yields "", so its option is still present but empty.
    auto text = [&config](const char *key) { return config->GetString(key, ""); };
    const std::pair<const char *, std::string> entries[] = {
        {"tls.cert.path", text("ryx.quarn.rpc.tls.cert.path")},
        {"tls.crl.path", text("ryx.quarn.rpc.tls.crl.path")},
        {"tls.ca.cert.path", text("ryx.quarn.rpc.tls.ca.cert.path")},
        {"tls.key.path", text("ryx.quarn.rpc.tls.key.path")},
        {"tls.key.pass.path", text("ryx.quarn.rpc.tls.key.pass.path")},
        {"auth.kerb.keytab.encrypted", text("ryx.quarn.rpc.auth.kerb.keytab.encrypted")},
        {"author.file.encrypted", text("ryx.quarn.rpc.author.file.encrypted")},
        {"tls.key.encrypted", text("ryx.quarn.rpc.tls.key.encrypted")},
        {"auth.kerb.keytab", text("ryx.quarn.rpc.auth.kerb.server.keytab")},
        {"auth.kerb.server.principal", text("ryx.quarn.rpc.auth.server.principle.name") + "/" +
                                           common::RyxGetHostname() + "@" + text("ryx.quarn.rpc.auth.domain")},
        {"author.file.path", text("ryx.quarn.rpc.author.file.path")},
        {"auth.type", text("ryx.quarn.rpc.auth.type")},
        {"author.type", text("ryx.quarn.rpc.author.type")},
        {"vyq.ksf.primary.path", text("ryx.quarn.vyq.ksf.primary.path")},
        {"vyq.ksf.standby.path", text("ryx.quarn.vyq.ksf.standby.path")},
        {"vyq.ksf.backup.path", text("ryx.quarn.vyq.ksf.backup.path")},
    };
    for (const auto &entry : entries) {
        // emplace keeps a value that is already in options under the same name, and the const
        // string values cannot be reassigned.
        options.emplace(entry.first, entry.second);
    }
}

RyxResult ShuffleTcpRequestHandler::Initialize(const std::string &ip, uint16_t port,
                                               const Ref<common::Configuration> &config)
{
    if (config == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "config");
        return common::RYX_FAIL;
    }
    std::map<std::string, const std::string> options;
    GetSecurityConf(config, options);
    // Deleting the previous server lets a repeated Initialize replace it instead of leaking it.
    delete mServer;
    mServer = new (std::nothrow)
        rpc::SecuredTcpServer(SERVER_NAME, ip, port, mEnableTLS, mEnableAuthentication, mEnableAuthorization);
    if (mServer == nullptr) {
        RYX_LOG_ERROR("Secured Tcp Server fail.");
        return common::RYX_FAIL;
    }
    // If initialization fails, the server object stays in mServer until the next Initialize or the
    // destructor deletes it.
    if (!mServer->Initialize(options)) {
        RYX_LOG_ERROR("TcpServer Initialize fail.");
        return common::RYX_FAIL;
    }
    if (!RegisterService()) {
        return common::RYX_FAIL;
    }
    RYX_LOG_INFO("TCP service is initialized. (" << ip << ":" << port << ").");
    return common::RYX_OK;
}

bool ShuffleTcpRequestHandler::RegisterService()
{
    // The callback captures this; the destructor deletes the server before the handler's members
    // go away.
    auto service = std::make_shared<rpc::TcpService>(
        NODES_PATH, [this](std::string path, const std::shared_ptr<rpc::TcpContext> &context) {
            GetNodeInfoList(std::move(path), context);
        });
    if (!mServer->AddService(service)) {
        RYX_LOG_ERROR("Failed to add tcp service " << NODES_PATH);
        return false;
    }
    return true;
}

RyxResult ShuffleTcpRequestHandler::Start()
{
    // Refuses to start when Initialize never produced a server.
    if (mServer == nullptr || !mServer->Start()) {
        RYX_LOG_ERROR("Failed to start ShuffleTcpRequestHandler");
        return common::RYX_FAIL;
    }
    return common::RYX_OK;
}

void ShuffleTcpRequestHandler::GetNodeInfoList(std::string /* path */, const std::shared_ptr<rpc::TcpContext> &context)
{
    RYX_LOG_INFO("Metadata service receive get nodes request from cli");
    // A private copy: the offline adjustments never reach the status manager.
    std::map<std::string, cluster::NodeInfo> hosts;
    // With no status manager the host map stays empty, and the request ends in FAILED_REPLY.
    if (mClusterStatusManager != nullptr) {
        hosts = mClusterStatusManager->GetHostNodeMap();
    }
    std::vector<Ref<ShuffleHttpNodeInfo>> nodes;
    for (auto &[hostName, node] : hosts) {
        // Only nodeStatus 1 counts as online.
        bool online = node.nodeStatus == 1;
        if (!online) {
            // For an offline node the id, ip and used memory are replaced and the hostname is
            // taken from the map key. Total memory and start time are reported as stored.
            node.nodeId = 0;
            node.ip = "NA";
            node.hostname = hostName;
            node.memUsedSize = 0;
        }
        Ref<ShuffleHttpNodeInfo> info = new (std::nothrow)
            ShuffleHttpNodeInfo(node.nodeId, node.ip, node.hostname, online ? NODE_ONLINE : NODE_OFFLINE,
                                node.memTotalSize, node.memUsedSize, node.startTime);
        // A node whose entry cannot be allocated is left out of the list; the rest are still sent.
        if (info == nullptr) {
            RYX_LOG_WARN("New ShuffleHttpNodeInfoPtr failed, can not get NodeInfo.");
            continue;
        }
        nodes.push_back(std::move(info));
    }
    // This also covers the case where every allocation failed.
    if (nodes.empty()) {
        RYX_LOG_ERROR("Node list empty.");
        context->Reply(FAILED_REPLY);
        return;
    }
    Ref<ShuffleHttpNodeInfoList> list = new (std::nothrow) ShuffleHttpNodeInfoList();
    std::string json;
    if (list == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "ShuffleHttpNodeInfoList");
    } else {
        // mNodeNum counts the entries actually built, which can be fewer than the hosts.
        list->mNodeNum = nodes.size();
        list->mNodeInfoList = std::move(nodes);
        // A serialization failure empties json, so the reply falls back to FAILED_REPLY.
        if (ShuffleHttpJsonProto::ToJson(*list, json) != common::RYX_OK) {
            json.clear();
        }
    }
    context->Reply(json.empty() ? std::string(FAILED_REPLY) : json);
}

std::string ShuffleTcpRequestHandler::GetAppName(const std::shared_ptr<rpc::TcpContext> &context)
{
    // Returns "" when the request has no appname parameter; the two getters below behave the same
    // for their keys.
    return QueryParameter(context, "appname");
}

std::string ShuffleTcpRequestHandler::GetHostName(const std::shared_ptr<rpc::TcpContext> &context)
{
    return QueryParameter(context, "hostname");
}

std::string ShuffleTcpRequestHandler::GetNodeId(const std::shared_ptr<rpc::TcpContext> &context)
{
    return QueryParameter(context, "nodeid");
}

}  // namespace ryx::quarn
