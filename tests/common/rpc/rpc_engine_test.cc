// The engine connection against a stub server in another process: framing,
// result words, time-outs and broken connections.
#include "common/rpc/rpc_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "comm/secured/ucx/secured_client.h"
#include "common/message/heart_beat_message.h"
#include "engine_stub_driver.h"
#include "quarn/message/shuffle/meta_leader_info.h"
#include "support/log_capture.h"

namespace ryx::common {
namespace {

using ryx::test::EngineStub;
using ryx::test::StubRequest;
using ryx::test::StubScript;

// Ignores Serialize's result; a failed serialization shows up in the bytes it returns.
std::string Serialized(BaseMessage &message)
{
    message.Serialize();
    return std::string(reinterpret_cast<const char *>(message.SerializedData()), message.SerializedDataSize());
}

bool Contains(ryx::test::LogCapture &log, const std::string &text)
{
    auto texts = log.Texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string &t) { return t.find(text) != std::string::npos; });
}

Ref<BaseMessage> Beat()
{
    return Ref<BaseMessage>(new HeartBeatMessage("ns_1", 2, "proc-7", "alive", true));
}

class RpcEngineTest : public ::testing::Test {
protected:
    void StartStub(const std::vector<std::string> &args = {})
    {
        mPort = ryx::test::FreePort();
        ASSERT_TRUE(mStub.Start(mPort, args));
    }
    // The timeout given here also becomes the engine-wide default;
    // EveryInitializeSetsTheImageDefault checks this.
    void Open(int64_t timeout = 5000)
    {
        mEngine = new RpcEngine();
        ASSERT_EQ(mEngine->Initialize("127.0.0.1", mPort, timeout, false, false, {}), RYX_OK);
    }

    ryx::test::LogCapture mLog;
    EngineStub mStub;
    uint16_t mPort = 0;
    Ref<RpcEngine> mEngine;
};

TEST_F(RpcEngineTest, HeartbeatArrivesWholeAndLeaderReplyReadsBack)
{
    ryx::quarn::MetaLeaderInformation leader("127.0.0.9");
    // The stub answers id 21 with a serialized leader message as payload, so the reply object
    // decodes it back to the address.
    StartStub({StubScript(21, 0, 0, Serialized(leader))});
    Open();
    Ref<ryx::quarn::MetaLeaderInformation> reply(new ryx::quarn::MetaLeaderInformation());
    ASSERT_EQ(mEngine->SyncRpcCall(21, Beat(), reply, 0), RYX_OK);
    EXPECT_EQ(reply->mMetaLeaderInfo, "127.0.0.9");

    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, 21);
    HeartBeatMessage got;
    // Not copied: request.bytes lives through Deserialize.
    ASSERT_EQ(got.SetInputRawData(request.bytes.data(), request.bytes.size(), false), RYX_OK);
    ASSERT_EQ(got.Deserialize(), RYX_OK);
    EXPECT_EQ(got.mNs, "ns_1");
    EXPECT_EQ(got.mProcessType, 2);
    EXPECT_EQ(got.mProcessName, "proc-7");
    EXPECT_EQ(got.mContent, "alive");
    EXPECT_TRUE(got.mFlag);
}

TEST_F(RpcEngineTest, ScriptedRepliesGiveTheirResults)
{
    // In order: id 2 answers word 2, id 3 a failure word, id 4 the three raw bytes "abc", id 5
    // word 0 with no payload, and id 1 a failure word.
    StartStub({StubScript(2, 0, 2), StubScript(3, 0, 2060009), StubScript(4, 0, 0, "abc", true), StubScript(5, 0, 0),
               StubScript(1, 0, 2060009)});
    Open();
    struct Case {
        uint16_t opcode;
        bool wantsReply;
        RyxResult expected;
        std::string line;
    };
    // Id 4's raw bytes come back outside the framing and give RYX_FAIL. Id 5 sends no payload
    // although a reply object is given, which gives RYX_ERR_MESSAGE. Opcode 1025 masked with 0x3FF
    // is 1, so the stub serves it with id 1's script.
    const Case cases[] = {
        {2, false, RYX_OK, ""},
        {3, false, 2060009, "Error code is 2060009 opcode: 3"},
        {4, false, RYX_FAIL, "Rpc reply error, opcode: 4 address "},
        {5, true, RYX_ERR_MESSAGE, ""},
        {1025, false, 2060009, "Error code is 2060009 opcode: 1025"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opcode);
        Ref<BaseMessage> reply;
        if (c.wantsReply) {
            reply = new ryx::quarn::MetaLeaderInformation();
        }
        EXPECT_EQ(mEngine->SyncRpcCall(c.opcode, Beat(), reply, 0), c.expected);
        if (!c.line.empty()) {
            EXPECT_TRUE(Contains(mLog, c.line));
        }
        StubRequest request;
        ASSERT_TRUE(mStub.NextRequest(request));
        // The stub reports the masked id, for example 1025 & 0x3FF = 1.
        EXPECT_EQ(request.id, c.opcode & 0x3FF);
    }
    EXPECT_TRUE(Contains(mLog, "data size 3"));
}

