// What libryx_tuning.so shows to its loader: its ten names, the libraries it
// needs, its version record, and that the exported engine maker is the one
// its own calls use.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "tuning_sdk_fixture.h"

namespace ryx::test {
namespace {

// Lines of a command's standard output.
std::vector<std::string> OutputLines(const std::string &command)
{
    std::vector<std::string> lines;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return lines;
    }
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        lines.push_back(text);
    }
    pclose(pipe);
    return lines;
}

TEST(TuningLibraryShape, ExportsExactlyTheTenNames)
{
    std::set<std::string> names;
    for (const auto &line : OutputLines(std::string("nm -D --defined-only -C ") + RYX_TUNING_LIBRARY)) {
        // "<address> <type> <name, which may hold blanks>"
        std::istringstream fields(line);
        std::string address;
        std::string type;
        fields >> address >> type;
        std::string name;
        std::getline(fields >> std::ws, name);
        if (!name.empty()) {
            names.insert(name);
        }
    }
    std::set<std::string> want = {"Initialize",          "HeartBeat",
                                  "RegisterSqlHistory",  "UnRegisterSqlHistory",
                                  "ReportTuningMetrics", "InferByHistory",
                                  "GetLastErrorMessage", "RyxTuningVersion",
                                  "GetMetaLeaderIp()",   "ryx::tuning::TuningRpcEngine::CreateInstance(long, bool)"};
    EXPECT_EQ(names, want);
}

TEST(TuningLibraryShape, NeedsTheAccessLibraryNotTheZooKeeperClient)
{
    std::set<std::string> needed;
    std::string runpath;
    std::regex entry(R"(\((NEEDED|RUNPATH)\).*\[(.*)\])");
    for (const auto &line : OutputLines(std::string("readelf -d ") + RYX_TUNING_LIBRARY)) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) {
            if (match[1] == "NEEDED") {
                needed.insert(match[2]);
            } else {
                runpath = match[2];
            }
        }
    }
    EXPECT_EQ(runpath, "$ORIGIN");
    EXPECT_EQ(needed.count("libzkglue.so"), 1u);
    // The project's libraries it may need; any other library it needs comes
    // from the system, never from the build.
    const std::set<std::string> project = {"libzkglue.so", "libsafewire.so", "libfabrpc.so",
                                           "libylog.so",   "libchkmem.so",   "libfabdl.so"};
    const std::string buildLib = std::filesystem::path(RYX_TUNING_LIBRARY).parent_path().string();
    for (const auto &name : needed) {
        EXPECT_EQ(name.find("zookeeper"), std::string::npos) << name;
        EXPECT_EQ(name.find("sasl"), std::string::npos) << name;
        if (project.count(name) == 0) {
            EXPECT_FALSE(std::filesystem::exists(buildLib + "/" + name)) << name;
        }
    }
}

class TuningLibraryProcess : public TuningCase {};

TEST_F(TuningLibraryProcess, VersionRecordAndNoLastError)
{
    StartClient(std::string(RYX_TUNING_LIB_TREE) + "/libryx_tuning.so");
    EXPECT_EQ(LastError(), "%N");
    ASSERT_EQ(mClient.Ask("version", "VERSION"), "60");
    int name = mClient.IndexOf("Component Name: ");
    ASSERT_GE(name, 0);
    ASSERT_GE(mClient.mLines.size(), static_cast<size_t>(name + 6));
    EXPECT_EQ(mClient.mLines[name + 1], "Component version: 2.0.0");
    EXPECT_EQ(mClient.mLines[name + 2], "Component AppendInfo: _aarch64");
    EXPECT_EQ(mClient.mLines[name + 3], "SoftWare Name: ryx_tuning");
    EXPECT_TRUE(std::regex_match(mClient.mLines[name + 4], std::regex("SoftWare Build Id: [0-9a-f]{40}")))
        << mClient.mLines[name + 4];
    EXPECT_EQ(mClient.mLines[name + 5], "VERSION 60");
}

// The harness carries the engine class too (as the tuning bridge will): the
// exported maker fills the library's own engine, which its heartbeat then
// finds (its first beat goes nowhere, the engine has no pool: the start
// fails and leaves nothing to stop), and leaves the harness's untouched.
TEST_F(TuningLibraryProcess, ExportedMakerIsTheEngineTheLibraryUses)
{
    StartClient(std::string(RYX_TUNING_LIB_TREE) + "/libryx_tuning.so");
    ASSERT_EQ(mClient.Ask("ylog", "YLOG"), "0");
    const std::string start = "heartbeat f a1 q1 1 driver c1 1";
    EXPECT_EQ(mClient.Ask(start, "HEARTBEAT"), "1");
    EXPECT_EQ(mClient.Count("Failed to get meta rpc cli"), 1u);
    EXPECT_EQ(mClient.Ask("create 1000", "CREATE"), "1");
    EXPECT_EQ(mClient.Ask("engine", "ENGINE"), "0");
    EXPECT_EQ(mClient.Ask(start, "HEARTBEAT"), "2080011");
    EXPECT_TRUE(mClient.WaitFor("Rpc failed to send heart beat message as instanceName: f_a1_q1"));
    EXPECT_EQ(mClient.Ask("heartbeat f a1 q1 1 driver c1 0", "HEARTBEAT"), "2080011");
    EXPECT_TRUE(mClient.WaitFor("is already stopped."));
    EXPECT_EQ(mClient.Count("Failed to get meta rpc cli"), 1u);
}

}  // namespace
}  // namespace ryx::test
