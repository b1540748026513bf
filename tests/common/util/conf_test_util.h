// Small fixtures of the configuration tests: files and environment values
// that are put back when the test ends.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace ryx::test {

inline void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

class ScopedEnv {
public:
    ScopedEnv(const std::string &name, const std::optional<std::string> &value) : mName(name)
    {
        const char *old = getenv(name.c_str());
        if (old != nullptr) {
            mOld = old;
        }
        Put(value);
    }
    ~ScopedEnv()
    {
        Put(mOld);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    void Put(const std::optional<std::string> &value)
    {
        if (value) {
            setenv(mName.c_str(), value->c_str(), 1);
        } else {
            unsetenv(mName.c_str());
        }
    }
    std::string mName;
    std::optional<std::string> mOld;
};

}  // namespace ryx::test
