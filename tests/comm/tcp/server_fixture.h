// Starts a TcpServer on a free loopback port, retrying when another test
// took the port in between.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm/tcp/tcp_server.h"
#include "tcp_test_util.h"

namespace ryx::test {

// `setup` adds services (and TLS callbacks) before the start.
template <typename Server = ryx::rpc::TcpServer>
std::unique_ptr<Server> StartServer(const std::function<void(Server &)> &setup, uint16_t &port,
                                    const std::string &name = "test_service")
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort();
        auto server = std::make_unique<Server>(name, "127.0.0.1", port);
        setup(*server);
        if (server->Start()) {
            return server;
        }
    }
    return nullptr;
}

inline std::shared_ptr<ryx::rpc::TcpService> Service(const std::string &name, ryx::rpc::TcpService::Callback callback)
{
    return std::make_shared<ryx::rpc::TcpService>(name, std::move(callback));
}

}  // namespace ryx::test
