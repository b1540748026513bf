// ipc_transport: service 777 of the fabric's inner IPC server with the stub
// module-0 handler, against ucx_perftest with the same transports.
//   ipc_transport [ROUNDS]         UCX_TLS=tcp, then UCX's default transports
//   ipc_transport measure ROUNDS   one setting, the current environment
//   ipc_transport host HOME        the serving side (this program itself)
// 168-byte requests at 1, 4 and 16 client threads on one connection (round
// trip p50/p99 against 2 x tag_lat, requests per second), and 1 MiB replies
// against tag_bw.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/secured/ucx/secured_rpc_c.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/common/mf_threadpool.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/platform/communication/trans_ipc.h"

// Reads the /proc/self/exe link and keeps one byte free because readlink adds no terminator.
// Failure gives an empty path.
static std::string BenchSelfPath()
{
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
// The macro is defined ahead of the support headers that follow, so they expand it to this
// executable's path.
#define PEER_PROGRAM BenchSelfPath()

#include "support/bench_common.h"
#include "support/mf_ipc_stub.h"
#include "support/peer_process.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;
// Requests are 168 bytes, and a 168-byte opcode-16 request is expected to get a 180-byte reply.
constexpr uint32_t REQ_LEN = 168;
constexpr uint64_t BIG_REPLY = 1ULL << 20;
constexpr int LAT_CALLS = 2000;
// Each rate measurement runs for this many milliseconds.
constexpr int RUN_MS = 700;

int Host(const std::string &home)
{
    int ret = MfConfigInit(home.c_str());
    // The file size is set to 64 MiB after the config is read, overriding whatever the config
    // gave.
    MfConfigSettingsForTest()->fileSize = 64ULL << 20;
    if (ret != 0 || PthreadPoolInit() != 0 || LvaMemInit() != 0 || MF_IpcInit() != 0 ||
        MF_RegModuleIpcHandle(0, ryx::test::MfIpcStub::Handle) != 0) {
        std::printf("host start failed\n");
        return 1;
    }
    // stdout is flushed because the parent waits for this READY line.
    std::printf("READY %d\n", getpid());
    std::fflush(stdout);
    // The loop never exits; the host serves until it is signalled.
    for (;;) {
        pause();
    }
}

std::vector<char> Request(uint32_t opcode, uint64_t sequence, uint32_t length, uint64_t readLen = 0)
{
    // The buffer is zero-filled to length and starts with the message head, with totalLen equal to
    // length. length must cover the head and, for reads, the 8 bytes at MF_IPC_READ_LEN_OFFSET.
    std::vector<char> req(length, 0);
    MfIpcMsgHead head{};
    head.opcode = opcode;
    head.sequence = sequence;
    head.totalLen = length;
    std::memcpy(req.data(), &head, sizeof(head));
    if (readLen != 0) {
        std::memcpy(req.data() + MF_IPC_READ_LEN_OFFSET, &readLen, sizeof(readLen));
    }
    return req;
}

bool Call(RyxRpcClient client, const std::vector<char> &req, uint64_t wantLen)
{
    RyxRpcMessage in{const_cast<char *>(req.data()), req.size()};
    RyxRpcMessage out{nullptr, 0};
    // A call succeeds only with return 0 and a reply of exactly wantLen bytes. The reply buffer
    // comes from the call and is freed on both paths.
    bool ok = RyxRpcClientCall(client, MF_IPC_SERVICE_ID, &in, &out, nullptr) == 0 && out.len == wantLen;
    free(out.data);
    return ok;
}

// Round trips in microseconds, one thread.
std::vector<double> RoundTrips(RyxRpcClient client)
{
    std::vector<double> us;
    auto req = Request(MF_IPC_OP_RES_ATTRI, 1, REQ_LEN);
    // Every call reuses sequence 1. The first failure returns an empty vector, which Measure turns
    // into 0 switches and percentiles of nothing.
    for (int i = 0; i < LAT_CALLS; ++i) {
        auto start = Clock::now();
        if (!Call(client, req, 180)) {
            return {};
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return us;
}

// Requests per second (or reply MB/s with readLen) over threads on one
// connection; the calls made go to *calls.
double Rate(RyxRpcClient client, int threads, uint64_t readLen, uint64_t *calls)
{
    // All threads share one client, so the rate shows how one connection handles concurrent calls.
    // done counts failed calls too, and the first failure stops every thread.
    std::atomic<uint64_t> done{0};
    std::atomic<bool> failed{false};
    auto end = Clock::now() + std::chrono::milliseconds(RUN_MS);
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // A read request is 336 bytes with readLen at its offset, and the reply expected is
            // 172 header bytes plus readLen. Opcode 16 is expected to reply with 180 bytes.
            auto req = readLen != 0 ? Request(MF_IPC_OP_READ, static_cast<uint64_t>(t), 336, readLen)
                                    : Request(MF_IPC_OP_RES_ATTRI, static_cast<uint64_t>(t), REQ_LEN);
            uint64_t want = readLen != 0 ? 172 + readLen : 180;
            while (Clock::now() < end && !failed.load()) {
                if (!Call(client, req, want)) {
                    failed = true;
                }
                done++;
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    // Elapsed time runs until every thread has joined, so it is a little over RUN_MS.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // On failure *calls is left untouched, so the caller's 0 stands.
    if (failed.load()) {
        return 0;
    }
    *calls = done.load();
    double perSecond = static_cast<double>(done.load()) / seconds;
    // Reply MB/s multiplies calls per second by BIG_REPLY, not readLen, because the caller makes
    // each reply exactly BIG_REPLY bytes. For example, 500 calls/s gives 500 × 1048576 / MB.
    return readLen != 0 ? perSecond * static_cast<double>(BIG_REPLY) / ryx::bench::MB : perSecond;
}

void Add(ryx::bench::Row &row, double ours, double base)
{
    row.ours.push_back(ours);
    row.base.push_back(base);
    // A nonpositive baseline gives ratio 0, so the three vectors stay the same length.
    row.ratio.push_back(base > 0 ? ours / base : 0);
}

int Measure(int rounds)
{
    ryx::test::TempDir home;
    mkdir((home.Path() + "/conf").c_str(), 0700);
    // The lower port of the pair goes into mf.conf as ryx.mf.port, and the client connects to the
    // port above it.
    auto ipcPort = static_cast<uint16_t>(ryx::test::FreePortPair() + 1);
    std::ofstream(home.Path() + "/conf/mf.conf")
        << "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\nryx.mf.ip = 127.0.0.1\nryx.mf.port = " << (ipcPort - 1)
        << "\nryx.mf.protocol = rc\nryx.mf.mem_size = 53687091200\nryx.mf.ipc.thread.num = 16\n"
           "ryx.quarn.rpc.enableTLS = false\nryx.quarn.rpc.enableAuthentication = false\n"
           "ryx.quarn.rpc.enableAuthorization = false\n";
    ryx::test::PeerProcess host;
    if (!host.Start({"host", home.Path()})) {
        std::printf("host did not start\n");
        return 1;
    }
    SecuredRyxRpcConfig config{};
    RyxRpcClient client = nullptr;
    // The configuration is zero-initialised, and the single connection is shared by every row.
    if (SecuredRyxRpcClientConnect("127.0.0.1", ipcPort, &config, &client) != 0) {
        std::printf("connect failed\n");
        return 1;
    }
    RyxRpcClientSetTimeout(client, 30000);
    const char *tls = getenv("UCX_TLS");
    std::printf("== UCX_TLS=%s\n", tls != nullptr ? tls : "(default)");
    ryx::bench::Row p50{"168 B round trip p50 vs 2 x tag_lat p50", "us", {}, {}, {}, "<= 2"};
    ryx::bench::Row p99{"168 B round trip p99 vs 2 x tag_lat p50", "us", {}, {}, {}, "-"};
    const int threadCounts[] = {1, 4, 16};
    std::vector<ryx::bench::Row> rates;
    for (int t : threadCounts) {
        rates.push_back(
            {"168 B requests, " + std::to_string(t) + " threads vs 1 / (2 x tag_lat)", "req/s", {}, {}, {}, "-"});
    }
    ryx::bench::Row big{"1 MiB replies, 1 thread vs tag_bw 1 MiB", "MB/s", {}, {}, {}, "-"};
    // Context switches per call, client and host together: steadier than
    // rates on a shared machine. Index 0 the round trips, then the rate rows.
    std::vector<std::vector<double>> switches(2 + std::size(threadCounts));
    auto switched = [&host]() { return ryx::bench::OwnContextSwitches() + ryx::bench::ContextSwitchesOf(host.Pid()); };
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, rounds);
        std::fflush(stdout);
        // The perftest baselines are rerun each round, so each round's baseline and measurement
        // see the same conditions. The round trip is compared with twice tag_lat's p50.
        auto lat = ryx::bench::RunPerftest("tag_lat", REQ_LEN, 20000);
        auto bw = ryx::bench::RunPerftest("tag_bw", BIG_REPLY, 200);
        double baseRtt = 2 * lat.P50Us();
        double before = switched();
        auto us = RoundTrips(client);
        switches[0].push_back(us.empty() ? 0 : (switched() - before) / static_cast<double>(us.size()));
        Add(p50, ryx::bench::Percentile(us, 0.5), baseRtt);
        Add(p99, ryx::bench::Percentile(us, 0.99), baseRtt);
        // The loop runs one step past the rate rows; that last pass measures 1 MiB replies.
        // readLen is BIG_REPLY − 172, so 172 + readLen is exactly BIG_REPLY. The request baseline
        // is 1e6 / baseRtt; for example, baseRtt of 50 us gives 20000 req/s.
        for (size_t i = 0; i <= rates.size(); ++i) {
            uint64_t calls = 0;
            before = switched();
            if (i < rates.size()) {
                Add(rates[i], Rate(client, threadCounts[i], 0, &calls), baseRtt > 0 ? 1e6 / baseRtt : 0);
            } else {
                Add(big, Rate(client, 1, BIG_REPLY - 172, &calls), bw.MBps());
            }
            // A failed Rate leaves calls at 0, which records 0 switches instead of dividing by
            // zero.
            switches[i + 1].push_back(calls != 0 ? (switched() - before) / static_cast<double>(calls) : 0);
        }
    }
    ryx::bench::PrintHeader("service 777, stub handler (medians; ratio: ours / perftest)");
    ryx::bench::PrintRow(p50);
    ryx::bench::PrintRow(p99);
    for (const auto &row : rates) {
        ryx::bench::PrintRow(row);
    }
    ryx::bench::PrintRow(big);
    std::printf(
        "  (context switches per call, client and host, medians: round trip %.2f; 1/4/16 threads "
        "%.2f/%.2f/%.2f; 1 MiB replies %.2f)\n",
        ryx::bench::Median(switches[0]), ryx::bench::Median(switches[1]), ryx::bench::Median(switches[2]),
        ryx::bench::Median(switches[3]), ryx::bench::Median(switches[4]));
    RyxRpcClientDisconnect(client);
    return 0;
}

// The environment is set in this process so the spawned measure child inherits it. Unsetting
// UCX_TLS lets UCX choose its default transports.
int RunVariant(const std::string &self, bool tcp, const std::string &rounds)
{
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    if (tcp) {
        setenv("UCX_TLS", "tcp", 1);
    } else {
        unsetenv("UCX_TLS");
    }
    return ryx::test::WaitExit(ryx::test::SpawnProcess({self, "measure", rounds}));
}

}  // namespace

int main(int argc, char **argv)
{
    // The "host" form is how the peer process launches this executable.
    if (argc == 3 && std::string(argv[1]) == "host") {
        return Host(argv[2]);
    }
    if (argc >= 2 && std::string(argv[1]) == "measure") {
        // Measure gets at least 1 round, or 3 when ROUNDS is missing.
        return Measure(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3);
    }
    const ryx::bench::Usage usage("ipc_transport [ROUNDS]\n       ipc_transport measure ROUNDS",
                                  "Service 777 of the fabric's inner IPC server against ucx_perftest tag_lat "
                                  "and\ntag_bw, with UCX_TLS=tcp and the default transports; ROUNDS (default 3).");
    usage.Help(argc, argv);
    usage.AtMost(argc, argv, 1);
    std::string self = BenchSelfPath();
    std::string rounds = argc >= 2 ? std::to_string(usage.Number(argv[1])) : "3";
    // tcp runs first; the default-transport run happens only if tcp exited with 0, and the first
    // nonzero status is returned.
    int rc = RunVariant(self, true, rounds);
    return rc != 0 ? rc : RunVariant(self, false, rounds);
}
