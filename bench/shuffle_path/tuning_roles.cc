#include "shuffle_path/tuning_roles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "tools/cluster/job_demo/tuning_client.h"

namespace ryx::bench::shuffle {

namespace {

using common::Ref;
using tools::StageRun;
using tools::TuningClient;
using tuning::InferIdentification;
using tuning::InferResult;
using tuning::RegisterResult;
using tuning::TuningCommonInfo;

constexpr const char *FIELD = "shuffle_path";
constexpr uint64_t MIB = 1ULL << 20;
// A partition should take 64 MiB or a million records.
constexpr uint64_t EXECUTION_SIZE = 64 * MIB;
constexpr int64_t SPILL_THRESHOLD = 1000000;

// The recorded queries: stages per run and runs kept, 10,000 stage records
// in all. Long-lived daily jobs with many stages and many runs, and
// smaller, younger ones.
struct QueryShape {
    uint32_t stages;
    uint32_t runs;
};
constexpr QueryShape QUERIES[] = {{20, 200}, {10, 200}, {16, 100}, {8, 100}, {12, 50},
                                  {6, 50},   {4, 50},   {5, 40},   {3, 50},  {3, 50}};

uint64_t Mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// 0.75 to 1.25, fixed by its seeds: runs of a stage vary around its size.
double Jitter(uint64_t a, uint64_t b, uint64_t c)
{
    return 0.75 + static_cast<double>(Mix(a * 1000003 + b * 1009 + c) % 1000) / 2000.0;
}

// A stage's typical shuffle output: 64 MiB to 8 GiB.
uint64_t StageBase(uint32_t query, uint32_t stage)
{
    return (64 * MIB) << ((query * 3 + stage) % 8);
}

std::string StageName(uint32_t stage)
{
    return "stage" + std::to_string(stage);
}

std::string QueryName(const std::string &tag, uint32_t query)
{
    char text[64];
    std::snprintf(text, sizeof(text), "pq%sn%02u", tag.c_str(), query);
    return text;
}

// Application names of one length, so every process asks in as many bytes.
std::string AppName(const char *kind, const std::string &tag, uint32_t number)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%s%sr%04u", kind, tag.c_str(), number);
    return text;
}

// One run of a query: every stage's shuffle output; a stage depends on the
// stage before it and is its own workgroup, as a chain of stages reports.
std::vector<StageRun> RunOf(uint32_t query, uint32_t run)
{
    std::vector<StageRun> stages;
    for (uint32_t s = 0; s < QUERIES[query].stages; ++s) {
        const double base = static_cast<double>(StageBase(query, s));
        StageRun stage;
        stage.stage = StageName(s);
        stage.dataSize = static_cast<uint64_t>(base * Jitter(query, s, run));
        stage.upstreamDataSize = static_cast<uint64_t>(base * 1.5 * Jitter(query, run, s));
        stage.recordsWritten = stage.dataSize / (80 + (query + s) % 5 * 40);
        stage.dependents = s == 0 ? "" : StageName(s - 1);
        stage.workgroup = StageName(s);
        stages.push_back(stage);
    }
    return stages;
}

// The questions an engine's driver asks at a run's start: the query's
// partition number once, and each stage's from its own history and from
// the stage it depends on. In a fixed mixed order.
struct Question {
    uint32_t query;
    const char *type;
    uint32_t stage;
};

std::vector<Question> Questions()
{
    std::vector<Question> questions;
    for (uint32_t q = 0; q < sizeof(QUERIES) / sizeof(QUERIES[0]); ++q) {
        questions.push_back({q, "GLOBAL_PARTITION_NUM", 0});
        for (uint32_t s = 0; s < QUERIES[q].stages; ++s) {
            questions.push_back({q, "ADAPTIVE_PARTITION_NUM", s});
            if (s > 0) {
                questions.push_back({q, "RELATION_PARTITION", s});
            }
        }
    }
    std::shuffle(questions.begin(), questions.end(), std::mt19937(64));
    return questions;
}

Ref<InferIdentification> Ask(const Question &question, const std::string &tag, const std::string &app)
{
    // This run reads a fifth more input than the history's typical run.
    auto upstream = static_cast<uint64_t>(static_cast<double>(StageBase(question.query, question.stage)) * 1.5 * 1.2);
    return tools::PartitionQuestion({FIELD, app, QueryName(tag, question.query)}, question.type,
                                    StageName(question.stage), EXECUTION_SIZE, upstream, SPILL_THRESHOLD);
}

// What each question moves and what it was answered, as the recording role
// found: the request's bytes (version word and message), the reply's
// (result word and message) and the partition number.
struct Exchange {
    uint32_t request = 0;
    uint32_t reply = 0;
    std::string answer;
};

std::string ExchangeFile(const RoleArgs &args)
{
    return args.files + "/questions";
}

bool ReadExchanges(const RoleArgs &args, std::vector<Exchange> &exchanges)
{
    std::ifstream in(ExchangeFile(args));
    Exchange exchange;
    while (in >> exchange.request >> exchange.reply >> exchange.answer) {
        exchanges.push_back(exchange);
    }
    return !exchanges.empty() && exchanges.size() == Questions().size();
}

std::string LatencyFile(const std::string &scratch, const std::string &name, uint32_t index)
{
    return scratch + "/latency." + name + "." + std::to_string(index);
}

void WriteLatencies(const RoleArgs &args, const std::string &name, const std::vector<double> &us)
{
    std::string path = LatencyFile(args.scratch, name, args.index);
    {
        std::ofstream out(path + ".tmp");
        for (double value : us) {
            out << value << "\n";
        }
    }
    std::filesystem::rename(path + ".tmp", path);
}

// The library opened from the node's tree and started; "" or why not.
std::string StartClient(TuningClient &client)
{
    std::string why;
    if (!client.Open(&why)) {
        return why;
    }
    const char *home = std::getenv("RYX_HOME");
    uint32_t rc = client.initialize(home != nullptr ? home : "");
    return rc == 0 ? "" : "initialize: " + std::to_string(rc) + " " + client.LastError();
}

// Registers app for every query; "" or why not (also when one has no history).
std::string RegisterAll(const TuningClient &client, const std::string &tag, const std::string &app)
{
    for (uint32_t q = 0; q < sizeof(QUERIES) / sizeof(QUERIES[0]); ++q) {
        Ref<RegisterResult> registered(new RegisterResult());
        uint32_t rc = client.registerHistory({FIELD, app, QueryName(tag, q)}, 0, registered);
        if (rc != 0 || registered->mResult["existHistory"] != "true") {
            return "registering " + QueryName(tag, q) + ": " + std::to_string(rc) + " " + client.LastError() +
                   " (existHistory '" + registered->mResult["existHistory"] + "')";
        }
    }
    return "";
}

void UnregisterAll(const TuningClient &client, const std::string &tag, const std::string &app)
{
    for (uint32_t q = 0; q < sizeof(QUERIES) / sizeof(QUERIES[0]); ++q) {
        (void)client.unregisterHistory({FIELD, app, QueryName(tag, q)}, true);
    }
}

// The partition number of an answer; "" when it holds none.
std::string AnswerOf(const Ref<InferResult> &answer)
{
    auto found = answer->mResult.find("partitionNum");
    return answer->mResult.size() == 1 && found != answer->mResult.end() ? found->second : "";
}

// Each of n calls once untimed, then after the benchmark's go args.records
// calls in the same order, each timed alone into us. "" or which call failed.
template <typename Call>
std::string TimeCalls(const RoleArgs &args, const std::string &name, size_t n, const Call &call, RoleResult &result,
                      std::vector<double> &us)
{
    for (size_t i = 0; i < n; ++i) {
        if (!call(i)) {
            return "untimed call " + std::to_string(i) + " failed";
        }
    }
    us.reserve(args.records);
    ReadyAndWait(args, name);
    result.startNs = NowNs();
    for (uint64_t i = 0; i < args.records; ++i) {
        int64_t start = NowNs();
        if (!call(i % n)) {
            return "call " + std::to_string(i) + " failed";
        }
        us.push_back(static_cast<double>(NowNs() - start) / 1e3);
    }
    result.endNs = NowNs();
    result.records = args.records;
    return "";
}

// The history: each query's runs recorded as its applications would,
// oldest run first over all queries. Then every question asked once, the
// bytes it moves and its answer left for the other roles.
int TuningRecord(const RoleArgs &args, const std::string &name)
{
    TuningClient client;
    std::string why = StartClient(client);
    if (!why.empty()) {
        return Fail(name, why);
    }
    ReadyAndWait(args, name);
    RoleResult result;
    result.startNs = NowNs();
    uint32_t most = 0;
    for (const auto &shape : QUERIES) {
        most = std::max(most, shape.runs);
    }
    uint32_t records = 0;
    for (uint32_t run = 0; run < most; ++run) {
        for (uint32_t q = 0; q < sizeof(QUERIES) / sizeof(QUERIES[0]); ++q) {
            if (run >= QUERIES[q].runs) {
                continue;
            }
            std::string what;
            std::vector<StageRun> stages = RunOf(q, run);
            uint32_t rc = tools::RecordRun(client, {FIELD, AppName("run", args.extra, run), QueryName(args.extra, q)},
                                           stages, &what);
            if (rc != 0) {
                return Fail(name, what + ": " + std::to_string(rc) + " " + client.LastError());
            }
            records += static_cast<uint32_t>(stages.size());
        }
    }
    if (records != TUNING_RECORDS) {
        return Fail(name, "recorded " + std::to_string(records) + " stage records");
    }
    const std::string app = AppName("ask", args.extra, 0);
    why = RegisterAll(client, args.extra, app);
    if (!why.empty()) {
        return Fail(name, why);
    }
    std::ofstream out(ExchangeFile(args));
    for (const Question &question : Questions()) {
        Ref<InferIdentification> ask = Ask(question, args.extra, app);
        Ref<InferResult> answer(new InferResult());
        uint32_t rc = client.infer(ask, answer);
        std::string got = AnswerOf(answer);
        if (rc != 0 || got.empty()) {
            return Fail(name, std::string("asking ") + question.type + " of " + QueryName(args.extra, question.query) +
                                  " " + StageName(question.stage) + ": " + std::to_string(rc) + " " +
                                  client.LastError());
        }
        // The bytes on the wire: the request behind its version word, the
        // reply behind its result word.
        Ref<InferIdentification> sized = Ask(question, args.extra, app);
        (void)sized->Serialize();
        uint32_t request = 2 + static_cast<uint32_t>(sized->SerializedDataSize());
        (void)answer->Serialize();
        uint32_t reply = 4 + static_cast<uint32_t>(answer->SerializedDataSize());
        out << request << " " << reply << " " << got << "\n";
    }
    out.close();
    UnregisterAll(client, args.extra, app);
    result.endNs = NowNs();
    result.records = records;
    return Leave(args, name, result);
}

// The engine's driver asking: every query registered by an application of
// its own (its history loaded), each question once untimed, then
// args.records questions in the same order, timed one by one. Every
// answer must be the one the recording role got.
int TuningInfer(const RoleArgs &args, const std::string &name)
{
    std::vector<Exchange> exchanges;
    if (!ReadExchanges(args, exchanges)) {
        return Fail(name, "no questions in " + ExchangeFile(args));
    }
    TuningClient client;
    std::string why = StartClient(client);
    if (!why.empty()) {
        return Fail(name, why);
    }
    const std::string app = AppName("ask", args.extra, args.shuffle);
    why = RegisterAll(client, args.extra, app);
    if (!why.empty()) {
        return Fail(name, why);
    }
    std::vector<Question> questions = Questions();
    std::vector<Ref<InferIdentification>> asks;
    for (const Question &question : questions) {
        asks.push_back(Ask(question, args.extra, app));
    }
    auto askOne = [&](size_t i) {
        Ref<InferResult> answer(new InferResult());
        uint32_t rc = client.infer(asks[i], answer);
        return rc == 0 && AnswerOf(answer) == exchanges[i].answer;
    };
    RoleResult result;
    std::vector<double> us;
    why = TimeCalls(args, name, asks.size(), askOne, result, us);
    if (!why.empty()) {
        return Fail(name, why + ": " + client.LastError());
    }
    UnregisterAll(client, args.extra, app);
    WriteLatencies(args, name, us);
    return Leave(args, name, result);
}

// All of size bytes sent (or received); false when the peer is gone.
bool Move(int fd, char *data, size_t size, bool sending)
{
    while (size > 0) {
        ssize_t n = sending ? send(fd, data, size, MSG_NOSIGNAL) : recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void NoDelay(int fd)
{
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The baseline's server: on args.extra (an address of this namespace),
// one connection at a time; each request begins with its own length and
// the reply's (two 32-bit words), and is answered with that many bytes. It
// ends when the benchmark that started it is gone.
int TuningEcho(const RoleArgs &args, const std::string &name)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (listener < 0 || inet_pton(AF_INET, args.extra.c_str(), &address.sin_addr) != 1 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) {
        return Fail(name, "cannot listen on " + args.extra + ": " + std::strerror(errno));
    }
    socklen_t length = sizeof(address);
    (void)getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    {
        std::ofstream(args.scratch + "/echo.port.tmp") << ntohs(address.sin_port) << "\n";
    }
    std::filesystem::rename(args.scratch + "/echo.port.tmp", args.scratch + "/echo.port");
    const pid_t parent = getppid();
    std::vector<char> buffer(1 << 16);
    while (getppid() == parent) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 1000) <= 0) {
            continue;
        }
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        NoDelay(fd);
        uint32_t words[2] = {0, 0};
        while (Move(fd, reinterpret_cast<char *>(words), sizeof(words), false) && words[0] >= sizeof(words) &&
               words[0] <= buffer.size() && words[1] <= buffer.size() &&
               Move(fd, buffer.data(), words[0] - sizeof(words), false) && Move(fd, buffer.data(), words[1], true)) {
        }
        close(fd);
    }
    return 0;
}

