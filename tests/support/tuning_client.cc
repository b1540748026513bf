// Plays the engine's JVM for the tuning client library: loads a copy of
// libryx_tuning.so by its full path, binds its ten functions by name and
// runs one command a line from standard input, answering each with one line
// on standard output. Standard error (the library's log) is joined to
// standard output, so the library's lines arrive in order with the answers.
//
//   tuning_client LIBRARY [NAME=VALUE]...   (environment of the library;
//                                            RYX_HOME and the other install
//                                            variables only when given)
// Texts are percent-encoded ("%20"), "%E" is the empty text, "%N" null (or
// an empty handle); a map is "{}" or "k=v,k=v" with encoded keys and values.
//   init PATH                       -> INIT rc
//   leader                          -> LEADER rc                (GetMetaLeaderIp)
//   version                         -> the record, VERSION rc
//   create TIMEOUT                  -> CREATE 0|1               (an engine made)
//   engine                          -> ENGINE 0|1               (this program's own engine)
//   register F A Q TREATMENT MAP    -> REGISTER rc MAP          (MAP %N: empty handle)
//   unregister F A Q 0|1            -> UNREGISTER rc
//   report F A Q DATETIME TYPE IDENT MAP   -> REPORT rc
//   infer F A Q TYPE IDENT MAP QUERY RESULT -> INFER rc MAP     (QUERY/RESULT 1, or 0 for an empty handle)
//   heartbeat F A Q TYPE NAME CONTENT 0|1  -> HEARTBEAT rc
//   lasterror                       -> LASTERROR text | LASTERROR %N
//   threads N PATH F A QPREFIX      -> THREADS init-rc... register-rc...
//   ylog                            -> YLOG rc                  (starts the log library first)
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util/ref.h"
#include "support/tuning_client_codec.h"
#include "tuning/message/tuning_message.h"
#include "tuning/message/tuning_metrics.h"
#include "tuning/rpc/tuning_info.h"
#include "tuning/rpc/tuning_rpc_engine.h"
#include "ylog.h"

