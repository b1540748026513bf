// An environment value set for the length of a scope, then put back as it
// was (or removed again).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ryx::test {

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
    ~ScopedEnv() { Put(mOld); }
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
