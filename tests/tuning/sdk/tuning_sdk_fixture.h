// What the tuning client library's tests share (and the tuning bridge's
// tests may reuse): an install tree per case with a copy of the library and
// what it links below quarn/<version>/<binary type>/lib/, the leader record
// in a ZooKeeper chroot of the case, stub tuning services, and the
// tuning_client harness that loads the copy and runs its functions.
//
// The including binary names RYX_TUNING_CLIENT (the harness),
// RYX_TUNING_LIB_TREE (the library and its siblings), RYX_ZK_FIXTURE_DIR,
// RYX_CLUSTER_PEER and PEER_PROGRAM (the engine stub), with tests/cluster and
// tests/common/rpc among its include directories.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cluster_test_util.h"
#include "engine_stub_driver.h"
#include "support/free_port.h"
#include "support/line_client.h"
#include "tuning/message/tuning_message.h"
#include "tuning/message/tuning_metrics.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_ryx_home.h"
#include "support/tuning_client_codec.h"
#include "support/zk_raw_client.h"
#include "support/zk_test_env.h"

namespace ryx::test {

// The UCX transport of the fixtures: TCP on loopback.
inline const std::vector<std::pair<std::string, std::string>> &TuningTransport()
{
    static const std::vector<std::pair<std::string, std::string>> lines = {
        {"ryx.quarn.rpc.transport.protocol", "tcp"},
        {"ryx.quarn.rpc.transport.ipfilter", "127.0.0.1/8"},
        {"ryx.quarn.rpc.transport.tcp.port.range", "42000-42999"},
    };
    return lines;
}

inline const std::string LEADER_PATH = "/meta/election/leader_info";

// Copies (hard-links where it can) every file of the library tree into dir.
inline bool CopyTuningLibrary(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    bool any = false;
    for (const auto &entry : fs::directory_iterator(RYX_TUNING_LIB_TREE, ec)) {
        fs::path target = fs::path(dir) / entry.path().filename();
        std::error_code linkError;
        fs::create_hard_link(entry.path(), target, linkError);
        if (linkError && !fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, linkError)) {
            return false;
        }
        any = true;
    }
    return any && !ec;
}

// The harness process: answers and the library's log lines, all kept.
class TuningClient : public LineClient {
public:
    // Loads library with env (NAME=VALUE) as its install variables; the
    // harness runs under launcher when one is given.
    bool Start(const std::string &library, const std::vector<std::string> &env,
               const std::vector<std::string> &launcher = {})
    {
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {RYX_TUNING_CLIENT, library});
        argv.insert(argv.end(), env.begin(), env.end());
        mLines.clear();
        return Launch(argv, true) && WaitFor("READY ", 30000);
    }
};

// One case: its install tree, leader record, stub and harness.
class TuningCase : public ::testing::Test {
protected:
    void SetUp() override
    {
        RYX_REQUIRE_ZK_SERVER();
        mPort = FreePort();
    }

    void TearDown() override
    {
        for (const auto &line : mClient.mLines) {
            EXPECT_EQ(line.find("AddressSanitizer"), std::string::npos) << line;
            EXPECT_EQ(line.find("runtime error:"), std::string::npos) << line;
        }
        if (HasFailure()) {
            for (const auto &line : mClient.mLines) {
                std::cerr << "client: " << line.substr(0, 400) << "\n";
            }
        }
    }

    // The tree: options (ZooKeeper at the case's chroot unless set) plus the
    // log level, the tuning port and the transport.
    void MakeHome(TestRyxHomeOptions options = {})
    {
        options.libDir = RYX_ZK_FIXTURE_DIR;
        if (options.zkHosts.empty() || options.zkHosts == ZkHosts()) {
            mHosts = CaseHosts(RYX_ZK_FIXTURE_DIR);
            options.zkHosts = mHosts;
        }
        options.extraConf.insert(options.extraConf.begin(), TuningTransport().begin(), TuningTransport().end());
        options.extraConf.emplace_back("ryx.log.level", "INFO");
        options.extraConf.emplace_back("ryx.tuning.rpc.server.port", std::to_string(mPort));
        mHome = std::make_unique<TestRyxHome>(options);
        mLibDir = mHome->Path() + "/quarn/" + options.version + "/" + options.binaryType + "/lib";
        ASSERT_TRUE(CopyTuningLibrary(mLibDir));
        mEnv = {"RYX_VERSION=" + options.version, "RYX_BINARY_TYPE=" + options.binaryType};
    }

    // The leader record the way the daemons write it (a plain address).
    void WriteLeader(const std::string &address)
    {
        ZkRawClient zk(mHosts, RYX_ZK_FIXTURE_DIR);
        ASSERT_TRUE(zk.Ok());
        ASSERT_EQ(zk.CreateAll(LEADER_PATH, address), 0);
    }

    void StartStub(const std::vector<std::string> &args = {}) { ASSERT_TRUE(mStub.Start(mPort, args)); }

    // The harness on the tree's copy of the library.
    void StartClient(const std::string &library = "", const std::vector<std::string> &launcher = {})
    {
        ASSERT_TRUE(mClient.Start(library.empty() ? mLibDir + "/libryx_tuning.so" : library, mEnv, launcher));
    }

    // Tree, leader record "127.0.0.1", stub with its scripts, harness, and
    // a bootstrap that succeeded.
    void StartInitialized(const std::vector<std::string> &stubArgs = {})
    {
        MakeHome();
        WriteLeader("127.0.0.1");
        StartStub(stubArgs);
        StartClient();
        ASSERT_EQ(Init(), "0");
    }

    // Initialize on a directory of the case's own that holds no conf.
    std::string Init() { return mClient.Ask("init " + Encode(mEmptyDir.Path()), "INIT"); }

    std::string LastError() { return mClient.Ask("lasterror", "LASTERROR"); }

    uint16_t mPort = 0;
    std::string mHosts;
    std::unique_ptr<TestRyxHome> mHome;
    std::string mLibDir;
    std::vector<std::string> mEnv;
    TempDir mEmptyDir;
    EngineStub mStub;
    TuningClient mClient;
};

// Decodes a request the stub printed into a tuning message.
template <typename T>
bool DecodeRequest(const StubRequest &request, T &message)
{
    std::string bytes = request.bytes;
    return message.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true) == 0 &&
           message.Deserialize() == 0;
}

}  // namespace ryx::test
