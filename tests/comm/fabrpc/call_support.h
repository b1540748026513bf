// Helpers of the call tests: an in-process server with the test services,
// payloads, and callbacks that count their runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "comm/fabrpc_lib/fabrpc.h"
#include "echo_services.h"
#include "support/peer_process.h"

namespace ryx::test {

inline bool WaitUntil(const std::function<bool()> &cond, int limitMs = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

inline std::string Payload(size_t n, int seed)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) & 0xFF);
    }
    return bytes;
}

// A request for the delayed echo: delay in the first 4 bytes, then a marker.
inline std::string DelayRequest(uint32_t delayMs, int marker)
{
    std::string bytes(8, '\0');
    std::memcpy(&bytes[0], &delayMs, 4);
    std::memcpy(&bytes[4], &marker, 4);
    return bytes;
}

inline std::string Joined(const rpc::Message &msg)
{
    std::string out;
    for (const auto &b : msg.Bl()) {
        out.append(static_cast<const char *>(b.Addr()), b.Len());
    }
    return out;
}

// A request over its own bytes and an empty response; not copyable, the
// request borrows the bytes.
struct Exchange {
    Exchange(rpc::MessageId id, std::string payload, int responseId = -1)
        : bytes(std::move(payload)),
          request(id),
          response(static_cast<rpc::MessageId>(responseId < 0 ? id : responseId))
    {
        request.Bl().emplace_back(&bytes[0], bytes.size());
    }
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    std::string bytes;
    OwnedMessage request;
    OwnedMessage response;
};

template <typename Capture>
bool AnyLineContains(Capture &capture, const std::string &text)
{
    for (const auto &t : capture.Texts()) {
        if (t.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Counts runs and keeps the status seen by the first.
struct DoneCounter {
    std::atomic<int> runs{0};
    std::atomic<int> status{1};
    rpc::ClientContext *ctx = nullptr;

    rpc::Callback *Make(rpc::ClientContext *context)
    {
        ctx = context;
        return rpc::NewCallback([this]() {
            status = ctx->mStatus;
            runs++;
        });
    }
};

// One asynchronous call that stays put until its done has run.
struct PendingCall {
    PendingCall(rpc::MessageId id, std::string bytes, int64_t timeoutMs) : exchange(id, std::move(bytes))
    {
        ctx.mTimeout = timeoutMs;
    }
    bool Post(rpc::Client &client)
    {
        rpc::Callback *cb = done.Make(&ctx);
        posted = client.Call(&ctx, &exchange.request, &exchange.response, cb);
        if (!posted) {
            delete cb;
        }
        return posted;
    }

    rpc::ClientContext ctx;
    Exchange exchange;
    DoneCounter done;
    bool posted = false;
};

// True once every posted call has ended.
inline bool AllEnded(const std::vector<std::unique_ptr<PendingCall>> &calls, int limitMs)
{
    return WaitUntil(
        [&]() {
            for (const auto &c : calls) {
                if (c->posted && c->done.runs.load() == 0) {
                    return false;
                }
            }
            return true;
        },
        limitMs);
}

class InProcessServer {
public:
    explicit InProcessServer(const std::map<std::string, std::string> &options = {})
        : mPort(FreePort()), mServer(std::make_unique<rpc::Server>("127.0.0.1", mPort, options))
    {}
    bool Start() { return AddTestServices(*mServer, &mRecord) && mServer->Start(); }
    void Destroy() { mServer.reset(); }
    uint16_t Port() const { return mPort; }
    ReplyRecord &Record() { return mRecord; }

private:
    uint16_t mPort;
    ReplyRecord mRecord;
    std::unique_ptr<rpc::Server> mServer;
};

// Calls the echo service synchronously with bytes; true when they come back.
inline bool EchoOnce(rpc::Client &client, rpc::ClientContext &ctx, const std::string &bytes,
                     rpc::MessageId id = ECHO_ID)
{
    Exchange call(id, bytes);
    return client.Call(&ctx, &call.request, &call.response, nullptr) && Joined(call.response) == bytes;
}

}  // namespace ryx::test
