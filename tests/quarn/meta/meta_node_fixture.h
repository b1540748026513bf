// Meta nodes for the metadata service tests: each runs meta_service_node in
// an install tree of its own (security off, its own store directory and
// worker list, free ports), against a chroot of the fixture ZooKeeper
// server. Clients are engine connections to a node's metadata port.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "common/rpc/rpc_engine.h"
#include "support/free_port.h"

namespace ryx::test {

constexpr int kMetaStartMs = 60000;
// A node gives up its start when its ZooKeeper session has not connected
// within this many seconds; a loaded machine can hold the server or the node
// for longer than the fixture default, so the bound stays inside the start
// wait instead.
constexpr int kMetaZkConnectSecs = 30;

inline std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct MetaNodeOptions {
    std::string metaList = "127.0.0.1";
    uint16_t metaPort = 0;   // 0: a free one
    uint16_t queryPort = 0;  // 0: a free one
    std::vector<std::pair<std::string, std::string>> extraConf;
    // The tuning service in place of the metadata service, on tuningPort
    // (0: a free one from 3000 up), with a history directory.
    bool tuning = false;
    uint16_t tuningPort = 0;
};

// A free port the tuning port's range (3000 to 65535) accepts.
inline uint16_t FreeTuningPort()
{
    uint16_t port = FreePort();
    for (int tries = 0; port < 3000 && tries < 100; ++tries) {
        port = FreePort();
    }
    return port;
}

class MetaNode {
public:
    MetaNode(const std::string &hosts, const std::string &address, const MetaNodeOptions &options)
        : mAddress(address),
          mMetaPort(options.metaPort != 0 ? options.metaPort : FreePort()),
          mQueryPort(options.queryPort != 0 ? options.queryPort : FreePort())
    {
        TestRyxHomeOptions home;
        home.libDir = kZkLibDir;
        home.zkHosts = hosts;
        home.connectTimeout = kMetaZkConnectSecs;
        home.nodeList = "a\nb\nc\n";
        home.extraConf = {{"ryx.quarn.meta.node_lists", options.metaList},
                          {"ryx.quarn.rpc.transport.protocol", "tcp"},
                          {"ryx.quarn.rpc.shuffle_meta.port", std::to_string(mMetaPort)},
                          {"ryx.quarn.rpc.manager.port", std::to_string(mQueryPort)},
                          {"ryx.quarn.rpc.shuffle_meta.timeout", "5000"}};
        if (options.tuning) {
            mTuningPort = options.tuningPort != 0 ? options.tuningPort : FreeTuningPort();
            home.extraConf.push_back({"ryx.tuning.rpc.server.port", std::to_string(mTuningPort)});
        }
        home.extraConf.insert(home.extraConf.end(), options.extraConf.begin(), options.extraConf.end());
        mHome = std::make_unique<TestRyxHome>(home);
        mStoreDir = mHome->Path() + "/leveldb";
        std::filesystem::create_directories(mStoreDir);
        AddRyxConf(mHome->Path(), {"ryx.kv.levelDB.path = " + mStoreDir});
        if (options.tuning) {
            mHistoryDir = mHome->Path() + "/history";
            std::filesystem::create_directories(mHistoryDir);
            mExtraEnv.push_back("RYX_TEST_TUNING=1");
        }
    }

    bool Start() { return mPeer.Start(RYX_META_SERVICE_NODE, mAddress, kMetaStartMs, Env()); }
    // Starts with a file removed between the cluster and the metadata service.
    bool StartDropping(const std::string &path)
    {
        auto env = Env();
        env.push_back("RYX_TEST_DROP_BEFORE_META=" + path);
        return mPeer.Start(RYX_META_SERVICE_NODE, mAddress, kMetaStartMs, env);
    }
    // Waits until the node's role and readiness words read as given.
    bool WaitState(int role, int ready, int limitMs = 60000)
    {
        std::string want = "STATE " + std::to_string(role) + " " + std::to_string(ready);
        return WaitFor([&] { return mPeer.Ask("state", "STATE") == want; }, std::chrono::milliseconds(limitMs));
    }
    common::Ref<common::RpcEngine> Client(int64_t timeout = 5000)
    {
        common::Ref<common::RpcEngine> engine(new common::RpcEngine());
        if (engine->Initialize(mAddress, mMetaPort, timeout, false, false, {}) != 0) {
            return nullptr;
        }
        return engine;
    }
    std::string AuditLog() const { return ReadWholeFile(mHome->Path() + "/logs/audit.log"); }
    // The names in the store directory, sorted.
    std::vector<std::string> StoreEntries() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(mStoreDir, ec)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> Env() const
    {
        std::vector<std::string> env;
        for (char **item = environ; *item != nullptr; ++item) {
            std::string text = *item;
            if (text.rfind("RYX_HOME=", 0) != 0 && text.rfind("RYX_VERSION=", 0) != 0 &&
                text.rfind("RYX_BINARY_TYPE=", 0) != 0) {
                env.push_back(text);
            }
        }
        auto own = mHome->Env();
        env.insert(env.end(), own.begin(), own.end());
        env.insert(env.end(), mExtraEnv.begin(), mExtraEnv.end());
        return env;
    }

