// The shuffle-server client engine against a stub shuffle server on
// 127.0.0.1 at the configured port.
#include "quarn/rpc/shuffle_server_rpc_engine.h"

#include <gtest/gtest.h>

#include "common/rpc/opcodes.h"
#include "common/util/functions.h"
#include "engine_test_env.h"
#include "quarn/message/shuffle/shuffle_application.h"

namespace ryx::quarn {
namespace {

using common::Ref;
using common::RYX_FAIL;
using common::RYX_OK;
using ryx::test::HasLine;
using ryx::test::SerializedBytes;
using ryx::test::StubRequest;
using ryx::test::StubScript;

// Copies the captured bytes into a local string, then loads and deserializes them; it is true only
// when both steps return RYX_OK.
template <typename T>
bool Decode(const StubRequest &request, T &message)
{
    std::string bytes = request.bytes;
    return message.SetInputRawData(bytes.data(), bytes.size(), true) == RYX_OK && message.Deserialize() == RYX_OK;
}

class ServerEngineTest : public ::testing::Test {
protected:
    // The registry is loaded and the stub started before Initialize(1, true), so the engine
    // connects at once and logs the connection.
    void Start(const std::vector<std::string> &stubArgs, const std::vector<std::string> &conf = {})
    {
        mPort = ryx::test::FreePort();
        std::vector<std::string> lines{"ryx.quarn.rpc.shuffle_server.port = " + std::to_string(mPort)};
        lines.insert(lines.end(), conf.begin(), conf.end());
        ASSERT_TRUE(ryx::test::LoadRegistry(mHome, lines));
        ASSERT_TRUE(mStub.Start(mPort, stubArgs));
        mEngine = ShuffleServerRPCEngine::CreateInstance();
        ASSERT_EQ(mEngine->Initialize(1, true), RYX_OK);
    }

    ryx::test::LogCapture mLog;
    ryx::test::TestRyxHome mHome;
    ryx::test::EngineStub mStub;
    uint16_t mPort = 0;
    Ref<ShuffleServerRPCEngine> mEngine;
};

TEST_F(ServerEngineTest, CallsCarryTheirOpcodesFieldsAndReplies)
{
    NodeIdResponse node;
    node.mNodeId = 7;
    LocalBlob local;
    local.mBlobId = 99;
    local.mNs = "app_1";
    LocalBlobCommitResponse committed;
    committed.mTimeCount = "t=5";
    MetaLeaderInformation leader("127.0.0.3");
    // Each script pairs an opcode with the serialized reply the stub returns for it.
    Start({StubScript(0, 0, 0, SerializedBytes(node)), StubScript(4, 0, 0, SerializedBytes(local)),
           StubScript(5, 0, 0, SerializedBytes(committed)), StubScript(6, 0, 0, SerializedBytes(leader))});
    EXPECT_TRUE(HasLine(mLog, "Connected to shuffle server rpc server(addr:127.0.0.1, port:" + std::to_string(mPort) +
                                  ") successfully."));

    Ref<NodeIdResponse> nodeReply(new NodeIdResponse());
    // The reply's node id 7 is copied into nodeReply, and the request carries the namespace, the
    // token and a true free-memory flag.
    ASSERT_EQ(mEngine->AppRegister("app_1", true, nodeReply, "tok"), RYX_OK);
    EXPECT_EQ(nodeReply->mNodeId, 7);
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::APP_REGISTER);
    ApplicationRegisterRequest registered;
    ASSERT_TRUE(Decode(request, registered));
    EXPECT_EQ(registered.mNs, "app_1");
    EXPECT_EQ(registered.mToken, "tok");
    EXPECT_TRUE(registered.mFreeMemory);

    // Unregister sends the same ApplicationRegisterRequest type with the free-memory flag false.
    ASSERT_EQ(mEngine->AppUnregister("app_1", "tok"), RYX_OK);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::APP_UNREGISTER);
    ASSERT_TRUE(Decode(request, registered));
    EXPECT_FALSE(registered.mFreeMemory);

