// Stub server of the engine tests: a secured UCX server whose handlers parse
// every request with RpcEngine::ParseRequest and answer with SyncRpcReply,
// scripted per message id. Prints "READY <pid>", then one line per event:
//   REQ <id> <worker thread> <payload hex>   a parsed request
//   LOG <text>                               a log line of the stub
//   server PORT [--ip=ADDR] [--tls=0|1] [--authn=0|1] [--authz=0|1]
//          [--net:KEY=VALUE]... [--script=ID:DELAY_MS:WORD:MODE:HEX]... [KEY=VALUE]...
// MODE "msg" answers the result word and the payload HEX (may be empty),
// "raw" answers the bytes HEX alone, outside the framing. Several scripts of
// one id answer its requests in order, the last one every request after.
// Ids without a script answer word 0 and no payload. Id 21 is decoded as a heartbeat, so a
// payload that is no heartbeat is refused by the parse.
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/secured/ucx/secured_server.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/rpc_engine.h"
#include "engine_stub_hex.h"
#include "ylog.h"

namespace {

// Serializes whole output lines, so REQ lines from worker threads and LOG lines from the sink
// never interleave mid-line.
std::mutex gOutMutex;

void PrintLine(const std::string &line)
{
    std::lock_guard<std::mutex> lock(gOutMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushes at once so the driving test reads each line as soon as it is printed, not when a
    // stdio buffer fills.
    std::fflush(stdout);
}

class StdoutSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        // The log payload becomes a LOG line on the same locked stdout path as the REQ lines.
        PrintLine("LOG " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// One scripted answer: an optional delay, the result word, and whether bytes is sent raw or as the
// payload of a framed reply.
struct Script {
    uint32_t delayMs = 0;
    uint32_t word = 0;
    bool raw = false;
    std::string bytes;
};

// Keeps the request bytes whole; fails only without input.
class CapturedRequest : public ryx::common::BaseMessage {
public:
    // The stub only reads requests into this type, so serializing it just reports RYX_FAIL.
    ryx::common::RyxResult Serialize() override { return ryx::common::RYX_FAIL; }
    ryx::common::RyxResult Deserialize() override
    {
        if (mInputRawData == nullptr) {
            return ryx::common::RYX_ERR_MESSAGE;
        }
        // Copies the whole request payload, so mBytes stays valid after the request buffers are
        // released.
        mBytes.assign(mInputRawData, mInputRawDataSize);
        return ryx::common::RYX_OK;
    }
    std::string mBytes;
};

class OwnedMessage : public ryx::rpc::Message {
public:
    using ryx::rpc::Message::Message;
    // Reports success without adding buffers. The buffers come from the constructor or are added
    // through Bl() before a reply is sent.
    bool Serialize(std::vector<ryx::rpc::Buffer> &bl) override { return true; }
};

constexpr ryx::rpc::MessageId HEART_BEAT_ID = 21;

class ScriptedService : public ryx::rpc::Service {
public:
    ScriptedService(ryx::rpc::MessageId id, std::vector<Script> scripts, bool scripted)
        : ryx::rpc::Service(ryx::rpc::PROCESS_MESSAGE, id), mScripts(std::move(scripts)), mScripted(scripted)
    {}
    ryx::rpc::MessageId Id() const override { return mMsgId; }
    ryx::rpc::Message *NewRequest(std::vector<ryx::rpc::Buffer> &&bl) override
    {
        return new OwnedMessage(mMsgId, std::move(bl));
    }

    void Process(std::shared_ptr<ryx::rpc::ServerContext> ctx, ryx::rpc::Message *request) override
    {
        // From here the shared_ptr owns the raw request that the framework handed over.
        std::shared_ptr<ryx::rpc::Message> owned(request);
        std::string bytes;
        // Only id 21 decodes a heartbeat. Any other id uses CapturedRequest, which accepts any
        // payload that has input.
        if (mMsgId == HEART_BEAT_ID) {
            ryx::common::Ref<ryx::common::HeartBeatMessage> beat(new ryx::common::HeartBeatMessage());
            if (ryx::common::RpcEngine::ParseRequest(mMsgId, ctx, owned, beat) != 0) {
                // On a failed parse no REQ line is printed and no scripted answer is sent, so the
                // driver's SeenRequests counts only requests that parsed.
                return;
            }
            bytes.assign(beat->InputRawData(), beat->InputRawDataSize());
        } else {
            ryx::common::Ref<CapturedRequest> captured(new CapturedRequest());
            if (ryx::common::RpcEngine::ParseRequest(mMsgId, ctx, owned, captured) != 0) {
                return;
            }
            bytes = captured->mBytes;
        }
        char name[32] = {0};
        // The worker thread's name goes into the REQ line; the pool test checks it to see which
        // worker group served a request.
        pthread_getname_np(pthread_self(), name, sizeof(name));
        PrintLine("REQ " + std::to_string(mMsgId) + " " + name + " " + ryx::test::ToHex(bytes));
        Script script;
        {
            std::lock_guard<std::mutex> guard(mNextLock);
            // Scripts of an id are used in order and the last one repeats. With two scripts,
            // requests 1, 2 and 3 use indices 0, 1 and 1. mScripts is never empty: scripted ids
            // got at least one entry and unscripted ids get one default Script.
            script = mScripts[std::min(mNext, mScripts.size() - 1)];
            ++mNext;
        }
        ryx::rpc::MessageId id = mMsgId;
        // Captures ctx, the script and the id by value, so a detached thread still holds them
        // after Process returns.
        auto answer = [ctx, script, id]() {
            if (script.delayMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
            }
            std::string payload = script.bytes;
            if (script.raw) {
                OwnedMessage reply(id);
                // The buffer points into payload, which lives in this lambda until Reply returns.
                // The bytes go out without a result word or header, which is the raw mode the
                // engine tests expect to be rejected.
                reply.Bl().emplace_back(payload.data(), payload.size());
                ctx->mServer->Reply(ctx, &reply, nullptr);
                return;
            }
            // An empty payload is passed as nullptr with size 0, so the reply carries only the
            // word.
            ryx::common::RpcEngine::SyncRpcReply(id, ctx, script.word, payload.empty() ? nullptr : payload.data(),
                                                 static_cast<uint32_t>(payload.size()), 0);
        };
        // Delayed answers run on a detached thread, so the worker returns at once and later
        // requests are parsed and printed while the answer is held back.
        if (mScripted && script.delayMs > 0) {
            std::thread(answer).detach();
        } else {
            answer();
        }
    }

private:
    std::vector<Script> mScripts;
    bool mScripted;
    std::mutex mNextLock;
    size_t mNext = 0;  // guarded by mNextLock
};

// Splits off the first four colon-separated fields: id, delay, word and mode. Whatever follows the
// fourth colon is the hex payload. For "7:500:0:msg:" that gives id 7, delay 500, word 0, framed
// mode and an empty payload. Fewer than four colons fails.
bool ParseScript(const std::string &text, uint16_t &id, Script &script)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 4) {
        size_t colon = text.find(':', start);
        if (colon == std::string::npos) {
            return false;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    id = static_cast<uint16_t>(std::strtoul(parts[0].c_str(), nullptr, 10));
    script.delayMs = static_cast<uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 10));
    script.word = static_cast<uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 10));
    // Only the exact word "raw" selects raw mode; any other mode text answers a framed reply.
    script.raw = parts[3] == "raw";
    return ryx::test::FromHex(text.substr(start), script.bytes);
}

}  // namespace

