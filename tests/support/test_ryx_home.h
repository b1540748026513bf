// A throw-away install tree (RYX_HOME) for tests that start the system's
// code the way an installation does:
//   conf/ryx.conf       the ZooKeeper server, every security switch off, the
//                       OpenSSL libraries, the always-checked keys; further
//                       "key = value" lines from the options (a later line
//                       wins)
//   conf/ryx_node_list  the node list
//   logs/, work/pids/, work/swap/
//   quarn/<version>/<binary type>/lib/common  a link to the library directory
// The tree is removed when the object goes out of scope.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/zk_test_env.h"

namespace ryx::test {

struct TestRyxHomeOptions {
    std::string zkHosts = ZkHosts();  // ryx.zookeeper.server.url
    std::string libDir;               // what lib/common points at; none when empty
    std::string version = "24.0.0";
    std::string binaryType = "linux-x86_64";
    int connectTimeout = 5;  // seconds
    std::string nodeList = "127.0.0.1\n";
    std::vector<std::pair<std::string, std::string>> extraConf;
};

// A system library of the host, or "" when none is found.
inline std::string FindSystemLibrary(const std::string &name)
{
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/",
                            "/lib/aarch64-linux-gnu/", "/usr/lib/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    return "";
}

class TestRyxHome {
public:
    explicit TestRyxHome(TestRyxHomeOptions options = {}) : mOptions(std::move(options))
    {
        namespace fs = std::filesystem;
        const std::string &home = mDir.Path();
        for (const char *sub : {"conf", "logs", "work/pids", "work/swap"}) {
            fs::create_directories(home + "/" + sub);
        }
        std::string libParent = home + "/quarn/" + mOptions.version + "/" + mOptions.binaryType + "/lib";
        fs::create_directories(libParent);
        if (!mOptions.libDir.empty()) {
            std::error_code ec;
            fs::create_directory_symlink(mOptions.libDir, libParent + "/common", ec);
        }
        std::ofstream(home + "/conf/ryx_node_list") << mOptions.nodeList;
        std::ofstream conf(home + "/conf/ryx.conf");
        const std::pair<std::string, std::string> base[] = {
            {"ryx.zookeeper.server.url", mOptions.zkHosts},
            {"ryx.zookeeper.connect.timeout", std::to_string(mOptions.connectTimeout)},
            {"ryx.zookeeper.session.timeout", "10000"},
            {"ryx.zookeeper.security.enable", "false"},
            {"ryx.quarn.rpc.enableAuthentication", "false"},
            {"ryx.quarn.rpc.enableAuthorization", "false"},
            {"ryx.quarn.rpc.enableTLS", "false"},
            {"ryx.quarn.rpc.openssl.path", FindSystemLibrary("libssl.so.3")},
            {"ryx.quarn.rpc.crypto.path", FindSystemLibrary("libcrypto.so.3")},
            {"ryx.quarn.meta.node_lists", "127.0.0.1"},
            {"ryx.quarn.server.swap.path", home + "/work/swap"},
            {"ryx.log.dir", home + "/logs/"},
            {"ryx.workers.dir", home + "/conf/ryx_node_list"},
        };
        for (const auto &line : base) {
            conf << line.first << " = " << line.second << "\n";
        }
        for (const auto &line : mOptions.extraConf) {
            conf << line.first << " = " << line.second << "\n";
        }
    }

    const std::string &Path() const
    {
        return mDir.Path();
    }
    std::string ConfPath() const
    {
        return mDir.Path() + "/conf/ryx.conf";
    }
    // The three install-tree variables as "NAME=value".
    std::vector<std::string> Env() const
    {
        return {"RYX_HOME=" + mDir.Path(), "RYX_VERSION=" + mOptions.version,
                "RYX_BINARY_TYPE=" + mOptions.binaryType};
    }
    // Puts them into this process's environment (for a fresh process).
    void Export() const
    {
        setenv("RYX_HOME", mDir.Path().c_str(), 1);
        setenv("RYX_VERSION", mOptions.version.c_str(), 1);
        setenv("RYX_BINARY_TYPE", mOptions.binaryType.c_str(), 1);
    }

private:
    TestRyxHomeOptions mOptions;
    TempDir mDir;
};

}  // namespace ryx::test
