// Dispatch rows of one serving meta node that the main service test leaves
// out: the framing's version word, an opcode without a handler, identifiers
// refused without an answer, and heart beats of unknown applications.
#include <signal.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/secured/ucx/secured_client.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/opcodes.h"
#include "meta_node_fixture.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_stage.h"

namespace ryx::test {
namespace {

using common::Ref;
using namespace ryx::quarn;

// Where silence is the expected answer.
constexpr int64_t SILENCE_MS = 2000;
const char *const NOT_IDENTIFIER =
    "The length of input should be less than 1024, and it should only contain uppercase and lowercase letters, "
    "numbers, underscores and horizontal lines. input is : ";

// The result word of a request framed with the given version word.
uint32_t CallWithVersion(const Ref<common::RpcEngine> &client, uint16_t opcode, uint16_t version,
                         const Ref<common::BaseMessage> &request)
{
    if (request->Serialize() != 0) {
        return 1;
    }
    rpc::Message message(static_cast<rpc::MessageId>(opcode));
    message.Bl().emplace_back(&version, sizeof(version));
    message.Bl().emplace_back(const_cast<uint8_t *>(request->SerializedData()), request->SerializedDataSize());
    rpc::Message reply(static_cast<rpc::MessageId>(opcode));
    rpc::ClientContext ctx;
    ctx.mTimeout = 5000;
    if (!client->mClient->Call(&ctx, &message, &reply, nullptr) || reply.Bl().empty() ||
        reply.Bl()[0].Len() < sizeof(uint32_t)) {
        return 1;
    }
    uint32_t word = 0;
    std::memcpy(&word, reply.Bl()[0].Addr(), sizeof(word));
    return word;
}

TEST(MetaDispatch, FramingHandlersAndRefusedIdentifiers)
{
    RYX_REQUIRE_ZK_SERVER();
    MetaNode node(CaseHosts(), "127.0.0.1", MetaNodeOptions{});
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(node.WaitState(1, 1));
    Ref<common::RpcEngine> client = node.Client();
    ASSERT_NE(client, nullptr);

    // A beat of an application without a manager is still taken.
    Ref<common::HeartBeatMessage> beat(new common::HeartBeatMessage("app9", 0, "exec1", "alive", true));
    EXPECT_EQ(client->SyncRpcCall(common::HEART_BEAT, beat, common::BaseMessage::gNullPtr, 5000), 0u);
    EXPECT_EQ(CallWithVersion(client, common::HEART_BEAT, 2, beat), 2020009u);
    EXPECT_EQ(CallWithVersion(client, common::HEART_BEAT, 1, beat), 0u);

    // No handler: the call times out rather than being answered.
    Ref<ShuffleApplication> app(new ShuffleApplication("app9"));
    EXPECT_EQ(client->SyncRpcCall(common::BAG_BATCH_GETID, app, common::BaseMessage::gNullPtr, SILENCE_MS), 2020019u);

    // Refused identifiers: no answer, the refusal logged.
    struct Row {
        const char *name;
        uint16_t opcode;
        Ref<common::BaseMessage> request;
        std::string line;
    };
    Ref<ShuffleApplicationIdList> ids(new ShuffleApplicationIdList());
    ids->mAppIds = {"a", "x.y"};
    Ref<ShuffleBlobListAndTaskInfo> blobs(new ShuffleBlobListAndTaskInfo());
    blobs->mNs = "a.b";
    const Row rows[] = {
        {"empty beat content", common::HEART_BEAT, new common::HeartBeatMessage("app9", 0, "exec1", "", true),
         "Invalid input params whose length is 0"},
        {"namespace with a dot", common::BLOB_BATCH_UPDATE, blobs, std::string(NOT_IDENTIFIER) + "a.b"},
        {"application id with a dot", common::CHECK_VALID_APP, ids, std::string(NOT_IDENTIFIER) + "x.y"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(client->SyncRpcCall(row.opcode, row.request, common::BaseMessage::gNullPtr, SILENCE_MS), 2020019u);
        EXPECT_TRUE(node.mPeer.SawText(row.line, 5000)) << row.line;
    }

    // "Spark_" names no application for the stage graph either.
    Ref<ShuffleStagesCompletedInfo> done(new ShuffleStagesCompletedInfo());
    done->mAppId = "Spark_";
    done->mChildren = {2};
    EXPECT_EQ(client->SyncRpcCall(common::STAGE_DAG_SET, done, common::BaseMessage::gNullPtr, 5000), 1u);

    client = nullptr;
    node.mPeer.Signal(SIGTERM);
    EXPECT_EQ(node.mPeer.WaitExit(30000), 0);
}

}  // namespace
}  // namespace ryx::test
