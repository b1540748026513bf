// A fresh directory under the build's temp area (ext4 by default, not tmpfs),
// removed with everything in it when the fixture ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ryx::test {

class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("RYX_TEST_TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ryxtest.XXXXXX";
        char *made = mkdtemp(pattern.data());
        mPath = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return mPath; }
    std::string operator/(const std::string &name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

}  // namespace ryx::test
