// The peers of an executor case: the node's memory fabric (BmHost) and
// engine stubs as the node's shuffle server (127.0.0.1) and as the metadata
// leader. Cases with bm_host run in a network namespace of their own.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/rpc/opcodes.h"
#include "engine_stub_driver.h"
#include "engine_test_env.h"
#include "quarn/message/shuffle/meta_leader_info.h"
#include "quarn/sdk/shuffle/shuffle_lib.h"
#include "support/bm_host.h"
#include "support/free_port.h"
#include "support/mf_tree.h"
#include "support/run_process.h"

namespace ryx::test {

const std::string kAppNs = "app_7_1";
const std::string kAppToken = "0123456789abcdefghijklmnopqrstuv";
constexpr uint32_t EXECUTOR = 1;
constexpr uint32_t DRIVER = 0;

// An executor's tree: free ports for the shuffle server and the leader, the
// fabric's configuration and libraries, the library copy.
struct ExecutorTree {
    uint16_t serverPort = FreePort();
    uint16_t metaPort = FreePort();
    std::unique_ptr<ShuffleTree> tree;

    explicit ExecutorTree(std::vector<std::pair<std::string, std::string>> extra = {})
    {
        extra.push_back({"ryx.quarn.rpc.shuffle_server.port", std::to_string(serverPort)});
        extra.push_back({"ryx.quarn.rpc.shuffle_meta.port", std::to_string(metaPort)});
        tree = std::make_unique<ShuffleTree>(ShuffleTreeOptions(extra));
        std::ofstream(tree->Home() + "/conf/mf.conf") << BmHostConf();
        InstallMfTree(tree->Home());
    }
    const std::string &Home() const { return tree->Home(); }
    ShuffleApi &Api() { return tree->Api(); }
    uint32_t Initialize(uint32_t flag = EXECUTOR, const char *version = "24.0.0")
    {
        return Api().ShuffleInitialize(Home().c_str(), version, "linux-x86_64", flag);
    }
};

// META_LEADER_INFO answered with address after delayMs.
inline std::string LeaderAnswer(const std::string &address, uint32_t delayMs = 0)
{
    quarn::MetaLeaderInformation reply(address);
    return StubScript(common::META_LEADER_INFO, delayMs, 0, SerializedBytes(reply));
}

inline std::string LeaderText(const StubRequest &request)
{
    quarn::MetaLeaderInformation message;
    std::string bytes = request.bytes;
    message.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return message.Deserialize() == 0 ? message.mMetaLeaderInfo : "<undecodable>";
}

inline bool MapsHold(const std::string &name)
{
    std::ifstream maps("/proc/self/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(name) != std::string::npos;
}

}  // namespace ryx::test

namespace ryx::test {

// An executor of "app_7_1" on a node whose fabric holds the namespace with
// token kAppToken, whose shuffle server answers the leader address and the
// given scripts, and whose leader (127.0.0.2) answers its own; initialised.
class ExecutorCase {
public:
    explicit ExecutorCase(std::vector<std::pair<std::string, std::string>> extra = {}) : tree(std::move(extra)) {}
    bool Start(const std::vector<std::string> &serverScripts = {}, const std::vector<std::string> &leaderScripts = {})
    {
        if (!tree.tree->Open() || !fabric.Start(tree.Home()) ||
            fabric.Cmd("ns " + kAppNs + " " + kAppToken) != std::vector<std::string>{"0"}) {
            return false;
        }
        std::vector<std::string> server = serverScripts;
        server.push_back(LeaderAnswer("127.0.0.2"));
        // An executor reaches the leader on its worker group 1.
        std::vector<std::string> leaderArgs{"--ip=127.0.0.2", "--net:worker.thread.groups=1,1"};
        leaderArgs.insert(leaderArgs.end(), leaderScripts.begin(), leaderScripts.end());
        if (!shuffleServer.Start(tree.serverPort, server) || !leader.Start(tree.metaPort, leaderArgs) ||
            tree.Initialize() != 0) {
            return false;
        }
        // The start-up's own two leader questions.
        StubRequest request;
        return shuffleServer.NextRequest(request) && shuffleServer.NextRequest(request);
    }
    ShuffleApi &Api() { return tree.Api(); }
    // The next request to the stub, decoded as Message (empty on failure).
    template <typename Message>
    common::Ref<Message> Next(EngineStub &stub, uint16_t id)
    {
        StubRequest request;
        if (!stub.NextRequest(request) || request.id != id) {
            ADD_FAILURE() << "expected request " << id << ", got " << request.id;
            return common::Ref<Message>();
        }
        auto message = common::MakeRef<Message>();
        message->SetInputRawData(request.bytes.data(), static_cast<uint32_t>(request.bytes.size()), true);
        return message->Deserialize() == 0 ? message : common::Ref<Message>();
    }

    ExecutorTree tree;
    BmHost fabric;
    EngineStub shuffleServer;
    EngineStub leader;
};

}  // namespace ryx::test
