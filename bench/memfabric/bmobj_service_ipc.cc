// The client IPC rows and the two-node gather rows of bmobj_service.
//  - ipc: opcode 16 and 4 KiB / 1 MiB reads and writes from 1, 4 and 16
//    client threads (one connection each) against a host running the object
//    service's module-0 handler, and the same requests against a host with
//    the stub handler; memcpy of the data size beside them.
//  - remote: in a network namespace of its own, a default memory gather on
//    A of 64 groups of 64 KiB lying on B, under "rc" and "tcp", against
//    ucx_perftest ucp_put_bw and tag_bw of 64 KiB.
#include "bench/memfabric/bmobj_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/common/mf_threadpool.h"
#include "memfabric/gtm/spa/lva/lva_mem.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/platform/communication/trans_ipc.h"
#include "memfabric/vexl/rmem/bmobj_ipc.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "support/bench_common.h"
#include "support/mf_ipc_client.h"
#include "support/mf_ipc_stub.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/two_node.h"
#include "ylog.h"

namespace {

using ryx::bench::Row;
using ryx::test::MfIpcClient;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
// Calls per thread: 400, fewer for large data (about 64 MiB per run).
int CallsPerThread(uint64_t size, int threads)
{
    // Data-free requests (size 0, opcode 16) get 400 calls. Otherwise about 64 MiB is split across
    // the threads and clamped to 20..400. For example, 4 KiB on 1 thread gives 16384, clamped to
    // 400; 1 MiB on 1 thread gives 64; 1 MiB on 16 threads gives 4, raised to 20.
    uint64_t bySize = size == 0 ? 400 : (64ULL << 20) / (size * static_cast<uint64_t>(threads));
    return static_cast<int>(std::max<uint64_t>(20, std::min<uint64_t>(400, bySize)));
}

std::string SelfPath()
{
    // readlink does not add a terminator, so one byte is kept free and the length it returns
    // builds the string. A failure yields an empty path.
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A host of the IPC rows: the object service's handler, or the stub.
class IpcHost : public ryx::test::ChildProcess {
public:
    // Writes mf.conf into a fresh temporary home and relaunches this executable as a host with
    // that home. It succeeds only once the child prints READY within the 30000 wait.
    bool Start(bool real)
    {
        mkdir((mHome.Path() + "/conf").c_str(), 0700);
        // The config gets the lower port of the free pair as ryx.mf.port, and clients connect to
        // the port above it, which Port() returns.
        mPort = static_cast<uint16_t>(ryx::test::FreePortPair() + 1);
        std::ofstream(mHome.Path() + "/conf/mf.conf")
            << "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\nryx.mf.ip = 127.0.0.1\nryx.mf.port = " << (mPort - 1)
            << "\nryx.mf.protocol = rc\nryx.mf.mem_size = 53687091200\nryx.mf.ipc.thread.num = 16\n"
               "ryx.quarn.rpc.enableTLS = false\nryx.quarn.rpc.enableAuthentication = false\n"
               "ryx.quarn.rpc.enableAuthorization = false\n";
        // The child's arguments are the kind ("real" or "stub") and the home that BmServiceIpcHost
        // takes.
        return Launch({SelfPath(), "host", real ? "real" : "stub", mHome.Path()}) && WaitLine("READY", 30000);
    }
    uint16_t Port() const { return mPort; }

private:
    ryx::test::TempDir mHome;
    uint16_t mPort = 0;
};

// size is the data length of a read or write; it is 0 for opcode 16, which carries no data.
struct Op {
    const char *name;
    uint32_t opcode;
    uint64_t size;
};

std::vector<char> RequestOf(const Op &op, const ryx::test::BmIpcObj &obj)
{
    // Opcode 16 ignores obj and size. A write carries op.size bytes of 7, and a read sends no data
    // but asks for op.size bytes from offset 0.
    if (op.opcode == MF_IPC_OP_RES_ATTRI) {
        return ryx::test::BmResAttriReq(0);
    }
    std::vector<uint8_t> data;
    if (op.opcode == MF_IPC_OP_WRITE) {
        data.assign(op.size, 7);
    }
    return ryx::test::BmRwReq(op.opcode, obj, 0, op.size, data);
}

// ops/s, p50 and p99 (us) of threads clients, each on its own connection.
bool Run(uint16_t port, const Op &op, const ryx::test::BmIpcObj &obj, int threads, double out[3])
{
    // One client per thread, so each thread has its own connection. Any connect failure abandons
    // the whole measurement.
    std::vector<std::unique_ptr<MfIpcClient>> clients;
    for (int t = 0; t < threads; ++t) {
        clients.push_back(std::make_unique<MfIpcClient>());
        if (clients.back()->Connect("127.0.0.1", port, 30000) != 0) {
            return false;
        }
    }
    // The request is built once and only read by every thread.
    auto req = RequestOf(op, obj);
    std::atomic<bool> failed{false};
    auto sample = ryx::bench::Measure(threads, CallsPerThread(op.size, threads), [&](int t) {
        std::vector<char> rsp;
        // A call counts as failed on a transport error, a reply shorter than the message head, or
        // a nonzero result in the head.
        if (clients[static_cast<size_t>(t)]->Call(req, &rsp) != 0 || rsp.size() < sizeof(MfIpcMsgHead) ||
            ryx::test::ReplyAs<MfIpcMsgHead>(rsp).result != 0) {
            failed = true;
        }
    });
    // One failed call discards the whole sample, so a row never mixes good and failed calls.
    if (failed.load()) {
        return false;
    }
    // The rate is the number of timed calls over the sample's seconds; the percentiles are taken
    // from the same per-call times.
    out[0] = static_cast<double>(sample.us.size()) / sample.seconds;
    out[1] = ryx::bench::Percentile(sample.us, 0.5);
    out[2] = ryx::bench::Percentile(sample.us, 0.99);
    return true;
}

double MemcpyRate(uint64_t size)
{
    // The source is filled so the copy reads initialised memory.
    std::vector<char> from(size, 1);
    std::vector<char> to(size);
    auto sample = ryx::bench::Measure(1, 2000, [&](int) {
        memcpy(to.data(), from.data(), size);
        // The empty asm that takes to.data() and clobbers memory keeps the compiler from dropping
        // a copy whose result is never read.
        asm volatile("" : : "r"(to.data()) : "memory");
    });
    return static_cast<double>(sample.us.size()) / sample.seconds;
}

void Add(Row &row, double ours, double base)
{
    row.ours.push_back(ours);
    row.base.push_back(base);
    // A nonpositive baseline gives ratio 0, so ours, base and ratio always stay the same length.
    row.ratio.push_back(base > 0 ? ours / base : 0);
}

}  // namespace

int BmServiceIpcHost(const std::string &kind, const std::string &home)
{
    // Ignoring SIGPIPE stops a client that drops its connection from killing the host.
    signal(SIGPIPE, SIG_IGN);
    (void)YLOG_Init(YLOG_TYPE_STDERR, 3, nullptr, 0, 0);
    int ret = MfConfigInit(home.c_str());
    MfConfigSettings *settings = MfConfigSettingsForTest();
    settings->isolated = 0;
    MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
    auto handler = kind == "real" ? BmobjProcessMsg : ryx::test::MfIpcStub::Handle;
    // Only the real handler initialises namespace metadata. Any failed step prints a message
    // instead of READY, so IpcHost::Start sees no READY line.
    if (ret != 0 || PthreadPoolInit() != 0 || LvaMemInit() != 0 || (kind == "real" && NsMetaInit() != 0) ||
        MF_IpcInit() != 0 || MF_RegModuleIpcHandle(MF_IPC_MODULE_BMOBJ, handler) != 0) {
        std::printf("host start failed\n");
        return 1;
    }
    // stdout is flushed because it goes to the parent, which waits for this line.
    std::printf("READY %d\n", getpid());
    std::fflush(stdout);
    // The loop never exits, so the host serves until it is signalled.
    for (;;) {
        pause();
    }
}

int BmServiceIpc(int rounds)
{
    // These variables are set before the hosts start so both children inherit them. An existing
    // UCX_TLS is kept; otherwise tcp is used.
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    if (getenv("UCX_TLS") == nullptr) {
        setenv("UCX_TLS", "tcp", 1);
    }
    IpcHost real;
    IpcHost stub;
    if (!real.Start(true) || !stub.Start(false)) {
        std::printf("the hosts did not start\n");
        return 1;
    }
    // One object of 1 MiB on the real host; the stub answers any id.
    ryx::test::BmIpcObj obj{};
    obj.ns = "default";
    obj.token = BM_DEFAULT_TOKEN;
    {
        MfIpcClient client;
        std::vector<char> rsp;
        // Allocates one 1 MiB object in "default" with the default token on the real host. Its id
        // goes into obj, which the stub also receives and accepts.
        if (client.Connect("127.0.0.1", real.Port(), 30000) != 0 ||
            client.Call(ryx::test::BmAllocReq(MF_IPC_OP_ALLOC, "default", BM_DEFAULT_TOKEN, MiB), &rsp) != 0 ||
            rsp.size() < sizeof(BmIpcAllocRsp) || ryx::test::ReplyAs<MfIpcMsgHead>(rsp).result != 0) {
            std::printf("no object on the host\n");
            return 1;
        }
        auto got = ryx::test::ReplyAs<BmIpcAllocRsp>(rsp);
        memcpy(&obj.id, &got.id, sizeof(obj.id));
    }
    // The order of ops and threadCounts fixes the row order. rows[i] is filled op by op, then
    // thread count by thread count, in both loops.
    const Op ops[] = {{"opcode 16", MF_IPC_OP_RES_ATTRI, 0},
                      {"read 4 KiB", MF_IPC_OP_READ, 4 * KiB},
                      {"read 1 MiB", MF_IPC_OP_READ, MiB},
                      {"write 4 KiB", MF_IPC_OP_WRITE, 4 * KiB},
                      {"write 1 MiB", MF_IPC_OP_WRITE, MiB}};
    struct Rows {
        Row rate, p50, p99, copy;
    };
    std::vector<Rows> rows;
    const int threadCounts[] = {1, 4, 16};
    for (const Op &op : ops) {
        for (int t : threadCounts) {
            std::string what = std::string(op.name) + ", " + std::to_string(t) + " threads";
            rows.push_back({{what + " vs stub", "op/s", {}, {}, {}, "-"},
                            {what + " p50 vs stub", "us", {}, {}, {}, "-"},
                            {what + " p99 vs stub", "us", {}, {}, {}, "-"},
                            {what + " vs memcpy of the data", "op/s", {}, {}, {}, "-"}});
        }
    }
    // Every round runs every op and thread count, with the real host before the stub, so slow
    // drift touches both sides. Each round adds one value per row.
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, rounds);
        std::fflush(stdout);
        size_t i = 0;
        for (const Op &op : ops) {
            // One memcpy rate per op per round serves all three thread counts. Opcode 16 moves no
            // data and gets 0.
            double copy = op.size != 0 ? MemcpyRate(op.size) : 0;
            for (int t : threadCounts) {
                std::fprintf(stderr, "%s, %d threads\n", op.name, t);
                double ours[3] = {0, 0, 0};
                double base[3] = {0, 0, 0};
                // Any failure on either host ends the whole run with 1.
                if (!Run(real.Port(), op, obj, t, ours) || !Run(stub.Port(), op, obj, t, base)) {
                    std::printf("%s failed\n", op.name);
                    return 1;
                }
                Add(rows[i].rate, ours[0], base[0]);
                Add(rows[i].p50, ours[1], base[1]);
                Add(rows[i].p99, ours[2], base[2]);
                // The copy row compares the real host's op/s with memcpy of the same size done
                // once per op.
                Add(rows[i].copy, ours[0], copy);
                ++i;
            }
        }
    }
    const char *tls = getenv("UCX_TLS");
    ryx::bench::PrintHeader(std::string("object service IPC, UCX_TLS=") + (tls != nullptr ? tls : "(default)") +
                            " (medians; ratio: ours / baseline)");
    for (const auto &r : rows) {
        ryx::bench::PrintRow(r.rate);
        ryx::bench::PrintRow(r.p50);
        ryx::bench::PrintRow(r.p99);
        // Opcode 16 rows hold a memcpy baseline of 0, so their copy row is left out.
        if (r.copy.base.front() > 0) {
            ryx::bench::PrintRow(r.copy);
        }
    }
    return 0;
}

