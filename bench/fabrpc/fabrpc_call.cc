// fabrpc_call: RPC round trips, call rates and response throughput between
// two processes, next to ucx_perftest (with peer error handling, as our
// endpoints) doing the same work: a synchronous call against tag_lat of the
// reply plus tag_lat of the request, pipelined calls against tag_bw with the
// same window; the same synchronous call answered from a handler thread of
// the service, with the server's context switches per call. It measures with UCX_TLS=tcp and with the default transports
// (UCX_NET_DEVICES=lo always), spawning its own server.
// The calls/s rows run twice: at the default settings (all client threads
// share one connection, one client worker, one server worker) and with
// a connection and client worker per client thread, over several server workers.
//   fabrpc_call [ROUNDS [ROWS]]         both settings, ROUNDS interleaved rounds (3);
//                                       ROWS: comma list of rtt, sync, pipe, rate (all)
//   fabrpc_call measure [ROUNDS [LOGDIR [ROWS]]]  one setting, the current environment
//   fabrpc_call server PORT [WORKERS]   the server side
//   fabrpc_call calls PORT SIZE COUNT [sync|pipe|handoff]  calls alone against a running
//                                       server, for profiling one side (MB/s)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/fabrpc.h"
#include "support/bench_common.h"
#include "support/free_port.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/bench_args.h"

namespace {

using namespace ryx::rpc;
using ryx::test::FreePort;
using Clock = std::chrono::steady_clock;

constexpr MessageId ECHO_ID = 1;
constexpr MessageId BLOB_ID = 5;
constexpr MessageId HANDOFF_ID = 6;  // a blob answered from the service's own thread
constexpr uint64_t MAX_BLOB = 16ULL << 20;

class PlainMessage : public Message {
public:
    using Message::Message;
    bool Serialize(std::vector<Buffer> &bl) override { return true; }
};

// Echo answers the request bytes; blob answers as many bytes as the request
// names; hand-off does what blob does, from a thread of its own.
class BenchService : public Service {
public:
    BenchService(Server *server, MessageId id) : Service(PROCESS_MESSAGE, id), mServer(server)
    {
        if (id == BLOB_ID || id == HANDOFF_ID) {
            mBlob.assign(MAX_BLOB, 'b');
        }
        if (id == HANDOFF_ID) {
            // The server process ends by a signal, never while it runs.
            std::thread([this]() { HandlerLoop(); }).detach();
        }
    }
    MessageId Id() const override { return mMsgId; }
    Message *NewRequest(std::vector<Buffer> &&bl) override { return new PlainMessage(mMsgId, std::move(bl)); }
    void Process(std::shared_ptr<ServerContext> ctx, Message *request) override
    {
        if (mMsgId == HANDOFF_ID) {
            std::lock_guard<std::mutex> guard(mQueueMutex);
            mQueue.emplace_back(std::move(ctx), request);
            mQueueCond.notify_one();
            return;
        }
        Answer(std::move(ctx), request);
    }

private:
    void HandlerLoop()
    {
        while (true) {
            std::pair<std::shared_ptr<ServerContext>, Message *> job;
            {
                std::unique_lock<std::mutex> guard(mQueueMutex);
                mQueueCond.wait(guard, [this]() { return !mQueue.empty(); });
                job = std::move(mQueue.front());
                mQueue.pop_front();
            }
            Answer(std::move(job.first), job.second);
        }
    }

    void Answer(std::shared_ptr<ServerContext> ctx, Message *request)
    {
        std::unique_ptr<Message> req(request);
        PlainMessage rsp(mMsgId);
        const Buffer &in = req->Bl()[0];
        if (mMsgId != ECHO_ID) {
            uint64_t size = 0;
            std::memcpy(&size, in.Addr(), sizeof(size));
            rsp.Bl().emplace_back(&mBlob[0], std::min(size, MAX_BLOB));
        } else {
            rsp.Bl().emplace_back(in.Addr(), in.Len());
        }
        mServer->Reply(ctx, &rsp, nullptr);
    }