    // An empty Ref<ShuffleBlob> is accepted, and size, flags and token travel unchanged.
    ASSERT_EQ(mEngine->BlobCreate("app_1", "blob_1", Ref<ShuffleBlob>(), 4096, 5, "tok"), RYX_OK);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::BLOB_CREATE);
    BlobCreateRequest create;
    ASSERT_TRUE(Decode(request, create));
    EXPECT_EQ(create.mNs, "app_1");
    EXPECT_EQ(create.mBagName, "blob_1");
    EXPECT_EQ(create.mSize, 4096u);
    EXPECT_EQ(create.mFlags, 5);
    EXPECT_EQ(create.mToken, "tok");

    std::vector<Ref<ShuffleBlobId>> ids{Ref<ShuffleBlobId>(new ShuffleBlobId(1, 2))};
    // The caller's id list is emptied by the call; the one id sent has inner id 2, its second
    // constructor argument.
    ASSERT_EQ(mEngine->BlobBatchDelete(ids, "app_1", 5, "tok"), RYX_OK);
    EXPECT_TRUE(ids.empty());
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::BLOB_BATCH_DELETE);
    BlobBatchDeleteRequest deleted;
    ASSERT_TRUE(Decode(request, deleted));
    ASSERT_EQ(deleted.mBlobIdList.size(), 1u);
    EXPECT_EQ(deleted.mBlobIdList[0]->mInnerId, 2u);

    Ref<LocalBlob> blob(new LocalBlob());
    // The blob id 99 comes from the stub's reply.
    ASSERT_EQ(
        mEngine->GetLocalBlob(Ref<LocalBlobGetRequest>(new LocalBlobGetRequest("app_1", "t1", 64, 2, 0, "tok")), blob),
        RYX_OK);
    EXPECT_EQ(blob->mBlobId, 99u);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::LOCAL_BLOB_GET);

    Ref<LocalBlobCommitResponse> commitReply(new LocalBlobCommitResponse());
    ASSERT_EQ(mEngine->CommitLocalBlob(
                  Ref<LocalBlobCommitRequest>(new LocalBlobCommitRequest("app_1", 99, 0, 1, 2, 0, 3, "tok", false)),
                  commitReply),
              RYX_OK);
    EXPECT_EQ(commitReply->mTimeCount, "t=5");
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::LOCAL_BLOB_COMMIT);
    LocalBlobCommitRequest commit;
    ASSERT_TRUE(Decode(request, commit));
    EXPECT_EQ(commit.mBlobId, 99u);

    Ref<MetaLeaderInformation> leaderReply(new MetaLeaderInformation());
    // The request carries "meta" and the reply names 127.0.0.3.
    ASSERT_EQ(mEngine->GetMetaLeaderInfo(Ref<MetaLeaderInformation>(new MetaLeaderInformation("meta")), leaderReply),
              RYX_OK);
    EXPECT_EQ(leaderReply->mMetaLeaderInfo, "127.0.0.3");
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::META_LEADER_INFO);
    MetaLeaderInformation asked;
    ASSERT_TRUE(Decode(request, asked));
    EXPECT_EQ(asked.mMetaLeaderInfo, "meta");
}

TEST_F(ServerEngineTest, LocalBlobGetHasItsOwnTimeout)
{
    // Both scripts delay by 2000; local blob get has its own 1000 timeout and fails, while
    // registering uses the general 5000 timeout and succeeds.
    Start({StubScript(0, 2000, 0), StubScript(4, 2000, 0)}, {"ryx.quarn.rpc.local_blob.get.timeout = 1000"});
    Ref<LocalBlob> blob(new LocalBlob());
    EXPECT_EQ(
        mEngine->GetLocalBlob(Ref<LocalBlobGetRequest>(new LocalBlobGetRequest("app_1", "t1", 64, 2, 0, "")), blob),
        RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "Get local blob failed"));
    EXPECT_EQ(mEngine->AppRegister("app_1", false, Ref<NodeIdResponse>(), ""), RYX_OK);
}

TEST_F(ServerEngineTest, RefusedInputsSendNothing)
{
    Start({});
    // The name limit is 1024 characters and the size limit 134299656, so each refused case lies
    // one step past a limit, is empty, or contains a dot or semicolon.
    std::string longest(1024, 'a');
    struct Case {
        std::string name;
        uint64_t size;
        std::string line;
    };
    const Case blobs[] = {
        {longest + "b", 1, "shuffle blob name does not compliance with specifications in blob create"},
        {"a.b", 1, "shuffle blob name does not compliance with specifications in blob create"},
        {"a;b", 1, "shuffle blob name does not compliance with specifications in blob create"},
        {"", 0, "shuffle blob name does not compliance with specifications in blob create"},
        {"blob", 0, "invalid shuffle blob size 0"},
        {"blob", 134299657, "invalid shuffle blob size 134299657"},
    };
    for (const auto &c : blobs) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(mEngine->BlobCreate("app_1", c.name, Ref<ShuffleBlob>(), c.size, 5, ""), RYX_FAIL);
        EXPECT_TRUE(HasLine(mLog, c.line));
    }
    Ref<LocalBlob> blob(new LocalBlob());
    // An empty namespace is reported before the size and partition check, so that second message
    // is absent here.
    EXPECT_EQ(mEngine->GetLocalBlob(Ref<LocalBlobGetRequest>(new LocalBlobGetRequest("", "t1", 0, 0, 0, "")), blob),
              RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "nameSpace is empty."));
    EXPECT_FALSE(HasLine(mLog, "size == 0, or partitionNum == 0 in LocalBlob get"));
    EXPECT_EQ(mEngine->GetLocalBlob(Ref<LocalBlobGetRequest>(new LocalBlobGetRequest("ns", "t1", 8, 0, 0, "")), blob),
              RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "size == 0, or partitionNum == 0 in LocalBlob get"));
    // A zero blob id is refused before the empty response Ref is ever used.
    EXPECT_EQ(mEngine->CommitLocalBlob(
                  Ref<LocalBlobCommitRequest>(new LocalBlobCommitRequest("ns", 0, 0, 0, 0, 0, 0, "", false)),
                  Ref<LocalBlobCommitResponse>()),
              RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "blobId == 0 in LocalBlob commit"));

    // Only the two limits pass; they are the first requests the stub sees.
    EXPECT_EQ(mEngine->BlobCreate("app_1", longest, Ref<ShuffleBlob>(), 134299656, 5, ""), RYX_OK);
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    BlobCreateRequest create;
    create.SetInputRawData(request.bytes.data(), request.bytes.size(), false);
    ASSERT_EQ(create.Deserialize(), RYX_OK);
    EXPECT_EQ(create.mBagName, longest);
    EXPECT_EQ(create.mSize, 134299656u);
}

