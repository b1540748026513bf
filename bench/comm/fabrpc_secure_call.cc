// fabrpc_secure_call: encrypted calls and RDMA between two processes, with
// baselines doing the same work, in interleaved rounds.
//   fabrpc_secure_call [ROUNDS] [--only=echo|rdma]   UCX_TLS=tcp, then the default transports
//   fabrpc_secure_call measure [ROUNDS [LOGDIR]] [--only=echo|rdma]  the current environment only
//   fabrpc_secure_call profile-rdma ROW [MS]   one RDMA row of ours alone, the current environment
//   fabrpc_secure_call server PORT TLS DIR PASSWORD SUITE HMAC
// Encrypted 64 KiB echoes against the plain echo plus the passes an encrypted
// echo makes (four AES-GCM passes, and with HMAC four HMAC-SHA256 passes as
// well), at the rates the same EVP calls reach in this process. RDMA writes
// and reads against ucx_perftest -e ucp_put_bw / ucp_get with the same number
// of operations in flight, with the context switches of both processes per
// operation.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"

// The server side is this program itself.
static std::string BenchSelfPath()
{
    // readlink does not add a terminator, so the returned length builds the string; on failure the
    // path is empty.
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
// Defined before the support headers are included, so they see the macro and start this same
// binary as the peer.
#define PEER_PROGRAM BenchSelfPath()
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "support/bench_common.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/mr_info.h"
#include "support/run_process.h"
#include "support/tls_material.h"
#include "support/bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t ECHO_ID = 1;
constexpr uint16_t MR_ID = 2;
// The registered region is 8 << 20 = 8,388,608 bytes, a multiple of the 4096 alignment that
// aligned_alloc requires.
constexpr uint64_t REGION = 8ULL << 20;

// Server mode fills gCert, gKey and gPassword from its arguments, and Measure fills gCa, gCrl and
// gPassword; the callbacks hand out pointers into these strings.
std::string gCa, gCrl, gCert, gKey, gPassword;
// Serve sets this after registering the region, and MrInfo serialises it on request.
RyxRpcMr gMr = nullptr;

// The lambda captures nothing, so it converts to the plain function pointer the callback signature
// asks for.
void CaCb(const char **ca, const char **crl, int (**verify)(void *, const char *))
{
    *ca = gCa.c_str();
    *crl = gCrl.c_str();
    *verify = [](void *store, const char *path) { return ryx::test::VerifyWithCrl(store, path); };
}
void CertCb(const char **cert)
{
    *cert = gCert.c_str();
}
// The password is handed over as a strdup copy. The erase callback wipes it with OPENSSL_cleanse
// and then frees it.
void KeyCb(const char **key, char **pass, void (**erase)(char *))
{
    *key = gKey.c_str();
    *pass = strdup(gPassword.c_str());
    *erase = [](char *p) {
        OPENSSL_cleanse(p, strlen(p));
        free(p);
    };
}

// Echo replies with exactly the bytes it received and then releases the call context.
void Echo(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    RyxRpcMessage rsp{data, len};
    RyxRpcServerReply(ctx, ECHO_ID, &rsp, nullptr);
    RyxRpcServerCleanupCtx(ctx);
}

// MrInfo ignores the request. out stays alive until RyxRpcServerReply has returned.
void MrInfo(RyxRpcServerCtx ctx, void *, uint64_t)
{
    std::vector<char> out = ryx::test::MrInfoBytes(gMr);
    RyxRpcMessage rsp{out.data(), out.size()};
    RyxRpcServerReply(ctx, MR_ID, &rsp, nullptr);
    RyxRpcServerCleanupCtx(ctx);
}

// ApplyCipher only ever turns HMAC on; MeasureEcho turns it back off and resets the suite after
// each setting.
void ApplyCipher(int suite, int hmac)
{
    RyxRpcSetCipherSuite(suite);
    if (hmac != 0) {
        RyxRpcEnableSecureHmac();
    }
}

// Serve applies the cipher settings before creating the server and adds both services before
// starting it. It then registers the region and prints "READY <pid>" for the parent. On success it
// never returns.
int Serve(uint16_t port, bool tls, int suite, int hmac)
{
    ApplyCipher(suite, hmac);
    RyxRpcCreateConfig cfg{};
    cfg.flags = RYX_RPC_CFG_CTX_CALLBACKS | (tls ? RYX_RPC_CFG_TLS : 0);
    cfg.ctxBuilder = RyxRpcServerCtxBuilderThreadLocal;
    cfg.ctxCleanup = RyxRpcServerCtxCleanupThreadLocal;
    cfg.certCallback = CertCb;
    cfg.keyCallback = KeyCb;
    RyxRpcServer server = nullptr;
    RyxRpcService echo{ECHO_ID, Echo};
    RyxRpcService mr{MR_ID, MrInfo};
    if (RyxRpcServerCreateWithCfg("127.0.0.1", port, &server, &cfg) != 0 ||
        RyxRpcServerAddService(server, &echo) != 0 || RyxRpcServerAddService(server, &mr) != 0 ||
        RyxRpcServerStart(server) != 0) {
        std::printf("FAILED\n");
        return 1;
    }
    // The region is page-aligned and registered once for the whole life of the process.
    void *region = std::aligned_alloc(4096, REGION);
    RyxRpcRdmaEndpoint endpoint{1, server};
    gMr = RyxRpcRdmaRegMr(&endpoint, region, REGION);
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    while (true) {
        // UCX's log file is buffered: flushed here, the measuring side can read our transport.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fflush(nullptr);
    }
}

// MB/s of one AES-GCM pass over 64 KiB in this process, with the EVP calls the
// encrypting connection makes (an encryption and a decryption, averaged).
double CipherRate(int suite)
{
    // Suite 2 selects AES-256-GCM; any other value selects AES-128-GCM.
    const EVP_CIPHER *cipher = suite == 2 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    unsigned char key[32] = {1};
    unsigned char iv[12] = {2};
    unsigned char tag[16];
    std::vector<unsigned char> in(65536, 'c'), out(65536 + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int passes = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::milliseconds(300);
    while (Clock::now() < end) {
        int len = 0;
        // Passes alternate: even passes encrypt and odd passes decrypt with the tag from the pass
        // before. The rate therefore averages both directions, as the comment above says.
        bool encrypt = passes % 2 == 0;
        // Only the last IV byte changes, wrapping every 256 passes, so consecutive initialisations
        // use different IVs.
        iv[11] = static_cast<unsigned char>(passes);
        EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
        if (!encrypt) {
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof(tag), tag);
        }
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        EVP_CipherFinal_ex(ctx, out.data() + len, &len);
        if (encrypt) {
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag);
        }
        ++passes;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EVP_CIPHER_CTX_free(ctx);
    // The rate is 65536 bytes times passes, divided by the elapsed seconds and by MB.
    return 65536.0 * passes / seconds / ryx::bench::MB;
}

// MB/s of one HMAC-SHA256 pass over 64 KiB under a 32-byte key (the key length
// of both cipher settings), with the EVP_MAC calls the encrypting connection
// makes per message: one context kept per thread, initialised with the key each
// time (the digest is named only at the first init).
double HmacRate()
{
    // If HMAC cannot be fetched, or any call later fails, the rate is 0.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    if (ctx == nullptr) {
        EVP_MAC_free(mac);
        return 0;
    }
    unsigned char key[32] = {3};
    unsigned char sig[32];
    std::vector<unsigned char> in(65536, 'h');
    char digest[] = "SHA256";
    int passes = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::milliseconds(300);
    while (Clock::now() < end) {
        // The parameters are rebuilt on every pass but passed only to the first init. Later inits
        // keep the digest the context already holds and change only the key.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        size_t outLen = 0;
        key[31] = static_cast<unsigned char>(passes);
        if (EVP_MAC_init(ctx, key, sizeof(key), passes == 0 ? params : nullptr) != 1 ||
            EVP_MAC_update(ctx, in.data(), in.size()) != 1 || EVP_MAC_final(ctx, sig, &outLen, sizeof(sig)) != 1) {
            passes = 0;
            break;
        }
        ++passes;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return 65536.0 * passes / seconds / ryx::bench::MB;
}

// With hint set, the response has no buffer, the library supplies one and it is freed here.
// Otherwise the reply goes into the caller's rspLen-byte buffer.
bool Call(RyxRpcClient client, void *req, uint64_t len, void *rsp, uint64_t rspLen, bool hint)
{
    RyxRpcMessage request{req, len};
    RyxRpcMessage response{hint ? nullptr : rsp, hint ? 0 : rspLen};
    if (RyxRpcClientCall(client, ECHO_ID, &request, &response, nullptr) != 0) {
        return false;
    }
    if (hint) {
        free(response.data);
    }
    return true;
}

// Each worker calls until the deadline, and a failed call ends only that worker. Only thread 0
// appends latencies, so the vector has a single writer. The count is divided by the requested
// seconds, not the elapsed time.
double Rate(RyxRpcClient client, int threads, uint64_t size, bool hint, double seconds, std::vector<double> *lat)
{
    std::atomic<uint64_t> done{0};
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t]() {
            std::vector<char> req(size, 'q'), rsp(size);
            while (Clock::now() < end) {
                auto start = Clock::now();
                if (!Call(client, req.data(), size, rsp.data(), size, hint)) {
                    return;
                }
                if (lat != nullptr && t == 0) {
                    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
                done++;
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    return static_cast<double>(done.load()) / seconds;
}

// suite is 1 or 2 as in CipherRate; a nonzero hmac turns on HMAC signing.
struct Setting {
    const char *name;
    bool tls;
    int suite;
    int hmac;
};

// MB/s of 64 KiB echoes (payload counted once) from one caller.
double MeasureEcho(const Setting &setting, const std::string &dir)
{
    // Each setting gets its own server, started with the same TLS, suite and HMAC values that the
    // client then applies to itself. A failure returns 0, which makes that round's ratio 0.
    uint16_t port = ryx::test::FreePort();
    ryx::test::PeerProcess server;
    // The peer program of PeerProcess is this binary.
    if (!server.Start({"server", std::to_string(port), setting.tls ? "1" : "0", dir, gPassword,
                       std::to_string(setting.suite), std::to_string(setting.hmac)})) {
        std::printf("%-16s server did not start\n", setting.name);
        return 0;
    }
    ApplyCipher(setting.suite, setting.hmac);
    RyxRpcCreateConfig cfg{};
    cfg.flags = setting.tls ? RYX_RPC_CFG_TLS : 0;
    cfg.caCallback = CaCb;
    RyxRpcOption exclusive{"netstack.exclusive.enable", "yes"};
    cfg.flags |= RYX_RPC_CFG_OPTIONS;
    cfg.count = 1;
    cfg.options = &exclusive;
    RyxRpcClient client = nullptr;
    if (RyxRpcClientConnectWithCfg("127.0.0.1", port, &client, &cfg) != 0) {
        std::printf("%-16s connect failed\n", setting.name);
        return 0;
    }
    // A 0.2 s warm-up runs first, then 1 s is measured. Calls per second times 65536 counts the
    // payload once, even though it travels both ways.
    Rate(client, 1, 65536, false, 0.2, nullptr);
    double mbs = Rate(client, 1, 65536, false, 1.0, nullptr) * 65536 / ryx::bench::MB;
    RyxRpcClientDisconnect(client);
    // The cipher state is reset to suite 1 with HMAC off, so the next setting starts from that
    // state.
    RyxRpcDisableSecureHmac();
    RyxRpcSetCipherSuite(1);
    return mbs;
}

constexpr int RDMA_WINDOW = 16;

// MB/s of RDMA writes or reads of size bytes with window operations in flight (1: synchronous).
double RdmaRate(RyxRpcRdmaEndpoint &endpoint, uint64_t addr, RyxRpcRkey key, bool write, uint64_t size, int window,
                int ms, uint64_t *opsDone)
{
    // Each slot in the window gets its own buffer, used round-robin; with window 16, operation k
    // uses buffer k % 16.
    std::vector<std::vector<char>> local(static_cast<size_t>(window), std::vector<char>(size, 'r'));
    std::atomic<int> pending{0};
    std::atomic<int> failed{0};
    struct Arg {
        std::atomic<int> *pending;
        std::atomic<int> *failed;
    } arg{&pending, &failed};
    // The completion callback counts failures and releases one slot. arg lives on this stack
    // frame, which is why the function drains pending before it returns.
    RyxRpcCallDone done{[](int32_t status, void *a) {
                            auto *p = static_cast<Arg *>(a);
                            p->failed->fetch_add(status != 0 ? 1 : 0);
                            p->pending->fetch_sub(1);
                        },
                        &arg};
    uint64_t ops = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::milliseconds(ms);
    while (Clock::now() < end && failed.load() == 0) {
        char *buf = local[ops % local.size()].data();
        // A window of 1 passes no callback, so each write or read is synchronous and pending is
        // never used.
        RyxRpcCallDone *cb = window > 1 ? &done : nullptr;
        if (window > 1) {
            // The caller spins until a slot is free and counts the slot before issuing, so the
            // callback's decrement cannot run ahead of the increment.
            while (pending.load() >= window) {
                std::this_thread::yield();
            }
            pending++;
        }
        int32_t rc = write ? RyxRpcRdmaWrite(&endpoint, buf, size, addr, key, cb)
                           : RyxRpcRdmaRead(&endpoint, buf, size, addr, key, cb);
        // An operation that fails to start gives its slot back and ends the run.
        if (rc != 0) {
            if (window > 1) {
                pending--;
            }
            failed++;
            break;
        }
        ++ops;
    }
    // Draining before the clock is read means the elapsed time includes the completion of the last
    // operations in flight.
    while (pending.load() > 0) {
        std::this_thread::yield();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *opsDone = ops;
    return failed.load() > 0 ? 0 : static_cast<double>(ops * size) / ryx::bench::MB / seconds;
}

// The server process with its registered region, and a client holding the region's key.
struct RdmaPeer {
    ryx::test::PeerProcess server;
    RyxRpcClient client = nullptr;
    RyxRpcRdmaEndpoint endpoint{0, nullptr};
    uint64_t addr = 0;
    RyxRpcRkey key = nullptr;

    bool Open(const std::string &dir)
    {
        uint16_t port = ryx::test::FreePort();
        if (!server.Start({"server", std::to_string(port), "0", dir, gPassword, "1", "0"}) ||
            RyxRpcClientConnect("127.0.0.1", port, &client) != 0) {
            return false;
        }
        char ask = 0;
        RyxRpcMessage req{&ask, 1};
        RyxRpcMessage rsp{nullptr, 0};
        if (RyxRpcClientCall(client, MR_ID, &req, &rsp, nullptr) != 0 || rsp.len <= 16) {
            return false;
        }
        std::memcpy(&addr, rsp.data, 8);
        endpoint = RyxRpcRdmaEndpoint{0, client};
        key = RyxRpcRdmaUnpackRkey(&endpoint, static_cast<char *>(rsp.data) + 16, rsp.len - 16);
        // The library allocated the response because rsp had no buffer, so it is freed here once
        // the key is unpacked.
        free(rsp.data);
        return key != nullptr;
    }

    ~RdmaPeer()
    {
        if (key != nullptr) {
            RyxRpcRdmaDestroyRkey(&endpoint, key);
        }
        if (client != nullptr) {
            RyxRpcClientDisconnect(client);
        }
    }
};

struct RdmaCase {
    const char *name;
    bool write;
    uint64_t size;
    int window;
};
// This order is the row numbering of profile-rdma: 0 is the write and 1-3 are the reads.
const RdmaCase RDMA_CASES[] = {{"RDMA write 4 KiB, sync vs ucp_put_bw -O 1", true, 4096, 1},
                               {"RDMA read 4 KiB, window 16 vs ucp_get -O 16", false, 4096, RDMA_WINDOW},
                               {"RDMA read 64 KiB, window 16 vs ucp_get -O 16", false, 65536, RDMA_WINDOW},
                               {"RDMA read 1 MiB, window 16 vs ucp_get -O 16", false, 1ULL << 20, RDMA_WINDOW}};

// One server serves all rounds. Within each round, every case runs ours and then ucx_perftest back
// to back, and the context switches of both processes are recorded per operation of ours.
void MeasureRdma(const std::string &dir, int rounds)
{
    RdmaPeer peer;
    if (!peer.Open(dir)) {
        return;
    }
    std::vector<ryx::bench::Row> rows;
    std::vector<std::vector<double>> switches(std::size(RDMA_CASES));
    for (const auto &c : RDMA_CASES) {
        rows.push_back({c.name, "MB/s", {}, {}, {}, ">= 0.8"});
    }
    std::string transport;
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < rows.size(); ++i) {
            const RdmaCase &c = RDMA_CASES[i];
            uint64_t ops = 0;
            double before = ryx::bench::OwnContextSwitches() + ryx::bench::ContextSwitchesOf(peer.server.Pid());
            double ours = RdmaRate(peer.endpoint, peer.addr, peer.key, c.write, c.size, c.window, 700, &ops);
            double after = ryx::bench::OwnContextSwitches() + ryx::bench::ContextSwitchesOf(peer.server.Pid());
            switches[i].push_back(ops > 0 ? (after - before) / static_cast<double>(ops) : 0);
            // perftest runs about as long as ours (a few hundred ms), not a few ms of a shared machine's time.
            uint64_t iterations = c.size >= (1ULL << 20) ? 500 : c.size >= 65536 ? 5000 : 40000;
            auto pt = ryx::bench::RunPerftest(c.write ? "ucp_put_bw" : "ucp_get", c.size, iterations,
                                              {"-O", std::to_string(c.window)});
            // Each run overwrites the transport line, so the printed line is from the last
            // perftest run.
            transport = "client " + pt.clientTransport + ", server " + pt.serverTransport;
            rows[i].ours.push_back(ours);
            rows[i].base.push_back(pt.MBps());
            rows[i].ratio.push_back(pt.MBps() > 0 ? ours / pt.MBps() : 0);
        }
    }
    std::printf("transport: perftest -e %s\n", transport.c_str());
    ryx::bench::PrintHeader("RDMA (medians; ratio: ours / perftest)");
    for (const auto &row : rows) {
        ryx::bench::PrintRow(row);
    }
    std::printf("context switches per operation, ours (both processes, median):");
    for (const auto &each : switches) {
        std::printf(" %.2f", ryx::bench::Median(each));
    }
    std::printf("\n");
}

// One RDMA row of ours alone for ms milliseconds, in the current environment, for profiling
// (perf follows the server process too): the rate, and each process's context switches per operation.
int ProfileRdma(size_t row, int ms)
{
    if (row >= std::size(RDMA_CASES)) {
        std::printf("rows: 0..%zu\n", std::size(RDMA_CASES) - 1);
        return 1;
    }
    ryx::test::TempDir dir;
    RdmaPeer peer;
    if (!peer.Open(dir.Path())) {
        std::printf("no server\n");
        return 1;
    }
    const RdmaCase &c = RDMA_CASES[row];
    uint64_t ops = 0;
    // A 100 ms warm-up runs first. Only the measured run falls between the two context-switch
    // readings.
    RdmaRate(peer.endpoint, peer.addr, peer.key, c.write, c.size, c.window, 100, &ops);
    double client = ryx::bench::OwnContextSwitches();
    double server = ryx::bench::ContextSwitchesOf(peer.server.Pid());
    double mbs = RdmaRate(peer.endpoint, peer.addr, peer.key, c.write, c.size, c.window, ms, &ops);
    client = ryx::bench::OwnContextSwitches() - client;
    server = ryx::bench::ContextSwitchesOf(peer.server.Pid()) - server;
    double perOp = ops > 0 ? 1.0 / static_cast<double>(ops) : 0;
    std::printf("%s: %.1f MB/s, %llu operations; context switches per operation: client %.3f, server %.3f\n", c.name,
                mbs, static_cast<unsigned long long>(ops), client * perOp, server * perOp);
    return 0;
}

// logDir: where this process and its servers log UCX at info level (set up before they started), "" for none.
int Measure(int rounds, const std::string &logDir, const std::string &only)
{
    ryx::test::TempDir dir;
    ryx::test::TlsFiles files;
    if (!ryx::test::MakeTlsFiles(dir.Path(), files)) {
        std::printf("no test PKI\n");
        return 1;
    }
    gCa = files.ca;
    gCrl = files.crl;
    gPassword = files.password;
    const char *tls = getenv("UCX_TLS");
    std::printf("== UCX_TLS=%s\n", tls != nullptr ? tls : "(default)");
    if (only == "rdma") {
        MeasureRdma(dir.Path(), rounds);
        return 0;
    }
    const Setting settings[] = {{"tls aes-128", true, 1, 0},
                                {"tls aes-256", true, 2, 0},
                                {"tls aes-256+hmac", true, 2, 1},
                                {"tls aes-128+hmac", true, 1, 1}};
    const Setting plain{"plain", false, 1, 0};
    std::vector<ryx::bench::Row> rows;
    for (const auto &s : settings) {
        rows.push_back(
            {std::string("64 KiB echo, ") + s.name + (s.hmac != 0 ? " vs plain + 8 passes" : " vs plain + 4 passes"),
             "MB/s",
             {},
             {},
             {},
             ">= 0.7"});
    }
    // The reference rows repeat their own value as the base with ratio 1 and no target, so their
    // medians print beside the compared rows.
    ryx::bench::Row plainRow{"64 KiB echo, plain", "MB/s", {}, {}, {}, "-"};
    ryx::bench::Row cipherRows[2] = {{"AES-128-GCM, one pass in process", "MB/s", {}, {}, {}, "-"},
                                     {"AES-256-GCM, one pass in process", "MB/s", {}, {}, {}, "-"}};
    ryx::bench::Row hmacRow{"HMAC-SHA256, one pass in process", "MB/s", {}, {}, {}, "-"};
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, rounds);
        std::fflush(stdout);
        // The plain echo and the single-pass rates are measured once per round and shared by all
        // four compared rows of that round.
        double plainMbs = MeasureEcho(plain, dir.Path());
        double cipher[2] = {CipherRate(1), CipherRate(2)};
        double hmac = HmacRate();
        hmacRow.ours.push_back(hmac);
        hmacRow.base.push_back(hmac);
        hmacRow.ratio.push_back(1.0);
        plainRow.ours.push_back(plainMbs);
        plainRow.base.push_back(plainMbs);
        plainRow.ratio.push_back(1.0);
        for (int i = 0; i < 2; ++i) {
            cipherRows[i].ours.push_back(cipher[i]);
            cipherRows[i].base.push_back(cipher[i]);
            cipherRows[i].ratio.push_back(1.0);
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            // An echo encrypts and decrypts 64 KiB each way: four cipher passes on top of the plain
            // echo's time. With HMAC each side also signs what it sends and checks what it received
            // over the plaintext: four HMAC passes more.
            double rate = cipher[settings[i].suite == 2 ? 1 : 0];
            double baseUs = plainMbs > 0 && rate > 0 ? 65536 / plainMbs + 4 * 65536 / rate : 0;
            if (settings[i].hmac != 0) {
                baseUs = hmac > 0 && baseUs > 0 ? baseUs + 4 * 65536 / hmac : 0;
            }
            double base = baseUs > 0 ? 65536 / baseUs : 0;
            double ours = MeasureEcho(settings[i], dir.Path());
            rows[i].ours.push_back(ours);
            rows[i].base.push_back(base);
            rows[i].ratio.push_back(base > 0 ? ours / base : 0);
        }
    }
    // The log directory is given only in the measure form with LOGDIR, which RunVariant supplies.
    if (!logDir.empty()) {
        std::printf("transport: ours %s\n", ryx::bench::TransportsIn(logDir).c_str());
    }
    ryx::bench::PrintHeader("encrypted echo (medians; ratio: ours / (plain echo + the passes of the row))");
    ryx::bench::PrintRow(plainRow);
    ryx::bench::PrintRow(cipherRows[0]);
    ryx::bench::PrintRow(cipherRows[1]);
    ryx::bench::PrintRow(hmacRow);
    for (const auto &row : rows) {
        ryx::bench::PrintRow(row);
    }
    // An empty --only runs both the echoes and RDMA.
    if (only != "echo") {
        MeasureRdma(dir.Path(), rounds);
    }
    return 0;
}

