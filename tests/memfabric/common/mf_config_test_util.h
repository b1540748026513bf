// Fixtures of the mf.conf tests: a home directory with conf/mf.conf, a host
// name file, and a load run in a fresh process (the settings are
// process-wide and never reset).
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/fresh_process.h"
#include "memfabric/common/mf_config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ryx::test {

// The five required keys and the three security switches off.
inline std::string BaseMfConf()
{
    return "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\n"
           "ryx.mf.ip = 127.0.0.1\n"
           "ryx.mf.port = 4000\n"
           "ryx.mf.protocol = tcp\n"
           "ryx.mf.mem_size = 53687091200\n"
           "ryx.quarn.rpc.enableTLS = false\n"
           "ryx.quarn.rpc.enableAuthentication = false\n"
           "ryx.quarn.rpc.enableAuthorization = false\n";
}

// Lines of content without those that start with key.
inline std::string DropKey(const std::string &content, const std::string &key)
{
    std::string out;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        if (line.rfind(key + " ", 0) != 0 && line.rfind(key + "=", 0) != 0) {
            out += line;
        }
        start = end == std::string::npos ? content.size() : end + 1;
    }
    return out;
}

// A home directory holding conf/mf.conf and a host name file the reader is
// pointed at.
class MfHome {
public:
    explicit MfHome(const std::string &conf, const std::string &hostName = "nodeA\n")
    {
        mkdir((mDir.Path() + "/conf").c_str(), 0700);
        std::ofstream(ConfPath()) << conf;
        mHostFile = mDir / "hostname";
        std::ofstream(mHostFile) << hostName;
        MfConfigSetHostNameFileForTest(mHostFile.c_str());
    }
    ~MfHome() { MfConfigSetHostNameFileForTest(nullptr); }
    std::string Path() const { return mDir.Path(); }
    std::string ConfPath() const { return mDir.Path() + "/conf/mf.conf"; }

private:
    TempDir mDir;
    std::string mHostFile;
};

// "" when every text ends some captured line, else the ones missing.
inline std::string WantLines(LogCapture &log, const std::vector<std::string> &endings)
{
    std::string why;
    for (const auto &e : endings) {
        if (!log.HasLineEndingWith(e)) {
            why += "no line ending with <" + e + ">\n";
        }
    }
    if (!why.empty()) {
        for (const auto &t : log.Texts()) {
            why += "  got: " + t + "\n";
        }
    }
    return why;
}

}  // namespace ryx::test