TEST_F(ServerEngineTest, DeleteListIsEmptiedWhateverTheResult)
{
    // The stub answers with error 2060009, which the engine reports as RYX_FAIL.
    Start({StubScript(3, 0, 2060009)});
    std::vector<Ref<ShuffleBlobId>> ids{Ref<ShuffleBlobId>(new ShuffleBlobId(1, 2))};
    EXPECT_EQ(mEngine->BlobBatchDelete(ids, "app_1", 5, ""), RYX_FAIL);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(HasLine(mLog, "Failed to delete blob in batch as 2060009"));
}

TEST_F(ServerEngineTest, EngineIsBoundToTheSideItWasInitialisedFor)
{
    Start({});
    // GetInstance for the SDK side returns the initialized engine; asking for the other side
    // returns null and logs the mismatch.
    EXPECT_EQ(ShuffleServerRPCEngine::GetInstance(true).Get(), mEngine.Get());
    EXPECT_FALSE(ShuffleServerRPCEngine::GetInstance(false));
    EXPECT_TRUE(HasLine(mLog, "Failed to get shuffle rpc cli, request sdk: 0, but really sdk:1"));
    // After Initialize the shared RpcEngine timeout is 5000.
    EXPECT_EQ(common::RpcEngine::mTimeout.load(), 5000);
}

TEST(ServerEngineSetup, BeforeInitializeBothSidesShareOneEngine)
{
    // Before any Initialize, both side flags return the same instance.
    auto sdk = ShuffleServerRPCEngine::GetInstance(true);
    ASSERT_TRUE(sdk);
    EXPECT_EQ(ShuffleServerRPCEngine::GetInstance(false).Get(), sdk.Get());
    // Without a pool every call fails in the engine layer.
    EXPECT_EQ(sdk->AppUnregister("app_1", ""), RYX_FAIL);
}

// No registry is loaded, so Initialize fails with RYX_ERR_NULLPTR and pool mode stays off.
TEST(ServerEngineSetup, InitializeNeedsTheRegistry)
{
    ryx::test::LogCapture log;
    auto engine = ShuffleServerRPCEngine::CreateInstance();
    EXPECT_EQ(engine->Initialize(1, true), common::RYX_ERR_NULLPTR);
    EXPECT_TRUE(log.HasLineEndingWith("Unexpected nullptr value gConfig"));
    EXPECT_FALSE(ShuffleServerRPCEngine::mPoolMode);
}

