// Services of the test servers, in-process and in the peer program.
//   1 echo: answers the request bytes, hint word 0xABCD;
//   2 delayed echo: the first 4 bytes are a delay in ms; answers from another
//     thread after it and records Reply's outcome;
//   3 thread name: answers the name of the worker thread that dispatched it;
//   4 held echo: answers from another thread while the dispatching worker
//     thread waits until that answer has left.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "comm/fabrpc_lib/fabrpc.h"

namespace ryx::test {

constexpr rpc::MessageId ECHO_ID = 1;
constexpr rpc::MessageId DELAY_ID = 2;
constexpr rpc::MessageId THREAD_NAME_ID = 3;
constexpr rpc::MessageId HELD_ID = 4;
constexpr uint32_t ECHO_HINT_WORD = 0xABCD;

class OwnedMessage : public rpc::Message {
public:
    using rpc::Message::Message;
    bool Serialize(std::vector<rpc::Buffer> &bl) override { return true; }
};

inline rpc::Message *CopyOf(rpc::MessageId id, const void *data, uint64_t len)
{
    auto *msg = new OwnedMessage(id);
    rpc::Buffer buffer;
    if (len > 0) {
        buffer.Dup(data, len);
    } else {
        buffer = rpc::Buffer(const_cast<char *>(""), 0);
    }
    msg->Bl().push_back(std::move(buffer));
    return msg;
}

struct ReplyRecord {
    std::atomic<int> replies{0};
    std::atomic<int> lastResult{-1};
    std::atomic<int> lastStatus{0};
};

class EchoService : public rpc::Service {
public:
    explicit EchoService(rpc::Server *server, rpc::MessageId id = ECHO_ID, ReplyRecord *record = nullptr,
                         bool announce = false)
        : rpc::Service(rpc::PROCESS_MESSAGE, id), mServer(server), mRecord(record), mAnnounce(announce)
    {}
    rpc::MessageId Id() const override { return mMsgId; }
    rpc::Message *NewRequest(std::vector<rpc::Buffer> &&bl) override { return new OwnedMessage(mMsgId, std::move(bl)); }

    void Process(std::shared_ptr<rpc::ServerContext> ctx, rpc::Message *request) override
    {
        std::unique_ptr<rpc::Message> req(request);
        const rpc::Buffer &in = req->Bl()[0];
        if (mMsgId == THREAD_NAME_ID) {
            char name[32] = {0};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            Answer(ctx, name, std::strlen(name));
            return;
        }
        if (mMsgId == DELAY_ID) {
            uint32_t delayMs = 0;
            std::memcpy(&delayMs, in.Addr(), sizeof(delayMs));
            std::string copy(static_cast<const char *>(in.Addr()), in.Len());
            if (mAnnounce) {
                // The peer program tells its parent that the request arrived.
                std::printf("DELAYED %u\n", delayMs);
                std::fflush(stdout);
            }
            std::thread([this, ctx, copy, delayMs]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                Answer(ctx, copy.data(), copy.size());
            }).detach();
            return;
        }
        if (mMsgId == HELD_ID) {
            // A worker thread held up in its dispatch, as by a full request pool.
            std::string copy(static_cast<const char *>(in.Addr()), in.Len());
            auto sent = std::make_shared<std::atomic<bool>>(false);
            std::thread([this, ctx, copy, sent]() {
                Answer(ctx, copy.data(), copy.size());
                sent->store(true);
            }).detach();
            while (!sent->load()) {
                std::this_thread::yield();
            }
            return;
        }
        Answer(ctx, in.Addr(), in.Len());
    }

private:
    void Answer(const std::shared_ptr<rpc::ServerContext> &ctx, const void *data, uint64_t len)
    {
        std::unique_ptr<rpc::Message> rsp(CopyOf(mMsgId, data, len));
        ctx->mHintWord = ECHO_HINT_WORD;
        bool ok = mServer->Reply(ctx, rsp.get(), nullptr);
        if (mRecord != nullptr) {
            mRecord->lastStatus = ctx->mStatus;
            mRecord->lastResult = ok ? 1 : 0;
            mRecord->replies++;
        }
    }

    rpc::Server *mServer;
    ReplyRecord *mRecord;
    bool mAnnounce;
};

// Adds the four services; false when one is refused. With announce the
// delayed echo prints "DELAYED <ms>" when a request arrives.
inline bool AddTestServices(rpc::Server &server, ReplyRecord *record = nullptr, bool announce = false)
{
    return server.AddService(std::make_shared<EchoService>(&server, ECHO_ID, record)) &&
           server.AddService(std::make_shared<EchoService>(&server, DELAY_ID, record, announce)) &&
           server.AddService(std::make_shared<EchoService>(&server, THREAD_NAME_ID, record)) &&
           server.AddService(std::make_shared<EchoService>(&server, HELD_ID, record));
}

}  // namespace ryx::test