// The baseline's client: the same requests and replies in bytes, in the
// same order, over one TCP connection to the echo (args.extra
// "ADDRESS:PORT"): each question's bytes once untimed, then args.records
// round trips timed one by one.
int TuningTcp(const RoleArgs &args, const std::string &name)
{
    std::vector<Exchange> exchanges;
    if (!ReadExchanges(args, exchanges)) {
        return Fail(name, "no questions in " + ExchangeFile(args));
    }
    size_t colon = args.extra.find(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (colon == std::string::npos || fd < 0 ||
        inet_pton(AF_INET, args.extra.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        return Fail(name, "no address in '" + args.extra + "'");
    }
    address.sin_port = htons(static_cast<uint16_t>(std::stoul(args.extra.substr(colon + 1))));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        return Fail(name, "cannot connect to " + args.extra + ": " + std::strerror(errno));
    }
    NoDelay(fd);
    std::vector<char> request(1 << 16, 'q');
    std::vector<char> reply(1 << 16);
    auto roundTrip = [&](size_t i) {
        uint32_t words[2] = {exchanges[i].request, exchanges[i].reply};
        std::memcpy(request.data(), words, sizeof(words));
        return Move(fd, request.data(), words[0], true) && Move(fd, reply.data(), words[1], false);
    };
    RoleResult result;
    std::vector<double> us;
    std::string why = TimeCalls(args, name, exchanges.size(), roundTrip, result, us);
    if (!why.empty()) {
        return Fail(name, why + ": the echo did not answer");
    }
    close(fd);
    WriteLatencies(args, name, us);
    return Leave(args, name, result);
}

struct Role {
    const char *name;
    RoleBody body;
};
const Role ROLES[] = {{"tuning-record", TuningRecord},
                      {"tuning-infer", TuningInfer},
                      {"tuning-echo", TuningEcho},
                      {"tuning-tcp", TuningTcp}};

}  // namespace

RoleBody FindTuningRole(const std::string &name)
{
    for (const auto &role : ROLES) {
        if (name == role.name) {
            return role.body;
        }
    }
    return nullptr;
}

std::vector<double> ReadLatencies(const std::string &scratch, const std::string &name, uint32_t index)
{
    std::vector<double> us;
    std::ifstream in(LatencyFile(scratch, name, index));
    for (double value = 0; in >> value;) {
        us.push_back(value);
    }
    return us;
}

uint16_t EchoPort(const std::string &scratch)
{
    unsigned port = 0;
    std::ifstream(scratch + "/echo.port") >> port;
    return static_cast<uint16_t>(port);
}

}  // namespace ryx::bench::shuffle
