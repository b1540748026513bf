// fabrpc_call: RPC round trips, call rates and response throughput between
// two processes, next to ucx_perftest's tag_lat and tag_bw under the same
// environment. Run without arguments: it measures with UCX_TLS=tcp and with
// the default transports (UCX_NET_DEVICES=lo always), spawning its own server.
//   fabrpc_call                 both settings
//   fabrpc_call measure         one setting, the current environment
//   fabrpc_call server PORT     the server side
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/fabrpc.h"
#include "support/free_port.h"
#include "support/run_process.h"

namespace {

using namespace ryx::rpc;
using ryx::test::FreePort;
using Clock = std::chrono::steady_clock;

constexpr MessageId ECHO_ID = 1;
constexpr MessageId BLOB_ID = 5;
constexpr uint64_t MAX_BLOB = 16ULL << 20;

class PlainMessage : public Message {
public:
    using Message::Message;
    bool Serialize(std::vector<Buffer> &bl) override { return true; }
};

// Echo answers the request bytes; blob answers as many bytes as the request names.
class BenchService : public Service {
public:
    BenchService(Server *server, MessageId id) : Service(PROCESS_MESSAGE, id), mServer(server)
    {
        if (id == BLOB_ID) {
            mBlob.assign(MAX_BLOB, 'b');
        }
    }
    MessageId Id() const override { return mMsgId; }
    Message *NewRequest(std::vector<Buffer> &&bl) override { return new PlainMessage(mMsgId, std::move(bl)); }
    void Process(std::shared_ptr<ServerContext> ctx, Message *request) override
    {
        std::unique_ptr<Message> req(request);
        PlainMessage rsp(mMsgId);
        const Buffer &in = req->Bl()[0];
        if (mMsgId == BLOB_ID) {
            uint64_t size = 0;
            std::memcpy(&size, in.Addr(), sizeof(size));
            rsp.Bl().emplace_back(&mBlob[0], std::min(size, MAX_BLOB));
        } else {
            rsp.Bl().emplace_back(in.Addr(), in.Len());
        }
        mServer->Reply(ctx, &rsp, nullptr);
    }

private:
    Server *mServer;
    std::string mBlob;
};

// Fields of ucx_perftest's "Final:" line: iterations, p50 us, avg us, overall us, MB/s avg, MB/s overall, ...
std::vector<double> PerftestFinal(const std::string &test, uint64_t size, uint64_t iterations)
{
    uint16_t port = FreePort();
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t server = ryx::test::SpawnProcess({"ucx_perftest", "-p", std::to_string(port)}, nullptr, -1, quiet);
    if (quiet >= 0) {
        close(quiet);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string text = ryx::test::RunWithInput({"ucx_perftest", "127.0.0.1", "-p", std::to_string(port), "-t", test,
                                                "-s", std::to_string(size), "-n", std::to_string(iterations)},
                                               "");
    if (server > 0) {
        kill(server, SIGKILL);
        ryx::test::WaitExit(server);
    }
    std::vector<double> fields;
    auto at = text.rfind("Final:");
    if (at != std::string::npos) {
        const char *p = text.c_str() + at + 6;
        char *end = nullptr;
        for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
            fields.push_back(v);
            p = end;
        }
    }
    return fields;
}

double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

bool CallOnce(Client &client, ClientContext &ctx, MessageId id, void *data, uint64_t len, uint64_t rspLen,
              bool hinted, std::vector<char> &rspBuf)
{
    PlainMessage request(id);
    request.Bl().emplace_back(data, len);
    PlainMessage response(id);
    if (!hinted) {
        response.Bl().emplace_back(rspBuf.data(), rspLen);
    }
    return client.Call(&ctx, &request, &response, nullptr);
}

void MeasureRoundTrips(Client &client, double perftestRttUs64)
{
    std::printf("sync round trip (us)            p50       p99\n");
    for (uint64_t size : {64ULL, 4096ULL, 65536ULL}) {
        std::vector<char> payload(size, 'p');
        std::vector<char> rspBuf(size);
        for (bool hinted : {true, false}) {
            ClientContext ctx;
            std::vector<double> samples;
            for (int i = 0; i < 3000; ++i) {
                auto start = Clock::now();
                if (!CallOnce(client, ctx, ECHO_ID, payload.data(), size, size, hinted, rspBuf)) {
                    std::printf("  call failed: %d\n", ctx.mStatus);
                    return;
                }
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            samples.erase(samples.begin(), samples.begin() + 300);  // warm-up
            double p50 = Percentile(samples, 0.5);
            std::printf("  %6llu B %-10s          %8.2f  %8.2f", static_cast<unsigned long long>(size),
                        hinted ? "hint" : "pre-sized", p50, Percentile(samples, 0.99));
            if (size == 64 && perftestRttUs64 > 0) {
                std::printf("   ratio to perftest round trip %.2f", p50 / perftestRttUs64);
            }
            std::printf("\n");
        }
    }
}

void MeasureRates(const std::string &ip, uint16_t port)
{
    std::printf("sync calls/s (64 B, pre-sized)\n");
    for (int threads : {1, 4, 16}) {
        std::atomic<uint64_t> calls{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&]() {
                Client client(ip, port);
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
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop = true;
        for (auto &w : workers) {
            w.join();
        }
        std::printf("  %2d threads  %10.0f\n", threads, static_cast<double>(calls.load()) / 2.0);
    }
}

void MeasureThroughput(Client &client)
{
    std::printf("response throughput (MB/s)      rpc     tag_bw   ratio\n");
    std::vector<char> rspBuf(MAX_BLOB);
    for (uint64_t size = 512 * 1024; size <= MAX_BLOB; size *= 2) {
        ClientContext ctx;
        uint64_t want = size;
        uint64_t moved = 0;
        auto start = Clock::now();
        int iterations = static_cast<int>(std::max<uint64_t>(8, (512ULL << 20) / size));
        for (int i = 0; i < iterations; ++i) {
            if (!CallOnce(client, ctx, BLOB_ID, &want, sizeof(want), size, false, rspBuf)) {
                std::printf("  call failed: %d\n", ctx.mStatus);
                return;
            }
            moved += size;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double rpc = static_cast<double>(moved) / seconds / 1e6;
        auto bw = PerftestFinal("tag_bw", size, static_cast<uint64_t>(iterations));
        double tagBw = bw.size() >= 6 ? bw[5] * 1.048576 : 0;  // perftest MB is MiB
        std::printf("  %8llu KiB  %10.0f %10.0f  %6.2f\n", static_cast<unsigned long long>(size / 1024), rpc,
                    tagBw, tagBw > 0 ? rpc / tagBw : 0.0);
    }
}

void MeasureAsync(Client &client)
{
    std::printf("async calls/s (64 B, 64 in flight)\n");
    for (int64_t timeout : {-1LL, 5000LL}) {
        constexpr int WINDOW = 64;
        struct Slot {
            ClientContext ctx;
            PlainMessage request{ECHO_ID};
            PlainMessage response{ECHO_ID};
            char payload[64] = {0};
            char rsp[64] = {0};
        };
        std::atomic<uint64_t> done{0};
        std::atomic<int> inFlight{0};
        auto end = Clock::now() + std::chrono::seconds(2);
        auto start = Clock::now();
        while (Clock::now() < end) {
            if (inFlight.load() >= WINDOW) {
                std::this_thread::yield();
                continue;
            }
            auto *s = new Slot();
            s->ctx.mTimeout = timeout;
            s->request.Bl().emplace_back(s->payload, sizeof(s->payload));
            s->response.Bl().emplace_back(s->rsp, sizeof(s->rsp));
            inFlight++;
            Callback *cb = NewCallback([s, &done, &inFlight]() {
                done++;
                inFlight--;
                delete s;
            });
            if (!client.Call(&s->ctx, &s->request, &s->response, cb)) {
                delete cb;
                delete s;
                inFlight--;
            }
        }
        while (inFlight.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("  %-12s %10.0f\n", timeout < 0 ? "no time-out" : "time-out", static_cast<double>(done.load()) / seconds);
    }
}

int Measure(const char *self)
{
    uint16_t port = FreePort();
    ryx::test::ChildProcess server;
    if (!server.Launch({self, "server", std::to_string(port)}) || !server.WaitLine("READY", 20000)) {
        std::printf("server did not start\n");
        return 1;
    }
    Client client("127.0.0.1", port);
    if (!client.Connect()) {
        std::printf("connect failed\n");
        return 1;
    }
    auto lat = PerftestFinal("tag_lat", 64, 100000);
    double perftestRtt = lat.size() >= 2 ? 2 * lat[1] : 0;  // tag_lat reports half a round trip
    std::printf("perftest tag_lat 64 B: %.2f us half round trip\n", perftestRtt / 2);
    MeasureRoundTrips(client, perftestRtt);
    MeasureRates("127.0.0.1", port);
    MeasureThroughput(client);
    MeasureAsync(client);
    return 0;
}

int Serve(uint16_t port)
{
    Server server("127.0.0.1", port);
    server.AddService(std::make_shared<BenchService>(&server, ECHO_ID));
    server.AddService(std::make_shared<BenchService>(&server, BLOB_ID));
    if (!server.Start()) {
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    while (true) {
        pause();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == "server") {
        return Serve(static_cast<uint16_t>(std::atoi(argv[2])));
    }
    if (argc >= 2 && std::string(argv[1]) == "measure") {
        return Measure(argv[0]);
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
        int code = ryx::test::WaitExit(ryx::test::SpawnProcess({argv[0], "measure"}));
        rc |= code < 0 ? 1 : code;
    }
    return rc;
}
