// Descriptor socket of fake_mf_ipc. --fd-socket serves an empty table: the
// count 0, the table's own count 0 and the 256 filler bytes without
// descriptors.
#include "fake_fd_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace {

void ServeEmptyTable(int listener)
{
    while (true) {
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) {
            continue;
        }
        uint32_t count = 0;
        char filler[256] = {0};
        (void)!write(conn, &count, sizeof(count));
        (void)!write(conn, &count, sizeof(count));
        (void)!write(conn, filler, sizeof(filler));
        close(conn);
    }
}

}  // namespace

bool FakeFdSocketStart(int argc, char **argv)
{
    bool serve = false;
    for (int i = 0; i < argc; ++i) {
        serve = serve || std::strcmp(argv[i], "--fd-socket") == 0;
    }
    if (!serve) {
        return true;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, "/fd.socket", 10);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), 13) != 0 || listen(listener, 256) != 0) {
        return false;
    }
    std::thread(ServeEmptyTable, listener).detach();
    return true;
}

std::string FakeFdSocketCommand(const std::string &line)
{
    return "ERR unknown command: " + line;
}