namespace {

// One gather moves 64 groups of 64 KiB, which is 4 MiB.
constexpr uint64_t GATHER_GROUPS = 64;
constexpr uint64_t GATHER_PIECE = 64 * KiB;

// On the namespace's two hosts under protocol: A's gather of B's groups,
// MB/s.
double RemoteGatherRate(const std::string &protocol, int rounds)
{
    // Both nodes get the same protocol line. Under tcp both also get a pool of 268435456 bytes
    // (256 MiB).
    std::string conf = "ryx.mf.protocol = " + protocol + "\n";
    ryx::test::TwoNodes nodes(conf, conf);
    if (protocol == "tcp") {
        nodes.a->args = {"pool=268435456"};
        nodes.b->args = {"pool=268435456"};
    }
    // Failure to bring up or init either node returns a rate of 0, which Add stores with that
    // ratio.
    if (!nodes.Up() || nodes.a->Cmd("bminit") != "0" || nodes.b->Cmd("bminit") != "0") {
        std::printf("the two hosts did not come up\n");
        return 0;
    }
    // Asks A for the gather rate of B's groups, passing B's id, the group count, the piece size
    // and 20 × rounds. The leading number of the reply is read, and an unparsable reply leaves 0.
    std::istringstream in(nodes.a->Cmd("bmgatherrate " + std::to_string(nodes.b->Nid()) + " " +
                                       std::to_string(GATHER_GROUPS) + " " + std::to_string(GATHER_PIECE) + " " +
                                       std::to_string(20 * rounds)));
    double rate = 0;
    in >> rate;
    return rate;
}

}  // namespace