    Server *mServer;
    std::string mBlob;
    std::mutex mQueueMutex;
    std::condition_variable mQueueCond;
    std::deque<std::pair<std::shared_ptr<ServerContext>, Message *>> mQueue;
};

using ryx::bench::Row;

constexpr int WINDOW = 16;
constexpr int RTT_CALLS = 3000;

bool CallOnce(Client &client, ClientContext &ctx, MessageId id, void *data, uint64_t len, uint64_t rspLen, bool hinted,
              std::vector<char> &rspBuf)
{
    PlainMessage request(id);
    request.Bl().emplace_back(data, len);
    PlainMessage response(id);
    if (!hinted) {
        response.Bl().emplace_back(rspBuf.data(), rspLen);
    }
    return client.Call(&ctx, &request, &response, nullptr);
}

// p50 of 64 B echo round trips, in us; 0 when a call fails. p10, when
// asked for, shows the path's own cost on a machine whose load preempts
// many of the calls.
double EchoRoundTrip(Client &client, bool hinted, int calls, double *p10 = nullptr)
{
    std::vector<char> payload(64, 'p');
    std::vector<char> rspBuf(64);
    ClientContext ctx;
    std::vector<double> samples;
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        if (!CallOnce(client, ctx, ECHO_ID, payload.data(), 64, 64, hinted, rspBuf)) {
            std::printf("  call failed: %d\n", ctx.mStatus);
            return 0;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    samples.erase(samples.begin(), samples.begin() + calls / 10);  // warm-up
    if (p10 != nullptr) {
        *p10 = ryx::bench::Percentile(samples, 0.1);
    }
    return ryx::bench::Percentile(samples, 0.5);
}

using ryx::bench::ContextSwitchesOf;
using ryx::bench::OwnContextSwitches;

// Synchronous 8 B -> size B calls, one at a time: MB/s of response bytes.
// A tenth of the calls go first untimed, as perftest warms up a tenth of its iterations.
double SyncCallRate(Client &client, uint64_t size, int calls, MessageId id = BLOB_ID)
{
    std::vector<char> rspBuf(size);
    ClientContext ctx;
    uint64_t want = size;
    auto start = Clock::now();
    int warmUp = calls / 10;
    for (int i = -warmUp; i < calls; ++i) {
        if (i == 0) {
            start = Clock::now();
        }
        if (!CallOnce(client, ctx, id, &want, sizeof(want), size, false, rspBuf)) {
            std::printf("  call failed: %d\n", ctx.mStatus);
            return 0;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(size) * calls / seconds / ryx::bench::MB;
}

// WINDOW asynchronous 8 B -> size B calls kept in flight: MB/s of response bytes.
// warm: a tenth of the calls go first, untimed.
double PipelinedRate(Client &client, uint64_t size, int calls, bool warm = true)
{
    if (warm && PipelinedRate(client, size, std::max(WINDOW, calls / 10), false) == 0) {
        return 0;
    }
    struct Slot {
        std::unique_ptr<ClientContext> ctx;
        std::unique_ptr<PlainMessage> request;  // the call may use both until its callback
        std::unique_ptr<PlainMessage> response;
        uint64_t want = 0;
        std::vector<char> rsp;
    };
    std::vector<Slot> slots(WINDOW);
    std::mutex lock;
    std::condition_variable cv;
    std::vector<int> idle;
    int failed = 0;
    for (int i = 0; i < WINDOW; ++i) {
        slots[i].want = size;
        slots[i].rsp.resize(size);
        idle.push_back(i);
    }
    auto start = Clock::now();
    for (int issued = 0; issued < calls; ++issued) {
        int slot;
        {
            std::unique_lock<std::mutex> guard(lock);
            cv.wait(guard, [&]() { return !idle.empty(); });
            slot = idle.back();
            idle.pop_back();
        }
        Slot &s = slots[slot];
        s.ctx = std::make_unique<ClientContext>();
        s.request = std::make_unique<PlainMessage>(BLOB_ID);
        s.request->Bl().emplace_back(&s.want, sizeof(s.want));
        s.response = std::make_unique<PlainMessage>(BLOB_ID);
        s.response->Bl().emplace_back(s.rsp.data(), size);
        Callback *cb = NewCallback([slot, &s, &lock, &cv, &idle, &failed]() {
            {
                std::lock_guard<std::mutex> g(lock);
                failed += s.ctx->mStatus != 0 ? 1 : 0;
                idle.push_back(slot);
            }
            // Outside the lock: the woken issuer does not block on it at once.
            cv.notify_one();
        });
        if (!client.Call(s.ctx.get(), s.request.get(), s.response.get(), cb)) {
            delete cb;
            std::lock_guard<std::mutex> g(lock);
            ++failed;
            idle.push_back(slot);
        }
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&]() { return idle.size() == WINDOW; });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed > 0) {
        std::printf("  %d pipelined calls failed\n", failed);
        return 0;
    }
    return static_cast<double>(size) * calls / seconds / ryx::bench::MB;
}

// Synchronous 64 B calls per second from threads clients of their own.
// options: the clients' network-stack settings.
double CallsPerSecond(const std::string &ip, uint16_t port, int threads, double seconds,
                      const std::map<std::string, std::string> &options = {})
{
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&]() {
            Client client(ip, port, options);
            if (!client.Connect()) {
                return;
            }
            ClientContext ctx;
            std::vector<char> payload(64, 'r');
            std::vector<char> rspBuf(64);
            while (!stop) {
                if (CallOnce(client, ctx, ECHO_ID, payload.data(), 64, 64, false, rspBuf)) {
                    calls++;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &w : workers) {
        w.join();
    }
    return static_cast<double>(calls.load()) / seconds;
}

// The spread setting of the calls/s rows: every client thread asks for a
// stack of its own, so each has its own connection and client worker (clients
// of one address sharing a stack reuse the connection of the worker next in
// turn, which stops advancing once every worker has one), and a second server
// spreads the accepted connections over this many workers.
constexpr int SPREAD_SERVER_WORKERS = 4;

// Rows to run: empty for all, else a comma list of rtt, sync, pipe, rate.
bool Wants(const std::string &only, const char *rows)
{
    return only.empty() || ("," + only + ",").find("," + std::string(rows) + ",") != std::string::npos;
}

// A few hundred milliseconds at each size: at 256 MiB a 1 MiB run lasted under
// 100 ms and swung with the machine's load more than between the two sides.
int CallsFor(uint64_t size)
{
    return static_cast<int>(std::clamp<uint64_t>((1ULL << 30) / size, 64, 8192));
}

// logDir: where this process and its server log UCX at info level (set up before they started), "" for none.
int Measure(const char *self, int rounds, const std::string &logDir, const std::string &only)
{
    uint16_t port = FreePort();
    ryx::test::ChildProcess server;
    if (!server.Launch({self, "server", std::to_string(port)}) || !server.WaitLine("READY", 20000)) {
        std::printf("server did not start\n");
        return 1;
    }
    uint16_t spreadPort = FreePort();
    ryx::test::ChildProcess spreadServer;
    if (Wants(only, "rate") &&
        (!spreadServer.Launch({self, "server", std::to_string(spreadPort), std::to_string(SPREAD_SERVER_WORKERS)}) ||
         !spreadServer.WaitLine("READY", 20000))) {
        std::printf("second server did not start\n");
        return 1;
    }
    const std::map<std::string, std::string> spreadOptions{{"netstack.exclusive.enable", "yes"}};
    Client client("127.0.0.1", port);
    if (!client.Connect()) {
        std::printf("connect failed\n");
        return 1;
    }
    EchoRoundTrip(client, false, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server flushes its log
    std::printf("transport: ours client %s, server %s\n", ryx::bench::TransportOfPid(logDir, getpid()).c_str(),
                ryx::bench::TransportOfPid(logDir, server.Pid()).c_str());

    const std::vector<uint64_t> callSizes{64ULL << 10, 1ULL << 20, 16ULL << 20};
    const std::vector<uint64_t> pipeSizes{64ULL << 10, 1ULL << 20};
    Row rttPlain{"sync round trip 64 B, pre-sized", "us p50", {}, {}, {}, "<= 1.3"};
    Row rttHint{"sync round trip 64 B, length-hinted", "us p50", {}, {}, {}, "<= 1.5"};
    std::vector<Row> syncRows;
    for (uint64_t size : callSizes) {
        syncRows.push_back({"sync call " + std::to_string(size >> 10) + " KiB vs tag_lat(N)+tag_lat(64)",
                            "MB/s",
                            {},
                            {},
                            {},
                            ">= 0.85"});
    }
    Row handoff{"sync call 1024 KiB, reply from a handler thread", "MB/s", {}, {}, {}, ">= 0.85"};
    std::vector<double> handoffSwitches;
    std::vector<double> rttP10[2];        // pre-sized, hinted: us
    std::vector<double> rttSwitches[2];   // pre-sized, hinted: both processes, per call
    std::vector<double> pipeSwitches[2];  // 64 KiB, 1 MiB: both processes, per call
    // tag_bw -O 1 of the same sizes: the bound of a sender that starts each
    // message after the last one completed, as a server's blocking replies do.
    std::vector<double> oneAtATime[2];
    std::vector<double> rateSwitches[3];  // 1, 4, 16 client threads: both processes, per call
    std::vector<Row> pipeRows;
    for (uint64_t size : pipeSizes) {
        pipeRows.push_back(
            {"async window 16, " + std::to_string(size >> 10) + " KiB vs tag_bw -O 16", "MB/s", {}, {}, {}, ">= 0.8"});
    }
    // [0]: default settings (one client worker, one server worker); [1]: the spread setting.
    std::string spreadName = ", own stack per client, " + std::to_string(SPREAD_SERVER_WORKERS) + " server workers";
    Row one[2] = {{"calls/s, 1 client thread", "calls/s", {}, {}, {}, "-"},
                  {"calls/s, 1 client thread" + spreadName, "calls/s", {}, {}, {}, "-"}};
    Row four[2] = {{"calls/s, 4 threads vs 1 thread", "calls/s", {}, {}, {}, ">= 2"},
                   {"calls/s, 4 threads vs 1 thread" + spreadName, "calls/s", {}, {}, {}, ">= 2"}};
    Row sixteen[2] = {{"calls/s, 16 threads vs 1 thread", "calls/s", {}, {}, {}, "-"},
                      {"calls/s, 16 threads vs 1 thread" + spreadName, "calls/s", {}, {}, {}, "-"}};
    std::vector<double> spreadSwitches[3];
    std::string ptClient;
    std::string ptServer;

    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, rounds);
        std::fflush(stdout);
        ryx::bench::PerftestResult lat64;
        if (Wants(only, "rtt") || Wants(only, "sync")) {
            lat64 = ryx::bench::RunPerftest("tag_lat", 64, 20000);
            ptClient = lat64.clientTransport;
            ptServer = lat64.serverTransport;
        }
        double baseRtt = 2 * lat64.P50Us();  // tag_lat reports half a round trip
        for (auto [row, hinted] : {std::pair<Row *, bool>{&rttPlain, false}, {&rttHint, true}}) {
            if (!Wants(only, "rtt")) {
                break;
            }
            double before = OwnContextSwitches() + ContextSwitchesOf(server.Pid());
            double p10 = 0;
            double ours = EchoRoundTrip(client, hinted, RTT_CALLS, &p10);
            rttP10[hinted ? 1 : 0].push_back(p10);
            rttSwitches[hinted ? 1 : 0].push_back((OwnContextSwitches() + ContextSwitchesOf(server.Pid()) - before) /
                                                  RTT_CALLS);
            row->ours.push_back(ours);
            row->base.push_back(baseRtt);
            row->ratio.push_back(baseRtt > 0 ? ours / baseRtt : 0);
        }
        for (size_t i = 0; i < callSizes.size() && Wants(only, "sync"); ++i) {
            uint64_t size = callSizes[i];
            int calls = CallsFor(size);
            double ours = SyncCallRate(client, size, calls);
            auto latN = ryx::bench::RunPerftest("tag_lat", size, static_cast<uint64_t>(calls));
            double us = latN.AvgUs() + lat64.AvgUs();
            double base = us > 0 && latN.Ok() ? static_cast<double>(size) / us : 0;  // B/us is MB/s
            syncRows[i].ours.push_back(ours);
            syncRows[i].base.push_back(base);
            syncRows[i].ratio.push_back(base > 0 ? ours / base : 0);
            if (size == (1ULL << 20)) {
                double before = ContextSwitchesOf(server.Pid());
                double handed = SyncCallRate(client, size, calls, HANDOFF_ID);
                handoffSwitches.push_back((ContextSwitchesOf(server.Pid()) - before) / calls);
                handoff.ours.push_back(handed);
                handoff.base.push_back(base);
                handoff.ratio.push_back(base > 0 ? handed / base : 0);
            }
        }
        for (size_t i = 0; i < pipeSizes.size() && Wants(only, "pipe"); ++i) {
            uint64_t size = pipeSizes[i];
            int calls = CallsFor(size) * 2;
            double before = OwnContextSwitches() + ContextSwitchesOf(server.Pid());
            double ours = PipelinedRate(client, size, calls);
            pipeSwitches[i].push_back((OwnContextSwitches() + ContextSwitchesOf(server.Pid()) - before) / calls);
            auto bw =
                ryx::bench::RunPerftest("tag_bw", size, static_cast<uint64_t>(calls), {"-O", std::to_string(WINDOW)});
            pipeRows[i].ours.push_back(ours);
            pipeRows[i].base.push_back(bw.MBps());
            pipeRows[i].ratio.push_back(bw.MBps() > 0 ? ours / bw.MBps() : 0);
            oneAtATime[i].push_back(
                ryx::bench::RunPerftest("tag_bw", size, static_cast<uint64_t>(calls), {"-O", "1"}).MBps());
        }
        for (int setting = 0; setting < 2 && Wants(only, "rate"); ++setting) {
            double rates[3];
            const int threadCounts[3] = {1, 4, 16};
            pid_t serverPid = setting == 0 ? server.Pid() : spreadServer.Pid();
            for (int k = 0; k < 3; ++k) {
                double before = OwnContextSwitches() + ContextSwitchesOf(serverPid);
                rates[k] = setting == 0 ? CallsPerSecond("127.0.0.1", port, threadCounts[k], 1.0)
                                        : CallsPerSecond("127.0.0.1", spreadPort, threadCounts[k], 1.0, spreadOptions);
                double switched = OwnContextSwitches() + ContextSwitchesOf(serverPid) - before;
                (setting == 0 ? rateSwitches : spreadSwitches)[k].push_back(rates[k] > 0 ? switched / rates[k] : 0);
            }
            double r1 = rates[0];
            one[setting].ours.push_back(r1);
            one[setting].base.push_back(r1);
            one[setting].ratio.push_back(1.0);
            for (auto [row, rate] :
                 {std::pair<Row *, double>{&four[setting], rates[1]}, {&sixteen[setting], rates[2]}}) {
                row->ours.push_back(rate);
                row->base.push_back(r1);
                row->ratio.push_back(r1 > 0 ? rate / r1 : 0);
            }
        }
    }
    std::printf("transport: perftest -e client %s, server %s\n", ptClient.c_str(), ptServer.c_str());
    ryx::bench::PrintHeader("fabrpc calls (medians; ratio: ours / baseline, per round)");
    if (Wants(only, "rtt")) {
        ryx::bench::PrintRow(rttPlain);
        ryx::bench::PrintRow(rttHint);
        std::printf("  (round trip p10 us, median: pre-sized %.2f, hinted %.2f)\n", ryx::bench::Median(rttP10[0]),
                    ryx::bench::Median(rttP10[1]));
        std::printf("  (context switches of both processes per round trip, median: pre-sized %.2f, hinted %.2f)\n",
                    ryx::bench::Median(rttSwitches[0]), ryx::bench::Median(rttSwitches[1]));
    }
    if (Wants(only, "sync")) {
        for (const auto &row : syncRows) {
            ryx::bench::PrintRow(row);
        }
        ryx::bench::PrintRow(handoff);
        std::printf("  (server context switches per handed-off call, median: %.2f)\n",
                    ryx::bench::Median(handoffSwitches));
    }
    if (Wants(only, "pipe")) {
        for (const auto &row : pipeRows) {
            ryx::bench::PrintRow(row);
        }
        std::printf("  (context switches of both processes per pipelined call, median: 64 KiB %.2f, 1 MiB %.2f)\n",
                    ryx::bench::Median(pipeSwitches[0]), ryx::bench::Median(pipeSwitches[1]));
        std::printf("  (tag_bw -O 1, replies one at a time, MB/s median: 64 KiB %.2f, 1 MiB %.2f)\n",
                    ryx::bench::Median(oneAtATime[0]), ryx::bench::Median(oneAtATime[1]));
    }
    if (Wants(only, "rate")) {
        for (int setting = 0; setting < 2; ++setting) {
            const std::vector<double> *switches = setting == 0 ? rateSwitches : spreadSwitches;
            ryx::bench::PrintRow(one[setting]);
            ryx::bench::PrintRow(four[setting]);
            ryx::bench::PrintRow(sixteen[setting]);
            std::printf(
                "  (context switches of both processes per call, median: 1 thread %.2f, 4 threads %.2f, 16 "
                "threads %.2f)\n",
                ryx::bench::Median(switches[0]), ryx::bench::Median(switches[1]), ryx::bench::Median(switches[2]));
        }
    }
    return 0;
}

// workers: the server's worker threads, 0 for the default.
int Serve(uint16_t port, int workers)
{
    std::map<std::string, std::string> options;
    if (workers > 0) {
        options["worker.thread.groups"] = std::to_string(workers);
    }
    Server server("127.0.0.1", port, options);
    server.AddService(std::make_shared<BenchService>(&server, ECHO_ID));
    server.AddService(std::make_shared<BenchService>(&server, BLOB_ID));
    server.AddService(std::make_shared<BenchService>(&server, HANDOFF_ID));
    if (!server.Start()) {
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    while (true) {
        // UCX's log file is buffered: flushed here, the measuring side can read our transport.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fflush(nullptr);
    }
}

// Calls alone, against a server started apart, so that a profiler or tracer sees one side at a time.
int CallsOnly(uint16_t port, uint64_t size, int calls, const std::string &kind)
{
    Client client("127.0.0.1", port);
    if (!client.Connect() || size == 0 || size > MAX_BLOB) {
        std::printf("connect failed or bad size\n");
        return 1;
    }
    EchoRoundTrip(client, false, 100);
    double rate = kind == "pipe"      ? PipelinedRate(client, size, calls)
                  : kind == "handoff" ? SyncCallRate(client, size, calls, HANDOFF_ID)
                                      : SyncCallRate(client, size, calls);
    std::printf("%s %llu B x %d: %.2f MB/s\n", kind.c_str(), static_cast<unsigned long long>(size), calls, rate);
    return rate > 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && std::string(argv[1]) == "calls") {
        return CallsOnly(static_cast<uint16_t>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10),
                         std::max(1, std::atoi(argv[4])), argc >= 6 ? argv[5] : "sync");
    }
    if (argc >= 3 && std::string(argv[1]) == "server") {
        return Serve(static_cast<uint16_t>(std::atoi(argv[2])), argc >= 4 ? std::atoi(argv[3]) : 0);
    }
    if (argc >= 2 && std::string(argv[1]) == "measure") {
        return Measure(argv[0], argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3, argc >= 4 ? argv[3] : "",
                       argc >= 5 ? argv[4] : "");
    }
    const ryx::bench::Usage usage(
        "fabrpc_call [ROUNDS [ROWS]]\n       fabrpc_call server PORT [WORKERS]\n       fabrpc_call calls PORT SIZE "
        "COUNT [sync|pipe|handoff]",
        "RPC round trips, call rates and reply throughput between two processes against\nucx_perftest, with "
        "UCX_TLS=tcp and the default transports; ROUNDS (default 3);\nROWS: a comma list of rtt, sync, pipe, rate (all "
        "by default).");
    usage.Help(argc, argv);
    usage.AtMost(argc, argv, 2);
    std::string rounds = argc >= 2 ? std::to_string(usage.Number(argv[1])) : "3";
    std::string only = argc >= 3 ? argv[2] : "";
    for (size_t at = 0; at < only.size();) {
        size_t end = std::min(only.find(',', at), only.size());
        usage.OneOf(only.substr(at, end - at), "rtt|sync|pipe|rate");
        at = end + 1;
    }
    setenv("UCX_NET_DEVICES", "lo", 1);
    setenv("UCX_WARN_UNUSED_ENV_VARS", "n", 1);
    int rc = 0;
    for (const char *tls : {"tcp", ""}) {
        if (*tls != '\0') {
            setenv("UCX_TLS", tls, 1);
        } else {
            unsetenv("UCX_TLS");
        }
        std::printf("=== UCX_TLS=%s\n", *tls != '\0' ? tls : "(default)");
        std::fflush(stdout);
        // UCX reads its log settings when it loads: they are set before the measuring process starts.
        ryx::test::TempDir logDir;
        ryx::bench::LogUcxTo(logDir.Path());
        int code = ryx::test::WaitExit(ryx::test::SpawnProcess({argv[0], "measure", rounds, logDir.Path(), only}));
        rc |= code < 0 ? 1 : code;
    }
    return rc;
}
