// Puts the fabric's real libraries where the daemon's binding looks for
// them: lib/mf of an install tree links the build's copy of lib/mf
// (RYX_MF_LIB_DIR), where libmemobj sits next to libmemweave. The libraries
// libmemweave needs come from the build's library directory, which the
// tests put on LD_LIBRARY_PATH.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace ryx::test