TEST_F(RpcEngineTest, RawCallRefusesNothingToSend)
{
    StartStub({StubScript(9, 0, 2060009)});
    Open();
    char byte = 'x';
    // A null buffer with a size, or a real buffer with size 0, is refused before anything is sent.
    EXPECT_EQ(mEngine->SyncRpcCall(7, nullptr, 4, 0), RYX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(mEngine->SyncRpcCall(7, &byte, 0, 0), RYX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(Contains(mLog, "Failed assert as data != nullptr && size > 0"));
    // The first request the stub sees is the one sent next.
    char payload[] = "raw bytes";
    // sizeof includes the terminating NUL, so 10 bytes are sent and compared.
    EXPECT_EQ(mEngine->SyncRpcCall(8, payload, sizeof(payload), 0), RYX_OK);
    // The raw call returns the peer's failure word, never its payload.
    EXPECT_EQ(mEngine->SyncRpcCall(9, payload, sizeof(payload), 0), 2060009u);
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, 8);
    EXPECT_EQ(request.bytes, std::string(payload, sizeof(payload)));
}

// A framework client sends its own version words to see how the server parses them.
TEST_F(RpcEngineTest, ServerParsesVersionWords)
{
    StartStub();
    // A bare framework client, so the test writes the two-byte version word as the first buffer
    // itself.
    rpc::SecuredClient client("127.0.0.1", mPort, {}, false, false);
    ASSERT_TRUE(client.Initialize({}, 5000));
    ASSERT_TRUE(client.Connect());
    RpcEngine checker;
    auto send = [&](uint16_t id, uint16_t version, std::string payload) {
        rpc::Message request(id);
        request.Bl().emplace_back(&version, sizeof(version));
        request.Bl().emplace_back(payload.data(), payload.size());
        rpc::Message reply(id);
        rpc::ClientContext ctx;
        ctx.mTimeout = 5000;
        EXPECT_TRUE(client.Call(&ctx, &request, &reply, nullptr));
        return checker.CheckResult(id, reply.Bl());
    };
    // Version 2 is refused while the stub parses, and its error word comes back through
    // CheckResult.
    EXPECT_EQ(send(7, 2, "payload"), RYX_ERR_RPC_VERSION);
    EXPECT_TRUE(mStub.WaitFor("Current low rpc version v1 can't support for high version v2"));
    EXPECT_TRUE(mStub.WaitFor("Failed to parse request. opcode: 7, error code: 2020009"));
    EXPECT_TRUE(Contains(mLog, "Error code is 2020009 opcode: 7"));

    // Version 0 is accepted and the payload arrives as is.
    EXPECT_EQ(send(8, 0, "zero"), RYX_OK);
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, 8);
    EXPECT_EQ(request.bytes, "zero");

    // Id 21 decodes a heartbeat; these bytes are none.
    EXPECT_EQ(send(21, 1, "not a heartbeat"), RYX_ERR_MESSAGE);
    EXPECT_TRUE(mStub.WaitFor("Failed to deserialize request. opcode: 21, error code: 2020015"));
    // The refused requests were answered once each and never handled.
    EXPECT_EQ(mStub.SeenRequests(), 1u);
}

TEST(RpcEngineFraming, ParseCheckAndReplyRefuseMalformedInput)
{
    ryx::test::LogCapture log;
    void *payload = nullptr;
    uint32_t size = 0;
    auto twoBuffers = std::make_shared<rpc::Message>(7);
    // Two header bytes, then two payload bytes, then four zero bytes used below as reply buffers.
    char bytes[8] = {1, 0, 'a', 'b', 0, 0, 0, 0};
    twoBuffers->Bl().emplace_back(bytes, 2);
    twoBuffers->Bl().emplace_back(bytes + 2, 2);
    // The request is split into two buffers, which is refused as not one input.
    EXPECT_EQ(RpcEngine::ParseRequest(twoBuffers, payload, size), RYX_ERR_RPC_REQUEST_FORMAT);
    EXPECT_TRUE(log.HasLineEndingWith("Parse request error, input is null."));

    // A heap copy of exactly one byte, so ASan sees any read past it.
    auto *oneByte = static_cast<char *>(malloc(1));
    oneByte[0] = 1;
    auto shortRequest = std::make_shared<rpc::Message>(7);
    shortRequest->Bl().emplace_back(oneByte, 1, [](void *p) { free(p); });
    EXPECT_EQ(RpcEngine::ParseRequest(shortRequest, payload, size), RYX_ERR_RPC_REQUEST_FORMAT);
    EXPECT_TRUE(log.HasLineEndingWith("Parse request error, input is too short: 1"));

    auto good = std::make_shared<rpc::Message>(7);
    good->Bl().emplace_back(bytes, 4);
    // A four-byte request parses: the two header bytes are skipped, leaving payload at bytes + 2
    // with size 2.
    ASSERT_EQ(RpcEngine::ParseRequest(good, payload, size), RYX_OK);
    EXPECT_EQ(payload, bytes + 2);
    EXPECT_EQ(size, 2u);

    RpcEngine engine;
    std::vector<rpc::Buffer> replies;
    replies.emplace_back(bytes + 4, 4);
    replies.emplace_back(bytes + 4, 4);
    // Two reply buffers are refused, because CheckResult expects exactly one.
    EXPECT_EQ(engine.CheckResult(9, replies), RYX_FAIL);
    EXPECT_TRUE(log.HasLineEndingWith("Sync rpc call return size != 1. 2 opcode: 9"));

    // Without a context the raw form returns RYX_ERR_NULLPTR and the message form a nonzero
    // result.
    EXPECT_EQ(RpcEngine::SyncRpcReply(9, nullptr, 0, bytes, 4, 0), RYX_ERR_NULLPTR);
    EXPECT_TRUE(RpcEngine::SyncRpcReply(9, nullptr, 0, Ref<BaseMessage>(), 0));
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value context"));
    // Without a client the engine neither calls nor reconnects.
    EXPECT_EQ(engine.Reconnect(1000), RYX_ERR_RPC_BROKEN);
}