TEST(ServerEngineSetup, OptionTablesOfBothSides)
{
    ryx::test::TestRyxHome home;
    ASSERT_TRUE(ryx::test::LoadRegistry(
        home, {"ryx.quarn.rpc.tls.sdk.ca.cert.path = /sdk-ca.pem", "ryx.quarn.rpc.tls.ca.cert.path = /ca.pem",
               "ryx.quarn.rpc.auth.server.principle.name = srv", "ryx.quarn.rpc.auth.client.principle.name = cli",
               "ryx.quarn.rpc.auth.domain = EXAMPLE.ORG"}));
    auto engine = ShuffleServerRPCEngine::CreateInstance();
    std::string host = common::RyxGetHostname();
    for (bool isSdk : {true, false}) {
        SCOPED_TRACE(isSdk);
        std::map<std::string, std::string> options{{"auth.type", "preset"}};
        // Unlike the metadata engine, both principals here carry the local host, and the CA path
        // again follows the side.
        ASSERT_EQ(engine->GetSecurityConf(options, isSdk), RYX_OK);
        EXPECT_EQ(options.size(), 12u);
        EXPECT_EQ(options.at("rpc.client.auth.timeout"), "60000");
        EXPECT_EQ(options.at("auth.type"), "preset");
        EXPECT_EQ(options.at("tls.ca.cert.path"), isSdk ? "/sdk-ca.pem" : "/ca.pem");
        EXPECT_EQ(options.at("auth.kerb.server.principal"), "srv/" + host + "@EXAMPLE.ORG");
        EXPECT_EQ(options.at("auth.kerb.client.principal"), "cli/" + host + "@EXAMPLE.ORG");
    }
    EXPECT_FALSE(engine->mEnableTLS);
    // The auth timeout is read from the configuration on each call, so the new 90000 shows up in
    // the next table.
    common::Configuration::GetInstance()->Set("ryx.quarn.rpc.client.auth.timeout", static_cast<int64_t>(90000));
    std::map<std::string, std::string> options;
    engine->GetSecurityConf(options, true);
    EXPECT_EQ(options.at("rpc.client.auth.timeout"), "90000");
}

}  // namespace
}  // namespace ryx::quarn

namespace ryx::quarn {
namespace {

TEST_F(ServerEngineTest, BroadcastCallsCheckTheMessagesOwnApplicationId)
{
    BroadcastBlockInfo allocated;
    allocated.mAppId = "app_1";
    allocated.mBmIds = {"bm-1"};
    allocated.mSizes = {4096};
    BroadcastBlockInfo fetched;
    fetched.mAppId = "app_1";
    fetched.mBroadcastId = 3;
    fetched.mBmIds = {"bm-7", "bm-8"};
    fetched.mSizes = {64, 128};
    fetched.mNodeId = 2;
    Start({StubScript(common::BROADCAST_BLOCK_BATCH_CREATE, 0, 0, SerializedBytes(allocated)),
           StubScript(common::BROADCAST_BLOCK_BATCH_FETCH, 0, 0, SerializedBytes(fetched))});
    auto batch = Ref<BroadcastBlockBatch>(new BroadcastBlockBatch());
    auto info = Ref<BroadcastBlockInfo>(new BroadcastBlockInfo());
    // With an empty batch app id the create is refused even though "app_1" is passed as the third
    // argument.
    EXPECT_EQ(mEngine->BroadcastBlockBatchCreate(batch, info, "app_1"), RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "AppId is empty for broadcast block batch create."));
    batch->mAppId = "app_1";
    // Once the app id is set, an empty size list is refused next.
    EXPECT_EQ(mEngine->BroadcastBlockBatchCreate(batch, info, "app_1"), RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "broadcast block is empty."));
    auto var = Ref<BroadcastVar>(new BroadcastVar());
    EXPECT_EQ(mEngine->BroadcastBlockBatchFetch(var, info, "app_1"), RYX_FAIL);
    EXPECT_TRUE(HasLine(mLog, "AppId is empty for broadcast block batch fetch."));

    batch->mSizes = {4096};
    // With the batch's own app id and one size set, an empty third argument is enough, and the
    // reply's block ids are copied into info.
    ASSERT_EQ(mEngine->BroadcastBlockBatchCreate(batch, info, ""), RYX_OK);
    EXPECT_EQ(info->mBmIds, std::vector<std::string>{"bm-1"});
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::BROADCAST_BLOCK_BATCH_CREATE);

    // The fetch sends the caller's variable and fills the caller's block information.
    var->mAppId = "app_1";
    var->mBroadcastId = 3;
    var->mBlockNum = 2;
    var->mFlag = false;
    auto blocks = Ref<BroadcastBlockInfo>(new BroadcastBlockInfo());
    ASSERT_EQ(mEngine->BroadcastBlockBatchFetch(var, blocks, ""), RYX_OK);
    EXPECT_EQ(blocks->mBroadcastId, 3u);
    EXPECT_EQ(blocks->mBmIds, (std::vector<std::string>{"bm-7", "bm-8"}));
    EXPECT_EQ(blocks->mSizes, (std::vector<uint64_t>{64, 128}));
    EXPECT_EQ(blocks->mNodeId, 2u);
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, common::BROADCAST_BLOCK_BATCH_FETCH);
    BroadcastVar sent;
    ASSERT_TRUE(Decode(request, sent));
    EXPECT_EQ(sent.mAppId, "app_1");
    EXPECT_EQ(sent.mBroadcastId, 3u);
    EXPECT_EQ(sent.mBlockNum, 2u);
    EXPECT_FALSE(sent.mFlag);
}

}  // namespace
}  // namespace ryx::quarn
