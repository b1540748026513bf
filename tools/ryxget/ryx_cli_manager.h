// ryxget's command table and its talk with the node query service of the
// local daemon: environment, configuration, the meta-node check, OpenSSL
// paths and one secured request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "comm/secured/tcp/secured_tcp_client.h"
#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::quarn {

// The tool's result words: 0x0106NN01.
inline constexpr uint32_t CLI_INIT_ENV_FAILED = 0x01060101;
inline constexpr uint32_t CLI_ALLOC_FAILED = 0x01060201;
inline constexpr uint32_t CLI_UNKNOWN_COMMAND = 0x01060301;
inline constexpr uint32_t CLI_NO_ARGUMENTS = 0x01060401;
inline constexpr uint32_t CLI_BAD_FORMAT = 0x01060501;
inline constexpr uint32_t CLI_REQUEST_FAILED = 0x01060601;
inline constexpr uint32_t CLI_RUN_FAILED = 0x01060701;
inline constexpr uint32_t CLI_BAD_REPLY = 0x01060801;
inline constexpr uint32_t CLI_BAD_SSL_PATH = 0x01060901;
inline constexpr uint32_t CLI_HELP = 0x01061001;
inline constexpr uint32_t CLI_NOT_META_NODE = 0x01061201;

class RYXCliManager : public common::Referable {
public:
    using Command = std::function<uint32_t(const std::string &)>;

    ~RYXCliManager() override;

    void RegisterCommand(const std::string &name, Command command);
    bool IsCommandUnknown(const std::string &name) const;
    uint32_t ExecuteCommand(const std::string &name);

    uint32_t Initialize();
    uint32_t CheckMasterNode();
    void BuildSecurityOptions();
    uint32_t SendRequest(const std::string &subPath);
    // Appends the reply text without the server's terminating NUL.
    void GetResponseContent(std::string &out) const;

private:
    std::unordered_map<std::string, Command> mCommands;
    std::string mServerIp;
    uint16_t mServerPort = 0;
    std::string mRequestPath;
    common::Ref<common::Configuration> mConf;
    std::shared_ptr<rpc::TcpClientRequest> mRequest;
    rpc::SecuredTcpClient *mClient = nullptr;
    std::shared_ptr<rpc::TcpClientResponse> mResponse;
    std::map<std::string, const std::string> mOptions;
};

}  // namespace ryx::quarn