// The environment is set in this process, and the spawned measure process inherits it. Both
// variants are confined to the loopback device. The result is the child's exit status.
int RunVariant(const std::string &self, bool tcp, const std::string &rounds, const std::string &only)
{
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    if (tcp) {
        setenv("UCX_TLS", "tcp", 1);
    } else {
        unsetenv("UCX_TLS");
    }
    // UCX reads its log settings when it loads: they are set before the measuring process starts.
    ryx::test::TempDir logDir;
    ryx::bench::LogUcxTo(logDir.Path());
    return ryx::test::WaitExit(ryx::test::SpawnProcess({self, "measure", rounds, logDir.Path(), "--only=" + only}));
}

}  // namespace

int main(int argc, char **argv)
{
    std::string self = BenchSelfPath();
    // Server mode takes PORT TLS DIR PASSWORD SUITE HMAC. DIR must hold server.pem and server.key,
    // and TLS is on only for "1".
    if (argc >= 8 && std::string(argv[1]) == "server") {
        std::string dir = argv[4];
        gCert = dir + "/server.pem";
        gKey = dir + "/server.key";
        gPassword = argv[5];
        return Serve(static_cast<uint16_t>(std::atoi(argv[2])), std::string(argv[3]) == "1", std::atoi(argv[6]),
                     std::atoi(argv[7]));
    }
    const ryx::bench::Usage usage(
        "fabrpc_secure_call [ROUNDS] [--only=echo|rdma]\n       fabrpc_secure_call profile-rdma ROW [MS]",
        "Encrypted 64 KiB echoes against the plain echo plus the cipher passes, and RDMA\nwrites and reads against "
        "ucx_perftest; ROUNDS (default 3). profile-rdma runs one\nRDMA row of ours alone (0: the write, 1-3: the "
        "reads) for MS milliseconds.");
    usage.Help(argc, argv);
    std::string only;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // --only must be echo or rdma, any other dash argument is refused, and the rest are
        // positional.
        if (usage.Option(arg, "--only", only)) {
            usage.OneOf(only, "echo|rdma");
        } else if (arg.rfind('-', 0) == 0) {
            usage.Refuse("unknown argument '" + arg + "'");
        } else {
            args.push_back(arg);
        }
    }
    if (!args.empty() && args[0] == "profile-rdma") {
        if (args.size() < 2 || args.size() > 3) {
            usage.Refuse("profile-rdma takes ROW [MS]");
        }
        // profile-rdma takes ROW and an optional MS, 3000 ms by default.
        return ProfileRdma(static_cast<size_t>(usage.Number(args[1], 0)),
                           args.size() >= 3 ? usage.Number(args[2]) : 3000);
    }
    if (!args.empty() && args[0] == "measure") {
        // measure takes optional ROUNDS (default 3) and LOGDIR.
        return Measure(args.size() >= 2 ? usage.Number(args[1]) : 3, args.size() >= 3 ? args[2] : "", only);
    }
    if (args.size() > 1) {
        usage.Refuse("unknown argument '" + args[1] + "'");
    }
    // ROUNDS is checked as a number here and passed to the child as text.
    std::string rounds = !args.empty() ? std::to_string(usage.Number(args[0])) : "3";
    int rc = RunVariant(self, true, rounds, only);
    // The default-transport variant runs only if the TCP variant exits with status 0.
    return rc != 0 ? rc : RunVariant(self, false, rounds, only);
}
