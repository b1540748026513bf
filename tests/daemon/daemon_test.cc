// ryxd and the harness as real processes: the command line, the early
// failures, the life cycle of the services, signals, the pid file and the
// audit records.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "support/free_port.h"
#include "support/zk_raw_client.h"

namespace {

using ryx::test::CountOf;
using ryx::test::DaemonProcess;
using ryx::test::DaemonRun;
using ryx::test::Has;

// Turns off both quarn and tuning, leaving only the cluster service, as the calls of the
// cluster-alone test show.
const std::vector<std::string> SERVICES_OFF = {"ryx.quarn.enabled = false", "ryx.tuning.enabled = false"};

TEST(RyxdCommandLine, VersionAndUsage)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Of these, only the exact "--version" with nothing after it prints the record; "-v", a near
    // miss and two arguments end with 255 and the usage line.
    std::vector<Case> cases = {{{"--version"}, 0}, {{"-v"}, 255}, {{"--versions"}, 255}, {{"a", "b"}, 255}};
    for (const auto &c : cases) {
        DaemonProcess process;
        std::vector<std::string> argv{RYX_RYXD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(process.Start(argv, {}));
        EXPECT_EQ(process.Wait(), c.status) << c.args[0];
        if (c.status == 0) {
            const std::string head =
                "Component Name: Pellmar-ryx-bigdata-spark\nComponent version: 2.0.0\n"
                "Component AppendInfo: _aarch64\nSoftWare Name: ryxd \nSoftWare Build Id: ";
            std::string out = process.Out();
            // The head ends with "ryxd " and its trailing space; the 41 further bytes are the
            // 40-digit full build id and its newline.
            ASSERT_EQ(out.size(), head.size() + 41) << out;
            EXPECT_EQ(out.substr(0, head.size()), head);
            EXPECT_EQ(out.substr(head.size() + 40), "\n");
            // The first non-hex byte after the head must be the newline at offset 40, so all 40 id
            // bytes are lowercase hex.
            EXPECT_EQ(out.find_first_not_of("0123456789abcdef", head.size()), head.size() + 40) << out;
        } else {
            EXPECT_EQ(process.Out(), "Usage: ./ryxd --version\n");
        }
    }
}

TEST(RyxdEarlyFailure, EnvironmentAndConfiguration)
{
    struct Case {
        const char *name;
        bool setHome;
        bool removeConf;
        std::vector<std::string> conf;
        std::string tail;  // the end of standard output
    };
    // Each case ends with 255, and only the end of standard output is compared; without RYX_HOME
    // the missing variable runs on into the failed configuration load.
    std::vector<Case> cases = {
        {"no RYX_HOME",
         false,
         false,
         {},
         "Environment variable \"RYX_HOME\" is not set. Exit.\nUnexpected nullptr value for mEnvHelper\n"
         "Failed to load configuration from ryx.conf\nFailed to initialize ryx daemon.\n"},
        {"no ryx.conf",
         true,
         true,
         {},
         "Configuration file doesn't exist.\nFailed to load configuration from ryx.conf\n"
         "Failed to initialize ryx daemon.\n"},
        {"switch reads no",
         true,
         false,
         {"ryx.quarn.rpc.enableTLS = no"},
         "Configuration file has error data type\nFailed to load configuration from ryx.conf\n"
         "Failed to initialize ryx daemon.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun run;
        ASSERT_TRUE(run.Made());
        run.Conf(c.conf);
        if (c.removeConf) {
            std::filesystem::remove(run.Home() + "/conf/ryx.conf");
        }
        std::vector<std::string> env;
        if (c.setHome) {
            // Without this the child has no RYX_HOME at all, since DaemonProcess drops every
            // inherited RYX_ variable.
            env = ryx::test::RyxHomeEnv(run.Home());
        }
        DaemonProcess process;
        ASSERT_TRUE(process.Start({RYX_RYXD}, env));
        EXPECT_EQ(process.Wait(), 255);
        std::string out = process.Out();
        ASSERT_GE(out.size(), c.tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << out;
        // Only the "no" case gets here: its reason line must come before the tail and end with its
        // own newline.
        if (c.setHome && !c.removeConf) {
            ASSERT_GT(out.size(), c.tail.size()) << "the reason of the check comes first";
            EXPECT_EQ(out[out.size() - c.tail.size() - 1], '\n') << "each message on a line of its own: " << out;
        }
        EXPECT_FALSE(std::filesystem::exists(run.Home() + "/work/pids/ryxd.pid"));
        // An early failure leaves no pid file and writes no log file.
        EXPECT_TRUE(std::filesystem::is_empty(run.Home() + "/logs"));
    }
}

// The production daemon on a worker: the cluster service finds none of the
// node's addresses in the meta list and the daemon runs until SIGTERM. A pid
// file that cannot be written is reported and the daemon runs on.
TEST(RyxdProductionRun, WorkerRunsUntilStopped)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
        const char *line;
    };
    std::vector<Case> cases = {
        {"pid file written", nullptr, nullptr},
        {"no work/pids", [](const std::string &home) { std::filesystem::remove_all(home + "/work/pids"); },
         "] Failed to execute FileUtil::IsPathExist(pidFilePath)"},
        {"directory in place of the file",
         [](const std::string &home) { std::filesystem::create_directory(home + "/work/pids/ryxd.pid"); },
         "] Failed to write ryx deamon process pid and hr, hr is: 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun run;
        ASSERT_TRUE(run.Made());
        run.Conf(SERVICES_OFF);
        // The size of 50 is lowered to 20, as the warning on standard output and the dumped value
        // show; the meta list holds none of the node's addresses.
        run.Conf({"ryx.log.fileSize = 50", "ryx.quarn.meta.node_lists = 192.0.2.1"});
        if (c.spoil) {
            // Spoiled before the start, so the pid write fails at start-up while the daemon goes
            // on to run.
            c.spoil(run.Home());
        }
        ASSERT_TRUE(run.Start(RYX_RYXD));
        ASSERT_TRUE(run.WaitRunning()) << run.RunLog();
        if (!c.spoil) {
            // The pid file holds the pid, a space, 0 and a newline.
            EXPECT_EQ(run.PidFile(), run.Pid() + " 0\n");
            // SIGPIPE is logged once and does not stop the daemon; SIGTERM still ends it with 0.
            run.Process().Signal(SIGPIPE);
            ASSERT_TRUE(ryx::test::WaitUntil([&] { return Has(run.RunLog(), "] get Signal SIGPIPE"); }));
        }
        run.Process().Signal(SIGTERM);
        EXPECT_EQ(run.Process().Wait(), 0);
        EXPECT_EQ(run.Process().Out(), "[warn] <ryx.log.fileSize> should be smaller than 20, and changed to 20\n");
        std::string log = run.RunLog();
        if (c.spoil) {
            EXPECT_TRUE(Has(log, c.line)) << log;
            // Both spoils end in the same write failure with hr 0, each after its own cause line.
            EXPECT_TRUE(Has(log, "] Failed to write ryx deamon process pid and hr, hr is: 0"));
        } else {
            EXPECT_EQ(CountOf(log, "] get Signal SIGPIPE"), 1u);
        }
        EXPECT_TRUE(Has(log, "] Both quarn service and tuning service are not started, no service provided!"));
        EXPECT_TRUE(Has(log, "] Ryx Node Suite Daemon(ryxd) is initialized."));
        EXPECT_TRUE(Has(log, "] Ryxd Configuration Dump:"));
        EXPECT_TRUE(Has(log, "i] ryx.log.fileSize = 20\n"));
        EXPECT_TRUE(Has(log, "] Ryx Node Suite Daemon(ryxd) is started."));
        EXPECT_TRUE(Has(log, "] ryxd is shutting down."));
        EXPECT_LT(log.find("] ryxd is shutting down."), log.find("] Ryx daemon success to exit."));
        EXPECT_FALSE(Has(log, "Trying to connect zk server")) << "a worker's cluster service stays off ZooKeeper";
        std::string audit = run.AuditLog();
        // The start and stop audit records both carry the daemon's pid.
        EXPECT_TRUE(Has(audit, "[" + run.Pid() + "][start][ryxd][SUCCESS]"));
        EXPECT_TRUE(Has(audit, "[" + run.Pid() + "][stop][ryxd][SUCCESS]"));
    }
}

TEST(RyxdLifeCycle, ServicesRunInOrderAndStopOnTheMainThread)
{
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    // A library loaded after start-up must not take SIGPIPE back.
    ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS, {std::string("RYXD_HARNESS_LOAD=") + RYX_FABRPC_LIBRARY}));
    ASSERT_TRUE(run.WaitRunning());
    // The pid file is written with status 0, as in the production run.
    EXPECT_EQ(run.PidFile(), run.Pid() + " 0\n");

