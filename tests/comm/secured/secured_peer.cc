// Peer process of the secured two-process tests; prints "READY <pid>" once it
// serves, then serves until killed.
//   server PORT TLS AUTHN AUTHZ [key=value]... [--log=FILE] [--audit=FILE]
//       SecuredServer (switches 0/1) with the options, echo service 5
//   c-server PORT
//       SecuredRyxRpcServerCreate without options, echo service 5 through the C adapter
//   plain PORT
//       plain server without service 1023; echo service 5
//   c-rdma PORT [key=value]... [--log=FILE] [--audit=FILE]
//       SecuredRyxRpcServerCreate with every switch on and the options,
//       4 MiB registered; service 10 answers addr, len and the packed key.
//       On SIGUSR1 it breaks every connection but keeps serving and keeps
//       its registration, then prints "BROKEN <count>".
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "comm/secured/ucx/secured_rpc_c.h"
#include "comm/secured/ucx/secured_server.h"
#include "echo_services.h"
#include "support/mr_info.h"
#include "ylog.h"

namespace {

// The same id as in the fixture, so test clients reach this echo service.
constexpr ryx::rpc::MessageId SECURED_ECHO_ID = 5;

void Ready()
{
    // The tests wait for this line before they connect. The flush is needed because stdout into a
    // pipe is fully buffered.
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
}

[[noreturn]] void ServeForever()
{
    // pause returns after every handled signal, such as SIGUSR1 in c-rdma mode, so it runs in a
    // loop. The process ends only when it is killed.
    while (true) {
        pause();
    }
}

void CEcho(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    // Replies under id 5 with the request's own pointer and length, so the client gets its bytes
    // back unchanged.
    RyxRpcMessage reply{};
    reply.data = data;
    reply.len = len;
    RyxRpcServerReply(ctx, SECURED_ECHO_ID, &reply, nullptr);
}

// key=value arguments into options; --log and --audit open those files.
std::map<std::string, std::string> ReadOptions(int argc, char **argv)
{
    std::map<std::string, std::string> options;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // rfind at position 0 is a prefix test. The offsets 6 and 8 skip "--log=" and "--audit=".
        // These two arguments are checked before the '=' test, so they never become options.
        if (arg.rfind("--log=", 0) == 0) {
            YLOG_Init(YLOG_TYPE_FILE, 1, arg.c_str() + 6, 64LL << 20, 2);
        } else if (arg.rfind("--audit=", 0) == 0) {
            YLOG_AuditInit(arg.c_str() + 8, 64LL << 20, 2);
        } else if (arg.find('=') != std::string::npos) {
            // Splits at the first '=', so a value may itself contain '='. emplace keeps the first
            // value when a key is repeated.
            options.emplace(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
        }
    }
    return options;
}

int RunSecured(uint16_t port, int argc, char **argv)
{
    // Here argv starts after the mode and port: three switches (TLS, authentication,
    // authorization), then the options.
    if (argc < 3) {
        return 2;
    }
    // atoi gives 0 for text that is not a number, so any switch other than a nonzero number is
    // off.
    bool tls = std::atoi(argv[0]) != 0;
    bool authn = std::atoi(argv[1]) != 0;
    bool authz = std::atoi(argv[2]) != 0;
    std::map<std::string, std::string> options = ReadOptions(argc - 3, argv + 3);
    // The server is never deleted. ServeForever does not return, so the server lives until the
    // process is killed.
    auto *server = new ryx::rpc::SecuredServer("127.0.0.1", port, {}, tls, authn, authz);
    server->AddService(std::make_shared<ryx::test::EchoService>(server, SECURED_ECHO_ID));
    // Initialize must succeed before Start. On failure the static last error goes to stderr and
    // READY is never printed, so the test's Start fails.
    if (!server->Initialize(options) || !server->Start()) {
        std::fprintf(stderr, "secured_peer: %s\n", ryx::rpc::SecuredServer::mLastErrorMessage.c_str());
        return 1;
    }
    Ready();
    ServeForever();
}

int RunCServer(uint16_t port)
{
    // A zeroed config has every switch off and no options: the secured C entry in its plainest
    // form.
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

constexpr uint16_t MR_INFO_ID = 10;
// 4 MiB. The test needs at least 2 MiB because its second write lands at offset MIB+3.
constexpr uint64_t REGION_LEN = 4ULL << 20;
// Set by RunCRdma before READY is printed, so MrInfo never runs while it is still null.
RyxRpcMr gMr = nullptr;

void MrInfo(RyxRpcServerCtx ctx, void *, uint64_t)
{
    // The test reads these bytes as an 8-byte address, then an 8-byte length, then the packed
    // remote key.
    std::vector<char> info = ryx::test::MrInfoBytes(gMr);
    RyxRpcMessage reply{info.data(), info.size()};
    RyxRpcServerReply(ctx, MR_INFO_ID, &reply, nullptr);
    // The context is cleaned up only after the reply is sent, while info is still alive.
    RyxRpcServerCleanupCtx(ctx);
}

// Shuts down the accepted out-of-band sockets (local port = the server's):
// both sides see their links break, while the process, its worker and its
// registered memory stay.
int BreakConnections(uint16_t port)
{
    // Returns -1 if /proc/self/fd cannot be opened; otherwise the number of sockets shut down.
    int broken = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent *entry = readdir(dir)) {
        // The names "." and ".." give 0 from atoi and are skipped below, and so is the directory's
        // own descriptor.
        int fd = std::atoi(entry->d_name);
        int type = 0;
        int listening = 1;
        socklen_t len = sizeof(type);
        sockaddr_in addr{};
        socklen_t addrLen = sizeof(addr);
        // Keeps IPv4 stream sockets whose local port is the server's. Accepted connections share
        // that port with the listener, so the listener also passes this filter and is left out by
        // the next test.
        if (entry->d_name[0] == '.' || fd == dirfd(dir) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
            type != SOCK_STREAM || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &addrLen) != 0 ||
            addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
            continue;
        }
        len = sizeof(listening);
        // SO_ACCEPTCONN is 0 only for accepted connections, so the listener stays open and new
        // connections still get in. shutdown, not close, leaves the descriptors held by the
        // library valid.
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 0 &&
            shutdown(fd, SHUT_RDWR) == 0) {
            ++broken;
        }
    }
    closedir(dir);
    return broken;
}

