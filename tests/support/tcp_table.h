// The kernel's TCP socket tables of this network namespace, as the tests
// read them to see who listens or is connected without asking the process.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ryx::test {

// Local addresses (hex, as /proc/net/tcp writes them) of the sockets on
// local port port in state (hex: "0A" listening, "01" established).
inline std::vector<std::string> TcpSockets(uint16_t port, const std::string &state)
{
    std::vector<std::string> addresses;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, socketState;
            fields >> slot >> local >> remote >> socketState;
            auto colon = local.rfind(':');
            if (socketState == state && colon != std::string::npos &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
                addresses.push_back(local.substr(0, colon));
            }
        }
    }
    return addresses;
}

}  // namespace ryx::test