    run.Process().Signal(SIGPIPE);
    ASSERT_TRUE(ryx::test::WaitUntil([&] { return Has(run.RunLog(), "] get Signal SIGPIPE"); }));
    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().Wait(), 0);

    // Each phase runs over cluster, Quarn and tuning in this order before the next phase begins;
    // "load ok" is the harness's record of the library load, between cluster and Quarn
    // initialisation.
    std::vector<std::string> want = {
        "cluster Initialize", "load ok",         "Quarn Initialize",     "tuning Initialize",
        "cluster Start",      "Quarn Start",     "tuning Start",         "cluster Shutdown",
        "Quarn Shutdown",     "tuning Shutdown", "cluster Uninitialize", "Quarn Uninitialize",
        "tuning Uninitialize"};
    EXPECT_EQ(run.Calls(), want);
    for (const auto &line : run.Record()) {
        // On Linux the main thread's id equals the pid, so a tid equal to the pid puts every
        // Shutdown on the main thread.
        if (Has(line, " Shutdown ")) {
            EXPECT_TRUE(Has(line, " tid=" + run.Pid() + " core=0/0")) << line;
        }
    }
    std::string log = run.RunLog();
    EXPECT_EQ(CountOf(log, "] get Signal SIGPIPE"), 1u);
    EXPECT_TRUE(Has(log, "] Ryx Node Suite Daemon(ryxd) is initialized."));
    EXPECT_TRUE(Has(log, "] Ryx Node Suite Daemon(ryxd) is started."));
    EXPECT_TRUE(Has(log, "] ryxd is shutting down."));
    EXPECT_LT(log.find("] ryxd is shutting down."), log.find("] Ryx daemon success to exit."));
    EXPECT_TRUE(Has(run.AuditLog(), "[" + run.Pid() + "][stop][ryxd][SUCCESS]"));
}

