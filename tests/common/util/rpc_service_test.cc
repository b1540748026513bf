// RpcService, the daemon's opcode-to-handler adapter, alone and behind a
// real server over UCX on loopback.
#include "common/util/rpc_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "comm/fabrpc_lib/fabrpc.h"
#include "support/free_port.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using common::RpcService;

// Serialize adds nothing and reports success; the tests fill the buffer list Bl() by hand.
class BytesMessage : public rpc::Message {
public:
    using rpc::Message::Message;
    bool Serialize(std::vector<rpc::Buffer> &) override { return true; }
};

// Joins the bytes of all buffers, in order, into one string.
std::string Bytes(const rpc::Message &msg)
{
    std::string out;
    for (const auto &buffer : msg.Bl()) {
        out.append(static_cast<const char *>(buffer.Addr()), buffer.Len());
    }
    return out;
}

TEST(RpcServiceTest, IdIsTheLowTenBitsAndTwoAliasesCannotShareAServer)
{
    auto none = [](std::shared_ptr<rpc::ServerContext>, std::shared_ptr<rpc::Message>) {};
    EXPECT_EQ(RpcService(101, none).Id(), 101);
    // Id keeps the low ten bits: 1025 is 1024 + 1, so it yields 1.
    EXPECT_EQ(RpcService(1025, none).Id(), 1);

    LogCapture log;
    rpc::Server server("127.0.0.1", FreePort());
    EXPECT_TRUE(server.AddService(std::make_shared<RpcService>(1, none)));
    // 1025 maps to the same id 1, so the server refuses the second service and logs id 1 as
    // already present.
    EXPECT_FALSE(server.AddService(std::make_shared<RpcService>(1025, none)));
    EXPECT_TRUE(log.HasLineEndingWith("Service 1 was already existed."));
}

TEST(RpcServiceTest, WithoutHandlerProcessThrowsAndFreesTheRequest)
{
    // With a null handler, NewRequest still builds the message, but Process must throw
    // std::bad_function_call, the error from calling an empty std::function.
    RpcService service(7, nullptr);
    std::vector<rpc::Buffer> buffers;
    buffers.emplace_back();
    buffers.back().Dup("payload", 7);
    rpc::Message *request = service.NewRequest(std::move(buffers));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(Bytes(*request), "payload");
    EXPECT_THROW(service.Process(std::shared_ptr<rpc::ServerContext>(), request), std::bad_function_call);
}

// The handler keeps the context and the message and answers later from a
// thread of its own; the message lives until that thread drops it.
TEST(RpcServiceTest, DeferredReplyFromAnotherThread)
{
    const uint16_t port = FreePort();
    rpc::Server server("127.0.0.1", port);
    std::mutex mutex;
    std::weak_ptr<rpc::Message> kept;
    std::thread replier;
    std::atomic<bool> replied{false};
    // The handler returns at once after starting the replier. The copies of ctx and request held
    // by that thread keep both alive past the return, and kept, a weak_ptr, must be expired at the
    // end, showing that nothing else still holds the request.
    auto handler = [&](std::shared_ptr<rpc::ServerContext> ctx, std::shared_ptr<rpc::Message> request) {
        std::lock_guard<std::mutex> guard(mutex);
        kept = request;
        // After 500 ms the thread answers with the request's id and "re:" plus the request bytes,
        // so the reply arrives only after the handler has returned.
        replier = std::thread([&server, &replied, ctx, request]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::string answer = "re:" + Bytes(*request);
            BytesMessage response(request->Id());
            response.Bl().emplace_back(&answer[0], answer.size());
            server.Reply(ctx, &response, nullptr);
            request.reset();
            ctx.reset();
            replied.store(true);
        });
    };
    ASSERT_TRUE(server.AddService(std::make_shared<RpcService>(101, handler)));
    ASSERT_TRUE(server.Start());

    rpc::Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Connect());
    std::string bytes = "hello";
    BytesMessage request(101);
    request.Bl().emplace_back(&bytes[0], bytes.size());
    BytesMessage response(101);
    rpc::ClientContext ctx;
    ctx.mTimeout = 10000;
    ASSERT_TRUE(client.Call(&ctx, &request, &response, nullptr));
    EXPECT_EQ(Bytes(response), "re:hello");
    // replier is assigned under the mutex inside the handler, so it is moved out under the same
    // mutex before the join.
    std::thread finished;
    {
        std::lock_guard<std::mutex> guard(mutex);
        finished = std::move(replier);
    }
    finished.join();
    EXPECT_TRUE(replied.load());
    EXPECT_TRUE(kept.expired());
}

}  // namespace
}  // namespace ryx::test
