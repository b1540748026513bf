// The broadcast tests' peers, all in the test process over UCX on loopback:
// a fetch front whose opcode-8 service hands each fetch to the shuffle
// server under test, a metadata leader whose broadcast opcodes the test
// scripts, and a task that holds an executor's worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/secured/ucx/secured_server.h"
#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/executor_service.h"
#include "common/util/rpc_service.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "support/free_port.h"

namespace ryx::test {

// Answers 2100041 for a failure the fetch has not answered itself.
class FetchServer {
public:
    // The one opcode that both the served handler and Fetch use, so the client's call reaches the
    // handler registered below.
    static constexpr uint16_t FETCH = common::BROADCAST_BLOCK_BATCH_FETCH;

    // mCurrent is kept but never deleted here, so the caller keeps the shuffle server alive while
    // this front serves. mPort comes from its default member initializer, which runs before this
    // body, so the server below binds the port it names.
    explicit FetchServer(quarn::ShuffleServer *current, std::string appId = "app_1")
        : mCurrent(current), mAppId(std::move(appId))
    {
        mServer = new rpc::SecuredServer("127.0.0.1", mPort, {}, false, false, false);
        mServer->AddService(std::make_shared<common::RpcService>(
            FETCH, [this](std::shared_ptr<rpc::ServerContext> ctx, std::shared_ptr<rpc::Message> message) {
                auto var = common::MakeRef<quarn::BroadcastVar>();
                // A request that fails to parse returns at once, with no reply from here and no
                // count in mHandled.
                if (common::RpcEngine::ParseRequest(FETCH, ctx, message, var) != 0) {
                    return;
                }
                bool answered = false;
                // The shuffle server may reply on ctx itself, and then it sets answered; that flag
                // decides below whether this handler still has to reply.
                uint32_t result = mCurrent->BroadcastBlockBatchFetch(ctx, var, answered);
                // An odd result word counts as a failure. For a result of 3 with answered still
                // false, the client gets 2100041. For 2, or for 3 after the server's own reply,
                // nothing more is sent from here.
                if ((result & 1U) != 0 && !answered) {
                    common::RpcEngine::SyncRpcReply(FETCH, ctx, 2100041, nullptr, 0, 0);
                }
                // Counted only after any reply, so a test that sees the count rise knows that
                // fetch's handling is over; it is atomic because the test reads it while the
                // server handles fetches.
                mHandled.fetch_add(1);
            }));
        // Start runs only when Initialize succeeds; tests check mReady before using the front.
        mReady = mServer->Initialize({}) && mServer->Start();
    }
    // The front owns the server it created and deletes it with itself.
    ~FetchServer() { delete mServer; }

    // One client connection: the answer's result word, or the call's failure.
    uint32_t Fetch(uint32_t broadcastId,
                   const common::Ref<quarn::BroadcastBlockInfo> &info = common::MakeRef<quarn::BroadcastBlockInfo>())
    {
        // A new engine for each call, so each Fetch opens its own connection and no engine state
        // carries from one fetch to the next.
        auto engine = common::MakeRef<common::RpcEngine>();
        if (engine->Initialize("127.0.0.1", mPort, 20000, false, false, {}) != 0) {
            // 99 is returned when the engine cannot be set up, before any request is sent.
            return 99;
        }
        auto var = common::MakeRef<quarn::BroadcastVar>();
        // The request names the front's application, so a test fixes the application once, at
        // construction, and gives only the broadcast id on each call.
        var->mAppId = mAppId;
        var->mBroadcastId = broadcastId;
        return engine->SyncRpcCall(FETCH, var, info, 20000);
    }

