// A throw-away install tree (RYX_HOME) for tests that start the system's
// code the way an installation does:
//   conf/ryx.conf       the ZooKeeper server, every security switch off, the
//                       OpenSSL libraries, the always-checked keys; further
//                       "key = value" lines from the options (a later line
//                       wins)
//   conf/ryx_node_list  the node list
//   logs/, work/pids/, work/swap/
//   quarn/<version>/<binary type>/lib/common  a link to the library directory
// TestRyxHome removes its tree when it goes out of scope; MakeRyxHome writes
// the same tree into a directory the caller keeps.
#pragma once

#include <dlfcn.h>
#include <link.h>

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

// The file the dynamic loader finds for a library name; "" when none loads.
inline std::string LoadedLibraryPath(const char *name)
{
    void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return "";
    }
    struct link_map *map = nullptr;
    std::string path;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        path = map->l_name;
    }
    dlclose(handle);
    return path;
}

// Appends key = value lines to home/conf/ryx.conf; a later line wins.
inline void AddRyxConf(const std::string &home, const std::vector<std::string> &lines)
{
    std::ofstream out(home + "/conf/ryx.conf", std::ios::app);
    for (const auto &line : lines) {
        out << line << "\n";
    }
}

// Writes the tree under home (which may exist). False when ryx.conf cannot be made.
inline bool WriteRyxHome(const std::string &home, const TestRyxHomeOptions &options)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char *sub : {"conf", "logs", "work/pids", "work/swap"}) {
        fs::create_directories(home + "/" + sub, ec);
    }
    std::string libParent = home + "/quarn/" + options.version + "/" + options.binaryType + "/lib";
    fs::create_directories(libParent, ec);
    if (!options.libDir.empty()) {
        fs::create_directory_symlink(options.libDir, libParent + "/common", ec);
    }
    std::ofstream(home + "/conf/ryx_node_list") << options.nodeList;
    std::ofstream conf(home + "/conf/ryx.conf", std::ios::trunc);
    const std::pair<std::string, std::string> base[] = {
        {"ryx.zookeeper.server.url", options.zkHosts.empty() ? "127.0.0.1:2181" : options.zkHosts},
        {"ryx.zookeeper.connect.timeout", std::to_string(options.connectTimeout)},
        {"ryx.zookeeper.session.timeout", "10000"},
        {"ryx.zookeeper.security.enable", "false"},
        {"ryx.quarn.rpc.enableAuthentication", "false"},
        {"ryx.quarn.rpc.enableAuthorization", "false"},
        {"ryx.quarn.rpc.enableTLS", "false"},
        {"ryx.quarn.rpc.openssl.path", LoadedLibraryPath("libssl.so.3")},
        {"ryx.quarn.rpc.crypto.path", LoadedLibraryPath("libcrypto.so.3")},
        {"ryx.quarn.meta.node_lists", "127.0.0.1"},
        {"ryx.quarn.server.swap.path", home + "/work/swap"},
        {"ryx.log.dir", home + "/logs/"},
        {"ryx.workers.dir", home + "/conf/ryx_node_list"},
    };
    for (const auto &line : base) {
        conf << line.first << " = " << line.second << "\n";
    }
    for (const auto &line : options.extraConf) {
        conf << line.first << " = " << line.second << "\n";
    }
    conf.close();
    return fs::exists(home + "/conf/ryx.conf");
}

// The tree with the default options under a directory the caller keeps.
inline bool MakeRyxHome(const std::string &home)
{
    return WriteRyxHome(home, TestRyxHomeOptions());
}

// The environment of a process that runs in a tree with the default version and binary type.
inline std::vector<std::string> RyxHomeEnv(const std::string &home)
{
    TestRyxHomeOptions defaults;
    return {"RYX_HOME=" + home, "RYX_VERSION=" + defaults.version, "RYX_BINARY_TYPE=" + defaults.binaryType};
}

class TestRyxHome {
public:
    explicit TestRyxHome(TestRyxHomeOptions options = {}) : mOptions(std::move(options))
    {
        WriteRyxHome(mDir.Path(), mOptions);
    }

    const std::string &Path() const { return mDir.Path(); }
    std::string ConfPath() const { return mDir.Path() + "/conf/ryx.conf"; }
    // The three install-tree variables as "NAME=value".
    std::vector<std::string> Env() const
    {
        return {"RYX_HOME=" + mDir.Path(), "RYX_VERSION=" + mOptions.version, "RYX_BINARY_TYPE=" + mOptions.binaryType};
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