int main(int argc, char **argv)
{
    // A usage error exits with 2 before anything is started.
    if (argc < 3 || std::string(argv[1]) != "server") {
        return 2;
    }
    auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    std::string ip = "127.0.0.1";
    bool tls = false;
    bool authn = false;
    bool authz = false;
    std::map<std::string, std::string> netOptions;
    std::map<std::string, std::string> options;
    std::map<uint16_t, std::vector<Script>> scripts;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        // With no '=' the find gives npos, and npos + 1 wraps to 0, so value becomes the whole
        // argument. Such an argument matches no prefix and is ignored.
        auto value = arg.substr(arg.find('=') + 1);
        if (arg.rfind("--ip=", 0) == 0) {
            ip = value;
        } else if (arg.rfind("--tls=", 0) == 0) {
            tls = value == "1";
        } else if (arg.rfind("--authn=", 0) == 0) {
            authn = value == "1";
        } else if (arg.rfind("--authz=", 0) == 0) {
            authz = value == "1";
        } else if (arg.rfind("--net:", 0) == 0) {
            // The key is the text between "--net:" (6 characters) and the first '='. For
            // "--net:worker.thread.groups=1,3,3" that gives key "worker.thread.groups" and value
            // "1,3,3".
            netOptions.emplace(arg.substr(6, arg.find('=') - 6), value);
        } else if (arg.rfind("--script=", 0) == 0) {
            uint16_t id = 0;
            Script script;
            if (!ParseScript(value, id, script)) {
                std::fprintf(stderr, "engine_stub: bad script %s\n", value.c_str());
                return 2;
            }
            // Repeated scripts of one id are stored in command-line order, which is the order they
            // answer in.
            scripts[id].push_back(script);
        } else if (arg.find('=') != std::string::npos) {
            options.emplace(arg.substr(0, arg.find('=')), value);
        }
    }
    ryx::utilities::log::YLog::InstallSink(std::make_shared<StdoutSink>(), 0, true);
    auto *server = new ryx::rpc::SecuredServer(ip, port, netOptions, tls, authn, authz);
    // Registers one service for each id below SECURED_AUTH_MSG_ID. Ids without a script get a
    // single default Script, which answers word 0 at once with no payload.
    for (uint16_t id = 0; id < ryx::rpc::SECURED_AUTH_MSG_ID; ++id) {
        auto found = scripts.find(id);
        bool scripted = found != scripts.end();
        server->AddService(
            std::make_shared<ScriptedService>(id, scripted ? found->second : std::vector<Script>{Script()}, scripted));
    }
    if (!server->Initialize(options) || !server->Start()) {
        std::fprintf(stderr, "engine_stub: %s\n", ryx::rpc::SecuredServer::mLastErrorMessage.c_str());
        return 1;
    }
    // Printed only after Start succeeds, so a driver waiting for READY can connect right away.
    PrintLine("READY " + std::to_string(getpid()));
    // Keeps the process alive to serve requests until a signal ends it.
    while (true) {
        pause();
    }
}
