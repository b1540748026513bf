// Peer process of the secured two-process tests; prints "READY <pid>" once it
// serves, then serves until killed.
//   server PORT TLS AUTHN AUTHZ [key=value]... [--log=FILE] [--audit=FILE]
//       SecuredServer (switches 0/1) with the options, echo service 5
//   c-server PORT
//       SecuredRyxRpcServerCreate without options, echo service 5 through the C adapter
//   plain PORT
//       plain server without service 1023; echo service 5
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "comm/secured/ucx/secured_rpc_c.h"
#include "comm/secured/ucx/secured_server.h"
#include "echo_services.h"
#include "ylog.h"

namespace {

constexpr ryx::rpc::MessageId SECURED_ECHO_ID = 5;

void Ready()
{
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
}

[[noreturn]] void ServeForever()
{
    while (true) {
        pause();
    }
}

void CEcho(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    RyxRpcMessage reply{};
    reply.data = data;
    reply.len = len;
    RyxRpcServerReply(ctx, SECURED_ECHO_ID, &reply, nullptr);
}

int RunSecured(uint16_t port, int argc, char **argv)
{
    if (argc < 3) {
        return 2;
    }
    bool tls = std::atoi(argv[0]) != 0;
    bool authn = std::atoi(argv[1]) != 0;
    bool authz = std::atoi(argv[2]) != 0;
    std::map<std::string, std::string> options;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--log=", 0) == 0) {
            YLOG_Init(YLOG_TYPE_FILE, 1, arg.c_str() + 6, 64LL << 20, 2);
        } else if (arg.rfind("--audit=", 0) == 0) {
            YLOG_AuditInit(arg.c_str() + 8, 64LL << 20, 2);
        } else if (arg.find('=') != std::string::npos) {
            options.emplace(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
        }
    }
    auto *server = new ryx::rpc::SecuredServer("127.0.0.1", port, {}, tls, authn, authz);
    server->AddService(std::make_shared<ryx::test::EchoService>(server, SECURED_ECHO_ID));
    if (!server->Initialize(options) || !server->Start()) {
        std::fprintf(stderr, "secured_peer: %s\n", ryx::rpc::SecuredServer::mLastErrorMessage.c_str());
        return 1;
    }
    Ready();
    ServeForever();
}

int RunCServer(uint16_t port)
{
    SecuredRyxRpcConfig config{};
    RyxRpcServer server = nullptr;
    if (SecuredRyxRpcServerCreate("127.0.0.1", port, &config, &server) != 0) {
        return 1;
    }
    RyxRpcService service{};
    service.id = SECURED_ECHO_ID;
    service.handler = CEcho;
    if (RyxRpcServerAddService(server, &service) != 0 || RyxRpcServerStart(server) != 0) {
        return 1;
    }
    Ready();
    ServeForever();
}

int RunPlain(uint16_t port)
{
    auto *server = new ryx::rpc::Server("127.0.0.1", port);
    server->AddService(std::make_shared<ryx::test::EchoService>(server, SECURED_ECHO_ID));
    if (!server->Start()) {
        return 1;
    }
    Ready();
    ServeForever();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        return 2;
    }
    std::string mode = argv[1];
    auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    if (mode == "server") {
        return RunSecured(port, argc - 3, argv + 3);
    }
    if (mode == "c-server") {
        return RunCServer(port);
    }
    if (mode == "plain") {
        return RunPlain(port);
    }
    return 2;
}
