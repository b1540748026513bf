// ryxget run as a real process up to its request: the command line, the
// environment, the configuration and the connection failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/version/build_id.h"
#include "quarn/http/shuffle_http_json_proto.h"
#include "support/free_port.h"
#include "support/tool_env.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

// This is the short usage without the --version line. It is printed for a malformed -h such as
// "-hx", while a plain -h prints the full text.
const std::string USAGE3 = "Usage: ryxget -d [SUBCOMMAND]\n-d [nodes]\n-h Command help.\n";
// Printed when no argument is given or -d names an unknown subcommand; no configuration is needed
// to reach it.
const std::string INCORRECT = "Incorrect command. For details, see the command help.\n";
// Printed for a wrong command shape: a joined "-dnodes", an extra word, a repeated option, an
// unknown option, or a lone -d or -h pair.
const std::string FORMAT = "The command format is incorrect. For details, see the command help.\n";
const std::string INIT_FAILED = "Failed to initialize the command execution environment. Please try again later.\n";
// Printed when the meta node list does not name this host; the table shows it for both an empty
// list and another IP address.
const std::string NOT_META = "Start the non-master node. Start it on the master node.\n";
const std::string RUN_FAILED =
    "Failed to run the command. Check whether the ryxd is started properly or the input parameter is incorrect.\n";

// ryxget in a fresh install tree whose ryx.conf ends with the given lines.
ProcessResult Ryxget(const std::vector<std::string> &args, const std::vector<std::string> &conf = {},
                     const std::map<std::string, std::optional<std::string>> &changes = {}, bool removeConf = false)
{
    // Each call builds a fresh install tree, so no case sees another case's configuration or
    // environment.
    ToolEnv env;
    AddRyxConf(env.RyxHome(), conf);
    // Removal comes after AddRyxConf, so the whole file is gone and not just the added lines.
    if (removeConf) {
        fs::remove(env.RyxHome() + "/conf/ryx.conf");
    }
    std::vector<std::string> argv{RYXGET};
    argv.insert(argv.end(), args.begin(), args.end());
    return env.Run(argv, "", changes);
}

TEST(RyxgetTest, CommandLineTable)
{
    std::string version = std::string("Component Name: Pellmar-ryx-bigdata-spark\n") +
                          "Component version: 2.0.0\nComponent AppendInfo: _aarch64\n" +
                          "SoftWare Name: ryxget\nSoftWare Build Id: " + std::string(RYX_BUILD_ID).substr(0, 7) + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"-h"}, "Usage: ryxget -d [SUBCOMMAND]\n-d [nodes]\n--version\n-h Command help.\n", 0},
        {{"--version"}, version, 0},
        {{"-hx"}, USAGE3, 255},
        {{}, INCORRECT, 255},
        {{"-d", "x"}, INCORRECT, 255},
        {{"-dnodes"}, FORMAT, 255},
        {{"-d", "nodes", "extra"}, FORMAT, 255},
        {{"-d", "nodes", "-d", "nodes"}, FORMAT, 255},
        {{"-x"}, FORMAT, 255},
        {{"-d"}, FORMAT, 255},
        {{"nodes"}, FORMAT, 255},
        {{"-h", "-h"}, FORMAT, 255},
        {{"--version", "x"}, FORMAT, 255},
    };
    for (const auto &c : cases) {
        // The label joins at most the first two arguments, enough to tell the cases apart in a
        // failure.
        std::string name = c.args.empty() ? "<none>" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        ProcessResult r = Ryxget(c.args);
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.status, c.status) << name;
    }
    // The command is checked before the configuration is read.
    EXPECT_EQ(Ryxget({}, {}, {}, true).out, INCORRECT);
    EXPECT_EQ(Ryxget({"-d", "x"}, {}, {}, true).out, INCORRECT);
}

