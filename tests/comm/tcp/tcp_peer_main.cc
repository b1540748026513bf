// A node-query style server in a process of its own:
//   tcp_peer LOGFILE   prints "READY <port>" once it serves, then runs until killed.
#include <spdlog/logger.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "comm/tcp/tcp_server.h"
#include "node_json.h"
#include "tcp_test_util.h"
#include "ylog.h"

int main(int argc, char **argv)
{
    if (argc != 2 || YLOG_Init(YLOG_TYPE_FILE, 1, argv[1], 1 << 20, 2) != 0) {
        std::fprintf(stderr, "usage: tcp_peer LOGFILE\n");
        return 2;
    }
    // Every line reaches the file at once: the test reads it while we run.
    ryx::utilities::log::YLog::gLogger.load()->mLogger->flush_on(spdlog::level::trace);
    const std::string nodes = ryx::test::NodesJson();
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint16_t port = ryx::test::FreePort();
        auto server = std::make_unique<ryx::rpc::TcpServer>("shuffle_tcp_service", "127.0.0.1", port);
        server->AddService(std::make_shared<ryx::rpc::TcpService>(
            "/ws/v1/ryx/shuffle/statistics/nodes",
            [&nodes](std::string, const std::shared_ptr<ryx::rpc::TcpContext> &c) { c->Reply(nodes); }));
        server->AddService(std::make_shared<ryx::rpc::TcpService>(
            "/AuthAuthen", [](std::string path, const std::shared_ptr<ryx::rpc::TcpContext> &c) {
                c->Reply(path + "|" + c->GetBodyData());
            }));
        if (server->Start()) {
            std::printf("READY %u\n", port);
            std::fflush(stdout);
            for (;;) {
                pause();
            }
        }
    }
    return 1;
}
