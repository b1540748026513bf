// secured_rpc_call: secured calls, RDMA handlers and connects between two
// processes, each set against its plain baseline in the same run.
//   secured_rpc_call                 run every measurement
//   secured_rpc_call server PORT TLS DIR [kerberos]
// Calls: SecuredClient::Call against the base Client::Call on one
// connection, 64 B and 64 KiB, 1 and 8 threads, switches off and TLS on
// (p50, p99 and calls/s). RDMA: the secured handlers against the plain ones,
// write and read MB/s at 64 KiB and 1 MiB. The exchange without Kerberos
// against a plain call. A connect with the Kerberos exchange against a plain
// connect, when the test KDC's variables are set (scripts/services/kdc.sh
// prints them). The goal is a secured/plain ratio of at least 0.95
// for calls and RDMA.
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

#include "comm/fabrpc_lib/fabrpc.h"
#include "comm/fabrpc_lib/rdma.h"
#include "comm/secured/ucx/secure_rdma.h"
#include "comm/secured/ucx/secured_client.h"
#include "comm/secured/ucx/secured_server.h"
#include "keymgmt/ke_api.h"
#include "keymgmt/ke_proc_lock.h"

// Resolves the running executable through /proc/self/exe; readlink writes no terminator, so the
// string is built from the returned length, and a failed readlink gives an empty path.
static std::string BenchSelfPath()
{
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
// Defined just before the support headers are included, so any of them that expands PEER_PROGRAM
// gets this program's own path, which main then runs in its "server" mode.
#define PEER_PROGRAM BenchSelfPath()
#include "support/free_port.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;
using Options = std::map<std::string, std::string>;
// Message ids both processes must agree on: the echo service and the region-info service.
constexpr uint16_t ECHO_ID = 5;
constexpr uint16_t MR_ID = 6;
// 4 MiB registered region, larger than the biggest RDMA transfer (1 MiB), so every transfer at
// remote offset zero fits.
constexpr uint64_t REGION = 4ULL << 20;
// Used both to encrypt the issued server key and as the contents of the pass file the server
// reads.
const char *const PASSWORD = "benchPass";

// Echo answers with the request message itself as the reply, so the payload travels back at the
// size it was sent.
class Echo : public ryx::rpc::Service {
public:
    explicit Echo(ryx::rpc::Server *server) : Service(ryx::rpc::PROCESS_MESSAGE, ECHO_ID), mServer(server) {}
    ryx::rpc::MessageId Id() const override { return ECHO_ID; }
    ryx::rpc::Message *NewRequest(std::vector<ryx::rpc::Buffer> &&bl) override
    {
        return new ryx::rpc::Message(ECHO_ID, std::move(bl));
    }
    void Process(std::shared_ptr<ryx::rpc::ServerContext> ctx, ryx::rpc::Message *request) override
    {
        // Takes ownership of the request so it is deleted after Reply returns, on every path.
        std::unique_ptr<ryx::rpc::Message> owned(request);
        mServer->Reply(ctx, owned.get(), nullptr);
    }

private:
    ryx::rpc::Server *mServer;
};

// Answers the registered region's address and packed key.
class MrInfo : public ryx::rpc::Service {
public:
    MrInfo(ryx::rpc::Server *server, std::string info)
        : Service(ryx::rpc::PROCESS_MESSAGE, MR_ID), mServer(server), mInfo(std::move(info))
    {}
    ryx::rpc::MessageId Id() const override { return MR_ID; }
    ryx::rpc::Message *NewRequest(std::vector<ryx::rpc::Buffer> &&bl) override
    {
        return new ryx::rpc::Message(MR_ID, std::move(bl));
    }
    // The request's content is ignored; every reply carries the same bytes captured at
    // construction: 8 bytes of address, then the packed remote key.
    void Process(std::shared_ptr<ryx::rpc::ServerContext> ctx, ryx::rpc::Message *request) override
    {
        delete request;
        ryx::rpc::Message reply(MR_ID);
        ryx::rpc::Buffer buffer(mInfo.data(), mInfo.size());
        reply.Bl().push_back(std::move(buffer));
        mServer->Reply(ctx, &reply, nullptr);
    }

private:
    ryx::rpc::Server *mServer;
    std::string mInfo;
};

// Client and server both derive the key store paths from the shared directory, so they open the
// same files that MakeStores created.
Options StoreOptions(const std::string &dir)
{
    return {{"vyq.ksf.primary.path", dir + "/primary.ksf"},
            {"vyq.ksf.standby.path", dir + "/standby.ksf"},
            {"vyq.ksf.backup.path", dir + "/backup.ksf"}};
}

// Key stores with the cryptor's settings, so the server's secret reads work.
bool MakeStores(const std::string &dir)
{
    KeInitConfig config;
    // Zeroed first so every field not set below is zero.
    memset(&config, 0, sizeof(config));
    snprintf(config.primaryKeyStoreFile, sizeof(config.primaryKeyStoreFile), "%s/primary.ksf", dir.c_str());
    snprintf(config.standbyKeyStoreFile, sizeof(config.standbyKeyStoreFile), "%s/standby.ksf", dir.c_str());
    config.domainCount = 4;
    config.role = 1;
    config.procLockPerm = ryx::keymgmt::PROC_LOCK_PERM;
    config.qndAlgId = 9;
    config.hmacAlgId = 2054;
    config.semKey = ryx::keymgmt::ProcLockKey();
    // Initialize creates the stores and Finalize releases the module again, so the server process
    // can open them later; the && skips Finalize when Initialize fails.
    return KeInitialize(&config) == KE_RET_SUCCESS && KeFinalize() == KE_RET_SUCCESS;
}

// What the test KDC exports: principals and their plain keytabs.
struct KdcNames {
    std::string server;
    std::string serverKeytab;
    std::string client;
    std::string clientKeytab;

    static KdcNames FromEnv()
    {
        // A missing variable becomes an empty string, which Available then rejects.
        auto get = [](const char *name) {
            const char *value = getenv(name);
            return std::string(value != nullptr ? value : "");
        };
        return {get("RYX_KRB5_SERVER_PRINCIPAL"), get("RYX_KRB5_SERVER_KEYTAB"), get("RYX_KRB5_CLIENT_PRINCIPAL"),
                get("RYX_KRB5_CLIENT_KEYTAB")};
    }
    bool Available() const
    {
        // All four names must be non-empty and KRB5_CONFIG must be set; any gap skips the Kerberos
        // comparison rather than failing it.
        return getenv("KRB5_CONFIG") != nullptr && !server.empty() && !serverKeytab.empty() && !client.empty() &&
               !clientKeytab.empty();
    }
};

// Runs in the child process and never returns; the TLS key, certificate and password paths are set
// even when TLS is off.
[[noreturn]] int Serve(uint16_t port, bool tls, const std::string &dir, bool kerberos)
{
    Options options = StoreOptions(dir);
    options["tls.key.path"] = dir + "/server.key";
    options["tls.cert.path"] = dir + "/server.pem";
    options["tls.key.pass.path"] = dir + "/pass";
    if (kerberos) {
        KdcNames kdc = KdcNames::FromEnv();
        options["auth.type"] = "kerberos";
        options["auth.kerb.server.principal"] = kdc.server;
        options["auth.kerb.keytab"] = kdc.serverKeytab;
    }
    // Never freed; the process lives until it is killed.
    auto *server = new ryx::rpc::SecuredServer("127.0.0.1", port, {}, tls, kerberos, false);
    server->AddService(std::make_shared<Echo>(server));
    // Page-aligned and zeroed before registration, so reads return defined bytes.
    void *region = aligned_alloc(4096, REGION);
    memset(region, 0, REGION);
    auto *mr = ryx::rpc::RDMA::RegMr(server->GetNetStack(), region, REGION, 0);
    std::string info;
    // If registration fails, info stays empty and the client's length check reports "no registered
    // region".
    if (mr != nullptr) {
        uint64_t addr = reinterpret_cast<uint64_t>(region);
        // The address is copied in host byte order; CompareRdma reads it back with memcpy, which
        // holds because both processes run on the same host.
        info.assign(reinterpret_cast<const char *>(&addr), sizeof(addr));
        info.append(static_cast<const char *>(mr->mRkeyBuf), mr->mRkeyLen);
    }
    server->AddService(std::make_shared<MrInfo>(server, info));
    // Both services are added before Initialize and Start.
    if (!server->Initialize(options) || !server->Start()) {
        fprintf(stderr, "server: %s\n", ryx::rpc::SecuredServer::mLastErrorMessage.c_str());
        exit(1);
    }
    printf("READY %d\n", static_cast<int>(getpid()));
    // Flushed at once, since stdout on a pipe is fully buffered and the READY line would otherwise
    // sit in the buffer.
    fflush(stdout);
    // pause only returns after a signal handler, so the loop keeps the server up until it is
    // terminated.
    while (true) {
        pause();
    }
}

struct Figures {
    double p50Us = 0;
    double p99Us = 0;
    double callsPerSecond = 0;
};

// Each thread keeps its own sample vector, so recording needs no lock; only the call itself is
// timed, not building the messages.
template <typename CallFn>
Figures MeasureCalls(CallFn call, size_t size, int threads, int callsPerThread)
{
    std::vector<std::vector<double>> samples(static_cast<size_t>(threads));
    // Wall time starts before the threads are created, so thread start-up counts against
    // throughput.
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::string payload(size, 'x');
            for (int i = 0; i < callsPerThread; ++i) {
                ryx::rpc::ClientContext ctx;
                ctx.mTimeout = 10000;
                ryx::rpc::Message request(ECHO_ID);
                request.Bl().emplace_back(payload.data(), payload.size());
                ryx::rpc::Message reply(ECHO_ID);
                auto before = Clock::now();
                // A failed call ends only this thread; the samples it already took still count.
                if (!call(&ctx, &request, &reply)) {
                    fprintf(stderr, "call failed: %d\n", ctx.mStatus);
                    return;
                }
                samples[static_cast<size_t>(t)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto &s : samples) {
        all.insert(all.end(), s.begin(), s.end());
    }
    Figures f;
    if (all.empty()) {
        return f;
    }
    std::sort(all.begin(), all.end());
    // Index picks from sorted samples: with 2000 samples p50 is all[1000] and p99 all[1980]; with
    // 8 threads of 200 (1600) p99 is all[1584].
    f.p50Us = all[all.size() / 2];
    f.p99Us = all[all.size() * 99 / 100];
    // Counts only successful calls, so a thread that stopped early lowers calls/s.
    f.callsPerSecond = static_cast<double>(all.size()) / seconds;
    return f;
}

// Secured runs first, then the same client's base Client::Call; the qualified name calls the base
// version directly, skipping the secured override.
void CompareCalls(ryx::rpc::SecuredClient &client, const char *label)
{
    for (size_t size : {size_t{64}, size_t{64} << 10}) {
        for (int threads : {1, 8}) {
            // 64 KiB calls get 200 per thread, 64 B calls 2000, to keep run times close.
            int calls = size > 1024 ? 200 : 2000;
            auto secured = MeasureCalls([&](ryx::rpc::ClientContext *c, ryx::rpc::Message *q,
                                            ryx::rpc::Message *r) { return client.Call(c, q, r, nullptr); },
                                        size, threads, calls);
            auto plain =
                MeasureCalls([&](ryx::rpc::ClientContext *c, ryx::rpc::Message *q,
                                 ryx::rpc::Message *r) { return client.ryx::rpc::Client::Call(c, q, r, nullptr); },
                             size, threads, calls);
            printf(
                "%-8s %6zu B %d thr  secured p50 %7.1f us p99 %7.1f us %9.0f calls/s | plain p50 %7.1f us p99 "
                "%7.1f us %9.0f calls/s | ratio %.3f\n",
                label, size, threads, secured.p50Us, secured.p99Us, secured.callsPerSecond, plain.p50Us, plain.p99Us,
                plain.callsPerSecond, plain.callsPerSecond > 0 ? secured.callsPerSecond / plain.callsPerSecond : 0.0);
        }
    }
}

double RdmaRate(bool secured, bool write, ryx::rpc::ClientContext &ctx, ryx::rpc::Rkey *rkey, uint64_t remote,
                size_t size)
{
    std::vector<char> local(size, 'r');
    // Each run moves at least 256 MiB: 64 KiB gives 4096 rounds, 1 MiB gives 256; the floor of 16
    // only applies above 16 MiB.
    int rounds = static_cast<int>(std::max<size_t>(16, (256ULL << 20) / size));
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::vector<ryx::rpc::Buffer> bl;
        bl.emplace_back(local.data(), size);
        bool ok = secured ? (write ? ryx::rpc::SecureRDMA::Write(&ctx, &bl, remote, rkey, nullptr)
                                   : ryx::rpc::SecureRDMA::Read(&ctx, &bl, remote, rkey, nullptr))
                          : (write ? ryx::rpc::RDMA::Write(&ctx, &bl, remote, rkey, nullptr)
                                   : ryx::rpc::RDMA::Read(&ctx, &bl, remote, rkey, nullptr));
        // One failed transfer makes the whole rate 0, which then prints a ratio of 0.
        if (!ok) {
            return 0;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Decimal megabytes: bytes divided by seconds and by 1e6.
    return static_cast<double>(size) * rounds / seconds / 1e6;
}

void CompareRdma(ryx::rpc::SecuredClient &client)
{
    ryx::rpc::ClientContext ctx;
    ctx.mTimeout = 10000;
    ryx::rpc::Message request(MR_ID);
    // The service ignores the request's content; one byte is sent as the payload.
    request.Bl().emplace_back(const_cast<char *>("?"), 1);
    ryx::rpc::Message reply(MR_ID);
    // More than 8 bytes are required: the address plus at least one byte of packed key.
    if (!client.Call(&ctx, &request, &reply, nullptr) || reply.Bl().empty() || reply.Bl()[0].Len() <= 8) {
        printf("rdma: no registered region\n");
        return;
    }
    const char *info = static_cast<const char *>(reply.Bl()[0].Addr());
    uint64_t remote = 0;
    memcpy(&remote, info, sizeof(remote));
    ryx::rpc::ClientContext rdma;
    // RDMA is enabled on a separate context, which both the unpacked key and every transfer then
    // use.
    client.EnableRdma(&rdma);
    ryx::rpc::Rkey *rkey = ryx::rpc::RDMA::UnpackRkeyBuf(&rdma, info + 8, reply.Bl()[0].Len() - 8);
    if (rkey == nullptr) {
        printf("rdma: remote key refused\n");
        return;
    }
    for (size_t size : {size_t{64} << 10, size_t{1} << 20}) {
        for (bool write : {true, false}) {
            // Secured and plain share the context, key and remote address; secured runs first in
            // each pair.
            double secured = RdmaRate(true, write, rdma, rkey, remote, size);
            double plain = RdmaRate(false, write, rdma, rkey, remote, size);
            printf("rdma %-5s %7zu B  secured %8.1f MB/s | plain %8.1f MB/s | ratio %.3f\n", write ? "write" : "read",
                   size, secured, plain, plain > 0 ? secured / plain : 0.0);
        }
    }
    // Freed only after all four size/direction pairs have run.
    ryx::rpc::RDMA::DestroyRkey(&rdma, rkey);
}

// The exchange after a connect (switches off: the record round trip without
// Kerberos) against one plain 64 B call on the same connection.
void CompareExchange(ryx::rpc::SecuredClient &client)
{
    constexpr int rounds = 2000;
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!client.CheckServerAuthConfig()) {
            printf("exchange failed: %s\n", ryx::rpc::SecuredClient::mLastErrorMessage.c_str());
            return;
        }
    }
    // Average per exchange from total wall time over the 2000 rounds.
    double exchangeUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    auto plain = MeasureCalls([&](ryx::rpc::ClientContext *c, ryx::rpc::Message *q,
                                  ryx::rpc::Message *r) { return client.ryx::rpc::Client::Call(c, q, r, nullptr); },
                              64, 1, rounds);
    // The plain figure is 1e6 divided by calls/s, so it includes thread start-up, unlike the
    // exchange loop.
    printf("exchange (switches off) %.1f us | plain 64 B call %.1f us per call\n", exchangeUs,
           plain.callsPerSecond > 0 ? 1e6 / plain.callsPerSecond : 0.0);
}

// Each round a client with its own network stack, so every connect makes a
// new connection: Connect with the Kerberos exchange (Initialize, which logs
// in at the KDC, is not timed) against the base connect without it.
void CompareKerberosConnect(const std::string &dir)
{
    KdcNames kdc = KdcNames::FromEnv();
    if (!kdc.Available()) {
        printf("connect (kerberos): no KDC variables; start scripts/services/kdc.sh and export what it prints\n");
        return;
    }
    uint16_t port = ryx::test::FreePort();
    ryx::test::PeerProcess peer;
    // The Kerberos server runs with TLS off, on its own free port and in its own peer process.
    if (!peer.Start({"server", std::to_string(port), "0", dir, "kerberos"})) {
        printf("connect (kerberos): server did not start\n");
        return;
    }
    // An exclusive network stack per client, so each Connect opens a new connection instead of
    // reusing one.
    const Options stack{{"netstack.exclusive.enable", "yes"}};
    Options options = StoreOptions(dir);
    options["auth.type"] = "kerberos";
    options["auth.kerb.client.principal"] = kdc.client;
    options["auth.kerb.server.principal"] = kdc.server;
    options["auth.kerb.keytab"] = kdc.clientKeytab;
    // Rounds alternate, so both sides see the same load and the same server;
    // both stacks are made before the untimed login, so neither connects on
    // a stack that has only just started.
    constexpr int rounds = 50;
    std::vector<double> secured;
    std::vector<double> plain;
    for (int i = 0; i < rounds; ++i) {
        // TLS off to match the server started above.
        ryx::rpc::SecuredClient client("127.0.0.1", port, stack, false, true);
        ryx::rpc::Client base("127.0.0.1", port, stack);
        // Login happens here, outside the timed window.
        if (!client.Initialize(options, 0)) {
            printf("connect (kerberos): %s\n", ryx::rpc::SecuredClient::mLastErrorMessage.c_str());
            return;
        }
        auto start = Clock::now();
        // Any failure in a round abandons the whole comparison and prints no partial figures.
        if (!client.Connect()) {
            printf("connect (kerberos): %s\n", ryx::rpc::SecuredClient::mLastErrorMessage.c_str());
            return;
        }
        secured.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        if (!base.Connect()) {
            printf("plain connect failed\n");
            return;
        }
        plain.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(secured.begin(), secured.end());
    std::sort(plain.begin(), plain.end());
    if (secured.empty() || plain.empty()) {
        return;
    }
    // With 50 rounds, p50 is element 25 and p99 is element 49, the slowest round.
    double securedP50 = secured[secured.size() / 2];
    double plainP50 = plain[plain.size() / 2];
    printf(
        "connect  kerberos exchange p50 %8.1f us p99 %8.1f us | plain connect p50 %8.1f us p99 %8.1f us | "
        "ratio %.3f\n",
        securedP50, secured[secured.size() * 99 / 100], plainP50, plain[plain.size() * 99 / 100],
        securedP50 > 0 ? plainP50 / securedP50 : 0.0);
}

int RunAll()
{
    ryx::test::TempDir dir;
    ryx::test::TestPki pki(dir.Path());
    auto cert = pki.Issue("server", "127.0.0.1", PASSWORD);
    // The temporary stream closes at the end of the statement, so the pass file is written before
    // any server starts.
    std::ofstream(dir.Path() + "/pass") << PASSWORD;
    if (!pki.Ok() || !cert.ok || !MakeStores(dir.Path())) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // One server per pass: switches off first, then TLS, each on a fresh free port.
    for (bool tls : {false, true}) {
        uint16_t port = ryx::test::FreePort();
        ryx::test::PeerProcess peer;
        if (!peer.Start({"server", std::to_string(port), tls ? "1" : "0", dir.Path()})) {
            fprintf(stderr, "server did not start\n");
            return 1;
        }
        Options options;
        // The CA path is passed even on the pass with TLS off.
        options["tls.ca.cert.path"] = pki.CaCert();
        ryx::rpc::SecuredClient client("127.0.0.1", port, {}, tls, false);
        if (!client.Initialize(options, 0) || !client.Connect()) {
            fprintf(stderr, "connect failed: %s\n", ryx::rpc::SecuredClient::mLastErrorMessage.c_str());
            return 1;
        }
        CompareCalls(client, tls ? "tls" : "off");
        // RDMA and the exchange are measured only on the switches-off connection.
        if (!tls) {
            CompareRdma(client);
            CompareExchange(client);
        }
    }
    // Reuses the same directory, so the Kerberos server finds the key stores made above.
    CompareKerberosConnect(dir.Path());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Server mode is checked before Usage, so the child's arguments never reach NoArguments; a
    // non-numeric port parses to 0.
    if (argc >= 5 && std::string(argv[1]) == "server") {
        Serve(static_cast<uint16_t>(atoi(argv[2])), atoi(argv[3]) != 0, argv[4],
              argc >= 6 && std::string(argv[5]) == "kerberos");
    }
    const ryx::bench::Usage usage("secured_rpc_call",
                                  "Secured calls, RDMA handlers and connects between two processes, each against\nits "
                                  "plain baseline in the same run.");
    usage.NoArguments(argc, argv);
    // Line-buffered so each result line appears as soon as it is printed, even when output is
    // piped.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return RunAll();
}