TEST(RyxgetTest, SetUpRefusalsTable)
{
    const std::string NODES[] = {"-d", "nodes"};
    std::vector<std::string> nodes(std::begin(NODES), std::end(NODES));
    // The expected text names this library's path as loaded in the test process, shown after the
    // empty configured path "<>".
    std::string crypto = LoadedLibraryPath("libcrypto.so.3");
    struct Case {
        const char *name;
        std::vector<std::string> conf;
        std::map<std::string, std::optional<std::string>> changes;
        bool removeConf;
        std::string out;
    } cases[] = {
        {"invalid version",
         {},
         {{"RYX_VERSION", "9.9"}},
         false,
         "Environment variable \"RYX_VERSION\" is invalid. Exit.\n" + INIT_FAILED},
        {"no ryx.conf", {}, {}, true, INIT_FAILED},
        {"empty meta list", {"ryx.quarn.meta.node_lists ="}, {}, false, NOT_META},
        {"other meta node", {"ryx.quarn.meta.node_lists = 10.9.9.9"}, {}, false, NOT_META},
        {"other meta node, no OpenSSL",
         {"ryx.quarn.meta.node_lists = 10.9.9.9", "ryx.quarn.rpc.openssl.path =", "ryx.quarn.rpc.crypto.path ="},
         {},
         false,
         NOT_META},
        {"no OpenSSL path",
         {"ryx.quarn.meta.node_lists =  127.0.0.1", "ryx.quarn.rpc.openssl.path ="},
         {},
         false,
         "Path <> or path <" + crypto + "> not exist\nPath in conf is invalid, please make sure the path is valid.\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = Ryxget(nodes, c.conf, c.changes, c.removeConf);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.status, 255) << c.name;
    }
}

TEST(RyxgetTest, ConnectionFailures)
{
    // The port is expected to have no listener, so the connect fails.
    uint16_t port = FreePort();
    ProcessResult r = Ryxget({"-d", "nodes"}, {"ryx.quarn.rpc.manager.port = " + std::to_string(port)});
    // The TCP client prints its own line first.
    std::string want =
        "\nFailed to connect to ryx metadata service, try connect to ip: 127.0.0.1, port: " + std::to_string(port) +
        "\n" + RUN_FAILED;
    // Only the suffix is compared, because the TCP client's own line comes first. want starts with
    // "\n", which ends that line, and the size check requires some text before it.
    EXPECT_TRUE(r.out.size() > want.size() && r.out.compare(r.out.size() - want.size(), want.size(), want) == 0)
        << r.out;
    EXPECT_EQ(r.status, 255);

    TempDir dir;
    // An empty keytab with Kerberos on fails when the client is built, before any connection. The
    // expected text joins the two messages with no newline between them.
    std::ofstream(dir / "empty.keytab").close();
    r = Ryxget({"-d", "nodes"}, {"ryx.quarn.rpc.manager.port = " + std::to_string(port),
                                 "ryx.quarn.rpc.enableAuthentication = true", "ryx.quarn.rpc.auth.type = kerberos",
                                 "ryx.quarn.rpc.auth.kerb.server.keytab = " + dir / "empty.keytab"});
    EXPECT_EQ(r.out, "Failed to initialize client." + INIT_FAILED);
    EXPECT_EQ(r.status, 255);
}

// ryxget against a secured TCP server (switches off) that replies the
// file's bytes at the node path.
class RyxgetReplyTest : public ::testing::Test {
protected:
    // The peer runs in secured mode with its three switches at "0" and replies with the bytes of
    // the reply file. It is given up to 30 seconds to print "READY <port>"; substr(6) drops the
    // six characters of "READY ". The server is stopped only after ryxget returns.
    ProcessResult Ask(const std::string &reply)
    {
        std::ofstream(mDir / "reply", std::ios::binary) << reply;
        ChildProcess server;
        std::string ready;
        if (!server.Launch({SECURED_TCP_PEER, "secured", "0", "0", "0", "--reply=" + mDir / "reply"}) ||
            !server.WaitLine("READY ", 30000, &ready)) {
            ADD_FAILURE() << "the server did not start";
            return {};
        }
        mPort = ready.substr(6);
        ProcessResult r = Ryxget({"-d", "nodes"}, {"ryx.quarn.rpc.manager.port = " + mPort});
        server.Kill(SIGTERM);
        return r;
    }
    static std::string Json(const std::vector<quarn::ShuffleHttpNodeInfo *> &nodes)
    {
        quarn::ShuffleHttpNodeInfoList list;
        for (auto *node : nodes) {
            list.mNodeInfoList.emplace_back(node);
        }
        list.mNodeNum = nodes.size();
        std::string json;
        EXPECT_EQ(quarn::ShuffleHttpJsonProto::ToJson(list, json), 0u);
        // Each reply ends with a NUL byte, as the unreadable replies in
        // EmptyListAndUnreadableReplies do too.
        return json + '\0';
    }

    TempDir mDir;
    std::string mPort;
};

const std::string HEADER =
    "Hostname     | Id      | Ip                 | Node Status  | Total Mem Size | Used Mem Size | Start Time\n";

TEST_F(RyxgetReplyTest, TableCountsOnlyExactlyOnlineNodes)
{
    // The lowercase "online" row keeps its text but shows NA for its id, and "-" stands for its
    // empty start time. Only the exact "Online" is counted, so the total is 1.
    ProcessResult r =
        Ask(Json({new quarn::ShuffleHttpNodeInfo(1, "10.0.0.1", "a", "Online", 100, 10, "2023-11-14 22:13:20"),
                  new quarn::ShuffleHttpNodeInfo(2, "10.0.0.2", "b", "online", 200, 20, "")}));
    EXPECT_EQ(r.out,
              HEADER +
                  "a            | 1       | 10.0.0.1           | Online       | 100            | 10            | "
                  "2023-11-14 22:13:20\n"
                  "b            | NA      | 10.0.0.2           | online       | 200            | 20            | -\n"
                  "Online Node Number: 1\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(RyxgetReplyTest, EmptyListAndUnreadableReplies)
{
    ProcessResult r = Ask(Json({}));
    EXPECT_EQ(r.out, HEADER + "Online Node Number: 0\n");
    EXPECT_EQ(r.status, 0);
    // Text that is not JSON gives just the run failure. The server's own failure text in the next
    // case also gets a line naming the server's address and port.
    r = Ask(std::string("not json") + '\0');
    EXPECT_EQ(r.out, RUN_FAILED);
    EXPECT_EQ(r.status, 255);
    r = Ask(std::string("fail to get the result by tcp server") + '\0');
    EXPECT_EQ(r.out, "Cli got error message, server ip is: 127.0.0.1, port is: " + mPort + "\n" + RUN_FAILED);
    EXPECT_EQ(r.status, 255);
}

}  // namespace
}  // namespace ryx::test
