/*
 * Tells why the node's memory fabric would refuse this process its descriptors. It connects to the
 * abstract Unix socket, reads the server's credentials with SO_PEERCRED and compares its group
 * with this process's effective group. A server in the same group is drained to its end and yields
 * ""; a failed socket, connection or credential read also yields "". Only a group mismatch
 * produces text, naming both gids.
 */
#include "quarn/sdk/big_memory/base/descriptor_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace ryx::quarn {

namespace {

constexpr char SOCKET_NAME[] = "/fd.socket";
// Each wait for more data lasts at most one second, so a server that stays open but silent ends
// the drain after that pause.
constexpr int DRAIN_WAIT_MS = 1000;

class Socket {
public:
    Socket() : mFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (mFd >= 0) {
            (void)close(mFd);
        }
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int Fd() const { return mFd; }

private:
    int mFd;
};

// Reads what the server sends until it closes; descriptors passed along are
// discarded by the kernel (no control buffer).
void Drain(int fd)
{
    char buffer[4096];
    struct pollfd wait {
        fd, POLLIN, 0
    };
    // poll returns 0 on timeout and a negative value on error, so both end the loop, as does recv
    // reporting close (0) or failure.
    while (poll(&wait, 1, DRAIN_WAIT_MS) > 0) {
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return;
        }
    }
}

}  // namespace

std::string DescriptorSocketRefusal()
{
    Socket sock;
    if (sock.Fd() < 0) {
        return "";
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The value-initialised address keeps sun_path[0] at zero, which selects the abstract
    // namespace; the name goes after it without its terminator.
    std::memcpy(addr.sun_path + 1, SOCKET_NAME, sizeof(SOCKET_NAME) - 1);
    // sizeof(SOCKET_NAME) is 11 (ten characters plus terminator), which covers exactly the leading
    // zero byte and the ten name bytes.
    auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof(SOCKET_NAME));
    if (connect(sock.Fd(), reinterpret_cast<struct sockaddr *>(&addr), length) != 0) {
        return "";
    }
    struct ucred cred {};
    socklen_t size = sizeof(cred);
    // A short credential structure counts as a failed read.
    if (getsockopt(sock.Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) {
        return "";
    }
    const gid_t own = getegid();
    if (cred.gid == own) {
        Drain(sock.Fd());
        return "";
    }
    return ": the node's memory fabric refused this process's descriptor request: a client must run in the "
           "daemon's primary group (gid " +
           std::to_string(cred.gid) + "), and this process runs in gid " + std::to_string(own);
}

}  // namespace ryx::quarn
