// tuning_service: the tuning service against baselines measured in the same
// run.
// In process (ours' time / baseline's):
//   - the server's REPORT checks plus HistoryManager::RecordMetrics for
//     10^4 and 10^6 metrics, against TuningMetrics::Deserialize of the same
//     bytes;
//   - each algorithm's three steps over 10, 1,000 and 100,000 records,
//     against a strtod loop over the same metric texts.
// Loopback (meta_service_node processes with the tuning service on
// 127.0.0.1-3, UCX over tcp on lo, security off, ZooKeeper from
// RYX_TEST_ZK_HOSTS; skipped without it): HEART_BEAT, a 100-entry REPORT
// and an INFER over a 1,000-record history from 1 and 8 threads, on a
// leader alone and with two followers, as p50/p99 (us) and requests/s.
// The baseline is a SecuredServer in a process of its own whose services
// parse the same request and answer an empty reply. Printed: each opcode /
// baseline, and with followers / leader alone.
//   tuning_service [ROUNDS]      rounds of each row (default 3)
//   tuning_service echo PORT     the baseline server
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/secured/ucx/secured_server.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/rpc_service.h"
#include "support/bench_common.h"
#include "tuning/message/tuning_message.h"
#include "tuning/message/tuning_metrics.h"
#include "tuning/meta/history/history_manager.h"
#include "tuning/meta/inference/model/inference_algorithm_factory.h"
#include "tuning/rpc/tuning_opcodes.h"

