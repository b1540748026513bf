// ryx_version run as a real process on an install tree whose lib/ holds the
// libraries of this build and those they load (hard links, or copies across
// file systems); its naming rule in process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/version/build_id.h"
#include "support/tool_env.h"
#include "tools/ryx_version/version_tool.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

// The exact text printed when the argument count is wrong. RefusalsTable expects it for no
// argument, for a path followed by an extra word, and for --version followed by an extra word.
const std::string USAGE = "Usage: ./ryx_version <file> or ./ryx_version --version\n";

// Splitting uses getline, so a trailing separator adds no empty last part: "a\nb\n" gives two
// parts. That is why a five-line record counts as 5. Two separators in a row do give an empty
// part.
std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);) {
        parts.push_back(part);
    }
    return parts;
}

// The library under dir as a file of its own (the tool loads nothing that
// resolves outside its tree); nothing when the name is taken.
void Place(const std::string &library, const std::string &dir, std::string name = "")
{
    // With no name given, the file keeps its own name, so /x/libplainwire.so lands as
    // dir/libplainwire.so.
    if (name.empty()) {
        name = fs::path(library).filename().string();
    }
    const std::string target = dir + "/" + name;
    // symlink_status does not follow links, so a dangling link or a fifo at the target also counts
    // as taken. The first placement of a name wins and later ones are skipped.
    if (fs::exists(fs::symlink_status(target))) {
        return;
    }
    std::error_code ec;
    // A hard link is tried first. When it fails, for example across file systems, copy_file is
    // used instead; copy_file has no error_code here, so its own failure throws.
    fs::create_hard_link(library, target, ec);
    if (ec) {
        fs::copy_file(library, target);
    }
}

class RyxVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With the project's libraries they load from beside them ($ORIGIN).
        std::set<fs::path> dirs;
        // RYX_VERSION_LIBRARIES is a colon-separated list of paths. The set keeps each distinct
        // parent directory once, so no directory is scanned twice.
        for (const auto &library : Split(RYX_VERSION_LIBRARIES, ':')) {
            dirs.insert(fs::path(library).parent_path());
        }
        for (const auto &dir : dirs) {
            // Every regular .so in those directories is placed, not only the listed ones, so their
            // dependencies also resolve inside lib/. A name such as libfoo.so.1 has the extension
            // ".1" and is skipped.
            for (const auto &entry : fs::directory_iterator(dir)) {
                if (entry.is_regular_file() && entry.path().extension() == ".so") {
                    Place(entry.path().string(), mEnv.LibDir());
                }
            }
        }
    }
    // argv[0] is the built tool. changes maps environment variable names to values for this run
    // only; RefusalsTable pairs std::nullopt and "" with the "is not set" messages.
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
    // The lower bound keeps a short or empty list from letting the loop pass without checking
    // anything.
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
    // This library is placed under a fixed name in lib/, so the naming and location checks pass
    // and only the missing version function can refuse it.
    Place(RYX_VYQEXT_LIBRARY, mEnv.LibDir(), "libvyqext.so");
    ProcessResult r = Tool({"lib/libvyqext.so"});
    EXPECT_EQ(r.out, "nullptr or error.\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(RyxVersionTest, OwnRecord)
{
    ProcessResult r = Tool({"--version"});
    // The build id is cut to its first seven characters, and the software name line ends with a
    // space before the newline; the comparison is exact.
    EXPECT_EQ(r.out, std::string("Component Name: Pellmar-ryx-bigdata-spark\nComponent version: 2.0.0\n") +
                         "Component AppendInfo: _aarch64\nSoftWare Name: ryx_version \nSoftWare Build Id: " +
                         std::string(RYX_BUILD_ID).substr(0, 7) + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(RyxVersionTest, RefusalsTable)
{
    // notes.txt fails the lib…so naming rule. lib.so has nothing between "lib" and ".so".
    // libfoo.so is a link whose target libfoo.so.1 does not end in .so, and that case also expects
    // the naming message.
    std::ofstream(mEnv.VersionDir() + "/notes.txt") << "notes";
    std::ofstream(mEnv.LibDir() + "/lib.so") << "x";
    std::ofstream(mEnv.LibDir() + "/libfoo.so.1") << "x";
    fs::create_symlink("libfoo.so.1", mEnv.LibDir() + "/libfoo.so");
    const std::string NAMING = "The specified file name must start with lib and end with .so .\n";
    const std::string INVALID = "error: failed to valid so path: ";
    // The expected message carries the length of the built path: VersionDir, plus one slash, plus
    // 4096.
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
        // The label is cut to 40 characters so the 4096-character argument does not flood the
        // failure output.
        std::string name = c.args.empty() ? "<none>" : c.args[0].substr(0, 40);
        ProcessResult r = Tool(c.args, c.changes);
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.status, 255) << name;
    }
}

// A library outside the install tree, reached by "../", a link or a version
// of "../..", and a fifo named like a library are never loaded.
TEST_F(RyxVersionTest, LoadsOnlyRegularFilesInsideTheTree)
{
    const std::string library = mEnv.LibDir() + "/libplainwire.so";
    // top is the parent of RYX_HOME, and type is the version directory's own name. Copies of the
    // library at top/outside and top/<type>/lib make each escape target an existing regular file,
    // so only the outside check can refuse them.
    const std::string top = fs::path(mEnv.RyxHome()).parent_path().string();
    const std::string type = fs::path(mEnv.VersionDir()).filename().string();
    fs::create_directories(top + "/outside");
    Place(library, top + "/outside");
    fs::create_directories(top + "/" + type + "/lib");
    Place(library, top + "/" + type + "/lib");
    // The link's own path lies inside lib/, but its target does not; the case expects the outside
    // refusal.
    fs::create_symlink(top + "/outside/libplainwire.so", mEnv.LibDir() + "/libescape.so");
    // The assertion makes sure the fifo really exists, so the "not a regular file" case tests what
    // it names.
    ASSERT_EQ(mkfifo((mEnv.LibDir() + "/libfifo.so").c_str(), 0600), 0);
    const std::string OUTSIDE = "The specified file lies outside the installed version's directory.\n";
    const std::string INVALID = "error: failed to valid so path: ";
    const std::string escape = "../../../../outside/libplainwire.so";
    // With RYX_VERSION set to "../..", RyxHome/quarn/../.. is top. The built path therefore
    // reaches the copy at top/<type>/lib, and the refusal text shows the path unresolved.
    const std::string up = mEnv.RyxHome() + "/quarn/../../" + type + "/lib/libplainwire.so";
    struct Case {
        std::string arg;
        std::map<std::string, std::optional<std::string>> changes;
        std::string out;
    } cases[] = {
        {escape, {}, OUTSIDE + INVALID + Built(escape) + "\n"},
        {"lib/libescape.so", {}, OUTSIDE + INVALID + Built("lib/libescape.so") + "\n"},
        {"lib/libplainwire.so", {{"RYX_VERSION", "../.."}}, OUTSIDE + INVALID + up + "\n"},
        {"lib/libfifo.so",
         {},
         "The specified file name is not a regular file.\n" + INVALID + Built("lib/libfifo.so") + "\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = Tool({c.arg}, c.changes);
        EXPECT_EQ(r.out, c.out) << c.arg;
        EXPECT_EQ(r.status, 255) << c.arg;
    }
    // After the refusals, the same in-tree library still loads and prints its five lines, so the
    // extra files did not break the normal path.
    ProcessResult r = Tool({"lib/libplainwire.so"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Split(r.out, '\n').size(), 5u) << r.out;
}

TEST(RyxVersionNameTest, VersionSymbolNames)
{
    // The expected names show the rule. "lib" and ".so" are dropped, the rest is split on '_',
    // each part gets an upper-case first letter with the rest kept ("fabRPC" becomes "FabRPC"),
    // and "Version" is appended. The empty part from "__" vanishes, so liba__b.so gives ABVersion.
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
    // A name needs a non-empty stem and must end exactly in ".so"; a suffix after it, a missing
    // "lib", or a missing ".so" each fail.
    for (const char *bad : {"lib.so", "libx.so.1", "x.so", "libx.sox", "libx"}) {
        EXPECT_FALSE(tools::CheckSoFileName(bad)) << bad;
    }
}

}  // namespace
}  // namespace ryx::test