TEST(RyxdLifeCycle, ClusterAloneWithCappedLogSize)
{
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    run.Conf(SERVICES_OFF);
    run.Conf({"ryx.log.fileSize = 50"});
    // With both services off, only the cluster service goes through its four calls.
    ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS));
    ASSERT_TRUE(run.WaitRunning());
    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().Wait(), 0);
    EXPECT_EQ(run.Process().Out(), "[warn] <ryx.log.fileSize> should be smaller than 20, and changed to 20\n");
    EXPECT_EQ(run.Calls(), (std::vector<std::string>{"cluster Initialize", "cluster Start", "cluster Shutdown",
                                                     "cluster Uninitialize"}));
    std::string log = run.RunLog();
    EXPECT_TRUE(Has(log, "] Both quarn service and tuning service are not started, no service provided!"));
    EXPECT_TRUE(Has(log, "] Ryxd Configuration Dump:"));
    EXPECT_TRUE(Has(log, "i] ryx.log.fileSize = 20\n"));
}

// INFO lines and the daemon's own standard-output lines are there while it
// runs, not only once it stops.
TEST(RyxdLogs, LinesReachTheirFilesWhileTheDaemonRuns)
{
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    run.Conf({"ryx.log.fileSize = 50"});
    ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS));
    ASSERT_TRUE(run.WaitRunning());
    // Waited for while the daemon still runs, before any SIGTERM, so the lines must be written out
    // without waiting for the exit.
    EXPECT_TRUE(ryx::test::WaitUntil([&] { return Has(run.RunLog(), "] Ryx Node Suite Daemon(ryxd) is started."); }))
        << run.RunLog();
    EXPECT_TRUE(Has(run.RunLog(), "] Ryxd Configuration Dump:"));
    // The fileSize warning must likewise reach standard output before the stop.
    EXPECT_TRUE(ryx::test::WaitUntil([&] { return Has(run.Process().Out(), "should be smaller than 20"); }));
    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().Wait(), 0);
}

