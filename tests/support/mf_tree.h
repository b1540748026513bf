// Puts the fabric's real libraries where the daemon's binding looks for
// them: lib/mf of an install tree links the build's copy of lib/mf
// (RYX_MF_LIB_DIR), where libmemobj sits next to libmemweave. The libraries
// libmemweave needs come from the build's library directory, which the
// tests put on LD_LIBRARY_PATH.
#pragma once

#include <filesystem>
#include <string>

#include "support/free_port.h"

#ifndef RYX_MF_LIB_DIR
#error "RYX_MF_LIB_DIR names the build's lib/mf directory"
#endif

namespace ryx::test {

// Links home/quarn/<version>/<type>/lib/mf; its libmemobj path, "" on failure.
inline std::string InstallMfTree(const std::string &home, const std::string &version = "24.0.0",
                                 const std::string &type = "linux-x86_64")
{
    std::error_code ec;
    std::string lib = home + "/quarn/" + version + "/" + type + "/lib";
    std::filesystem::create_directories(lib, ec);
    std::filesystem::create_directory_symlink(RYX_MF_LIB_DIR, lib + "/mf", ec);
    return ec ? "" : lib + "/mf/libmemobj.so";
}

// The fabric's mf.conf of a one-node case: protocol "rc", a sparse pool of
// 64 GiB, isolation on, security off.
inline std::string FabricConf(uint16_t port)
{
    return "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\n"
           "ryx.mf.ip = 127.0.0.1\n"
           "ryx.mf.port = " +
           std::to_string(port) +
           "\n"
           "ryx.mf.protocol = rc\n"
           "ryx.mf.mem_size = 68719476736\n"
           "ryx.mf.rpc.timeout = 5000\n"
           "ryx.mf.capacity.report.period = 3600\n"
           "ryx.quarn.server.isIsolated = true\n"
           "ryx.quarn.rpc.enableTLS = false\n"
           "ryx.quarn.rpc.enableAuthentication = false\n"
           "ryx.quarn.rpc.enableAuthorization = false\n";
}

}  // namespace ryx::test
