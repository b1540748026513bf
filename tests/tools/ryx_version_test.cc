// ryx_version run as a real process on an install tree whose lib/ links to
// the libraries of this build; its naming rule in process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/version/build_id.h"
#include "support/tool_env.h"
#include "tools/ryx_version/version_tool.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

const std::string USAGE = "Usage: ./ryx_version <file> or ./ryx_version --version\n";

std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);) {
        parts.push_back(part);
    }
    return parts;
}

class RyxVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto &library : Split(RYX_VERSION_LIBRARIES, ':')) {
            fs::create_symlink(library, mEnv.LibDir() + "/" + fs::path(library).filename().string());
        }
    }
    ProcessResult Tool(const std::vector<std::string> &args,
                       const std::map<std::string, std::optional<std::string>> &changes = {})
    {
        std::vector<std::string> argv{RYX_VERSION_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return mEnv.Run(argv, "", changes);
    }
    // The path the tool builds for an argument, unresolved.
    std::string Built(const std::string &argument) const { return mEnv.VersionDir() + "/" + argument; }

    ToolEnv mEnv;
};

TEST_F(RyxVersionTest, EveryLibraryWithAVersionFunctionPrintsItsRecord)
{
    auto libraries = Split(RYX_VERSION_LIBRARIES, ':');
    ASSERT_GE(libraries.size(), 8u);
    for (const auto &library : libraries) {
        std::string name = fs::path(library).filename().string();
        ProcessResult r = Tool({"lib/" + name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        auto lines = Split(r.out, '\n');
        ASSERT_EQ(lines.size(), 5u) << name << ": " << r.out;
        EXPECT_EQ(lines[0], "Component Name: Pellmar-ryx-bigdata-spark") << name;
        EXPECT_EQ(lines[1], "Component version: 2.0.0") << name;
        EXPECT_EQ(lines[3].rfind("SoftWare Name: ", 0), 0u) << name;
    }
}

TEST_F(RyxVersionTest, ALibraryWithoutVersionFunctionIsRefused)
{
    fs::create_symlink(RYX_VYQEXT_LIBRARY, mEnv.LibDir() + "/libvyqext.so");
    ProcessResult r = Tool({"lib/libvyqext.so"});
    EXPECT_EQ(r.out, "nullptr or error.\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(RyxVersionTest, OwnRecord)
{
    ProcessResult r = Tool({"--version"});
    EXPECT_EQ(r.out, std::string("Component Name: Pellmar-ryx-bigdata-spark\nComponent version: 2.0.0\n") +
                         "Component AppendInfo: _aarch64\nSoftWare Name: ryx_version \nSoftWare Build Id: " +
                         std::string(RYX_BUILD_ID).substr(0, 7) + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(RyxVersionTest, RefusalsTable)
{
    std::ofstream(mEnv.VersionDir() + "/notes.txt") << "notes";
    std::ofstream(mEnv.LibDir() + "/lib.so") << "x";
    std::ofstream(mEnv.LibDir() + "/libfoo.so.1") << "x";
    fs::create_symlink("libfoo.so.1", mEnv.LibDir() + "/libfoo.so");
    const std::string NAMING = "The specified file name must start with lib and end with .so .\n";
    const std::string INVALID = "error: failed to valid so path: ";
    std::string longArg(4096, 'a');
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> changes;
        std::string out;
    } cases[] = {
        {{}, {}, USAGE},
        {{"lib/libplainwire.so", "x"}, {}, USAGE},
        {{"--version", "x"}, {}, USAGE},
        {{"lib/libplainwire.so"}, {{"RYX_HOME", ""}}, "Environment variable \"RYX_HOME\" is not set. Exit.\n"},
        {{"lib/libplainwire.so"},
         {{"RYX_HOME", ""}, {"RYX_VERSION", std::nullopt}},
         "Environment variable \"RYX_HOME\" is not set. Exit.\n"},
        {{"lib/libplainwire.so"},
         {{"RYX_VERSION", std::nullopt}},
         "Environment variable \"RYX_VERSION\" is not set. Exit.\n"},
        {{"lib"}, {}, "The specified file name is a directory, not a regular file.\n" + INVALID + Built("lib") + "\n"},
        {{"lib/libnone.so"},
         {},
         "the specified path of so file does not exist.\n" + INVALID + Built("lib/libnone.so") + "\n"},
        {{"notes.txt"}, {}, NAMING},
        {{"lib/lib.so"}, {}, NAMING},
        {{"lib/libfoo.so"}, {}, NAMING},
        {{longArg}, {}, "error: path length err: " + std::to_string(Built(longArg).size()) + "\n"},
    };
    for (const auto &c : cases) {
        std::string name = c.args.empty() ? "<none>" : c.args[0].substr(0, 40);
        ProcessResult r = Tool(c.args, c.changes);
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.status, 255) << name;
    }
}

TEST(RyxVersionNameTest, VersionSymbolNames)
{
    const std::pair<const char *, const char *> cases[] = {
        {"libplainwire.so", "PlainwireVersion"},
        {"libmemweave.so", "MemweaveVersion"},
        {"libryx_shuffle.so", "RyxShuffleVersion"},
        {"libryx_zkauth_jni.so", "RyxZkauthJniVersion"},
        {"liba__b.so", "ABVersion"},
        {"libfabRPC_x.so", "FabRPCXVersion"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tools::GetVersionSymbolName(c.first), c.second) << c.first;
    }
    EXPECT_TRUE(tools::CheckSoFileName("libx.so"));
    for (const char *bad : {"lib.so", "libx.so.1", "x.so", "libx.sox", "libx"}) {
        EXPECT_FALSE(tools::CheckSoFileName(bad)) << bad;
    }
}

}  // namespace
}  // namespace ryx::test