// A self-pipe. The signal handler only writes a byte, and a thread does the directory walk and
// printf, which must not run inside a handler.
int gBreakPipe[2] = {-1, -1};

void OnBreakSignal(int)
{
    char byte = 1;
    (void)!write(gBreakPipe[1], &byte, 1);
}

int RunCRdma(uint16_t port, int argc, char **argv)
{
    std::map<std::string, std::string> options = ReadOptions(argc, argv);
    // These records point into the strings of options. That is sound here because the function
    // never returns, so the map lives for the whole process.
    std::vector<SecuredRyxRpcKeyValue> entries;
    for (const auto &kv : options) {
        entries.push_back({kv.first.c_str(), kv.second.c_str()});
    }
    // The three 1s turn on TLS, authentication and authorization.
    SecuredRyxRpcConfig config{1, 1, 1, entries.data(), entries.size()};
    RyxRpcServer server = nullptr;
    if (SecuredRyxRpcServerCreate("127.0.0.1", port, &config, &server) != 0) {
        std::fprintf(stderr, "secured_peer: %s\n", ryx::rpc::SecuredServer::mLastErrorMessage.c_str());
        return 1;
    }
    RyxRpcService service{MR_INFO_ID, MrInfo};
    if (RyxRpcServerAddService(server, &service) != 0 || RyxRpcServerStart(server) != 0) {
        return 1;
    }
    // Page-aligned and zeroed, so reads of ranges never written still return defined bytes.
    // Endpoint {1, server} registers the region on the server side.
    void *region = std::aligned_alloc(4096, REGION_LEN);
    std::memset(region, 0, REGION_LEN);
    RyxRpcRdmaEndpoint endpoint{1, server};
    gMr = RyxRpcRdmaRegMr(&endpoint, region, REGION_LEN);
    if (gMr == nullptr) {
        return 1;
    }
    if (pipe(gBreakPipe) != 0) {
        return 1;
    }
    // The detached thread blocks in read. Each byte it gets gives one break pass and one "BROKEN
    // <count>" line.
    std::thread([port] {
        char byte = 0;
        while (read(gBreakPipe[0], &byte, 1) == 1) {
            std::printf("BROKEN %d\n", BreakConnections(port));
            std::fflush(stdout);
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = OnBreakSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes calls interrupted by the signal in other threads resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    // The handler is installed before READY. The default action of SIGUSR1 would end the process,
    // so a test that signals after READY always reaches the handler.
    sigaction(SIGUSR1, &action, nullptr);
    Ready();
    ServeForever();
}

int RunPlain(uint16_t port)
{
    // A plain rpc::Server with no secured exchange service. Clients that try to authenticate
    // against it find nothing to answer.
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
    // atoi is cast to 16 bits, so a port above 65535 wraps: "70000" becomes 4464.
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
    if (mode == "c-rdma") {
        return RunCRdma(port, argc - 3, argv + 3);
    }
    // An unknown mode, like too few arguments, exits with 2.
    return 2;
}
