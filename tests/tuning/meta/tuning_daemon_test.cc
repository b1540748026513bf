// The tuning service inside the production ryxd: a meta node serves the
// tuning port, logs and audits its life cycle and starts without UCX
// warning about the daemon's own settings; a worker starts without a
// history directory and keeps the port closed.
#include <signal.h>

#include <filesystem>

#include "cluster/cluster_test_util.h"
#include "common/rpc/rpc_engine.h"
#include "daemon/daemon_fixture.h"
#include "support/free_port.h"
#include "support/zk_test_env.h"
#include "tuning/message/tuning_message.h"
#include "tuning/rpc/tuning_opcodes.h"

namespace ryx::test {
namespace {

uint16_t FreeTuningPortHere()
{
    uint16_t port = FreePort();
    for (int tries = 0; port < 3000 && tries < 100; ++tries) {
        port = FreePort();
    }
    return port;
}

uint32_t RegisterAt(uint16_t port, int64_t timeout)
{
    common::Ref<common::RpcEngine> engine(new common::RpcEngine());
    if (engine->Initialize("127.0.0.1", port, timeout, false, false, {}) != 0) {
        return 1;
    }
    common::Ref<tuning::TuningSqlMessage> message(new tuning::TuningSqlMessage());
    message->mCommonInfo = {"f", "a", "q"};
    common::Ref<tuning::RegisterResult> result(new tuning::RegisterResult());
    return engine->SyncRpcCall(tuning::SQL_HISTORY_REGISTER, message, result, timeout);
}

TEST(TuningDaemon, MetaNodeServesAndStops)
{
    RYX_REQUIRE_ZK_SERVER();
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    // The case's own ZooKeeper chroot, and the client library the adapter loads.
    TestRyxHomeOptions home;
    home.libDir = kZkLibDir;
    home.zkHosts = CaseHosts();
    home.connectTimeout = 30;
    ASSERT_TRUE(WriteRyxHome(run.Home(), home));
    uint16_t port = FreeTuningPortHere();
    std::filesystem::create_directories(run.Home() + "/history");
    run.Conf({"ryx.quarn.enabled = false", "ryx.quarn.meta.node_lists = 127.0.0.1",
              "ryx.tuning.rpc.server.port = " + std::to_string(port), "ryx.quarn.rpc.transport.protocol = tcp"});
    // UCX's warning about unused variables on, with one the operator set
    // and UCX has no use for.
    ASSERT_TRUE(run.Start(RYX_RYXD, {"UCX_WARN_UNUSED_ENV_VARS=y", "UCX_RYX_OPERATOR_SETTING=1"}));
    ASSERT_TRUE(run.WaitRunning()) << run.RunLog();
    EXPECT_TRUE(WaitUntil([&] { return RegisterAt(port, 2000) == 0; })) << run.RunLog();

    std::string audit = run.AuditLog();
    size_t handler = audit.find("[" + run.Pid() + "][start][TuningRequestHandler][SUCCESS]");
    size_t service = audit.find("[" + run.Pid() + "][start][TuningService][SUCCESS]");
    EXPECT_NE(handler, std::string::npos) << audit;
    EXPECT_LT(handler, service) << audit;

    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().Wait(), 0);
    // UCX names the operator's variable but none the daemon or its RPC
    // library set for themselves.
    std::string out = run.Process().Out();
    size_t warning = out.find("unused env variable");
    ASSERT_NE(warning, std::string::npos) << out;
    std::string named = out.substr(warning, out.find('\n', warning) - warning);
    EXPECT_TRUE(Has(named, "UCX_RYX_OPERATOR_SETTING")) << named;
    for (const char *own : {"UCX_DEBUG_SIGNO", "UCX_IB_REG_METHODS", "UCX_USE_MT_MUTEX"}) {
        EXPECT_FALSE(Has(named, own)) << named;
    }
    // The run log is complete once the daemon has ended.
    std::string log = run.RunLog();
    for (const std::string &line :
         {"] Tuning service request handler is initialized at 127.0.0.1:" + std::to_string(port),
          std::string("] History service is initialized."), std::string("] Tuning service start successfully"),
          std::string("] Inference service start successfully.")}) {
        EXPECT_TRUE(Has(log, line)) << line;
    }
    EXPECT_TRUE(Has(log, "] Inference service stop successfully\n"));
    EXPECT_TRUE(Has(log, "] Success to stop tuning service"));
    EXPECT_TRUE(Has(run.AuditLog(), "[" + run.Pid() + "][stop][TuningService][SUCCESS]"));
}

TEST(TuningDaemon, WorkerKeepsThePortClosed)
{
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    uint16_t port = FreeTuningPortHere();
    run.Conf({"ryx.quarn.enabled = false", "ryx.quarn.meta.node_lists = 192.0.2.1",
              "ryx.tuning.rpc.server.port = " + std::to_string(port)});
    ASSERT_FALSE(std::filesystem::exists(run.Home() + "/history"));
    ASSERT_TRUE(run.Start(RYX_RYXD));
    ASSERT_TRUE(run.WaitRunning()) << run.RunLog();
    EXPECT_NE(RegisterAt(port, 1000), 0u);
    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().Wait(), 0);
    EXPECT_FALSE(Has(run.AuditLog(), "Tuning")) << run.AuditLog();
}

}  // namespace
}  // namespace ryx::test