    quarn::ShuffleServer *const mCurrent;
    const std::string mAppId;
    std::atomic<uint32_t> mHandled{0};
    const uint16_t mPort = FreePort();
    bool mReady = false;

private:
    rpc::SecuredServer *mServer = nullptr;
};

// The metadata leader's broadcast opcodes: BROADCAST_VAR_GET (24),
// BROADCAST_BLOCK_INFO_ADD (26) and BROADCAST_BLOCK_INFO_GET (27) answer
// what the test's functions give and keep every request. With answerOthers
// CHECK_VALID_APP names the applications the test's function gives (none
// without one), and every other opcode is answered 0 without a message, as
// a daemon's leader must be for its start and registrations.
class BroadcastLeader {
public:
    using VarGet = std::function<uint32_t(const quarn::BroadcastVar &, quarn::BroadcastBlockInfo &)>;
    using BlockGet = std::function<uint32_t(const quarn::BlockInfoRequest &, quarn::BlockBmInfo &)>;

    // answerOthers decides whether the leader also serves every other opcode; without it, only the
    // three broadcast opcodes are served.
    explicit BroadcastLeader(uint16_t port = FreePort(), bool answerOthers = false) : mPort(port)
    {
        // A daemon's metadata engine connects on worker group 2.
        std::map<std::string, std::string> net;
        if (answerOthers) {
            net["worker.thread.groups"] = "1,1,1";
        }
        mServer = new rpc::SecuredServer("127.0.0.1", mPort, net, false, false, false);
        // AnswerOthers skips the four opcodes served explicitly, so each opcode gets a single
        // service.
        if (answerOthers) {
            AnswerOthers();
            Serve<quarn::ShuffleApplicationIdList, quarn::ShuffleApplicationIdList>(
                common::CHECK_VALID_APP, mChecks,
                [this](const quarn::ShuffleApplicationIdList &, quarn::ShuffleApplicationIdList &out) {
                    // With no invalidApps script, the reply still goes out with word 0 and the
                    // default-constructed list.
                    if (Script().invalidApps) {
                        out.mAppIds = Script().invalidApps();
                    }
                    return 0u;
                });
        }
        Serve<quarn::BroadcastVar, quarn::BroadcastBlockInfo>(
            common::BROADCAST_VAR_GET, mVarGets,
            [this](const quarn::BroadcastVar &var, quarn::BroadcastBlockInfo &out) {
                // Without a varGet script the answer word is 1, which Serve sends with no message;
                // the same holds for blockGet below.
                return Script().varGet ? Script().varGet(var, out) : 1;
            });
        Serve<quarn::BlockInfoRequest, quarn::BlockBmInfo>(
            common::BROADCAST_BLOCK_INFO_GET, mBlockGets,
            [this](const quarn::BlockInfoRequest &request, quarn::BlockBmInfo &out) {
                return Script().blockGet ? Script().blockGet(request, out) : 1;
            });
        // withReply is false, so even a 0 from addAnswer goes back as a bare word with no message.
        Serve<quarn::BroadcastBlockInfo, quarn::BroadcastBlockInfo>(
            common::BROADCAST_BLOCK_INFO_ADD, mAdds,
            [this](const quarn::BroadcastBlockInfo &, quarn::BroadcastBlockInfo &) { return Script().addAnswer; },
            false);
        mReady = mServer->Initialize({}) && mServer->Start();
    }
    ~BroadcastLeader() { delete mServer; }

    // Set replaces the scripts whole and Script reads them by copy, so a handler runs its copy
    // without holding mMutex.
    struct Scripts {
        VarGet varGet;
        BlockGet blockGet;
        uint32_t addAnswer = 0;
        std::function<std::vector<std::string>()> invalidApps;
    };
    // Set also clears the var-get, block-get and add records, so each scripted phase sees only its
    // own requests; mChecks is not cleared here.
    void Set(Scripts scripts)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mScripts = std::move(scripts);
        mVarGets.clear();
        mBlockGets.clear();
        mAdds.clear();
    }
    // Pass one of the member vectors. The copy is taken under mMutex because the handlers push to
    // those vectors under the same lock.
    template <typename T>
    std::vector<common::Ref<T>> Seen(std::vector<common::Ref<T>> &requests)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return requests;
    }

    const uint16_t mPort;
    bool mReady = false;
    // Filled by the handlers in arrival order; while the server runs, read them through Seen
    // rather than directly.
    std::vector<common::Ref<quarn::BroadcastVar>> mVarGets;
    std::vector<common::Ref<quarn::BlockInfoRequest>> mBlockGets;
    std::vector<common::Ref<quarn::BroadcastBlockInfo>> mAdds;
    std::vector<common::Ref<quarn::ShuffleApplicationIdList>> mChecks;

