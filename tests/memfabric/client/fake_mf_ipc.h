// The tests' side of fake_mf_ipc (FAKE_MF_IPC names the program): starts it,
// scripts its replies and reads the requests it recorded.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

#ifndef FAKE_MF_IPC
#error "FAKE_MF_IPC names the fake fabric program"
#endif

namespace ryx::test {

class FakeMfIpc {
public:
    // Serves service 777 on 127.0.0.1:ipcPort; extra arguments go to the
    // descriptor socket (e.g. "--fd-socket").
    bool Start(uint16_t ipcPort, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv{FAKE_MF_IPC, std::to_string(ipcPort), mRecords.Path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return mProc.Launch(argv, true) && mProc.WaitLine("READY", 20000);
    }

    // Sends one command line and waits for its answer; the answer line.
    std::string Command(const std::string &line)
    {
        std::string answer;
        if (!mProc.WriteLine(line) || !mProc.WaitLine("", 20000, &answer)) {
            return "";
        }
        return answer;
    }
    bool Script(const std::string &line) { return Command(line) == "OK"; }

    // Requests recorded so far, in arrival order.
    std::vector<std::vector<char>> Requests() const
    {
        std::vector<std::vector<char>> out;
        for (size_t n = 0;; ++n) {
            std::ifstream in(Path(n), std::ios::binary);
            if (!in) {
                return out;
            }
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // Waits up to limitMs until at least count requests were recorded.
    bool WaitRequests(size_t count, int limitMs = 20000) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        struct stat st {};
        while (count > 0 && stat(Path(count - 1).c_str(), &st) != 0) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Lines of the journal ("req <n> <opcode>" on arrival, "rsp <n> <opcode>"
    // right before the reply leaves) so far.
    std::vector<std::string> Journal() const
    {
        std::vector<std::string> lines;
        std::ifstream in(mRecords.Path() + "/journal");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    ChildProcess &Process() { return mProc; }

private:
    std::string Path(size_t n) const { return mRecords.Path() + "/" + std::to_string(n) + ".req"; }

    TempDir mRecords;
    ChildProcess mProc;
};

// Little-endian field readers of a recorded message.
template <typename T>
T FieldAt(const std::vector<char> &msg, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= msg.size()) {
        std::memcpy(&value, msg.data() + offset, sizeof(T));
    }
    return value;
}

inline std::string BytesAt(const std::vector<char> &msg, size_t offset, size_t length)
{
    return offset + length <= msg.size() ? std::string(msg.data() + offset, length) : std::string();
}

}  // namespace ryx::test