TEST(RyxdLifeCycle, FailedCacheStartEndsWith255AndNoShutdown)
{
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    // The harness makes Quarn Start answer 2000057. The pid file keeps that code, no tuning Start
    // or Shutdown follows, and the start audit record reads FAILED.
    ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS, {"RYXD_HARNESS_CACHE_START=2000057"}));
    // Taken now, because the daemon never writes the running record and Wait forgets the pid.
    run.KeepPid();
    EXPECT_EQ(run.Process().Wait(), 255);
    EXPECT_EQ(run.PidFile(), run.Pid() + " 2000057\n");
    EXPECT_EQ(run.Calls(), (std::vector<std::string>{"cluster Initialize", "Quarn Initialize", "tuning Initialize",
                                                     "cluster Start", "Quarn Start"}));
    std::string log = run.RunLog();
    EXPECT_TRUE(Has(log, "] Failed to initialize ryx deamon, service Quarn cannot initialize, hr is: 2000057"));
    EXPECT_TRUE(Has(log, "] Failed to start ryx daemon."));
    EXPECT_TRUE(Has(run.AuditLog(), "[" + run.Pid() + "][start][ryxd][FAILED]"));
}

TEST(RyxdLifeCycle, FailedOrThrowingShutdownStillStopsTheRest)
{
    struct Case {
        const char *env;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    };
    // A failed cluster Shutdown still lets Quarn and tuning shut down; a thrown one leaves them
    // unshut. In both cases tuning is uninitialised and the exit status is 0.
    std::vector<Case> cases = {
        {"RYXD_HARNESS_CLUSTER_SHUTDOWN=1",
         {"] failed to service shutdown", "] Cluster service shutdown failed."},
         {"cluster Shutdown", "Quarn Shutdown", "tuning Shutdown"}},
        // An exception ends Shutdown at its boundary.
        {"RYXD_HARNESS_CLUSTER_SHUTDOWN=throw", {"] Get exception when shutdown ryxd as boom"}, {"cluster Shutdown"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        DaemonRun run;
        ASSERT_TRUE(run.Made());
        ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS, {c.env}));
        ASSERT_TRUE(run.WaitRunning());
        run.Process().Signal(SIGTERM);
        EXPECT_EQ(run.Process().Wait(), 0);
        std::vector<std::string> shutdowns;
        for (const auto &call : run.Calls()) {
            if (Has(call, "Shutdown")) {
                shutdowns.push_back(call);
            }
        }
        // Compared in order, so a repeated or missing Shutdown fails.
        EXPECT_EQ(shutdowns, c.calls);
        EXPECT_TRUE(run.Recorded("tuning Uninitialize"));
        std::string log = run.RunLog();
        for (const auto &line : c.lines) {
            EXPECT_TRUE(Has(log, line)) << line;
        }
        EXPECT_TRUE(Has(log, "] Failed to shutdown ryx daemon"));
        EXPECT_TRUE(Has(log, "] Ryx daemon success to exit."));
        EXPECT_TRUE(Has(run.AuditLog(), "[" + run.Pid() + "][stop][ryxd][FAILED]"));
        // No success stop record for any pid.
        EXPECT_FALSE(Has(run.AuditLog(), "[stop][ryxd][SUCCESS]"));
    }
}

