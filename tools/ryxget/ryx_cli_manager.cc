/*
 * Runs ryxget's commands against the daemon on this node. It keeps the table of named commands.
 * Initialize must come before SendRequest, since it creates mClient and mRequest. Initialize reads
 * ryx.conf under RYX_HOME and confirms this host is a meta node. It then sets the OpenSSL library
 * paths and builds a secured TCP client to the loopback address and the manager port. Each
 * SendRequest initializes the client with the security options, connects, sends one request to
 * REQUEST_PATH plus a subpath, and closes. GetResponseContent then hands out the body without a
 * trailing NUL.
 */
#include "tools/ryxget/ryx_cli_manager.h"

#include <cstdio>
#include <new>
#include <set>

#include "common/util/env_helper.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "fabdl.h"

namespace ryx::quarn {
namespace {

using common::GetNodeIPSet;

// Only the local daemon is asked, which is why Initialize requires this host to be a meta node.
constexpr const char *SERVER_IP = "127.0.0.1";
// Used when ryx.conf lacks ryx.quarn.rpc.manager.port.
constexpr int32_t DEFAULT_MANAGER_PORT = 3899;
// SendRequest appends its subpath, so "nodes" requests "/ws/v1/ryx/shuffle/statistics/nodes".
constexpr const char *REQUEST_PATH = "/ws/v1/ryx/shuffle/statistics/";
// A failed query can still return a body, and this text marks it; it is compared after the
// trailing NUL is dropped.
constexpr const char *SERVER_FAILURE_TEXT = "fail to get the result by tcp server";

}  // namespace

// mClient is the only raw pointer the manager owns, and it is deleted here.
RYXCliManager::~RYXCliManager()
{
    mConf = nullptr;
    mRequest.reset();
    mResponse.reset();
    delete mClient;
    mOptions.clear();
    mCommands.clear();
}

void RYXCliManager::RegisterCommand(const std::string &name, Command command)
{
    // Registering a name again replaces its command.
    mCommands[name] = std::move(command);
}

bool RYXCliManager::IsCommandUnknown(const std::string &name) const
{
    return mCommands.find(name) == mCommands.end();
}

uint32_t RYXCliManager::ExecuteCommand(const std::string &name)
{
    auto found = mCommands.find(name);
    // The command receives the name it was found under.
    return found == mCommands.end() ? CLI_UNKNOWN_COMMAND : found->second(name);
}

uint32_t RYXCliManager::Initialize()
{
    common::Ref<common::EnvHelper> env = common::EnvHelper::GetInstance();
    // All three variables must be non-empty even though only RYX_HOME is used here.
    if (env.Get() == nullptr || env->mRyxHome.empty() || env->mRyxVersion.empty() || env->mRyxBinaryType.empty()) {
        return CLI_INIT_ENV_FAILED;
    }
    std::string confPath = env->mRyxHome + "/conf/ryx.conf";
    if (!common::FileUtil::IsPathExist(confPath)) {
        return CLI_INIT_ENV_FAILED;
    }
    mConf = common::Configuration::GetInstance(confPath);
    if (mConf.Get() == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    // Any odd word, including the 1 CheckMasterNode returns for a node outside the meta list,
    // becomes CLI_NOT_META_NODE.
    if (CheckMasterNode() % 2 != 0) {
        return CLI_NOT_META_NODE;
    }
    std::string sslPath = mConf->GetString("ryx.quarn.rpc.openssl.path", "");
    std::string cryptoPath = mConf->GetString("ryx.quarn.rpc.crypto.path", "");
    // Both library paths must be valid before they are handed over; SetOpensslDLopenLibPath
    // reports success as 1.
    if (!common::FileUtil::IsPathValid(sslPath) || !common::FileUtil::IsPathValid(cryptoPath)) {
        std::printf("Path <%s> or path <%s> not exist\n", sslPath.c_str(), cryptoPath.c_str());
        return CLI_BAD_SSL_PATH;
    }
    if (SetOpensslDLopenLibPath(sslPath.c_str(), cryptoPath.c_str()) != 1) {
        std::printf("Failed to Set path <%s> or the path <%s> \n", sslPath.c_str(), cryptoPath.c_str());
        return CLI_BAD_SSL_PATH;
    }
    mServerIp = SERVER_IP;
    // The configured integer is cast to 16 bits to match mServerPort.
    mServerPort = static_cast<uint16_t>(mConf->GetInt("ryx.quarn.rpc.manager.port", DEFAULT_MANAGER_PORT));
    bool tls = mConf->GetBool("ryx.quarn.rpc.enableTLS", false);
    bool authentication = mConf->GetBool("ryx.quarn.rpc.enableAuthentication", false);
    BuildSecurityOptions();
    mRequest = std::make_shared<rpc::TcpClientRequest>();
    // The tool presents the server keytab (BuildSecurityOptions): stored
    // encrypted, it is in the server keytab's domain.
    mClient = new (std::nothrow)
        rpc::SecuredTcpClient(mServerIp, mServerPort, tls, authentication, rpc::CRYPTOR_DOMAIN_SERVER_KEYTAB);
    if (mClient == nullptr) {
        return CLI_ALLOC_FAILED;
    }
    // Appended to, so SendRequest sees REQUEST_PATH followed by its subpath.
    mRequestPath += REQUEST_PATH;
    return 0;
}

uint32_t RYXCliManager::CheckMasterNode()
{
    std::set<std::string> nodeIpSet;
    RYX_CHECK_RET(GetNodeIPSet(nodeIpSet));
    std::string metaList = mConf->GetString("ryx.quarn.meta.node_lists", "");
    if (metaList.empty()) {
        return 1;
    }
    std::set<std::string> metaNodes;
    common::SplitStr(metaList, ",", metaNodes);
    for (const auto &node : metaNodes) {
        if (nodeIpSet.count(node) != 0) {
            return 0;
        }
    }
    return 1;
}

void RYXCliManager::BuildSecurityOptions()
{
    // A missing key reads as an empty string.
    auto conf = [this](const char *key) { return mConf->GetString(key, ""); };
    // The tool speaks as this host's server principal, with the server keytab.
    std::string principal = conf("ryx.quarn.rpc.auth.server.principle.name") + "/" + common::RyxGetHostname() + "@" +
                            conf("ryx.quarn.rpc.auth.domain");
    const std::pair<const char *, std::string> entries[] = {
        {"auth.kerb.client.principal", principal},
        {"auth.kerb.server.principal", principal},
        {"auth.kerb.keytab", conf("ryx.quarn.rpc.auth.kerb.server.keytab")},
        {"auth.type", conf("ryx.quarn.rpc.auth.type")},
        {"vyq.ksf.primary.path", conf("ryx.quarn.vyq.ksf.primary.path")},
        {"vyq.ksf.standby.path", conf("ryx.quarn.vyq.ksf.standby.path")},
        {"vyq.ksf.backup.path", conf("ryx.quarn.vyq.ksf.backup.path")},
        {"tls.ca.cert.path", conf("ryx.quarn.rpc.tls.ca.cert.path")},
        {"tls.cert.path", conf("ryx.quarn.rpc.tls.cert.path")},
        {"auth.kerb.keytab.encrypted", conf("ryx.quarn.rpc.auth.kerb.keytab.encrypted")},
        {"author.file.encrypted", conf("ryx.quarn.rpc.author.file.encrypted")},
        {"tls.key.encrypted", conf("ryx.quarn.rpc.tls.key.encrypted")},
    };
    for (const auto &entry : entries) {
        mOptions.emplace(entry.first, entry.second);
    }
}

uint32_t RYXCliManager::SendRequest(const std::string &subPath)
{
    mRequest->Name(mRequestPath + subPath);
    // Cleared so that a failure below never leaves an earlier reply for GetResponseContent.
    mResponse.reset();
    // Copied to unsigned so it matches the %u in the messages.
    unsigned port = mServerPort;
    // The client is initialized with mOptions on every request and closed on every path after
    // connecting.
    if (!mClient->Initialize(mOptions)) {
        std::printf("Failed to initialize client.");
        return CLI_INIT_ENV_FAILED;
    }
    if (!mClient->Connect()) {
        mClient->Close();
        std::printf("Failed to connect to ryx metadata service, try connect to ip: %s, port: %u\n", mServerIp.c_str(),
                    port);
        return CLI_REQUEST_FAILED;
    }
    if (mClient->Request(mRequest, mResponse) != 0) {
        mClient->Close();
        std::printf("Failed to request to ryx metadata service, try send request to ip is: %s, port is: %u\n",
                    mServerIp.c_str(), port);
        return CLI_REQUEST_FAILED;
    }
    mClient->Close();
    // A request that returned 0 can still leave no response.
    if (!mResponse) {
        std::printf("Response is nullptr, server ip is: %s, port is: %u\n", mServerIp.c_str(), port);
        return CLI_REQUEST_FAILED;
    }
    std::string content;
    GetResponseContent(content);
    if (content == SERVER_FAILURE_TEXT) {
        std::printf("Cli got error message, server ip is: %s, port is: %u\n", mServerIp.c_str(), port);
        return CLI_REQUEST_FAILED;
    }
    return 0;
}

// Appends rather than replacing, so callers pass an empty string; with no response, out is left
// unchanged.
void RYXCliManager::GetResponseContent(std::string &out) const
{
    if (!mResponse) {
        return;
    }
    const std::string &content = mResponse->Content();
    size_t length = content.size();
    // Drops one trailing NUL: a body "abc\0" of size 4 appends "abc".
    if (length > 0 && content[length - 1] == '\0') {
        --length;
    }
    out.append(content, 0, length);
}

}  // namespace ryx::quarn
