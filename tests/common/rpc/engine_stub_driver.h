// Drives the engine stub program (engine_stub.cc) from a test: starts it on
// a port with its scripts, and reads its request and log lines, keeping
// every line seen so a later check finds lines read by an earlier wait.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "engine_stub_hex.h"
#include "support/peer_process.h"

namespace ryx::test {

// "--script=ID:DELAY:WORD:MODE:HEX"; delayFirstOnly holds back only the
// first answer of the id.
inline std::string StubScript(uint16_t id, uint32_t delayMs, uint32_t word, const std::string &bytes = "",
                              bool raw = false, bool delayFirstOnly = false)
{
    return "--script=" + std::to_string(id) + ":" + std::to_string(delayMs) + ":" + std::to_string(word) + ":" +
           (raw ? "raw" : "msg") + (delayFirstOnly ? ",first" : "") + ":" + ToHex(bytes);
}

struct StubRequest {
    uint16_t id = 0;
    std::string thread;
    std::string bytes;
};

class EngineStub : public PeerProcess {
public:
    bool Start(uint16_t port, const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv{"server", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        mLines.clear();
        mNextRequest = 0;
        return PeerProcess::Start(argv);
    }

    // Waits until some line (seen before or now) contains text.
    bool WaitFor(const std::string &text, int limitMs = 15000)
    {
        for (const auto &line : mLines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        std::string line;
        while (WaitLine("", limitMs, &line)) {
            mLines.push_back(line);
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Reads the lines already printed (each request's line is printed
    // before it is answered) until none comes for limitMs.
    void Drain(int limitMs = 300)
    {
        std::string line;
        while (WaitLine("", limitMs, &line)) {
            mLines.push_back(line);
        }
    }

    // The next request the stub parsed, in order of arrival.
    bool NextRequest(StubRequest &request, int limitMs = 15000)
    {
        while (true) {
            for (; mNextRequest < mLines.size(); ++mNextRequest) {
                if (mLines[mNextRequest].rfind("REQ ", 0) == 0) {
                    std::istringstream in(mLines[mNextRequest++]);
                    std::string tag;
                    std::string hex;
                    in >> tag >> request.id >> request.thread >> hex;
                    return FromHex(hex, request.bytes);
                }
            }
            std::string line;
            if (!WaitLine("", limitMs, &line)) {
                return false;
            }
            mLines.push_back(line);
        }
    }

    // Requests already read from the stub's output (none is waited for).
    size_t SeenRequests() const
    {
        size_t count = 0;
        for (const auto &line : mLines) {
            count += line.rfind("REQ ", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> mLines;

private:
    size_t mNextRequest = 0;
};

}  // namespace ryx::test
