#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ryx::test {

uint16_t FreePort()
{
    while (true) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
        if (fd >= 0) {
            close(fd);
        }
        uint16_t port = bound ? ntohs(addr.sin_port) : 0;
        bool reserved = (port >= 3891 && port <= 3893) || port == 3899 || (port >= 60000 && port <= 61000);
        if (port != 0 && !reserved) {
            return port;
        }
    }
}

}  // namespace ryx::test
