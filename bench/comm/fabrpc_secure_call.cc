// fabrpc_secure_call: encrypted calls and RDMA between two processes, with
// their baselines measured in the same run.
//   fabrpc_secure_call            UCX_TLS=tcp, then the default transports
//   fabrpc_secure_call measure    one setting, the current environment
//   fabrpc_secure_call server PORT TLS DIR PASSWORD SUITE HMAC
// Calls: plain against TLS (AES-128, AES-256, AES-256 with HMAC) at 64 B
// (calls/s, p50/p99) and 64 KiB (MB/s, pre-sized and with length hint), with 1
// and 4 caller threads; the 64 KiB figure is set against the lower of
// `openssl speed -evp aes-*-gcm -bytes 65536` and `ucx_perftest -t tag_bw`.
// RDMA: RyxRpcRdmaRead/Write MB/s at 4 KiB to 4 MiB, synchronous and
// asynchronous, against ucx_perftest ucp_get / ucp_put_bw.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"

// The server side is this program itself.
static std::string BenchSelfPath()
{
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
#define PEER_PROGRAM BenchSelfPath()
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t ECHO_ID = 1;
constexpr uint16_t MR_ID = 2;
constexpr uint64_t REGION = 8ULL << 20;

std::string gCa, gCrl, gCert, gKey, gPassword;
RyxRpcMr gMr = nullptr;

void CaCb(const char **ca, const char **crl, int (**verify)(void *, const char *))
{
    *ca = gCa.c_str();
    *crl = gCrl.c_str();
    *verify = [](void *store, const char *path) { return ryx::test::VerifyWithCrl(store, path); };
}
void CertCb(const char **cert) { *cert = gCert.c_str(); }
void KeyCb(const char **key, char **pass, void (**erase)(char *))
{
    *key = gKey.c_str();
    *pass = strdup(gPassword.c_str());
    *erase = [](char *p) {
        OPENSSL_cleanse(p, strlen(p));
        free(p);
    };
}

void Echo(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    RyxRpcMessage rsp{data, len};
    RyxRpcServerReply(ctx, ECHO_ID, &rsp, nullptr);
    RyxRpcServerCleanupCtx(ctx);
}

void MrInfo(RyxRpcServerCtx ctx, void *, uint64_t)
{
    RyxRpcMrInfo info {};
    RyxRpcRdmaGetMrInfo(gMr, &info);
    std::vector<char> out(16 + info.rkeyLen);
    uint64_t addr = reinterpret_cast<uint64_t>(info.addr);
    std::memcpy(out.data(), &addr, 8);
    std::memcpy(out.data() + 8, &info.len, 8);
    std::memcpy(out.data() + 16, info.rkey, info.rkeyLen);
    RyxRpcMessage rsp{out.data(), out.size()};
    RyxRpcServerReply(ctx, MR_ID, &rsp, nullptr);
    RyxRpcServerCleanupCtx(ctx);
}

void ApplyCipher(int suite, int hmac)
{
    RyxRpcSetCipherSuite(suite);
    if (hmac != 0) {
        RyxRpcEnableSecureHmac();
    }
}

int Serve(uint16_t port, bool tls, int suite, int hmac)
{
    ApplyCipher(suite, hmac);
    RyxRpcCreateConfig cfg {};
    cfg.flags = RYX_RPC_CFG_CTX_CALLBACKS | (tls ? RYX_RPC_CFG_TLS : 0);
    cfg.ctxBuilder = RyxRpcServerCtxBuilderThreadLocal;
    cfg.ctxCleanup = RyxRpcServerCtxCleanupThreadLocal;
    cfg.certCallback = CertCb;
    cfg.keyCallback = KeyCb;
    RyxRpcServer server = nullptr;
    RyxRpcService echo{ECHO_ID, Echo};
    RyxRpcService mr{MR_ID, MrInfo};
    if (RyxRpcServerCreateWithCfg("127.0.0.1", port, &server, &cfg) != 0 || RyxRpcServerAddService(server, &echo) != 0 ||
        RyxRpcServerAddService(server, &mr) != 0 || RyxRpcServerStart(server) != 0) {
        std::printf("FAILED\n");
        return 1;
    }
    void *region = std::aligned_alloc(4096, REGION);
    RyxRpcRdmaEndpoint endpoint{1, server};
    gMr = RyxRpcRdmaRegMr(&endpoint, region, REGION);
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    while (true) {
        pause();
    }
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

std::string RunCapture(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

// MB/s of `openssl speed -evp NAME -bytes 65536` (it reports kB/s, 1000 bytes).
double OpensslSpeed(const std::string &name)
{
    std::string text = RunCapture("openssl speed -seconds 1 -evp " + name + " -bytes 65536 2>/dev/null");
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    auto at = text.rfind(upper);  // the result line names the cipher in capitals
    if (at == std::string::npos) {
        return 0;
    }
    double kbs = std::strtod(text.c_str() + at + upper.size(), nullptr);
    return kbs * 1000.0 / 1e6;
}

// MB/s overall of ucx_perftest's "Final:" line (field 6).
double Perftest(const std::string &test, uint64_t size, uint64_t iterations)
{
    uint16_t port = ryx::test::FreePort();
    std::string server = "ucx_perftest -p " + std::to_string(port) + " >/dev/null 2>&1 & echo $!";
    std::string pid = RunCapture(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string text = RunCapture("ucx_perftest 127.0.0.1 -p " + std::to_string(port) + " -t " + test + " -s " +
                                  std::to_string(size) + " -n " + std::to_string(iterations) + " 2>/dev/null");
    RunCapture("kill -9 " + pid + " 2>/dev/null");
    auto at = text.rfind("Final:");
    if (at == std::string::npos) {
        return 0;
    }
    const char *p = text.c_str() + at + 6;
    char *end = nullptr;
    std::vector<double> fields;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        fields.push_back(v);
        p = end;
    }
    return fields.size() > 5 ? fields[5] : 0;
}

struct CallFigures {
    double callsPerS1 = 0, callsPerS4 = 0, p50 = 0, p99 = 0, mbsSized = 0, mbsHint = 0, mbsSized4 = 0;
};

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

struct Setting {
    const char *name;
    bool tls;
    int suite;
    int hmac;
};

CallFigures MeasureCalls(const Setting &setting, const std::string &self, const std::string &dir)
{
    CallFigures f;
    uint16_t port = ryx::test::FreePort();
    ryx::test::PeerProcess server;
    // The peer program of PeerProcess is this binary.
    if (!server.Start({"server", std::to_string(port), setting.tls ? "1" : "0", dir, gPassword,
                       std::to_string(setting.suite), std::to_string(setting.hmac)})) {
        std::printf("%-16s server did not start\n", setting.name);
        return f;
    }
    ApplyCipher(setting.suite, setting.hmac);
    RyxRpcCreateConfig cfg {};
    cfg.flags = setting.tls ? RYX_RPC_CFG_TLS : 0;
    cfg.caCallback = CaCb;
    RyxRpcOption exclusive{"netstack.exclusive.enable", "yes"};
    cfg.flags |= RYX_RPC_CFG_OPTIONS;
    cfg.count = 1;
    cfg.options = &exclusive;
    RyxRpcClient client = nullptr;
    if (RyxRpcClientConnectWithCfg("127.0.0.1", port, &client, &cfg) != 0) {
        std::printf("%-16s connect failed\n", setting.name);
        return f;
    }
    std::vector<double> lat;
    Rate(client, 1, 64, false, 0.3, nullptr);
    f.callsPerS1 = Rate(client, 1, 64, false, 1.0, &lat);
    f.p50 = Percentile(lat, 0.5);
    f.p99 = Percentile(lat, 0.99);
    f.callsPerS4 = Rate(client, 4, 64, false, 1.0, nullptr);
    constexpr double MB = 1e6;
    f.mbsSized = Rate(client, 1, 65536, false, 1.0, nullptr) * 65536 / MB;
    f.mbsHint = Rate(client, 1, 65536, true, 1.0, nullptr) * 65536 / MB;
    f.mbsSized4 = Rate(client, 4, 65536, false, 1.0, nullptr) * 65536 / MB;
    RyxRpcClientDisconnect(client);
    RyxRpcDisableSecureHmac();
    RyxRpcSetCipherSuite(1);
    return f;
}

void MeasureRdma(const std::string &dir)
{
    uint16_t port = ryx::test::FreePort();
    ryx::test::PeerProcess server;
    if (!server.Start({"server", std::to_string(port), "0", dir, gPassword, "1", "0"})) {
        return;
    }
    RyxRpcClient client = nullptr;
    if (RyxRpcClientConnect("127.0.0.1", port, &client) != 0) {
        return;
    }
    char ask = 0;
    RyxRpcMessage req{&ask, 1};
    RyxRpcMessage rsp{nullptr, 0};
    if (RyxRpcClientCall(client, MR_ID, &req, &rsp, nullptr) != 0 || rsp.len <= 16) {
        return;
    }
    uint64_t addr = 0;
    std::memcpy(&addr, rsp.data, 8);
    RyxRpcRdmaEndpoint endpoint{0, client};
    RyxRpcRkey key = RyxRpcRdmaUnpackRkey(&endpoint, static_cast<char *>(rsp.data) + 16, rsp.len - 16);
    free(rsp.data);
    std::printf("RDMA MB/s          size     write  write-async     read  read-async   perftest put / get\n");
    for (uint64_t size : {4096ULL, 65536ULL, 1ULL << 20, 4ULL << 20}) {
        std::vector<char> local(size, 'r');
        double figures[4] = {0, 0, 0, 0};
        for (int kind = 0; kind < 4; ++kind) {
            bool write = kind < 2;
            bool async = kind % 2 == 1;
            std::atomic<int> pending{0};
            RyxRpcCallDone done{[](int32_t, void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_sub(1); },
                                &pending};
            uint64_t bytes = 0;
            auto end = Clock::now() + std::chrono::milliseconds(700);
            auto start = Clock::now();
            while (Clock::now() < end) {
                if (async) {
                    pending++;
                }
                int32_t rc = write ? RyxRpcRdmaWrite(&endpoint, local.data(), size, addr, key, async ? &done : nullptr)
                                   : RyxRpcRdmaRead(&endpoint, local.data(), size, addr, key, async ? &done : nullptr);
                if (rc != 0) {
                    if (async) {
                        pending--;
                    }
                    break;
                }
                while (async && pending.load() > 0) {
                    std::this_thread::yield();
                }
                bytes += size;
            }
            figures[kind] = static_cast<double>(bytes) / 1e6 /
                            std::chrono::duration<double>(Clock::now() - start).count();
        }
        uint64_t iterations = size >= (1ULL << 20) ? 200 : 2000;
        std::printf("               %8llu  %8.0f  %11.0f  %7.0f  %10.0f   %8.0f / %.0f\n",
                    static_cast<unsigned long long>(size), figures[0], figures[1], figures[2], figures[3],
                    Perftest("ucp_put_bw", size, iterations), Perftest("ucp_get", size, iterations));
    }
    RyxRpcRdmaDestroyRkey(&endpoint, key);
    RyxRpcClientDisconnect(client);
}

int Measure(const std::string &self)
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
    double tagBw = Perftest("tag_bw", 65536, 20000);
    double aes128 = OpensslSpeed("aes-128-gcm");
    double aes256 = OpensslSpeed("aes-256-gcm");
    std::printf("baselines: ucx_perftest tag_bw 64 KiB %.0f MB/s, openssl aes-128-gcm %.0f MB/s, aes-256-gcm %.0f MB/s\n",
                tagBw, aes128, aes256);
    const Setting settings[] = {{"plain", false, 1, 0}, {"tls aes-128", true, 1, 0}, {"tls aes-256", true, 2, 0},
                                {"tls aes-256+hmac", true, 2, 1}, {"tls aes-128+hmac", true, 1, 1}};
    std::printf("%-18s %9s %9s %7s %7s %9s %9s %9s %8s %8s\n", "calls", "64B/s 1t", "64B/s 4t", "p50us", "p99us",
                "64K MB/s", "hint MB/s", "4t MB/s", "vs plain", "vs base");
    double plainMbs = 0;
    for (const auto &s : settings) {
        CallFigures f = MeasureCalls(s, self, dir.Path());
        if (!s.tls) {
            plainMbs = f.mbsSized;
        }
        double base = std::min(tagBw, s.suite == 2 ? aes256 : aes128);
        std::printf("%-18s %9.0f %9.0f %7.1f %7.1f %9.0f %9.0f %9.0f %8.2f %8.2f\n", s.name, f.callsPerS1,
                    f.callsPerS4, f.p50, f.p99, f.mbsSized, f.mbsHint, f.mbsSized4,
                    plainMbs > 0 ? f.mbsSized / plainMbs : 0, s.tls && base > 0 ? f.mbsSized / base : 0);
    }
    MeasureRdma(dir.Path());
    return 0;
}

int RunVariant(const std::string &self, bool tcp)
{
    std::string env = "UCX_NET_DEVICES=lo UCX_WARN_UNUSED_ENV_VARS=n ";
    std::string command = (tcp ? env + "UCX_TLS=tcp " : "env -u UCX_TLS " + env) + "'" + self + "' measure";
    return std::system(command.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    std::string self = BenchSelfPath();
    if (argc >= 8 && std::string(argv[1]) == "server") {
        std::string dir = argv[4];
        gCert = dir + "/server.pem";
        gKey = dir + "/server.key";
        gPassword = argv[5];
        return Serve(static_cast<uint16_t>(std::atoi(argv[2])), std::string(argv[3]) == "1", std::atoi(argv[6]),
                     std::atoi(argv[7]));
    }
    if (argc >= 2 && std::string(argv[1]) == "measure") {
        return Measure(self);
    }
    int rc = RunVariant(self, true);
    return rc != 0 ? rc : RunVariant(self, false);
}