TEST_F(RpcEngineTest, TimeoutsFollowTheDefaultRule)
{
    StartStub({StubScript(7, 3000, 0)});
    Open(1000);
    ASSERT_EQ(RpcEngine::mTimeout.load(), 1000);
    char payload[] = "slow";
    struct Case {
        int64_t timeout;
        bool raw;
        RyxResult expected;
    };
    // The stub answers after 3000 ms. An explicit 1000, or 0 which takes the engine default of
    // 1000, times out, and so does -7. The raw call fails at transport instead. 5000 waits long
    // enough, and so does -1.
    const Case cases[] = {
        {1000, false, RYX_ERR_RPC_TIMEOUT},  {0, false, RYX_ERR_RPC_TIMEOUT}, {-7, false, RYX_ERR_RPC_TIMEOUT},
        {1000, true, RYX_ERR_RPC_TRANSPORT}, {5000, false, RYX_OK},           {-1, false, RYX_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeout);
        RyxResult result = c.raw ? mEngine->SyncRpcCall(7, payload, sizeof(payload), c.timeout)
                                 : mEngine->SyncRpcCall(7, Beat(), Ref<BaseMessage>(), c.timeout);
        EXPECT_EQ(result, c.expected);
    }
    EXPECT_TRUE(Contains(mLog, "rpc error. opcode: 7, -19: UCX transfer timeout timeout 1000ms."));
}

TEST_F(RpcEngineTest, EveryInitializeSetsTheImageDefault)
{
    StartStub();
    Open(0);
    // Opening with 0 sets the engine-wide default to -1, and the next Initialize with 5000
    // replaces it. EffectiveTimeout maps 0 to that default and keeps -1 and positive values.
    EXPECT_EQ(RpcEngine::mTimeout.load(), -1);
    Ref<RpcEngine> second(new RpcEngine());
    ASSERT_EQ(second->Initialize("127.0.0.1", mPort, 5000, false, false, {}), RYX_OK);
    EXPECT_EQ(RpcEngine::mTimeout.load(), 5000);
    EXPECT_EQ(RpcEngine::EffectiveTimeout(0), 5000);
    EXPECT_EQ(RpcEngine::EffectiveTimeout(-1), -1);
    EXPECT_EQ(RpcEngine::EffectiveTimeout(1500), 1500);
}

TEST_F(RpcEngineTest, ClosedPortGivesBrokenConnection)
{
    mPort = ryx::test::FreePort();
    Ref<RpcEngine> engine(new RpcEngine());
    // Nothing listens on the free port, so Initialize reports a broken connection and logs the
    // reconnect text.
    EXPECT_EQ(engine->Initialize("127.0.0.1", mPort, 2000, false, false, {}), RYX_ERR_RPC_BROKEN);
    EXPECT_TRUE(Contains(mLog, "Rpc client failed to connect to rpc server 127.0.0.1:" + std::to_string(mPort) +
                                   "Err:Failed to connect server, try to reconnect"));
    // The client stays with the engine whatever the outcome.
    EXPECT_NE(engine->mClient, nullptr);
}

TEST_F(RpcEngineTest, RestartedServerIsReachedThroughReconnect)
{
    StartStub();
    Open();
    ASSERT_EQ(mEngine->SyncRpcCall(3, Beat(), Ref<BaseMessage>(), 0), RYX_OK);
    pid_t old = mStub.Pid();
    // The stub is killed and restarted on the same port. The next call succeeds through reconnect
    // and the new stub sees the request.
    mStub.Kill(SIGKILL);
    ASSERT_TRUE(mStub.Start(mPort));
    ASSERT_NE(mStub.Pid(), old);
    EXPECT_EQ(mEngine->SyncRpcCall(3, Beat(), Ref<BaseMessage>(), 0), RYX_OK);
    StubRequest request;
    EXPECT_TRUE(mStub.NextRequest(request));

    mStub.Kill(SIGKILL);
    // With no server left, the call comes back broken.
    EXPECT_EQ(mEngine->SyncRpcCall(3, Beat(), Ref<BaseMessage>(), 0), RYX_ERR_RPC_BROKEN);
}

}  // namespace
}  // namespace ryx::common
