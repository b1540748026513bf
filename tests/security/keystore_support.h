// Key stores of the cryptor and secured-layer tests, made by the
// keystore_fixture program in a temporary directory:
//   ryx::test::KeyStores stores;                 // primary, standby, backup
//   stores.Make({{0, plainFile, cipherFile}});   // and encrypted copies
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

// Declared so Make can copy the current process environment for the fixture program.
extern char **environ;

namespace ryx::test {

struct EncryptJob {
    int domain;
    std::string plain;
    std::string cipher;
};

// Each instance owns a temporary directory, and all store paths are derived from it.
class KeyStores {
public:
    // Runs keystore_fixture with primary, standby and the root life, then one domain/plain/cipher
    // triple per job. It succeeds only on exit status 0.
    bool Make(const std::vector<EncryptJob> &jobs = {}, unsigned rootLifeDays = 0)
    {
        std::vector<std::string> argv{KEYSTORE_FIXTURE, Primary(), Standby(), std::to_string(rootLifeDays)};
        for (const auto &job : jobs) {
            argv.push_back(std::to_string(job.domain));
            argv.push_back(job.plain);
            argv.push_back(job.cipher);
        }
        std::vector<std::string> env;
        // The fixture receives this process's environment unchanged.
        for (char **e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        return RunProcess(argv, env).status == 0;
    }
    std::string Primary() const { return mDir.Path() + "/primary.ksf"; }
    std::string Standby() const { return mDir.Path() + "/standby.ksf"; }
    // Need not exist.
    std::string Backup() const { return mDir.Path() + "/backup.ksf"; }
    const std::string &Dir() const { return mDir.Path(); }
    // Maps the option keys to the three store paths in this directory.
    std::map<std::string, std::string> Options() const
    {
        return {{"vyq.ksf.primary.path", Primary()},
                {"vyq.ksf.standby.path", Standby()},
                {"vyq.ksf.backup.path", Backup()}};
    }

private:
    TempDir mDir;
};

inline std::string WriteFile(const std::string &path, const std::string &content)
{
    // Returning the path lets the call sit inline where a file name is expected, as in an
    // EncryptJob.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

inline std::string ReadFile(const std::string &path)
{
    // A missing or unreadable file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace ryx::test