TEST(RyxdLifeCycle, ExceptionDuringInitialize)
{
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS, {"RYXD_HARNESS_CLUSTER_INITIALIZE=throw"}));
    // An exception in cluster Initialize ends the daemon with 255 before any other service call
    // and before the pid file is written.
    EXPECT_EQ(run.Process().Wait(), 255);
    EXPECT_EQ(run.Process().Out(), "Get exception when initialize service as boom\nFailed to initialize ryx daemon.\n");
    EXPECT_EQ(run.Calls(), (std::vector<std::string>{"cluster Initialize"}));
    EXPECT_FALSE(std::filesystem::exists(run.Home() + "/work/pids/ryxd.pid"));
}

TEST(RyxdSignals, StopRequestedWhileStarting)
{
    struct Case {
        std::vector<std::string> env;
        const char *signalAfter;  // the call during whose pause SIGTERM comes
        int status;
        bool shutDown;
    };
    // SIGTERM in the cluster Initialize pause still ends in a full shutdown with 0. In the Quarn
    // Start pause with a failing start, the exit is 255 and no service is shut down or
    // uninitialised.
    std::vector<Case> cases = {
        {{"RYXD_HARNESS_CLUSTER_INITIALIZE_DELAY_MS=3000"}, "cluster Initialize", 0, true},
        {{"RYXD_HARNESS_CACHE_START_DELAY_MS=3000", "RYXD_HARNESS_CACHE_START=1"}, "Quarn Start", 255, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signalAfter);
        DaemonRun run;
        ASSERT_TRUE(run.Made());
        ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS, c.env));
        // The call's record is already there during its pause, so the signal lands inside the 3000
        // ms.
        ASSERT_TRUE(ryx::test::WaitUntil([&] { return run.Recorded(c.signalAfter); }));
        run.Process().Signal(SIGTERM);
        EXPECT_EQ(run.Process().Wait(), c.status);
        EXPECT_EQ(run.Recorded("cluster Shutdown"), c.shutDown);
        EXPECT_EQ(run.Recorded("tuning Uninitialize"), c.shutDown);
    }
}

// libfabrpc ignores SIGPIPE when it is loaded, unless the program handles it.
TEST(RyxdSignals, LoadedTransportKeepsTheProgramsPipeHandler)
{
    // The probe loads the library and reports what SIGPIPE ends up doing: "ignored" without a
    // handler of its own, "handler" when given "own".
    for (bool handler : {false, true}) {
        std::vector<std::string> argv{RYX_SIGPIPE_PROBE, RYX_FABRPC_LIBRARY};
        if (handler) {
            argv.push_back("own");
        }
        DaemonProcess process;
        ASSERT_TRUE(process.Start(argv, {}));
        EXPECT_EQ(process.Wait(), 0);
        EXPECT_EQ(process.Out(), handler ? "handler\n" : "ignored\n");
    }
}

// Ctrl-C stops the daemon as SIGTERM does; SIGHUP is ignored, also with
// the transport (and UCX's debug signal) loaded.
TEST(RyxdSignals, InterruptStopsAndHangUpIsIgnored)
{
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS, {std::string("RYXD_HARNESS_LOAD=") + RYX_FABRPC_LIBRARY}));
    ASSERT_TRUE(run.WaitRunning());
    // The two hang-ups change nothing; the interrupt then stops the daemon like SIGTERM, with
    // status 0 and nothing on standard output.
    run.Process().Signal(SIGHUP);
    run.Process().Signal(SIGHUP);
    run.Process().Signal(SIGINT);
    EXPECT_EQ(run.Process().Wait(), 0);
    EXPECT_EQ(run.Process().Out(), "");
    // Every service is shut down and tuning is uninitialised.
    for (const char *call : {"cluster Shutdown", "Quarn Shutdown", "tuning Shutdown", "tuning Uninitialize"}) {
        EXPECT_TRUE(run.Recorded(call)) << call;
    }
    EXPECT_TRUE(Has(run.RunLog(), "] Ryx daemon success to exit."));
    EXPECT_TRUE(Has(run.AuditLog(), "[" + run.Pid() + "][stop][ryxd][SUCCESS]"));
}

