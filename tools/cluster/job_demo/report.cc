/*
 * Reports a step's failure together with the tails of the node's logs, and opens client libraries
 * from the node's install tree. Both find the node through its environment: RYX_HOME for the logs,
 * and RYX_HOME, RYX_VERSION and RYX_BINARY_TYPE for the library path. DemoFailure prints its line
 * to standard output and flushes it, then dumps the logs to standard error.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

namespace {

constexpr size_t LOG_LINES = 10;

// An unset variable reads as an empty string, so the paths below are still built from it.
std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

void ShowNodeLogs()
{
    std::error_code ec;
    // This is the error_code overload, so a missing or unreadable logs directory yields no entries
    // instead of throwing. Files come in directory order, which is unspecified.
    for (const auto &entry : std::filesystem::directory_iterator(Env("RYX_HOME") + "/logs", ec)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        std::fprintf(stderr, "--- %s (last lines)\n", entry.path().c_str());
        for (size_t i = lines.size() > LOG_LINES ? lines.size() - LOG_LINES : 0; i < lines.size(); ++i) {
            std::fprintf(stderr, "%s\n", lines[i].c_str());
        }
    }
}

int DemoFailure(const std::string &step, uint32_t word, const std::string &why)
{
    std::printf("FAILED  %s result word %u: %s\n", step.c_str(), word, why.c_str());
    // Flushing first keeps the FAILED line ahead of the log dump on standard error when both
    // streams go to the same place.
    std::fflush(stdout);
    ShowNodeLogs();
    return 1;
}

void *OpenTreeLibrary(const std::string &name, std::string *why)
{
    // The library lives at RYX_HOME/quarn/<RYX_VERSION>/<RYX_BINARY_TYPE>/lib/<name>. dlerror is
    // read right after the failed dlopen, while its message is still current.
    std::string path = Env("RYX_HOME") + "/quarn/" + Env("RYX_VERSION") + "/" + Env("RYX_BINARY_TYPE") + "/lib/" + name;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *text = dlerror();
        *why = "cannot open " + path + ": " + (text != nullptr ? text : "unknown error");
    }
    return handle;
}

}  // namespace ryx::tools