    std::string mAddress;
    uint16_t mMetaPort;
    uint16_t mQueryPort;
    uint16_t mTuningPort = 0;
    std::string mHistoryDir;
    std::vector<std::string> mExtraEnv;
    std::unique_ptr<TestRyxHome> mHome;
    std::string mStoreDir;
    ClusterPeer mPeer;
};

// Waits until one node leads and every other follows, all ready; the
// leader's index, or nodes.size() when that never happens.
inline size_t WaitLeaderAndFollower(const std::vector<std::unique_ptr<MetaNode>> &nodes, int limitMs = 60000)
{
    size_t leader = nodes.size();
    (void)WaitFor(
        [&] {
            std::vector<std::string> states;
            for (const auto &node : nodes) {
                states.push_back(node->mPeer.Ask("state", "STATE"));
            }
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (states[i] != "STATE 1 1") {
                    continue;
                }
                size_t followers = 0;
                for (size_t j = 0; j < nodes.size(); ++j) {
                    followers += j != i && states[j] == "STATE 2 1" ? 1 : 0;
                }
                if (followers + 1 == nodes.size()) {
                    leader = i;
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(limitMs));
    return leader;
}

// Meta nodes 127.0.0.1 to 127.0.0.<count> sharing one metadata port, all
// listed as meta nodes; started until one leads and the others follow. A
// node still running when the group goes is continued and sent SIGTERM.
class MetaNodeGroup {
public:
    ~MetaNodeGroup() { StopAll(); }

    // base gives further options of every node (the tuning ones among them).
    bool Start(const std::string &hosts, size_t count, MetaNodeOptions options = MetaNodeOptions())
    {
        options.metaPort = FreePort();
        if (options.tuning && options.tuningPort == 0) {
            options.tuningPort = FreeTuningPort();
        }
        options.metaList.clear();
        for (size_t i = 1; i <= count; ++i) {
            options.metaList += (i == 1 ? "" : ",") + Address(i);
        }
        for (size_t i = 1; i <= count; ++i) {
            mNodes.push_back(std::make_unique<MetaNode>(hosts, Address(i), options));
            if (!mNodes.back()->Start()) {
                ADD_FAILURE() << Address(i) << " did not start:" << FailureLines(*mNodes.back());
                return false;
            }
        }
        mLeader = WaitLeaderAndFollower(mNodes);
        if (mLeader >= mNodes.size()) {
            return false;
        }
        // The leader's status view lags the followers' own states; a write
        // made before it lists them is not replayed to them.
        const std::string want = "SLAVES " + std::to_string(count - 1);
        return WaitFor([&] { return Leader().mPeer.Ask("slaves", "SLAVES") == want; },
                       std::chrono::milliseconds(60000));
    }
    MetaNode &Leader() { return *mNodes[mLeader]; }
    MetaNode &Node(size_t index) { return *mNodes[index]; }
    // The followers in address order.
    std::vector<MetaNode *> Followers()
    {
        std::vector<MetaNode *> followers;
        for (size_t i = 0; i < mNodes.size(); ++i) {
            if (i != mLeader) {
                followers.push_back(mNodes[i].get());
            }
        }
        return followers;
    }
    // Every node that still runs ends on SIGTERM with status 0.
    void StopAll()
    {
        for (auto &node : mNodes) {
            if (node->mPeer.Pid() > 0) {
                node->mPeer.Signal(SIGCONT);
                node->mPeer.Signal(SIGTERM);
                EXPECT_EQ(node->mPeer.WaitExit(30000), 0) << node->mAddress;
            }
        }
        mNodes.clear();
    }

private:
    static std::string Address(size_t i) { return "127.0.0." + std::to_string(i); }
    // What a node that did not start said about it.
    static std::string FailureLines(const MetaNode &node)
    {
        std::string text;
        for (const auto &line : node.mPeer.Seen()) {
            if (line.rfind("LOG ", 0) != 0 || line.find("ail") != std::string::npos) {
                text += "\n  " + line;
            }
        }
        return text;
    }

    std::vector<std::unique_ptr<MetaNode>> mNodes;
    size_t mLeader = 0;
};

}  // namespace ryx::test