// The pause leaves the test seconds to land its second signal inside it.
TEST(RyxdSignals, SecondStopDuringShutdownChangesNothing)
{
    DaemonRun run;
    ASSERT_TRUE(run.Made());
    // The cluster Shutdown pauses 5000 ms, the window for the second signal.
    ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS, {"RYXD_HARNESS_CLUSTER_SHUTDOWN_DELAY_MS=5000"}));
    ASSERT_TRUE(run.WaitRunning());
    run.Process().Signal(SIGTERM);
    ASSERT_TRUE(ryx::test::WaitUntil([&] { return run.Recorded("cluster Shutdown"); }));
    run.Process().Signal(SIGTERM);
    // The second signal is noted on standard output without a newline. The exit status stays 0,
    // and each shutdown step runs once.
    ASSERT_TRUE(ryx::test::WaitUntil([&] { return Has(run.Process().Out(), "again"); }));
    EXPECT_EQ(run.Process().Wait(), 0);
    EXPECT_EQ(run.Process().Out(), "Get exit signal for ryxd daemon again");
    auto calls = run.Calls();
    for (const char *call : {"cluster Shutdown", "Quarn Shutdown", "tuning Shutdown", "tuning Uninitialize"}) {
        EXPECT_EQ(std::count(calls.begin(), calls.end(), call), 1) << call;
    }
}

TEST(RyxdPidFile, UnwritablePidFileIsReportedAndTheDaemonRuns)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
        const char *line;  // besides the common "Failed to write" line
    };
    std::vector<Case> cases = {
        {"no work/pids", [](const std::string &home) { std::filesystem::remove_all(home + "/work/pids"); },
         "] Failed to execute FileUtil::IsPathExist(pidFilePath)"},
        {"directory in place of the file",
         [](const std::string &home) { std::filesystem::create_directory(home + "/work/pids/ryxd.pid"); },
         "] Failed to open pid file "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun run;
        ASSERT_TRUE(run.Made());
        run.Conf(SERVICES_OFF);
        // Spoiled before the start, so writing the pid fails at start-up; the daemon must still
        // reach running and stop with 0.
        c.spoil(run.Home());
        ASSERT_TRUE(run.Start(RYX_RYXD_HARNESS));
        ASSERT_TRUE(run.WaitRunning());
        run.Process().Signal(SIGTERM);
        EXPECT_EQ(run.Process().Wait(), 0);
        std::string log = run.RunLog();
        // Each case adds its own cause line: a missing directory fails the existence check, and a
        // directory in the file's place fails the open.
        EXPECT_TRUE(Has(log, c.line)) << log;
        EXPECT_TRUE(Has(log, "] Failed to write ryx deamon process pid and hr, hr is: 0"));
    }
}