int BmServiceRemote(int rounds)
{
    if (system("PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up && ip addr replace 127.0.0.2/8 dev lo && "
               "ip addr replace 127.0.0.3/8 dev lo") != 0) {
        std::printf("namespace addresses failed\n");
        return 1;
    }
    Row rc{"gather of 64 x 64 KiB from the other node, rc vs ucp_put_bw 64 KiB", "MB/s", {}, {}, {}, "-"};
    Row tcp{"gather of 64 x 64 KiB from the other node, tcp vs tag_bw 64 KiB", "MB/s", {}, {}, {}, "-"};
    // Each round brings up fresh nodes for each protocol and runs a fresh 64 KiB perftest of 2000
    // iterations beside it.
    for (int r = 0; r < rounds; ++r) {
        Add(rc, RemoteGatherRate("rc", 1), ryx::bench::RunPerftest("ucp_put_bw", GATHER_PIECE, 2000).MBps());
        Add(tcp, RemoteGatherRate("tcp", 1), ryx::bench::RunPerftest("tag_bw", GATHER_PIECE, 2000).MBps());
    }
    const char *tls = getenv("UCX_TLS");
    ryx::bench::PrintHeader(std::string("gathers between nodes, UCX_TLS=") + (tls != nullptr ? tls : "(default)") +
                            " (medians; ratio: ours / perftest)");
    ryx::bench::PrintRow(rc);
    ryx::bench::PrintRow(tcp);
    return 0;
}

int BmServiceInNetns(const std::vector<std::string> &args)
{
    // Probing unshare -n with /bin/true first turns a refused namespace into a clear message
    // instead of a failed child.
    if (ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
        std::printf("network namespaces are refused here (unshare -n failed)\n");
        return 1;
    }
    // These variables are set here so the child inherits them.
    setenv("RYX_NETNS_CHILD", "1", 1);
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    if (getenv("UCX_TLS") == nullptr) {
        setenv("UCX_TLS", "tcp", 1);
    }
    // stdout is flushed before spawning, so buffered output is not printed twice or out of order
    // with the child's.
    std::fflush(stdout);
    std::vector<std::string> argv{"/usr/bin/unshare", "-n", SelfPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child is this executable under unshare -n with args passed through. Its exit status
    // becomes this function's result.
    return ryx::test::WaitExit(ryx::test::SpawnProcess(argv));
}