private:
    // Takes any request bytes.
    class AnyRequest : public common::BaseMessage {
    public:
        common::RyxResult Serialize() override { return common::RYX_FAIL; }
        common::RyxResult Deserialize() override { return common::RYX_OK; }
    };
    // Every opcode below rpc::SECURED_AUTH_MSG_ID, other than the four served opcodes, gets a
    // handler that replies 0 with no message once the request parses; a request that fails to
    // parse gets no reply.
    void AnswerOthers()
    {
        for (uint16_t id = 0; id < rpc::SECURED_AUTH_MSG_ID; ++id) {
            if (id == common::BROADCAST_VAR_GET || id == common::BROADCAST_BLOCK_INFO_GET ||
                id == common::BROADCAST_BLOCK_INFO_ADD || id == common::CHECK_VALID_APP) {
                continue;
            }
            mServer->AddService(std::make_shared<common::RpcService>(
                id, [id](std::shared_ptr<rpc::ServerContext> ctx, std::shared_ptr<rpc::Message> message) {
                    if (common::RpcEngine::ParseRequest(id, ctx, message, common::MakeRef<AnyRequest>()) == 0) {
                        common::RpcEngine::SyncRpcReply(id, ctx, 0, nullptr, 0, 0);
                    }
                }));
        }
    }
    // Returns a copy, so Set may run while a handler is still calling a script.
    Scripts Script()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mScripts;
    }
    // seen is captured by reference and must be one of the member vectors; these outlive mServer
    // because the destructor body deletes the server before the members are destroyed.
    template <typename Request, typename Reply>
    void Serve(uint16_t opcode, std::vector<common::Ref<Request>> &seen,
               std::function<uint32_t(const Request &, Reply &)> answer, bool withReply = true)
    {
        mServer->AddService(std::make_shared<common::RpcService>(
            opcode, [this, opcode, &seen, answer, withReply](std::shared_ptr<rpc::ServerContext> ctx,
                                                             std::shared_ptr<rpc::Message> message) {
                auto request = common::MakeRef<Request>();
                if (common::RpcEngine::ParseRequest(opcode, ctx, message, request) != 0) {
                    return;
                }
                {
                    std::lock_guard<std::mutex> guard(mMutex);
                    // Recorded before the script runs, so the request shows in Seen even when the
                    // script answers with a failure word.
                    seen.push_back(request);
                }
                auto reply = common::MakeRef<Reply>();
                uint32_t word = answer(*request, *reply);
                // Only a 0 word with withReply set sends the reply message. Any other word goes
                // back bare: a varGet answering 5 gives the client 5 and no BroadcastBlockInfo.
                if (word == 0 && withReply) {
                    common::RpcEngine::SyncRpcReply(opcode, ctx, 0, common::Ref<common::BaseMessage>(reply), 0);
                } else {
                    common::RpcEngine::SyncRpcReply(opcode, ctx, word, nullptr, 0, 0);
                }
            }));
    }

    std::mutex mMutex;
    Scripts mScripts;
    rpc::SecuredServer *mServer = nullptr;
};

// A task that holds an executor's worker until released.
class Blocker : public common::Runable {
public:
    // Marks itself running, then holds the worker until Release; the wait gives up mMutex so that
    // WaitRunning and Release can take it.
    void Run() override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mRunning = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
    }
    // Returns once Run has started on a worker, or at once if it already has.
    void WaitRunning()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mRunning; });
    }
    // Calling Release before Run also works: Run then finds mReleased set and returns without
    // waiting.
    void Release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mRunning = false;
    bool mReleased = false;
};

}  // namespace ryx::test