// Returns the absolute path of the running executable by reading the /proc/self/exe link, or an
// empty string when readlink fails; the buffer keeps one byte spare and the string is built from
// the returned length, because readlink does not add a terminator.
static std::string BenchSelfPath()
{
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
// Defined ahead of the fixture and peer-process headers, so any use of PEER_PROGRAM in them
// expands to a call of BenchSelfPath; main's "echo" branch is what lets this same binary also act
// as the baseline server.
#define PEER_PROGRAM BenchSelfPath()
#include "quarn/meta/meta_node_fixture.h"
#include "support/peer_process.h"
#include "support/bench_args.h"

namespace {

using ryx::bench::Measure;
using ryx::bench::Row;
using ryx::bench::Sample;
using ryx::common::Ref;
using namespace ryx::tuning;

// ---------------------------------------------------------------- in process

template <typename Ours, typename Base>
void TimeRow(const std::string &name, int rounds, int calls, Ours ours, Base base)
{
    // The fields after the name and unit are the per-round values of ours, the baseline and their
    // ratio, filled below and then printed once.
    Row row{name, "us", {}, {}, {}, ""};
    // Each round times both sides with the same number of calls and keeps the median per-call
    // microseconds. The ratio is ours over the baseline, for example 30 us against 10 us gives
    // 3.0, and it is 0 when the baseline median is 0 so nothing is divided by zero.
    for (int round = 0; round < rounds; ++round) {
        double o = ryx::bench::Median(Measure(1, calls, [&](int) { ours(); }).us);
        double b = ryx::bench::Median(Measure(1, calls, [&](int) { base(); }).us);
        row.ours.push_back(o);
        row.base.push_back(b);
        row.ratio.push_back(b > 0 ? o / b : 0);
    }
    ryx::bench::PrintRow(row);
}

// Repeats the server's REPORT input checks against a report already in memory: at most 10^6
// entries, then each key and value, then the type and the ident. The loop condition stops at the
// first entry that fails, and an entry that fails skips the type and ident checks.
bool ReportChecks(const TuningMetrics &metrics)
{
    const auto &info = metrics.mMetricsInfo;
    bool accepted = static_cast<double>(info.metrics.size()) <= 1000000.0;
    for (auto it = info.metrics.begin(); accepted && it != info.metrics.end(); ++it) {
        accepted = ryx::common::CheckInputWithCharPtr(it->first, false, false) == 0 &&
                   ryx::common::CheckInputWithCharPtr(it->second, true, true) == 0;
    }
    return accepted && ryx::common::CheckInputWithCharPtr(info.metricsType, false, false) == 0 &&
           ryx::common::CheckInputWithCharPtr(info.metricsIdent, false, true) == 0;
}

void InProcess(int rounds)
{
    ryx::bench::PrintHeader("tuning_service in process: ours' time / baseline's");
    // One manager and cache serve every row. The cache is attached before Initialize runs, and
    // both results are ignored because only timing matters here.
    Ref<HistoryManager> manager(new HistoryManager("f_a_q", "local"));
    manager->mHistoryCache = Ref<HistoryCache>(new HistoryCache());
    (void)manager->mHistoryCache->Initialize();
    for (int entries : {10000, 1000000}) {
        Ref<TuningMetrics> report(new TuningMetrics());
        // The fourth field is left empty and the type and ident are "shuffle" and "s1". The
        // entries below use keys "m0".."m<n-1>" and values such as "7.5", so every value is
        // numeric text.
        report->mMetricsInfo = TuningMetricsInfo{"f", "a", "q", "", "shuffle", "s1", {}};
        for (int i = 0; i < entries; ++i) {
            report->mMetricsInfo.metrics["m" + std::to_string(i)] = std::to_string(i) + ".5";
        }
        (void)report->Serialize();
        std::string bytes(reinterpret_cast<const char *>(report->SerializedData()), report->SerializedDataSize());
        // The 10^6-entry row uses 2 calls per round and the 10^4 row uses 20, which keeps the
        // large row's run time bounded.
        TimeRow(
            "report checks + RecordMetrics, " + std::to_string(entries) + " metrics", rounds, entries > 10000 ? 2 : 20,
            [&] {
                // The history is cleared after every call, whether or not the checks passed, so
                // each RecordMetrics starts from an empty in-memory history for "f_a_q" and later
                // calls do not time a growing map.
                if (ReportChecks(*report)) {
                    (void)manager->RecordMetrics(report);
                }
                (void)manager->ClearMemoryHistory("f_a_q");
            },
            [&] {
                // A fresh message is built and fed the raw bytes on every call, so the baseline's
                // time includes its allocation as well as Deserialize.
                Ref<TuningMetrics> decoded(new TuningMetrics());
                (void)decoded->SetInputRawData(&bytes[0], static_cast<uint32_t>(bytes.size()), false);
                (void)decoded->Deserialize();
            });
    }
    // The same runtime parameters go to every algorithm and every record count, so the rows differ
    // only in algorithm and history size.
    const StringMap params = {{"executionSize", "100"},
                              {"partitionRatio", "1"},
                              {"upstreamDataSize", "200"},
                              {"elementSpillThreshold", "1000"}};
    for (int records : {10, 1000, 100000}) {
        // All records sit under the single ident "s1", the same ident each inference request
        // names, so CollectHistory sees every record.
        Ref<MetricsHistoryCache> history(new MetricsHistoryCache());
        std::vector<std::string> texts;
        for (int i = 0; i < records; ++i) {
            Ref<TuningMetrics> record(new TuningMetrics());
            record->mMetricsInfo.metricsType = "shuffle";
            record->mMetricsInfo.metricsIdent = "s1";
            record->mMetricsInfo.metrics = {{"dataSize", std::to_string(1000 + i)},
                                            {"upstreamDataSize", "100"},
                                            {"shuffleRecordsWritten", "50000"},
                                            {"dependents", "s1"},
                                            {"workgroup", "s1"}};
            // The three numeric metrics of each record feed the baseline, so it parses three texts
            // per record: 1,000 records give 3,000 strtod calls per timed call.
            for (const char *name : {"dataSize", "upstreamDataSize", "shuffleRecordsWritten"}) {
                texts.push_back(record->mMetricsInfo.metrics[name]);
            }
            history->mMetrics["s1"].push_back(record);
        }
        // Each of the three algorithm types gets its own row against the same strtod loop over the
        // same history.
        for (const char *type : {"ADAPTIVE_PARTITION_NUM", "GLOBAL_PARTITION_NUM", "RELATION_PARTITION"}) {
            Ref<InferIdentification> request(new InferIdentification());
            request->mInferInfo = TuningInferInfo{"f", "a", "q", type, "s1", params};
            // Histories above 1,000 records get 5 calls per round and the smaller ones get 50.
            TimeRow(
                std::string(type) + ", " + std::to_string(records) + " records", rounds, records > 1000 ? 5 : 50,
                [&] {
                    // The factory is called inside the timed lambda, so creating the algorithm
                    // counts toward every call, followed by its three steps in order.
                    auto algorithm = InferenceAlgorithmFactory::Create(type, request);
                    StringMap result;
                    (void)algorithm->InitRuntimeParams(params);
                    (void)algorithm->CollectHistory(history);
                    (void)algorithm->Infer(result);
                },
                [&] {
                    double sum = 0;
                    for (const auto &text : texts) {
                        sum += std::strtod(text.c_str(), nullptr);
                    }
                    // Every text is a non-negative number, so this branch does not print. Its only
                    // role is to make the sum a value that is used.
                    if (sum < 0) {
                        std::printf("%f\n", sum);
                    }
                });
        }
    }
}

// ------------------------------------------------------------------ loopback

// The baseline: parses each request into its message and answers empty.
int RunEcho(uint16_t port)
{
    // Reads the configuration under RYX_HOME, which main exports before it starts this process.
    ryx::common::Configuration::GetInstance(std::string(getenv("RYX_HOME")) + "/conf/ryx.conf");
    auto *server = new ryx::rpc::SecuredServer("127.0.0.9", port, {}, false, false, false);
    // Registers one service per opcode. Each request is parsed into a new message from make(), and
    // an empty reply goes back only when parsing returns RYX_OK, so a request that fails to parse
    // gets no answer.
    auto add = [server](uint16_t opcode, std::function<Ref<ryx::common::BaseMessage>()> make) {
        server->AddService(std::make_shared<ryx::common::RpcService>(
            opcode,
            [opcode, make](std::shared_ptr<ryx::rpc::ServerContext> ctx, std::shared_ptr<ryx::rpc::Message> request) {
                if (ryx::common::RpcEngine::ParseRequest(opcode, ctx, request, make()) == ryx::common::RYX_OK) {
                    (void)ryx::common::RpcEngine::SyncRpcReply(opcode, ctx, 0, nullptr, 0, 0);
                }
            }));
    };
    add(TUNING_HEART_BEAT, [] { return Ref<ryx::common::BaseMessage>(new ryx::common::HeartBeatMessage()); });
    add(REPORT_TUNING_METRICS, [] { return Ref<ryx::common::BaseMessage>(new TuningMetrics()); });
    add(INFER_BY_HISTORY, [] { return Ref<ryx::common::BaseMessage>(new InferIdentification()); });
    // Returns 1 if either Initialize or Start fails, and Start is not tried after a failed
    // Initialize.
    if (!server->Initialize({}) || !server->Start()) {
        return 1;
    }
    // The readiness line with the pid. It is flushed at once, because stdout is fully buffered
    // when it is not a terminal.
    std::printf("READY %d\n", getpid());
    std::fflush(stdout);
    // The server threads do the work, so the main thread sleeps in pause until a signal ends the
    // process.
    while (true) {
        pause();
    }
}

// One request kind of the loopback rows. request is called once per RPC to build a fresh message,
// and reply may be empty, in which case the call passes the null message as its reply.
struct Shape {
    std::string name;
    uint16_t opcode;
    std::function<Ref<ryx::common::BaseMessage>()> request;
    std::function<Ref<ryx::common::BaseMessage>()> reply;
};

// Builds a report whose first three metrics are fixed, with the rest filled up to entries in
// total. For example, 100 gives 97 extra "m3".."m99" entries, and 3 or less gives only the fixed
// three.
Ref<ryx::common::BaseMessage> Report(const std::string &ident, int entries)
{
    Ref<TuningMetrics> report(new TuningMetrics());
    report->mMetricsInfo = TuningMetricsInfo{"f", "a", "q", "", "shuffle", ident, {}};
    report->mMetricsInfo.metrics = {
        {"dataSize", "1000"}, {"upstreamDataSize", "100"}, {"shuffleRecordsWritten", "50000"}};
    for (int i = 3; i < entries; ++i) {
        report->mMetricsInfo.metrics["m" + std::to_string(i)] = std::to_string(i);
    }
    return report;
}

// The infer shape asks about "s1", the ident Loopback fills with 1,000 records, while the timed
// reports use "s2". Because of that, the REPORT rows never change the history that the INFER rows
// read.
std::vector<Shape> Shapes()
{
    return {
        {"heart beat", TUNING_HEART_BEAT,
         [] { return Ref<ryx::common::BaseMessage>(new ryx::common::HeartBeatMessage("f_a_q", 1, "p1", "", true)); },
         nullptr},
        {"report 100", REPORT_TUNING_METRICS, [] { return Report("s2", 100); }, nullptr},
        {"infer 1000", INFER_BY_HISTORY,
         [] {
             Ref<InferIdentification> infer(new InferIdentification());
             infer->mInferInfo = TuningInferInfo{"f",
                                                 "a",
                                                 "q",
                                                 "ADAPTIVE_PARTITION_NUM",
                                                 "s1",
                                                 {{"executionSize", "100"},
                                                  {"partitionRatio", "1"},
                                                  {"upstreamDataSize", "200"},
                                                  {"elementSpillThreshold", "1000"}}};
             return Ref<ryx::common::BaseMessage>(infer);
         },
         [] { return Ref<ryx::common::BaseMessage>(new InferResult()); }},
    };
}

// Sends a request carrying the common info and the success flag. Only SQL_HISTORY_REGISTER
// supplies a RegisterResult to receive the reply, and the other opcode passes the null message.
// The SyncRpcCall status is returned, and callers treat anything other than 0 as failure.
uint32_t Registration(const Ref<ryx::common::RpcEngine> &client, uint16_t opcode, bool success)
{
    Ref<TuningSqlMessage> message(new TuningSqlMessage());
    message->mCommonInfo = {"f", "a", "q"};
    message->mIsSuccess = success;
    Ref<RegisterResult> result(new RegisterResult());
    return client->SyncRpcCall(
        opcode, message,
        opcode == SQL_HISTORY_REGISTER ? Ref<ryx::common::BaseMessage>(result) : ryx::common::BaseMessage::gNullPtr, 0);
}

// The rows of one group; ratios against the echo server per row.
bool Loopback(int followers, uint16_t echoPort, int rounds, std::map<std::string, double> &p50s)
{
    // The root is unique per pid and per follower count, so the leader-alone group and the
    // two-follower group never share a ZooKeeper path.
    std::string root = "/ryx_tuning_bench_" + std::to_string(getpid()) + "_" + std::to_string(followers);
    ryx::test::ZkRawClient(ryx::test::ZkHosts(), ryx::test::kZkLibDir).Create(root);
    ryx::test::MetaNodeGroup group;
    ryx::test::MetaNodeOptions options;
    options.tuning = true;
    // Starts one leader plus the given number of followers, with the tuning service enabled on
    // each.
    if (!group.Start(ryx::test::ZkHosts() + root, static_cast<size_t>(1 + followers), options)) {
        std::fprintf(stderr, "tuning_service: %d follower(s) did not start\n", followers);
        return false;
    }
    std::vector<Ref<ryx::common::RpcEngine>> ours;
    std::vector<Ref<ryx::common::RpcEngine>> echo;
    // Eight client pairs, one per thread index Measure can pass (0..7). Thread t always uses
    // ours[t] and echo[t], so no two threads share an engine.
    for (int t = 0; t < 8; ++t) {
        Ref<ryx::common::RpcEngine> o(new ryx::common::RpcEngine());
        Ref<ryx::common::RpcEngine> e(new ryx::common::RpcEngine());
        if (o->Initialize(group.Leader().mAddress, group.Leader().mTuningPort, 60000, false, false, {}) != 0 ||
            e->Initialize("127.0.0.9", echoPort, 60000, false, false, {}) != 0) {
            std::fprintf(stderr, "tuning_service: no client\n");
            return false;
        }
        ours.push_back(o);
        echo.push_back(e);
    }
    // A history of 1,000 records of s1, loaded by the second registration.
    if (Registration(ours[0], SQL_HISTORY_REGISTER, false) != 0) {
        return false;
    }
    // Each of these 1,000 reports adds one three-metric record for "s1". Their statuses are
    // ignored.
    for (int i = 0; i < 1000; ++i) {
        (void)ours[0]->SyncRpcCall(REPORT_TUNING_METRICS, Report("s1", 3), ryx::common::BaseMessage::gNullPtr, 0);
    }
    if (Registration(ours[0], SQL_HISTORY_UNREGISTER, true) != 0 ||
        Registration(ours[0], SQL_HISTORY_REGISTER, false) != 0) {
        return false;
    }
    ryx::bench::PrintHeader("tuning_service: leader and " + std::to_string(followers) +
                            " follower(s), baseline parse-only server (tcp on lo)");
    // Each shape is measured with 1 and then 8 threads.
    for (const Shape &shape : Shapes()) {
        for (int threads : {1, 8}) {
            std::string name = shape.name + ", " + std::to_string(threads) + " thread(s)";
            Row p50{name + ", p50", "us", {}, {}, {}, ""};
            Row p99{name + ", p99", "us", {}, {}, {}, ""};
            Row rate{name, "req/s", {}, {}, {}, ""};
            for (int round = 0; round < rounds; ++round) {
                auto call = [&](std::vector<Ref<ryx::common::RpcEngine>> &clients) {
                    // 200 / threads calls per thread, so 1 thread makes 200 calls and 8 threads
                    // make 25 each, which keeps the total at 200 either way.
                    return Measure(threads, 200 / threads, [&](int t) {
                        // A fresh reply and a fresh request are built on every call, and their
                        // construction falls inside the timed section on both sides.
                        Ref<ryx::common::BaseMessage> reply =
                            shape.reply ? shape.reply() : ryx::common::BaseMessage::gNullPtr;
                        (void)clients[static_cast<size_t>(t)]->SyncRpcCall(shape.opcode, shape.request(), reply, 0);
                    });
                };
                // Within a round the tuning service is always measured before the baseline.
                Sample o = call(ours);
                Sample b = call(echo);
                auto add = [](Row &row, double x, double y) {
                    row.ours.push_back(x);
                    row.base.push_back(y);
                    row.ratio.push_back(y > 0 ? x / y : 0);
                };
                add(p50, ryx::bench::Median(o.us), ryx::bench::Median(b.us));
                add(p99, ryx::bench::Percentile(o.us, 0.99), ryx::bench::Percentile(b.us, 0.99));
                // Requests per second is samples divided by the measured seconds: 200 calls in 0.5
                // s give 400 req/s.
                add(rate, static_cast<double>(o.us.size()) / o.seconds, static_cast<double>(b.us.size()) / b.seconds);
            }
            ryx::bench::PrintRow(p50);
            ryx::bench::PrintRow(p99);
            ryx::bench::PrintRow(rate);
            // Keyed by the row name plus the follower count, for example "heart beat, 1 thread(s),
            // 0". The value is the median of the rounds' own p50s, which main pairs up at the end.
            p50s[name + ", " + std::to_string(followers)] = ryx::bench::Median(p50.ours);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    // Echo mode needs exactly two arguments, and the port text goes through atoi and is truncated
    // to 16 bits.
    if (argc == 3 && std::string(argv[1]) == "echo") {
        return RunEcho(static_cast<uint16_t>(std::atoi(argv[2])));
    }
    const ryx::bench::Usage usage("tuning_service [ROUNDS]",
                                  "The tuning service in process against a strtod loop, and on a leader with zero\nor "
                                  "two followers against a parse-only server (needs RYX_TEST_ZK_HOSTS).");
    // The number of rounds, defaulting to 3.
    int rounds = usage.OnlyNumber(argc, argv, 3);
    InProcess(rounds);
    // The in-process rows always run. The loopback rows need ZooKeeper hosts, and without them the
    // program still exits with 0.
    if (ryx::test::ZkHosts().empty()) {
        std::fprintf(stderr, "tuning_service: RYX_TEST_ZK_HOSTS is not set, loopback rows skipped\n");
        return 0;
    }
    ryx::test::TempDir dir;
    std::string home = dir.Path() + "/home";
    ryx::test::MakeRyxHome(home);
    // Adds the setting that switches the RPC transport to tcp in the temporary home's
    // configuration.
    ryx::test::AddRyxConf(home, {"ryx.quarn.rpc.transport.protocol = tcp"});
    // putenv keeps the pointer it is given rather than a copy, so each entry is a strdup'd string
    // that lives for the rest of the process.
    for (const auto &item : ryx::test::RyxHomeEnv(home)) {
        putenv(strdup(item.c_str()));
    }
    // Loads the temporary home's configuration after the environment is set.
    ryx::common::Configuration::GetInstance(home + "/conf/ryx.conf");
    // The echo server's port is picked here and passed to the child as text.
    uint16_t echoPort = ryx::test::FreePort();
    ryx::test::PeerProcess echoServer;
    if (!echoServer.Start({"echo", std::to_string(echoPort)})) {
        std::fprintf(stderr, "tuning_service: the baseline server did not start\n");
        return 1;
    }
    std::map<std::string, double> p50s;
    // The leader-alone group runs first and the two-follower group second. If either fails to
    // start or set up its history, the program exits with 1.
    for (int followers : {0, 2}) {
        if (!Loopback(followers, echoPort, rounds, p50s)) {
            return 1;
        }
    }
    std::printf("\nwith two followers / leader alone, p50 latency\n");
    for (const auto &[name, value] : p50s) {
        // Only keys ending in ", 0" start a pair. The matching ", 2" key is looked up, and the
        // ratio is printed only when it exists and the leader-alone p50 is above 0: 40 us against
        // 20 us prints 2.00.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ", 0") == 0) {
            auto with = p50s.find(name.substr(0, name.size() - 3) + ", 2");
            if (with != p50s.end() && value > 0) {
                std::printf("  %-60s %8.2f\n", name.substr(0, name.size() - 3).c_str(), with->second / value);
            }
        }
    }
    return 0;
}
