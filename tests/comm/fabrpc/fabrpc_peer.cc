// Peer process of the two-process tests.
//   echo PORT [key=value ...]       serves the test services; prints "READY <pid>"
//                                   and "DELAYED <ms>" per delayed-echo request;
//                                   --thread-room=N: afterwards as an unused user
//                                   (when run as root) with room for N more threads
//   oob-client PORT HEADER [DELAYMS] out-of-band client: sends "ping", expects "pong"
//   silent PORT                     connects and never speaks
//   call PORT                       one echo call to the server on PORT; prints
//                                   "CALLED" and ends with 0 when it came back
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "comm/fabrpc_lib/fabrpc.h"
#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/event_manager.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "echo_services.h"

namespace {

void Ready()
{
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
}

int ThreadCount()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    int threads = -1;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return threads;
}

// The thread limit counts per user: a user of its own makes it count this
// process only. Root is exempt from the limit, so it moves to such a user,
// one per peer so that peers running side by side never share a budget.
bool LimitThreads(int room)
{
    const auto UNUSED_ID = static_cast<uid_t>(2000000 + getpid());
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(UNUSED_ID) != 0 || setuid(UNUSED_ID) != 0)) {
        return false;
    }
    int threads = ThreadCount();
    rlimit limit{};
    limit.rlim_cur = static_cast<rlim_t>(threads + room);
    limit.rlim_max = limit.rlim_cur;
    return threads > 0 && setrlimit(RLIMIT_NPROC, &limit) == 0;
}

int RunEcho(uint16_t port, int argc, char **argv)
{
    std::map<std::string, std::string> options;
    int threadRoom = -1;
    for (int i = 0; i < argc; ++i) {
        std::string kv = argv[i];
        auto eq = kv.find('=');
        if (kv.rfind("--thread-room=", 0) == 0) {
            threadRoom = std::atoi(kv.c_str() + eq + 1);
        } else if (eq != std::string::npos) {
            options[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // Serves until killed, so it is never freed; a failed start frees it.
    auto server = std::make_unique<ryx::rpc::Server>("127.0.0.1", port, options);
    if (!ryx::test::AddTestServices(*server, nullptr, true) || !server->Start()) {
        std::printf("FAILED\n");
        return 1;
    }
    if (threadRoom >= 0 && !LimitThreads(threadRoom)) {
        std::printf("FAILED\n");
        return 1;
    }
    (void)server.release();
    Ready();
    while (true) {
        pause();
    }
}

int RunOobClient(uint16_t port, uint16_t header, int delayMs)
{
    if (delayMs > 0) {
        Ready();  // READY before connecting: the caller gets ready for the connection meanwhile
        usleep(static_cast<useconds_t>(delayMs) * 1000);
    }
    ryx::rpc::EventManager *manager = ryx::rpc::Global::GetEventManager();
    manager->EnsureStarted();
    ryx::rpc::TCPClient client("127.0.0.1", port, manager);
    client.mHeader = header;
    auto conn = client.Connect();
    if (!conn) {
        std::printf("FAILED\n");
        return 1;
    }
    char pong[4] = {0};
    if (conn->Send("ping", 4) != 4 || conn->Recv(pong, 4) != 4 || std::string(pong, 4) != "pong") {
        std::printf("FAILED\n");
        return 1;
    }
    if (delayMs <= 0) {
        Ready();
    }
    while (true) {
        pause();
    }
}

int RunSilent(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        std::printf("FAILED\n");
        return 1;
    }
    Ready();
    while (true) {
        pause();
    }
}

int RunCall(uint16_t port)
{
    ryx::rpc::Client client("127.0.0.1", port);
    ryx::rpc::ClientContext ctx;
    ctx.mTimeout = 20000;
    std::string bytes = "across devices";
    ryx::test::OwnedMessage request(ryx::test::ECHO_ID);
    ryx::test::OwnedMessage response(ryx::test::ECHO_ID);
    request.Bl().emplace_back(&bytes[0], bytes.size());
    bool called = client.Connect() && client.Call(&ctx, &request, &response, nullptr);
    std::string back;
    for (const auto &b : response.Bl()) {
        back.append(static_cast<const char *>(b.Addr()), b.Len());
    }
    called = called && back == bytes;
    std::printf(called ? "CALLED\n" : "FAILED %d\n", static_cast<int>(ctx.mStatus));
    std::fflush(stdout);
    return called ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s echo|oob-client|silent|call PORT [...]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    if (mode == "echo") {
        return RunEcho(port, argc - 3, argv + 3);
    }
    if (mode == "oob-client" && argc >= 4) {
        return RunOobClient(port, static_cast<uint16_t>(std::atoi(argv[3])), argc >= 5 ? std::atoi(argv[4]) : 0);
    }
    if (mode == "silent") {
        return RunSilent(port);
    }
    if (mode == "call") {
        return RunCall(port);
    }
    return 2;
}
