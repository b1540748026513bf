// The node's memory fabric for client-library tests: bm_host (the daemon's
// side, BM_HOST_PROGRAM) in local mode with namespace isolation on and the
// security switches off, from the build's lib/mf (RYX_MF_LIB_DIR). The
// client reads the same mf.conf. bm_host serves a descriptor socket whose
// name is one per network namespace: cases run in a namespace of their own.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace ryx::test {

inline std::string BmHostConf()
{
    std::ostringstream conf;
    conf << "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\n"
         << "ryx.mf.ip = 127.0.0.1\n"
         << "ryx.mf.port = 4000\n"
         << "ryx.mf.protocol = rc\n"
         << "ryx.mf.mem_size = 68719476736\n"
         << "ryx.mf.rpc.timeout = 5000\n"
         << "ryx.quarn.server.isIsolated = true\n"
         << "ryx.quarn.rpc.enableTLS = false\n"
         << "ryx.quarn.rpc.enableAuthentication = false\n"
         << "ryx.quarn.rpc.enableAuthorization = false\n";
    return conf.str();
}

// bm_host serving home; it runs until its standard input closes.
class BmHost : public ChildProcess {
public:
    // launcher: a command bm_host runs under (such as setpriv), none by default.
    bool Start(const std::string &home, const std::vector<std::string> &launcher = {})
    {
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {BM_HOST_PROGRAM, std::string(RYX_MF_LIB_DIR) + "/libmemobj.so", home, "2"});
        return Launch(argv, true) && WaitLine("READY", 60000);
    }
    // One command and its "= ..." answer, split into words.
    std::vector<std::string> Cmd(const std::string &command)
    {
        std::string line;
        if (!WriteLine(command) || !WaitLine("= ", 60000, &line)) {
            return {"TIMEOUT"};
        }
        std::istringstream in(line.substr(2));
        std::vector<std::string> words;
        for (std::string w; in >> w;) {
            words.push_back(w);
        }
        return words;
    }
};

}  // namespace ryx::test
