// The transport settings in real processes: a client that starts without
// any UCX_ variable reaches a stub on the settings DefaultSetting writes, and
// a JVM hosting UCX keeps taking its implicit null checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "common/rpc/rpc_setter.h"
#include "engine_test_env.h"
#include "support/jvm_process.h"
#include "support/temp_dir.h"
#include "tuning/rpc/tuning_opcodes.h"
#include "tuning/rpc/tuning_rpc_engine.h"

extern char **environ;

namespace ryx::tuning {
namespace {

using common::Ref;
using common::RYX_OK;
using ryx::test::StubRequest;

// The transport settings of both tests: TCP on loopback in a port range.
const std::vector<std::string> TRANSPORT = {"ryx.quarn.rpc.transport.protocol = tcp",
                                            "ryx.quarn.rpc.transport.ipfilter = 127.0.0.1/8",
                                            "ryx.quarn.rpc.transport.tcp.port.range = 41000-41100"};

// This process's environment entries, with or without the UCX_ ones.
std::vector<std::string> Environment(bool ucx)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if ((std::string(*entry).rfind("UCX_", 0) == 0) == ucx) {
            env.emplace_back(*entry);
        }
    }
    return env;
}

// Socket inodes of this process.
std::set<std::string> OwnSocketInodes()
{
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

// Local ports of this process's listening TCP sockets.
std::vector<unsigned> OwnListeningPorts()
{
    auto inodes = OwnSocketInodes();
    std::vector<unsigned> ports;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && inodes.count(inode) > 0) {
            ports.push_back(static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

TEST(UcxSettingsProcessTest, DefaultSettingAloneLetsAClientRegister)
{
    ryx::test::LogCapture log;
    ryx::test::TestRyxHome home;
    uint16_t port = ryx::test::FreePort();
    std::vector<std::string> lines = TRANSPORT;
    lines.push_back("ryx.tuning.rpc.server.port = " + std::to_string(port));
    ASSERT_TRUE(ryx::test::LoadRegistry(home, lines));
    // The stub keeps the test's loopback settings; this process drops them.
    ryx::test::EngineStub stub;
    ASSERT_TRUE(stub.Start(port, {}));
    for (const auto &entry : Environment(true)) {
        unsetenv(entry.substr(0, entry.find('=')).c_str());
    }

    common::RpcSetter::DefaultSetting(common::Configuration::GetInstance());
    EXPECT_STREQ(std::getenv("UCX_TLS"), "tcp");
    EXPECT_STREQ(std::getenv("UCX_NET_DEVICES"), "lo");
    EXPECT_STREQ(std::getenv("UCX_TCP_PORT_RANGE"), "41000-41100");
    EXPECT_TRUE(ryx::test::HasLine(log, "rpcNetDevices is lo"));
    {
        auto record = common::MetaNodeInfo::GetInstance();
        std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
        record->mLeaderIp = "127.0.0.1";
    }
    auto engine = TuningRpcEngine::CreateInstance(5000, true);
    ASSERT_EQ(engine->Initialize(), RYX_OK);
    Ref<TuningSqlMessage> message(new TuningSqlMessage());
    message->mCommonInfo = {"sql", "app_1", "q-1"};
    EXPECT_EQ(engine->RegisterSqlHistory(message, Ref<RegisterResult>()), RYX_OK);
    StubRequest request;
    ASSERT_TRUE(stub.NextRequest(request));
    EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
    // UCX listens only inside the configured range.
    auto ports = OwnListeningPorts();
    EXPECT_FALSE(ports.empty());
    for (unsigned listening : ports) {
        EXPECT_GE(listening, 41000u);
        EXPECT_LE(listening, 41100u);
    }
}

#ifdef RYX_JAVA

class JvmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mPort = ryx::test::FreePort();
        std::vector<std::string> lines = TRANSPORT;
        lines.push_back("ryx.tuning.rpc.server.port = " + std::to_string(mPort));
        ryx::test::AddRyxConf(mHome.Path(), lines);
        ASSERT_TRUE(mStub.Start(mPort, {}));
    }

    // Runs the probe class in a JVM without UCX_ variables but extra.
    ryx::test::ProcessResult RunJvm(const std::vector<std::string> &extra)
    {
        std::vector<std::string> env = Environment(false);
        env.insert(env.end(), extra.begin(), extra.end());
        return ryx::test::RunJava(RYX_JAVA, RYX_JVM_CLASSES, mScratch.Path(), "TuningJvmProbe",
                                  {RYX_JVM_PROBE_LIB, mHome.ConfPath()}, env);
    }

    ryx::test::TestRyxHome mHome;
    ryx::test::TempDir mScratch;
    ryx::test::EngineStub mStub;
    uint16_t mPort = 0;
};

TEST_F(JvmTest, NullChecksStayTheJvmsAndTheClientRegisters)
{
    auto run = RunJvm({});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("INIT 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CAUGHT 3000 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("REGISTER 0\n"), std::string::npos) << run.out;
    // UCX's handler, which the JVM's periodic check may report until
    // DefaultSetting runs, is gone once it has.
    EXPECT_NE(ryx::test::SegvHandlerLine(run.out).find("/libjvm"), std::string::npos) << run.out;
    EXPECT_FALSE(ryx::test::JvmComplained(run.out)) << run.out;
    StubRequest request;
    ASSERT_TRUE(mStub.NextRequest(request));
    EXPECT_EQ(request.id, SQL_HISTORY_REGISTER);
}

TEST_F(JvmTest, PresetErrorSignalsKeepUcxHandlers)
{
    auto run = RunJvm({"UCX_ERROR_SIGNALS=ILL,SEGV,BUS,FPE"});
    EXPECT_NE(run.out.find("INIT 0\n"), std::string::npos) << run.out;
    EXPECT_NE(ryx::test::SegvHandlerLine(run.out).find("/libucs"), std::string::npos) << run.out;
    // UCX's handler takes the JVM's first null check. Whether the JVM then
    // dies depends on which handler UCX chains to, so only that is checked.
    EXPECT_NE(run.out.find("Caught signal 11"), std::string::npos) << run.out;
}

#endif

}  // namespace
}  // namespace ryx::tuning
