// A meta node that cannot start: each row breaks one thing the metadata
// service needs, and the node says why, audits what failed and serves
// nothing; the node's home, with a file of its own, stays whole.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meta_node_fixture.h"

namespace ryx::test {
namespace {

// A plain listener on 127.0.0.1 that never accepts: the port is taken.
class TakenPort {
public:
    // Picks a port with FreePort, then binds and listens on it with one socket. It retries up to
    // 100 times because another process can take the port between FreePort returning it and the
    // bind.
    TakenPort()
    {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        for (int tries = 0; tries < 100; ++tries) {
            mPort = FreePort();
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(mPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The socket listens but never accepts, so the port stays bound while the object lives
            // and a server that later binds the same loopback port fails.
            if (bind(mFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && listen(mFd, 4) == 0) {
                return;
            }
        }
        // Zero means every try failed, and the test asserts Port() is non-zero before any row uses
        // it.
        mPort = 0;
    }
    // Closing the descriptor frees the port; copies are deleted so no second object can close the
    // same descriptor.
    ~TakenPort() { close(mFd); }
    TakenPort(const TakenPort &) = delete;
    TakenPort &operator=(const TakenPort &) = delete;
    uint16_t Port() const { return mPort; }

private:
    // Stays -1 until socket() runs in the constructor.
    int mFd = -1;
    uint16_t mPort = 0;
};

// Each row breaks one thing before the start: the store directory, the store path, the worker
// list, a port or the security settings. The node must then fail, log the given lines, exit
// non-zero, keep the file in its home, and write only the expected start audit records.
TEST(MetaStartFailure, EachMissingPieceStopsTheStart)
{
    RYX_REQUIRE_ZK_SERVER();
    std::string hosts = CaseHosts();
    // One listener serves both port rows, and it stays bound for the whole loop because the rows
    // run one after another.
    TakenPort taken;
    ASSERT_NE(taken.Port(), 0);
    using Conf = std::vector<std::pair<std::string, std::string>>;
    // ports runs on the options before the node is built; breakIt runs on the built node before
    // Start, so it can reach the node's own paths such as mStoreDir and mHome.
    struct Row {
        const char *name;
        Conf conf;
        std::function<void(MetaNodeOptions &)> ports;
        std::function<void(MetaNode &)> breakIt;
        std::vector<std::string> lines;
        std::vector<std::string> audit;    // records "[<pid>][start][<what>]" that must be there
        std::vector<std::string> noAudit;  // and those that must not
        bool dropWorkers = false;          // after the cluster service read them
    };
    const Row rows[] = {
        {"store directory missing",
         {},
         nullptr,
         [](MetaNode &node) { std::filesystem::remove_all(node.mStoreDir); },
         {"Failed to execute FileUtil::RealPath(inputLeveldbPath, mLeveldbPath)", "INIT meta"},
         {},
         {"[ShuffleMetadataRequestHandler]"}},
        {"store path names a directory the service did not make",
         {},
         nullptr,
         [](MetaNode &node) { AddRyxConf(node.mHome->Path(), {"ryx.kv.levelDB.path = " + node.mHome->Path()}); },
         {"Refusing to use <home> as the metadata store: it is not empty and holds no .ryx-meta-store file",
          "INIT meta"},
         {},
         {"[ShuffleMetadataRequestHandler]"}},
        {"worker list missing",
         {},
         nullptr,
         nullptr,
         {"Failed to execute FileUtil::RealPath(inputWorkerPath, mWorkerPath)", "INIT meta"},
         {},
         {"[ShuffleMetadataRequestHandler]"},
         true},
        {"metadata port taken",
         {},
         [&](MetaNodeOptions &options) { options.metaPort = taken.Port(); },
         nullptr,
         {"Failed to start rpc server of shuffle meta service", "START meta"},
         {"[ShuffleMetadataRequestHandler][FAILED]"},
         {"[ShuffleTcpService]", "[ShuffleMetaService]"}},
        {"node-query port taken",
         {},
         [&](MetaNodeOptions &options) { options.queryPort = taken.Port(); },
         nullptr,
         {"Failed to start ShuffleTcpRequestHandler", "START meta"},
         {"[ShuffleMetadataRequestHandler][SUCCESS]", "[ShuffleTcpService][FAILED]"},
         {"[ShuffleMetaService]"}},
        {"authorization without authentication",
         {{"ryx.quarn.rpc.enableAuthorization", "true"}},
         nullptr,
         nullptr,
         {"Shuffle meta rpc server failed to initialize with error: ", "INIT meta 1"},
         {},
         {"[ShuffleMetadataRequestHandler]"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        MetaNodeOptions options;
        options.extraConf = row.conf;
        if (row.ports) {
            row.ports(options);
        }
        // A chroot per row: a failed node's election records outlive it.
        std::string root = "/row" + std::to_string(&row - rows);
        ASSERT_EQ(ZkRawClient(hosts).Create(root), 0);
        MetaNode node(hosts + root, "127.0.0.1", options);
        // The file in the node's home must survive the failed start, including the row that points
        // the store at the home itself.
        std::string keep = node.mHome->Path() + "/keep";
        std::ofstream(keep) << "x";
        if (row.breakIt) {
            row.breakIt(node);
        }
        // The worker-list row goes through StartDropping with the node-list path, and every other
        // row uses Start; both must report failure.
        EXPECT_FALSE(row.dropWorkers ? node.StartDropping(node.mHome->Path() + "/conf/ryx_node_list") : node.Start());
        // The pid is read after the start, so the audit records can be matched to this run's
        // process.
        std::string pid = std::to_string(node.mPeer.Pid());
        for (std::string line : row.lines) {
            // "<home>" stands for the node's home as the service resolves it.
            size_t home = line.find("<home>");
            if (home != std::string::npos) {
                // Six is the length of "<home>". canonical resolves links in the home path so it
                // matches the resolved path the service logs.
                line.replace(home, 6, std::filesystem::canonical(node.mHome->Path()).string());
            }
            EXPECT_TRUE(node.mPeer.SawText(line, 5000)) << line;
        }
        // The node gets up to 30 seconds to exit, and its exit status must be non-zero.
        EXPECT_NE(node.mPeer.WaitExit(30000), 0);
        EXPECT_TRUE(std::filesystem::exists(keep));
        std::string audit = node.AuditLog();
        for (const std::string &record : row.audit) {
            // A required record must carry this process's pid and the start prefix. A forbidden
            // record is searched without any prefix, so it must not appear in any form.
            EXPECT_NE(audit.find("[" + pid + "][start]" + record), std::string::npos) << record << "\n" << audit;
        }
        for (const std::string &record : row.noAudit) {
            EXPECT_EQ(audit.find(record), std::string::npos) << record << "\n" << audit;
        }
    }
}

}  // namespace
}  // namespace ryx::test
