// One install tree per daemon run, with the harness's record file beside it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "support/temp_dir.h"
#include "support/test_ryx_home.h"

namespace ryx::test {

class DaemonRun {
public:
    // mDir is declared before mHome, so it already exists when mHome is built from its path;
    // reordering the members would read an unbuilt TempDir.
    DaemonRun() : mHome(mDir.Path() + "/home") { mMade = MakeRyxHome(mHome); }

    bool Made() const { return mMade; }
    const std::string &Home() const { return mHome; }
    void Conf(const std::vector<std::string> &lines) { AddRyxConf(mHome, lines); }

    bool Start(const char *program, const std::vector<std::string> &extraEnv = {})
    {
        std::vector<std::string> env = RyxHomeEnv(mHome);
        // The record file sits in the temporary directory beside the home, where Record() reads it
        // back.
        env.push_back("RYXD_HARNESS_RECORD=" + mDir.Path() + "/record");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return mProcess.Start({program}, env);
    }

    DaemonProcess &Process() { return mProcess; }
    // Stays "-1" until KeepPid copies the process's pid.
    std::string Pid() const { return std::to_string(mPid); }
    // Remembers the pid: Wait forgets it.
    void KeepPid() { mPid = mProcess.Pid(); }

    std::vector<std::string> Record() const
    {
        std::vector<std::string> lines;
        // A run that recorded nothing gives no lines.
        std::istringstream in(ReadFile(mDir.Path() + "/record"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The recorded calls without their thread and core details.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        for (const auto &line : Record()) {
            // Cuts at the first " tid=", so "cluster Shutdown tid=42 core=0/0" becomes "cluster
            // Shutdown"; a line without it is kept whole.
            calls.push_back(line.substr(0, line.find(" tid=")));
        }
        return calls;
    }
    bool Recorded(const std::string &call) const
    {
        auto calls = Calls();
        // Matches whole calls only, never a call that merely contains the text.
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    std::string RunLog() const { return LogFile(false); }
    std::string AuditLog() const { return LogFile(true); }
    std::string PidFile() const { return ReadFile(mHome + "/work/pids/ryxd.pid"); }

    // The start audit record of this run is written once every service started.
    bool WaitRunning(int limitMs = 30000)
    {
        // The pid is kept first because the awaited record, for example
        // "[4321][start][ryxd][SUCCESS]", is built from it.
        KeepPid();
        std::string record = "[" + Pid() + "][start][ryxd][SUCCESS]";
        return WaitUntil([&] { return AuditLog().find(record) != std::string::npos; }, limitMs);
    }

private:
    std::string LogFile(bool audit) const
    {
        std::error_code ec;
        // The error-code form turns a missing logs directory into an empty loop, so both logs then
        // read as empty.
        for (const auto &entry : std::filesystem::directory_iterator(mHome + "/logs", ec)) {
            std::string name = entry.path().filename();
            bool isAudit = name.rfind("ryxd.audit.", 0) == 0;
            // Both kinds start with "ryxd."; a "ryxd.audit." name is taken only for the audit log
            // and any other "ryxd." name only for the run log. The first match in directory order
            // wins.
            if (name.rfind("ryxd.", 0) == 0 && isAudit == audit) {
                return ReadFile(entry.path());
            }
        }
        return "";
    }

    TempDir mDir;
    std::string mHome;
    bool mMade = false;
    DaemonProcess mProcess;
    pid_t mPid = -1;
};

inline bool Has(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

inline size_t CountOf(const std::string &text, const std::string &piece)
{
    size_t count = 0;
    // Searching on from the end of each match counts without overlap: "aaaa" holds "aa" twice.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

}  // namespace ryx::test
