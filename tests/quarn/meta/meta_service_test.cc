// The metadata service on real meta nodes (meta_service_node processes)
// against the fixture ZooKeeper server, driven by engine clients.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/rpc/opcodes.h"
#include "meta_fixture.h"
#include "meta_node_fixture.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_stage.h"
#include "quarn/message/shuffle/task_attempt_status.h"

namespace ryx::test {
namespace {

using common::Ref;
using namespace ryx::quarn;

constexpr uint32_t NO_MANAGER = 2060205;
const char *const APP = "app_7_1";
const char *const PREFIX = "Spark_app_7_1_3";

// A started single node that leads and serves.
class OneMetaNode : public testing::Test {
protected:
    void StartNode(const std::vector<std::pair<std::string, std::string>> &conf = {})
    {
        MetaNodeOptions options;
        options.extraConf = conf;
        mNode = std::make_unique<MetaNode>(CaseHosts(), "127.0.0.1", options);
        ASSERT_TRUE(mNode->Start());
        ASSERT_TRUE(mNode->WaitState(1, 1));
        mClient = mNode->Client();
        ASSERT_NE(mClient, nullptr);
    }
    void TearDown() override
    {
        mClient = nullptr;
        if (mNode != nullptr) {
            mNode->mPeer.Signal(SIGTERM);
            EXPECT_EQ(mNode->mPeer.WaitExit(30000), 0);
        }
    }
    uint32_t Call(uint16_t opcode, const Ref<common::BaseMessage> &request,
                  const Ref<common::BaseMessage> &reply = common::BaseMessage::gNullPtr)
    {
        return mClient->SyncRpcCall(opcode, request, reply, 5000);
    }
    uint32_t NewBags(const std::string &ns, const std::string &part, uint32_t count)
    {
        Ref<ShuffleBagBatch> batch(new ShuffleBagBatch());
        batch->mNs = ns;
        batch->mPartName = part;
        batch->mPartitionNum = count;
        return Call(common::BAG_BATCH_NEW, batch);
    }

    std::unique_ptr<MetaNode> mNode;
    Ref<common::RpcEngine> mClient;
};

// Start-up empties the store directory, both fronts answer, the audit
// records come in order, and SIGTERM stops the service.
TEST_F(OneMetaNode, StartsEmptiesTheStoreAndStops)
{
    RYX_REQUIRE_ZK_SERVER();
    MetaNodeOptions options;
    mNode = std::make_unique<MetaNode>(CaseHosts(), "127.0.0.1", options);
    std::filesystem::create_directories(mNode->mStoreDir + "/app_old");
    std::ofstream(mNode->mStoreDir + "/app_old/CURRENT") << "x";
    ASSERT_TRUE(mNode->Start());
    struct stat info {};
    ASSERT_EQ(stat(mNode->mStoreDir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(mNode->mStoreDir));
    ASSERT_TRUE(mNode->WaitState(1, 1));
    mClient = mNode->Client();
    ASSERT_NE(mClient, nullptr);

    Ref<UsingTimeRequest> usingTime(new UsingTimeRequest());
    Ref<TimeStamp> stamp(new TimeStamp());
    EXPECT_EQ(Call(101, usingTime, stamp), 0u);
    EXPECT_EQ(stamp->mHandleTimeStamp, "NA");
    EXPECT_EQ(stamp->mKvTimeStamp, "");
    EXPECT_EQ(stamp->mEngineTimeStamp, "");

    Ref<ShuffleBag> bag(new ShuffleBag());
    bag->mNs = "app9";
    bag->mName = "Spark_app9_1_3_0";
    EXPECT_EQ(Call(common::BAG_GETID, bag), NO_MANAGER);
    EXPECT_TRUE(mNode->mPeer.SawText("Expired request with opcode 1 as not exist meta instance for app9", 5000));

    std::string pid = std::to_string(mNode->mPeer.Pid());
    std::string audit = mNode->AuditLog();
    size_t handler = audit.find("[" + pid + "][start][ShuffleMetadataRequestHandler][SUCCESS]");
    size_t tcp = audit.find("[" + pid + "][start][ShuffleTcpService][SUCCESS]");
    size_t service = audit.find("[" + pid + "][start][ShuffleMetaService][SUCCESS]");
    ASSERT_NE(handler, std::string::npos) << audit;
    ASSERT_NE(tcp, std::string::npos) << audit;
    ASSERT_NE(service, std::string::npos) << audit;
    EXPECT_LT(handler, tcp);
    EXPECT_LT(tcp, service);

    mClient = nullptr;
    auto started = std::chrono::steady_clock::now();
    mNode->mPeer.Signal(SIGTERM);
    EXPECT_EQ(mNode->mPeer.WaitExit(30000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_TRUE(mNode->mPeer.SawText("Success to stop shuffle meta service", 5000));
    EXPECT_NE(mNode->AuditLog().find("[" + pid + "][stop][ShuffleMetaService][SUCCESS]"), std::string::npos);
    mNode = nullptr;
}

}  // namespace
}  // namespace ryx::test
