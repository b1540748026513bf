// The operators' tools run as real processes: a temporary HOME reached
// through a symbolic link (so the resolved home shows), USER set, and an
// install tree whose lib/common/openssl holds libssl.so and libcrypto.so as
// links to Debian's OpenSSL 3.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_ryx_home.h"

extern char **environ;

namespace ryx::test {

class ToolEnv {
public:
    static constexpr const char *USER_NAME = "ryxtest";

    explicit ToolEnv(const TestRyxHomeOptions &options = {}) : mOptions(options)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        mRealHome = mDir / "home.real";
        mHome = mDir / "home";
        mRyxHome = mDir / "ryx";
        mWork = mDir / "work";
        fs::create_directories(mRealHome, ec);
        fs::create_directories(mWork, ec);
        fs::create_directory_symlink(mRealHome, mHome, ec);
        WriteRyxHome(mRyxHome, mOptions);
        std::string openssl = LibDir() + "/common/openssl";
        fs::create_directories(openssl, ec);
        fs::create_symlink(LoadedLibraryPath("libssl.so.3"), openssl + "/libssl.so", ec);
        fs::create_symlink(LoadedLibraryPath("libcrypto.so.3"), openssl + "/libcrypto.so", ec);
    }

    const std::string &Home() const { return mHome; }          // the link
    const std::string &RealHome() const { return mRealHome; }  // what it resolves to
    const std::string &RyxHome() const { return mRyxHome; }
    const std::string &Work() const { return mWork; }  // a working directory of the tools
    // quarn/<version>/<binary type>/lib of the install tree.
    std::string VersionDir() const { return mRyxHome + "/quarn/" + mOptions.version + "/" + mOptions.binaryType; }
    std::string LibDir() const { return VersionDir() + "/lib"; }

    // This process's environment with HOME, USER and the install-tree
    // variables of the fixture; a change sets a variable, or unsets it when
    // it holds no value.
    std::vector<std::string> Env(const std::map<std::string, std::optional<std::string>> &changes = {}) const
    {
        std::map<std::string, std::optional<std::string>> values;
        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            size_t eq = entry.find('=');
            if (eq != std::string::npos) {
                values[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
        }
        values["HOME"] = mHome;
        values["USER"] = std::string(USER_NAME);
        values["RYX_HOME"] = mRyxHome;
        values["RYX_VERSION"] = mOptions.version;
        values["RYX_BINARY_TYPE"] = mOptions.binaryType;
        for (const auto &change : changes) {
            values[change.first] = change.second;
        }
        std::vector<std::string> env;
        for (const auto &value : values) {
            if (value.second) {
                env.push_back(value.first + "=" + *value.second);
            }
        }
        return env;
    }

    // Runs argv in dir (the fixture's working directory when empty) with the
    // input on its standard input; its exit status and standard output.
    ProcessResult Run(const std::vector<std::string> &argv, const std::string &input = "",
                      const std::map<std::string, std::optional<std::string>> &changes = {},
                      const std::string &dir = "") const
    {
        std::vector<std::string> full{"/usr/bin/env", "-C", dir.empty() ? mWork : dir};
        full.insert(full.end(), argv.begin(), argv.end());
        std::vector<std::string> env = Env(changes);
        ProcessResult result;
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return result;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return result;
        }
        pid_t pid = SpawnProcess(full, &env, in[0], out[1]);
        close(in[0]);
        close(out[1]);
        if (pid > 0 && !input.empty()) {
            (void)!write(in[1], input.data(), input.size());
        }
        close(in[1]);
        if (pid > 0) {
            result.out = ReadAll(out[0]);
            result.status = WaitExit(pid);
        }
        close(out[0]);
        return result;
    }

private:
    TestRyxHomeOptions mOptions;
    TempDir mDir;
    std::string mRealHome;
    std::string mHome;
    std::string mRyxHome;
    std::string mWork;
};

}  // namespace ryx::test
