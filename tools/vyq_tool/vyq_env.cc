/*
 * Fills VyqEnv from five environment variables, read in the order RYX_HOME, HOME, USER,
 * RYX_BINARY_TYPE, RYX_VERSION. The two directories are resolved to real paths, and the other
 * three are kept as given.
 */
#include "tools/vyq_tool/vyq_env.h"

#include <cstdio>
#include <cstdlib>

#include "tools/vyq_tool/vyq_log.h"
#include "tools/vyq_tool/vyq_util.h"

namespace ryx {
namespace {

// The value of name, or null after printing that it is missing.
const char *Require(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr) {
        // Printed directly, because main sets up the log only after this environment is read.
        std::printf("%s environment variable is null.\n", name);
        std::fflush(stdout);
    }
    return value;
}

}  // namespace

int VyqEnv::Initialize()
{
    const char *ryxHome = Require("RYX_HOME");
    if (ryxHome == nullptr) {
        return -1;
    }
    // A path that does not resolve fails the run the same way as a missing variable.
    if (GetRealPath(ryxHome, mRyxHome) != 0) {
        VYQ_LOG_ERROR("Invalid ryx home:" + std::string(ryxHome));
        return -1;
    }
    const char *home = Require("HOME");
    if (home == nullptr) {
        return -1;
    }
    if (GetRealPath(home, mHome) != 0) {
        VYQ_LOG_ERROR("Invalid user home:" + std::string(home));
        return -1;
    }
    const char *user = Require("USER");
    if (user == nullptr) {
        return -1;
    }
    mUser = user;
    const char *binaryType = Require("RYX_BINARY_TYPE");
    if (binaryType == nullptr) {
        return -1;
    }
    mBinaryType = binaryType;
    const char *version = Require("RYX_VERSION");
    if (version == nullptr) {
        return -1;
    }
    mVersion = version;
    return 0;
}

}  // namespace ryx