namespace {

using ryx::common::Ref;
using ryx::test::Decode;
using ryx::test::DecodeMap;
using ryx::test::Encode;
using ryx::test::EncodeMap;
using ryx::tuning::InferIdentification;
using ryx::tuning::InferResult;
using ryx::tuning::RegisterResult;
using ryx::tuning::TuningCommonInfo;
using ryx::tuning::TuningMetricsInfo;
using ryx::tuning::TuningRpcEngine;

struct Api {
    uint32_t (*initialize)(const char *) = nullptr;
    const char *(*lastError)() = nullptr;
    int32_t (*version)() = nullptr;
    uint32_t (*registerHistory)(const TuningCommonInfo &, uint8_t, Ref<RegisterResult> &) = nullptr;
    uint32_t (*unregisterHistory)(const TuningCommonInfo &, bool) = nullptr;
    uint32_t (*report)(const TuningMetricsInfo &) = nullptr;
    uint32_t (*infer)(Ref<InferIdentification> &, Ref<InferResult> &) = nullptr;
    uint32_t (*heartBeat)(const TuningCommonInfo &, uint8_t, const char *, const char *, bool) = nullptr;
    uint32_t (*leader)() = nullptr;
    Ref<TuningRpcEngine> (*createInstance)(long, bool) = nullptr;
};

std::mutex gOutLock;

// One whole line in one write, so concurrent log lines never split it.
void Say(const std::string &line)
{
    std::lock_guard<std::mutex> guard(gOutLock);
    std::cout.flush();
    std::string whole = line + "\n";
    (void)!write(STDOUT_FILENO, whole.data(), whole.size());
}

// A text argument: null for "%N".
struct Text {
    bool null = false;
    std::string text;
    const char *Ptr() const { return null ? nullptr : text.c_str(); }
};

Text TextOf(const std::string &token)
{
    return token == "%N" ? Text{true, ""} : Text{false, Decode(token)};
}

template <typename T>
bool Bind(void *library, const char *name, T &fn)
{
    fn = reinterpret_cast<T>(dlsym(library, name));
    if (fn == nullptr) {
        Say(std::string("FAILED missing ") + name);
    }
    return fn != nullptr;
}

void RunThreads(const Api &api, std::vector<std::string> &args)
{
    size_t count = std::strtoul(args[1].c_str(), nullptr, 10);
    std::string path = Decode(args[2]);
    TuningCommonInfo base{Decode(args[3]), Decode(args[4]), Decode(args[5])};
    std::vector<uint32_t> inits(count, 1);
    std::vector<uint32_t> registers(count, 1);
    std::atomic<size_t> waiting{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            // All start together.
            ++waiting;
            while (waiting.load() < count) {
                std::this_thread::yield();
            }
            inits[i] = api.initialize(path.c_str());
            TuningCommonInfo info = base;
            info.queryIdent += std::to_string(i);
            Ref<RegisterResult> result(new RegisterResult());
            registers[i] = api.registerHistory(info, 0, result);
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    std::string line = "THREADS";
    for (uint32_t rc : inits) {
        line += " " + std::to_string(rc);
    }
    for (uint32_t rc : registers) {
        line += " " + std::to_string(rc);
    }
    Say(line);
}

void Run(const Api &api, const std::string &command)
{
    std::istringstream words(command);
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
        args.push_back(word);
    }
    if (args.empty()) {
        return;
    }
    static const std::map<std::string, size_t> ARGUMENTS = {
        {"init", 2},      {"leader", 1},     {"version", 1}, {"create", 2}, {"engine", 1},
        {"register", 6},  {"unregister", 5}, {"report", 8},  {"infer", 9},  {"heartbeat", 8},
        {"lasterror", 1}, {"threads", 6},    {"ylog", 1},
    };
    const std::string &verb = args[0];
    auto known = ARGUMENTS.find(verb);
    if (known == ARGUMENTS.end() || args.size() < known->second) {
        Say("BAD " + command);
        return;
    }
    if (verb == "init") {
        Say("INIT " + std::to_string(api.initialize(TextOf(args[1]).Ptr())));
    } else if (verb == "leader") {
        Say("LEADER " + std::to_string(api.leader()));
    } else if (verb == "version") {
        int32_t count = api.version();
        Say("VERSION " + std::to_string(count));
    } else if (verb == "create") {
        Ref<TuningRpcEngine> engine = api.createInstance(std::strtol(args[1].c_str(), nullptr, 10), true);
        Say(std::string("CREATE ") + (engine ? "1" : "0"));
    } else if (verb == "engine") {
        Say(std::string("ENGINE ") + (TuningRpcEngine::Instance() ? "1" : "0"));
    } else if (verb == "register") {
        Ref<RegisterResult> result;
        if (args[5] != "%N") {
            result = new RegisterResult();
            result->mResult = DecodeMap(args[5]);
        }
        TuningCommonInfo info{Decode(args[1]), Decode(args[2]), Decode(args[3])};
        uint32_t rc =
            api.registerHistory(info, static_cast<uint8_t>(std::strtoul(args[4].c_str(), nullptr, 10)), result);
        Say("REGISTER " + std::to_string(rc) + " " + (result ? EncodeMap(result->mResult) : "%N"));
    } else if (verb == "unregister") {
        TuningCommonInfo info{Decode(args[1]), Decode(args[2]), Decode(args[3])};
        Say("UNREGISTER " + std::to_string(api.unregisterHistory(info, args[4] == "1")));
    } else if (verb == "report") {
        TuningMetricsInfo info{Decode(args[1]), Decode(args[2]), Decode(args[3]),   Decode(args[4]),
                               Decode(args[5]), Decode(args[6]), DecodeMap(args[7])};
        Say("REPORT " + std::to_string(api.report(info)));
    } else if (verb == "infer") {
        Ref<InferIdentification> query;
        if (args[7] == "1") {
            query = new InferIdentification();
            query->mInferInfo = {Decode(args[1]), Decode(args[2]), Decode(args[3]),
                                 Decode(args[4]), Decode(args[5]), DecodeMap(args[6])};
        }
        Ref<InferResult> result;
        if (args[8] == "1") {
            result = new InferResult();
        }
        uint32_t rc = api.infer(query, result);
        Say("INFER " + std::to_string(rc) + " " + (result ? EncodeMap(result->mResult) : "%N"));
    } else if (verb == "heartbeat") {
        TuningCommonInfo info{Decode(args[1]), Decode(args[2]), Decode(args[3])};
        Text name = TextOf(args[5]);
        Text content = TextOf(args[6]);
        uint32_t rc = api.heartBeat(info, static_cast<uint8_t>(std::strtoul(args[4].c_str(), nullptr, 10)), name.Ptr(),
                                    content.Ptr(), args[7] == "1");
        Say("HEARTBEAT " + std::to_string(rc));
    } else if (verb == "lasterror") {
        const char *text = api.lastError();
        Say(std::string("LASTERROR ") + (text != nullptr ? text : "%N"));
    } else if (verb == "threads") {
        RunThreads(api, args);
    } else if (verb == "ylog") {
        Say("YLOG " + std::to_string(YLOG_Init(YLOG_TYPE_STDERR, 2, nullptr, 0, 0)));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::cerr << "usage: tuning_client LIBRARY [NAME=VALUE]..." << std::endl;
        return 2;
    }
    dup2(STDOUT_FILENO, STDERR_FILENO);
    for (const char *name : {"RYX_HOME", "RYX_VERSION", "RYX_BINARY_TYPE"}) {
        unsetenv(name);
    }
    for (int i = 2; i < argc; ++i) {
        std::string assignment = argv[i];
        size_t eq = assignment.find('=');
        if (eq != std::string::npos) {
            setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
        }
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        Say(std::string("FAILED ") + dlerror());
        return 1;
    }
    Api api;
    bool bound = Bind(library, "Initialize", api.initialize) && Bind(library, "GetLastErrorMessage", api.lastError) &&
                 Bind(library, "RyxTuningVersion", api.version) &&
                 Bind(library, "RegisterSqlHistory", api.registerHistory) &&
                 Bind(library, "UnRegisterSqlHistory", api.unregisterHistory) &&
                 Bind(library, "ReportTuningMetrics", api.report) && Bind(library, "InferByHistory", api.infer) &&
                 Bind(library, "HeartBeat", api.heartBeat) && Bind(library, "_Z15GetMetaLeaderIpv", api.leader) &&
                 Bind(library, "_ZN3ryx6tuning15TuningRpcEngine14CreateInstanceElb", api.createInstance);
    if (!bound) {
        return 1;
    }
    Say("READY " + std::to_string(getpid()));
    for (std::string line; std::getline(std::cin, line);) {
        Run(api, line);
    }
    // The test ends it by its pid; without a test (input closed) it leaves at
    // once, never tearing down the library's threads.
    _exit(0);
}