// A second ryxd on the tree of a running meta node stops before it touches
// anything, naming the running one; that one's pid file, metadata store and
// ZooKeeper records stay, and it stops cleanly. Its pid file then names a
// daemon that is gone, which does not keep the next start from running.
TEST(RyxdOnePerTree, SecondStartIsRefusedAndTheRunningNodeStaysWhole)
{
    RYX_REQUIRE_ZK_SERVER();
    // A root named after the test's pid keeps this run's ZooKeeper records apart from those of
    // other runs.
    std::string root = "/ryxd_one_per_tree_" + std::to_string(getpid());
    ASSERT_EQ(ryx::test::ZkRawClient(ryx::test::ZkHosts()).Create(root), 0);
    // The root appended to the hosts acts as a ZooKeeper chroot, so the daemon's paths and the
    // election reads below are relative to it.
    ryx::test::ZkRawClient zk(ryx::test::ZkHosts() + root);
    ASSERT_TRUE(zk.Ok());
    DaemonRun run;
    ryx::test::TestRyxHomeOptions options;
    options.libDir = ryx::test::kZkLibDir;
    options.zkHosts = ryx::test::ZkHosts() + root;
    options.connectTimeout = 30;
    ASSERT_TRUE(ryx::test::WriteRyxHome(run.Home(), options));
    std::string store = run.Home() + "/leveldb";
    std::filesystem::create_directories(store);
    // Tuning off, TCP transport, a store inside the tree and three free ports, so the meta node
    // can start here.
    run.Conf({"ryx.tuning.enabled = false", "ryx.quarn.rpc.transport.protocol = tcp", "ryx.kv.levelDB.path = " + store,
              "ryx.quarn.rpc.shuffle_meta.port = " + std::to_string(ryx::test::FreePort()),
              "ryx.quarn.rpc.manager.port = " + std::to_string(ryx::test::FreePort()),
              "ryx.quarn.rpc.shuffle_server.port = " + std::to_string(ryx::test::FreePort())});
    ASSERT_TRUE(run.Start(RYX_RYXD));
    ASSERT_TRUE(run.WaitRunning(60000)) << run.RunLog();
    // A file in the store shows that the second start left the store in place.
    std::ofstream(store + "/app_live") << "an application's store";
    std::string pidFile = run.PidFile();
    ASSERT_EQ(pidFile, run.Pid() + " 0\n");
    // Takes the leader value, or "?" when it is absent, with the children of the four election
    // nodes, to compare before and after the second start.
    auto election = [&zk] {
        std::vector<std::set<std::string>> children;
        for (const char *path : {"/meta/election", "/meta/election/follower_info", "/meta/mutex", "/meta/status"}) {
            children.push_back(zk.Children(path));
        }
        return std::make_pair(zk.Get("/meta/election/leader_info").value_or("?"), children);
    };
    auto before = election();

    DaemonProcess second;
    ASSERT_TRUE(second.Start({RYX_RYXD}, ryx::test::RyxHomeEnv(run.Home())));
    pid_t secondPid = second.Pid();
    EXPECT_EQ(second.Wait(), 255);
    // The refusal names the running pid and the tree path as canonical resolves it.
    EXPECT_EQ(second.Out(), "Another ryxd (pid " + run.Pid() + ") runs on the install tree " +
                                std::filesystem::canonical(run.Home()).string() +
                                "; this one stops before touching it\nFailed to initialize ryx daemon.\n");
    EXPECT_EQ(run.PidFile(), pidFile);
    EXPECT_TRUE(std::filesystem::exists(store + "/app_live"));
    EXPECT_EQ(election(), before);
    // The refused start writes no audit record under its pid.
    EXPECT_FALSE(Has(run.AuditLog(), "[" + std::to_string(secondPid) + "]"));
    run.Process().Signal(SIGTERM);
    EXPECT_EQ(run.Process().Wait(), 0);

    DaemonProcess next;
    ASSERT_TRUE(next.Start({RYX_RYXD}, ryx::test::RyxHomeEnv(run.Home())));
    // Watched through the audit start record for up to 60 s, because WaitRunning follows only the
    // run's own process.
    std::string started = "[" + std::to_string(next.Pid()) + "][start][ryxd][SUCCESS]";
    EXPECT_TRUE(ryx::test::WaitUntil([&] { return Has(run.AuditLog(), started); }, 60000)) << run.RunLog();
    next.Signal(SIGTERM);
    EXPECT_EQ(next.Wait(), 0);
}

}  // namespace
