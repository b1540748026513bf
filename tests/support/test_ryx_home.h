// A throw-away install tree for process tests: conf/ryx.conf with the four
// security switches off (their registry default is on), both OpenSSL paths
// naming the system's libraries and the always-checked keys set;
// conf/ryx_node_list, logs/ and work/pids/.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ryx::test {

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

// Appends key = value lines to dir/conf/ryx.conf; a later line wins.
inline void AddRyxConf(const std::string &dir, const std::vector<std::string> &lines)
{
    std::ofstream out(dir + "/conf/ryx.conf", std::ios::app);
    for (const auto &line : lines) {
        out << line << "\n";
    }
}

// Makes the tree under dir (which may exist). False when a part cannot be made.
inline bool MakeRyxHome(const std::string &dir)
{
    std::error_code ec;
    for (const char *sub : {"conf", "logs", "work/pids"}) {
        std::filesystem::create_directories(dir + "/" + sub, ec);
        if (ec) {
            return false;
        }
    }
    std::ofstream(dir + "/conf/ryx_node_list") << "127.0.0.1\n";
    std::ofstream(dir + "/conf/ryx.conf", std::ios::trunc) << "";
    AddRyxConf(dir, {
        "ryx.quarn.rpc.enableAuthentication = false",
        "ryx.quarn.rpc.enableTLS = false",
        "ryx.quarn.rpc.enableAuthorization = false",
        "ryx.zookeeper.security.enable = false",
        "ryx.quarn.rpc.openssl.path = " + LoadedLibraryPath("libssl.so.3"),
        "ryx.quarn.rpc.crypto.path = " + LoadedLibraryPath("libcrypto.so.3"),
        "ryx.zookeeper.server.url = 127.0.0.1:2181",
        "ryx.quarn.meta.node_lists = 127.0.0.1",
        "ryx.quarn.server.swap.path = " + dir + "/swap",
    });
    return std::filesystem::exists(dir + "/conf/ryx.conf");
}

// The environment of a process that runs in the tree.
inline std::vector<std::string> RyxHomeEnv(const std::string &dir)
{
    return {"RYX_HOME=" + dir, "RYX_VERSION=24.0.0", "RYX_BINARY_TYPE=linux-x86_64"};
}

}  // namespace ryx::test
