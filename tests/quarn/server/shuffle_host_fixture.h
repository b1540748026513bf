// A worker node for the shuffle server tests: an install tree of the case's
// own (security off, free shuffle-server and metadata ports, the fake
// libmemobj and libmemweave, a ZooKeeper chroot with the leader record
// written before start, a meta-node list the host is not in), and the
// shuffle_host program running in it. Clients are engine connections to
// 127.0.0.1 and the shuffle-server port.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "common/rpc/rpc_engine.h"
#include "engine_stub_driver.h"
#include "support/fake_bm_tree.h"
#include "support/free_port.h"

namespace ryx::test {

constexpr int kShuffleHostStartMs = 60000;
constexpr const char *kLeaderPath = "/meta/election/leader_info";

inline std::string ReadFileText(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An engine connected to the shuffle server on 127.0.0.1 and port (security off).
inline common::Ref<common::RpcEngine> ShuffleHostClient(uint16_t port, int64_t timeout = 5000)
{
    common::Ref<common::RpcEngine> engine(new common::RpcEngine());
    if (engine->Initialize("127.0.0.1", port, timeout, false, false, {}) != 0) {
        return nullptr;
    }
    return engine;
}

struct ShuffleHostOptions {
    // An address the host (127.0.0.1 alone) lacks: a worker node.
    std::string metaList = "192.0.2.1";
    // Written before start; none when empty.
    std::string leader = "127.0.0.1";
    // The engine stub plays the leader on 127.0.0.1 at the metadata port.
    bool stubLeader = true;
    std::vector<std::string> leaderScripts;
    std::vector<std::pair<std::string, std::string>> extraConf;
};

class ShuffleHostTree {
public:
    explicit ShuffleHostTree(const ShuffleHostOptions &options = {}) : mServerPort(FreePort()), mMetaPort(FreePort())
    {
        mHosts = CaseHosts();
        TestRyxHomeOptions home;
        home.libDir = kZkLibDir;
        home.zkHosts = mHosts;
        home.extraConf = {{"ryx.quarn.meta.node_lists", options.metaList},
                          {"ryx.quarn.rpc.shuffle_server.port", std::to_string(mServerPort)},
                          {"ryx.quarn.rpc.shuffle_meta.port", std::to_string(mMetaPort)},
                          {"ryx.quarn.rpc.shuffle_meta.timeout", "5000"},
                          {"ryx.quarn.rpc.transport.protocol", "tcp"}};
        home.extraConf.insert(home.extraConf.end(), options.extraConf.begin(), options.extraConf.end());
        mHome = std::make_unique<TestRyxHome>(home);
        mFakePath = InstallFakeBm(mHome->Path(), RYX_FAKE_MEMOBJ);
        if (!options.leader.empty()) {
            SetLeader(options.leader);
        }
    }

    // Writes the leader record; a present one goes first, as when a new
    // leader takes over.
    void SetLeader(const std::string &address)
    {
        ZkRawClient raw(mHosts);
        if (raw.Exists(kLeaderPath)) {
            raw.Delete(kLeaderPath);
        }
        raw.CreateAll(kLeaderPath, address);
    }

    // This process's environment with the tree's three variables; extra
    // "NAME=value" entries replace those of the same name.
    std::vector<std::string> Env(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> own = mHome->Env();
        own.insert(own.end(), extra.begin(), extra.end());
        auto replaced = [&own](const std::string &item) {
            for (const auto &entry : own) {
                if (item.compare(0, entry.find('=') + 1, entry, 0, entry.find('=') + 1) == 0) {
                    return true;
                }
            }
            return false;
        };
        std::vector<std::string> env;
        for (char **item = environ; *item != nullptr; ++item) {
            if (!replaced(*item)) {
                env.push_back(*item);
            }
        }
        env.insert(env.end(), own.begin(), own.end());
        return env;
    }

    std::string AuditLog() const { return ReadFileText(mHome->Path() + "/logs/audit.log"); }
    std::string Path() const { return mHome->Path(); }

    std::string mHosts;
    uint16_t mServerPort;
    uint16_t mMetaPort;
    std::unique_ptr<TestRyxHome> mHome;
    std::string mFakePath;
};

class ShuffleHost {
public:
    explicit ShuffleHost(const ShuffleHostOptions &options = {}) : mTree(options), mOptions(options) {}

    bool Start(const std::vector<std::string> &extraEnv = {})
    {
        if (mOptions.stubLeader && !mLeader.Start(mTree.mMetaPort, mOptions.leaderScripts)) {
            std::cerr << "shuffle_host: the stub leader did not start" << std::endl;
            return false;
        }
        if (mPeer.Start(RYX_SHUFFLE_HOST, "-", kShuffleHostStartMs, mTree.Env(extraEnv))) {
            return true;
        }
        // What the host said, for the failing case's output.
        for (const auto &line : mPeer.Seen()) {
            std::cerr << "shuffle_host: " << line << std::endl;
        }
        return false;
    }
    std::string Ask(const std::string &command, const std::string &word, int limitMs = 30000)
    {
        return mPeer.Ask(command, word, limitMs);
    }
    // SIGTERM, then the host's last line and its exit status (-1 when it
    // had to be killed).
    int Terminate(int limitMs = 60000)
    {
        mPeer.Signal(SIGTERM);
        (void)mPeer.WaitLine("SHUTDOWN ", limitMs);
        return mPeer.WaitExit(limitMs);
    }
    // The number after "<fn>=" in a counts answer; -1 when missing.
    long Count(const std::string &function)
    {
        std::string answer = Ask("counts " + function, "COUNTS");
        auto at = answer.find(function + "=");
        return at == std::string::npos ? -1 : std::stol(answer.substr(at + function.size() + 1));
    }
    common::Ref<common::RpcEngine> Client(int64_t timeout = 5000)
    {
        return ShuffleHostClient(mTree.mServerPort, timeout);
    }

    ShuffleHostTree mTree;
    ShuffleHostOptions mOptions;
    EngineStub mLeader;
    ClusterPeer mPeer;
};

}  // namespace ryx::test
