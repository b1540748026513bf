// Peer process of the encrypted and RDMA two-process tests.
//   tls-echo PORT DIR PASSWORD [ca] [timeout=S] [log=FILE]
//       TLS server (certificate, password-protected key from DIR; with "ca"
//       also the CA callback) serving the echo services; prints "READY <pid>"
//   rdma PORT
//       C-interface server with 64 MiB registered (endpoint side 2):
//       service 10 answers addr, len and the packed key; service 11 answers
//       the status of a server-side write with side 2; service 1 echoes
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "comm/fabrpc_lib/fabrpc.h"
#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "echo_services.h"
#include "support/mr_info.h"
#include "support/tls_material.h"
#include "ylog.h"

namespace {

// The 64 MiB and the service ids 10 and 11 match what the RDMA tests expect.
constexpr uint64_t REGION_LEN = 64ULL << 20;
constexpr uint16_t MR_INFO_ID = 10;
constexpr uint16_t SIDE_TWO_WRITE_ID = 11;
constexpr uint16_t ECHO_C_ID = 1;

// stdout is flushed at once, so a parent reading a pipe sees READY and the pid as soon as the
// server is up.
void Ready()
{
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
}

// pause in a loop keeps the process serving until a signal ends it.
[[noreturn]] void ServeForever()
{
    while (true) {
        pause();
    }
}

// Options after the password may come in any order; timeout= and log= take the text after their 8-
// and 4-character prefixes.
int RunTlsEcho(uint16_t port, const std::string &dir, const std::string &password, int argc, char **argv)
{
    bool withCa = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "ca") {
            withCa = true;
        } else if (arg.rfind("timeout=", 0) == 0) {
            ryx::rpc::SecurityConfig::GetInstance().SetSecretTimeout(std::strtoull(arg.c_str() + 8, nullptr, 10));
        } else if (arg.rfind("log=", 0) == 0) {
            YLOG_Init(YLOG_TYPE_FILE, 1, arg.c_str() + 4, 64LL << 20, 2);
        }
    }
    auto *server = new ryx::rpc::Server("127.0.0.1", port);
    // Without ca the CA callback is a default-constructed TlsCaCallback.
    server->SetTLSCallback(
        ryx::test::KeyCallback(dir + "/server.key", password), ryx::test::CertCallback(dir + "/server.pem"),
        withCa ? ryx::test::CaCallback(dir + "/ca.pem", dir + "/ca.crl") : ryx::rpc::TlsCaCallback());
    if (!ryx::test::AddTestServices(*server) || !server->Start()) {
        std::printf("FAILED\n");
        return 1;
    }
    Ready();
    ServeForever();
}

RyxRpcServer gServer = nullptr;
RyxRpcMr gMr = nullptr;

// Replies and then cleans the context up, so a handler must not touch ctx after calling this.
void ReplyBytes(RyxRpcServerCtx ctx, uint16_t id, const void *data, uint64_t len)
{
    RyxRpcMessage rsp{const_cast<void *>(data), len};
    RyxRpcServerReply(ctx, id, &rsp, nullptr);
    RyxRpcServerCleanupCtx(ctx);
}

void MrInfo(RyxRpcServerCtx ctx, void *, uint64_t)
{
    // Replies with the bytes MrInfoBytes builds from gMr, which the test's ParseInfo splits into
    // address, length and packed key.
    std::vector<char> out = ryx::test::MrInfoBytes(gMr);
    ReplyBytes(ctx, MR_INFO_ID, out.data(), out.size());
}

void SideTwoWrite(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    // Side 2 on a request context; the reply is the library's status for this write call, which
    // the tests expect to be RYX_RPC_INVALID_ARGS.
    RyxRpcRdmaEndpoint endpoint{2, ctx};
    char local[8] = {0};
    int32_t status = RyxRpcRdmaWrite(&endpoint, local, sizeof(local), 0x1000, reinterpret_cast<RyxRpcRkey>(1), nullptr);
    ReplyBytes(ctx, SIDE_TWO_WRITE_ID, &status, sizeof(status));
}

void Echo(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    ReplyBytes(ctx, ECHO_C_ID, data, len);
}

int RunRdma(uint16_t port)
{
    if (RyxRpcServerCreate("127.0.0.1", port, &gServer) != 0) {
        std::printf("FAILED\n");
        return 1;
    }
    // 64 MiB is a multiple of 4096, as aligned_alloc requires; zeroing gives known contents to any
    // part that is read before it is written.
    void *region = std::aligned_alloc(4096, REGION_LEN);
    std::memset(region, 0, REGION_LEN);
    RyxRpcService services[] = {{MR_INFO_ID, MrInfo}, {SIDE_TWO_WRITE_ID, SideTwoWrite}, {ECHO_C_ID, Echo}};
    for (const auto &service : services) {
        if (RyxRpcServerAddService(gServer, &service) != 0) {
            std::printf("FAILED\n");
            return 1;
        }
    }
    if (RyxRpcServerStart(gServer) != 0) {
        std::printf("FAILED\n");
        return 1;
    }
    // Any non-zero side registers with the server.
    RyxRpcRdmaEndpoint endpoint{2, gServer};
    // Registration happens after Start and before READY is printed.
    gMr = RyxRpcRdmaRegMr(&endpoint, region, REGION_LEN);
    if (gMr == nullptr) {
        std::printf("FAILED\n");
        return 1;
    }
    Ready();
    ServeForever();
}

}  // namespace

int main(int argc, char **argv)
{
    // Exit code 2 for a short command line, an unknown mode, or tls-echo without DIR and PASSWORD;
    // 1 when setup fails.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s tls-echo|rdma PORT [...]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    if (mode == "tls-echo" && argc >= 5) {
        return RunTlsEcho(port, argv[3], argv[4], argc - 5, argv + 5);
    }
    if (mode == "rdma") {
        return RunRdma(port);
    }
    return 2;
}
