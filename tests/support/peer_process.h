// The suite's own peer program (PEER_PROGRAM, named by the suite's build)
// run as a ChildProcess: started with its arguments and ready once it
// prints "READY <pid>".
#pragma once

#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/free_port.h"

#ifndef PEER_PROGRAM
#error "PEER_PROGRAM names the peer program of the suite that includes this header"
#endif

namespace ryx::test {

inline std::string PeerPath()
{
    return PEER_PROGRAM;
}

class PeerProcess : public ChildProcess {
public:
    // Starts the peer and waits for its READY line; false on failure or time-out.
    bool Start(const std::vector<std::string> &args, int limitMs = 20000)
    {
        std::vector<std::string> argv{PeerPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return Launch(argv) && WaitLine("READY", limitMs);
    }
};

}  // namespace ryx::test
