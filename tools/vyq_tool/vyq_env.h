// The key tool's environment: the user, the resolved home and install tree,
// and the installed version and binary type, read once at start.
#pragma once

#include <string>

namespace ryx {

class VyqEnv {
public:
    // Reads USER, HOME, RYX_HOME, RYX_BINARY_TYPE and RYX_VERSION; stops at
    // the first one missing or unresolvable. 0, or -1.
    int Initialize();

    const std::string &GetUser() const { return mUser; }
    const std::string &GetHome() const { return mHome; }
    const std::string &GetRyxHome() const { return mRyxHome; }
    const std::string &GetBinaryType() const { return mBinaryType; }
    const std::string &GetVersion() const { return mVersion; }

private:
    std::string mUser;
    std::string mHome;
    std::string mRyxHome;
    std::string mBinaryType;
    std::string mVersion;
};

}  // namespace ryx
