// Server side of the secured TCP tests, in a process of its own (Kerberos
// keeps its keytab and cache per process).
//   secured_tcp_peer secured TLS AUTHN AUTHZ [--log=FILE] [--audit=FILE] [--port=N] [--reply=FILE]
//                    [key=value]...
//       SecuredTcpServer "shuffle_tcp_service" (switches 0/1), the node path
//       replying the fixed node JSON, or the file's bytes with --reply; a
//       later key=value replaces an earlier.
//   secured_tcp_peer plain [--log=FILE]
//       a plain TcpServer with the node path only.
// Prints "READY <port>" once it serves, or "INIT-FAILED <text>" and exits 1.
// SIGTERM destroys the server and exits 0, so leak checks see a whole run.
#include <signal.h>
#include <spdlog/logger.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "comm/secured/tcp/secured_tcp_server.h"
#include "node_json.h"
#include "support/free_port.h"
#include "ylog.h"

namespace {

constexpr const char *NODE_PATH = "/ws/v1/ryx/shuffle/statistics/nodes";

void Print(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::shared_ptr<ryx::rpc::TcpService> NodeService(const std::string &replyFile = "")
{
    std::string nodes = ryx::test::NodesJson();
    if (!replyFile.empty()) {
        std::ifstream in(replyFile, std::ios::binary);
        nodes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return std::make_shared<ryx::rpc::TcpService>(
        NODE_PATH,
        [nodes](std::string, const std::shared_ptr<ryx::rpc::TcpContext> &context) { context->Reply(nodes); });
}

// Serves until SIGTERM, then lets the server go.
template <typename Server>
int ServeUntilTerm(std::unique_ptr<Server> server, uint16_t port, const sigset_t &term)
{
    Print("READY " + std::to_string(port));
    int sig = 0;
    sigwait(&term, &sig);
    server.reset();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return 2;
    }
    // Blocked before any thread starts, so only sigwait takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    std::string mode = argv[1];
    int first = mode == "secured" ? 5 : 2;
    if (argc < first) {
        return 2;
    }
    std::map<std::string, std::string> options;
    uint16_t fixedPort = 0;
    std::string replyFile;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--log=", 0) == 0) {
            YLOG_Init(YLOG_TYPE_FILE, 1, arg.c_str() + 6, 64LL << 20, 2);
            // The tests read the file while we run.
            ryx::utilities::log::YLog::gLogger.load()->mLogger->flush_on(spdlog::level::trace);
        } else if (arg.rfind("--audit=", 0) == 0) {
            YLOG_AuditInit(arg.c_str() + 8, 64LL << 20, 2);
        } else if (arg.rfind("--port=", 0) == 0) {
            fixedPort = static_cast<uint16_t>(std::atoi(arg.c_str() + 7));
        } else if (arg.rfind("--reply=", 0) == 0) {
            replyFile = arg.substr(8);
        } else if (arg.find('=') != std::string::npos) {
            options[arg.substr(0, arg.find('='))] = arg.substr(arg.find('=') + 1);
        }
    }
    if (mode == "plain") {
        for (int attempt = 0; attempt < 5; ++attempt) {
            uint16_t port = ryx::test::FreePort();
            auto server = std::make_unique<ryx::rpc::TcpServer>("plain_tcp_service", "127.0.0.1", port);
            server->AddService(NodeService());
            if (server->Start()) {
                return ServeUntilTerm(std::move(server), port, term);
            }
        }
        Print("INIT-FAILED start");
        return 1;
    }
    if (mode != "secured") {
        return 2;
    }
    bool tls = std::atoi(argv[2]) != 0;
    bool authn = std::atoi(argv[3]) != 0;
    bool authz = std::atoi(argv[4]) != 0;
    const std::map<std::string, const std::string> serverOptions(options.begin(), options.end());
    // A fixed port is tried once (the test holds it); otherwise a free one,
    // again when another process took it in between.
    for (int attempt = 0; attempt < (fixedPort != 0 ? 1 : 5); ++attempt) {
        uint16_t port = fixedPort != 0 ? fixedPort : ryx::test::FreePort();
        auto server =
            std::make_unique<ryx::rpc::SecuredTcpServer>("shuffle_tcp_service", "127.0.0.1", port, tls, authn, authz);
        if (!server->Initialize(serverOptions)) {
            Print("INIT-FAILED " + ryx::rpc::SecuredTcpServer::mLastErrMsg);
            return 1;
        }
        server->AddService(NodeService(replyFile));
        if (server->Start()) {
            return ServeUntilTerm(std::move(server), port, term);
        }
    }
    Print("INIT-FAILED " + ryx::rpc::SecuredTcpServer::mLastErrMsg);
    return 1;
}
