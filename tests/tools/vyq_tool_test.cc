// vyq_tool run as a real process on a temporary HOME and install tree; the
// companion opens the same key stores to check what the tool wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/version/build_id.h"
#include "support/tool_env.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

// Printed for an empty or unrecognised command line, with exit status 255.
const std::string PARAMETERS_ERROR =
    "Parameters error. [--encrypt | --fileEncrypt | --secureEraseAllKeystore | --updateMK | --version]\n";
// These are the two prompts the encrypt command prints before reading each entry. Tests compare
// output prefixes against them.
const std::string PROMPTS = "Please input the password to encrypt:\nPlease input the password to encrypt again:\n";

// Reads the whole file as bytes. A missing file gives an empty string because the stream simply
// fails.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits the text on '\n'. A last line without a newline is still kept, and a trailing newline
// adds no empty line.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Reads fd into text until it holds want; false at its end or after 20 s.
bool ReadUntil(int fd, std::string &text, const std::string &want)
{
    // One deadline covers the whole wait, so many small reads cannot stretch it past 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find(want) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Returns false when time is up, when poll times out or fails, or, through the next check,
        // when read reports end of file or an error.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[256];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Reports whether the terminal's local modes have ECHO set. It is also false when tcgetattr fails,
// for example on a descriptor that is not a terminal.
bool Echoes(int fd)
{
    termios modes{};
    return tcgetattr(fd, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
}

class VyqToolTest : public ::testing::Test {
protected:
    // Runs the tool binary with the given arguments, text on its input and environment changes. A
    // nullopt value removes a variable, as the missing-variable test relies on.
    ProcessResult Tool(const std::vector<std::string> &args, const std::string &input = "",
                       const std::map<std::string, std::optional<std::string>> &changes = {})
    {
        std::vector<std::string> argv{VYQ_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return mEnv.Run(argv, input, changes);
    }
    // The companion's output on the given stores (the default ones when empty).
    ProcessResult Companion(const std::vector<std::string> &args, std::string primary = "", std::string standby = "")
    {
        // Store paths come as a pair. Both defaults are used only when primary is empty, so naming
        // just a primary leaves the standby empty.
        if (primary.empty()) {
            primary = DefaultPrimary();
            standby = DefaultStandby();
        }
        // The companion takes its subcommand first, then the two stores, then the subcommand's own
        // arguments.
        std::vector<std::string> argv{VYQ_COMPANION, args[0], primary, standby};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return RunProcess(argv, mEnv.Env());
    }
    std::string DefaultPrimary() const { return mEnv.RealHome() + "/tools/sorel/master/ksfa"; }
    std::string DefaultStandby() const { return mEnv.RealHome() + "/tools/sorel/standby/ksfb"; }
    std::string Audit() const { return Slurp(mEnv.RealHome() + "/tools/logs/audit.log"); }
    std::string Record(const std::string &kind, const std::string &text) const
    {
        return std::string("[") + ToolEnv::USER_NAME + "][vyq tool][" + kind + "][" + text + "]";
    }
    // Decrypts cipher text with the default stores.
    std::string Decrypt(int domain, const std::string &cipher)
    {
        // Each cipher gets its own numbered file in the scratch directory, so earlier ones in the
        // same test are not overwritten.
        std::string file = mScratch / ("cipher" + std::to_string(++mCiphers));
        std::ofstream(file, std::ios::binary) << cipher;
        ProcessResult r = Companion({"decrypt", std::to_string(domain), file});
        // A failing companion yields a marker string that never matches a plaintext used in these
        // tests.
        return r.status == 0 ? r.out : "<companion failed>";
    }

    // mEnv supplies the temporary home, install tree and working directory. RealHome is the
    // resolved home below which the tool writes.
    ToolEnv mEnv;
    TempDir mScratch;
    int mCiphers = 0;
};

TEST_F(VyqToolTest, CommandLineTable)
{
    // Only the first seven characters of the build id are shown. The space after vyq_tool and the
    // final blank line are part of the expected text.
    std::string version = std::string("Component Name: Pellmar-ryx-bigdata-spark\n") +
                          "Component version: 2.0.0\nComponent AppendInfo: _aarch64\n" +
                          "SoftWare Name: vyq_tool \nSoftWare Build Id: " + std::string(RYX_BUILD_ID).substr(0, 7) +
                          "\n\n";
    const std::string HANDLE = "Failed to handle command.\n";
    // The option comes after the domain argument, while --version must come first and ignores any
    // words after it. "ALL" is refused, as are domain 4 and a non-number.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{}, PARAMETERS_ERROR, 255},
        {{"x"}, PARAMETERS_ERROR, 255},
        {{"--version"}, version, 0},
        {{"--version", "more", "words"}, version, 0},
        {{"1", "--version"}, "Parameter number error.\n" + HANDLE, 255},
        {{"--encrypt", "1"}, PARAMETERS_ERROR, 255},
        {{"4", "--encrypt"}, "DomainId parameter error.\nFailed to parse domain id.\n" + HANDLE, 255},
        {{"abc", "--encrypt"}, "DomainId parameter error.\nFailed to parse domain id.\n" + HANDLE, 255},
        {{"ALL", "--updateMK"}, "Parameter error.\n" + HANDLE, 255},
        {{"all", "--secureEraseAllKeystore", "p"}, "Parameter error.\n" + HANDLE, 255},
        {{"1", "--fileEncrypt"}, "Parameter number error.\n" + HANDLE, 255},
    };
    for (const auto &c : cases) {
        // Names a case by its first two arguments for failure messages.
        std::string name = c.args.empty() ? "<none>" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        ProcessResult r = Tool(c.args);
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.status, c.status) << name;
    }
}

TEST_F(VyqToolTest, BadCommandLineCreatesNothingBelowHome)
{
    // A bad command line must exit before creating anything below the home, unlike --version,
    // which creates the stores.
    EXPECT_EQ(Tool({}).out, PARAMETERS_ERROR);
    EXPECT_EQ(Tool({"x"}).status, 255);
    EXPECT_TRUE(fs::is_empty(mEnv.RealHome()));
}

TEST_F(VyqToolTest, VersionOpensTheDefaultStoresAndGivesDomainsOneToThreeAKey)
{
    // --version also starts the service, so both default stores exist afterwards. The companion
    // then reports "1 1 1" for them.
    ASSERT_EQ(Tool({"--version"}).status, 0);
    EXPECT_TRUE(fs::exists(DefaultPrimary()));
    EXPECT_TRUE(fs::exists(DefaultStandby()));
    ProcessResult ids = Companion({"maxid"});
    EXPECT_EQ(ids.status, 0);
    EXPECT_EQ(ids.out, "1 1 1\n");
}

TEST_F(VyqToolTest, EachMissingVariableStopsTheStart)
{
    // Each run unsets one variable in turn. The message names that variable, and the start fails
    // with exit status 255.
    for (const char *name : {"RYX_HOME", "HOME", "USER", "RYX_BINARY_TYPE", "RYX_VERSION"}) {
        ProcessResult r = Tool({"--version"}, "", {{name, std::nullopt}});
        EXPECT_EQ(r.out, std::string(name) + " environment variable is null.\n" +
                             "Failed to initialize VYQ environment, ret:-1\n")
            << name;
        EXPECT_EQ(r.status, 255) << name;
    }
}

TEST_F(VyqToolTest, MissingOpensslLibraryStopsBeforeAnyKeyStore)
{
    // With libssl removed, service setup fails. The audit names the canonical path below RYX_HOME,
    // and no store directory is created.
    fs::remove(mEnv.LibDir() + "/common/openssl/libssl.so");
    ProcessResult r = Tool({"--version"});
    EXPECT_EQ(r.out, "Failed to initialize VYQ service, ret:-1\n");
    EXPECT_EQ(r.status, 255);
    std::string ssl =
        fs::canonical(mEnv.RyxHome()).string() + "/quarn/24.0.0/linux-x86_64/lib/common/openssl/libssl.so";
    std::string audit = Audit();
    EXPECT_NE(audit.find(Record("error log", "Invalid ssl path:" + ssl)), std::string::npos) << audit;
    EXPECT_NE(audit.find(Record("error log", "Failed to set SSL path.")), std::string::npos) << audit;
    EXPECT_FALSE(fs::exists(mEnv.RealHome() + "/tools/sorel"));
}

// Domain 0 holds the TLS key's password, which the daemon decrypts there; the
// stores open with no master key in it, so its first encryption makes one.
TEST_F(VyqToolTest, EncryptedPasswordDecryptsInItsDomain)
{
    // Runs domain 2, then domain 0. The output holds the two prompts and then the cipher text as
    // its third line.
    for (int domain : {2, 0}) {
        SCOPED_TRACE(domain);
        ProcessResult r = Tool({std::to_string(domain), "--encrypt"}, "secret\nsecret\n");
        ASSERT_EQ(r.status, 0) << r.out;
        auto lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(r.out.substr(0, PROMPTS.size()), PROMPTS);
        EXPECT_EQ(Decrypt(domain, lines[2]), "secret");
    }
    EXPECT_NE(Audit().find(Record("info log", "Encrypted key successfully.")), std::string::npos);
}

TEST_F(VyqToolTest, PasswordEntryLimits)
{
    const std::string FAILED = "Get password failed.\nFailed to handle command.\n";
    // 31 characters is the longest entry accepted; 32 is refused at the first prompt.
    std::string longest(31, 'p');
    ProcessResult accepted = Tool({"1", "--encrypt"}, longest + "\n" + longest + "\n");
    ASSERT_EQ(accepted.status, 0) << accepted.out;
    EXPECT_EQ(Decrypt(1, Lines(accepted.out).back()), longest);

    // Every refusal exits 255. An entry that is too long or empty stops the run before the second
    // prompt, while a mismatch stops it after both.
    struct Case {
        std::string input;
        std::string out;
    } cases[] = {
        {std::string(32, 'p') + "\n", "Please input the password to encrypt:\nInput key is too long.\n" + FAILED},
        {"\nsecret\n", "Please input the password to encrypt:\nInput key can not be empty.\n" + FAILED},
        {"secret\n", PROMPTS + "Input key is too long.\n" + FAILED},  // end of input is no stop character
        {"secret\nsecreT\n", PROMPTS + "Password not match, please input right password.\nFailed to handle command.\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = Tool({"1", "--encrypt"}, c.input);
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.status, 255) << c.input;
    }
}

// On a terminal the entries are not echoed, and echo is back after a
// success and after a mismatch. The test keeps the slave side open.
TEST_F(VyqToolTest, PasswordEntryOnATerminalIsNotEchoed)
{
    // Runs once with a matching second entry and once with a mismatch, so echo must be restored on
    // both paths.
    for (const char *second : {"secret\n", "secreT\n"}) {
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // Close-on-exec keeps the test's own descriptors from passing into the tool through exec.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        ASSERT_TRUE(Echoes(slave));
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> env = mEnv.Env();
        // env -C runs the tool in the work directory, reading from the slave side and writing to
        // the pipe.
        pid_t pid = SpawnProcess({"/usr/bin/env", "-C", mEnv.Work(), VYQ_TOOL, "1", "--encrypt"}, &env, slave, out[1]);
        // The parent's write end must be closed so that the read end sees end of file once the
        // tool exits.
        close(out[1]);
        ASSERT_GT(pid, 0);
        std::string text;
        EXPECT_TRUE(ReadUntil(out[0], text, "encrypt:\n"));
        // Echo must be off while the tool waits for each entry.
        EXPECT_FALSE(Echoes(slave));
        EXPECT_EQ(write(master, "secret\n", 7), 7);
        EXPECT_TRUE(ReadUntil(out[0], text, "again:\n"));
        EXPECT_FALSE(Echoes(slave));
        EXPECT_EQ(write(master, second, 7), 7);
        text += ReadAll(out[0]);
        int status = WaitExit(pid);
        close(out[0]);
        // second[5] is 't' for the matching entry and 'T' for the mismatch, so the expected status
        // is 0 or 255 respectively.
        EXPECT_EQ(status, second[5] == 't' ? 0 : 255) << text;
        EXPECT_TRUE(Echoes(slave)) << second;
        // Non-blocking, so the read returns whatever the terminal echoed without waiting. "secre"
        // would appear there if either entry had been echoed.
        fcntl(master, F_SETFL, O_NONBLOCK);
        char echoed[256];
        ssize_t n = read(master, echoed, sizeof(echoed));
        std::string shown = n > 0 ? std::string(echoed, static_cast<size_t>(n)) : "";
        EXPECT_EQ(shown.find("secre"), std::string::npos) << shown;
        // The slave is kept open past the tool's exit so its modes can still be read.
        close(master);
        close(slave);
    }
}

TEST_F(VyqToolTest, FileEncryptionWritesTheDomainsReadOnlyFile)
{
    // Domains 1 to 3 each write a fixed file name in the working directory. Each file has mode
    // 0400 and holds a single line with no newline that decrypts back to the input, newlines
    // included.
    const std::string plain = "allow alice\nallow bob\n";
    std::ofstream(mEnv.Work() + "/wl.txt", std::ios::binary) << plain;
    const std::pair<int, const char *> outputs[] = {
        {1, "en_whitelist"}, {2, "en_keytab_server"}, {3, "en_keytab_client"}};
    for (const auto &output : outputs) {
        ProcessResult r = Tool({std::to_string(output.first), "--fileEncrypt", "wl.txt"});
        EXPECT_EQ(r.out, "Encrypted file successfully.\n") << output.second;
        EXPECT_EQ(r.status, 0) << output.second;
        std::string path = mEnv.Work() + "/" + output.second;
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << output.second;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // 07777 keeps the permission, setuid, setgid and sticky bits, so the file must be exactly
        // owner read-only.
        EXPECT_EQ(info.st_mode & 07777, 0400u) << output.second;
        std::string cipher = Slurp(path);
        EXPECT_EQ(cipher.find('\n'), std::string::npos);
        EXPECT_EQ(Decrypt(output.first, cipher), plain) << output.second;
    }
}

TEST_F(VyqToolTest, FileEncryptionRefusals)
{
    std::ofstream(mEnv.Work() + "/wl.txt") << "allow alice\n";
    // Domain 0 has no output file name, so the run is refused and only wl.txt remains in the work
    // directory.
    ProcessResult r = Tool({"0", "--fileEncrypt", "wl.txt"});
    EXPECT_EQ(r.out, "Failed to encrypt file\nFailed to handle command.\n");
    EXPECT_EQ(r.status, 255);
    std::string audit = Audit();
    EXPECT_NE(audit.find(Record("error log", "Error domainId:0")), std::string::npos) << audit;
    EXPECT_NE(audit.find(Record("error log", "File encrypt failed, failed to get cipher text path by domainId:0")),
              std::string::npos)
        << audit;
    EXPECT_EQ(std::distance(fs::directory_iterator(mEnv.Work()), fs::directory_iterator()), 1);

    // A missing input path is refused with its own message, distinct from the read failures.
    r = Tool({"1", "--fileEncrypt", "missing.txt"});
    EXPECT_EQ(r.out, "Parameter error, file path error.\nFailed to handle command.\n");
    EXPECT_EQ(r.status, 255);
}

// Only a regular file within the bound is read: a directory, a device that
// never ends and an oversized (sparse) file are refused before any read.
TEST_F(VyqToolTest, FileEncryptionReadsOnlyBoundedRegularFiles)
{
    const std::string refused = "Failed to encrypt file\nFailed to handle command.\n";
    std::string dir = mScratch / "dir";
    fs::create_directory(dir);
    std::string large = mScratch / "large";
    std::ofstream(large).close();
    // resize_file makes a sparse file of 1024000001 bytes without writing its data.
    fs::resize_file(large, 1024000001);
    std::string good = mScratch / "good";
    std::ofstream(good) << "allow alice\n";
    const std::string output = mEnv.Work() + "/en_whitelist";
    const struct {
        std::string path;
        bool read;
    } cases[] = {{dir, false}, {"/dev/zero", false}, {large, false}, {good, true}};
    for (const auto &c : cases) {
        ProcessResult r = Tool({"1", "--fileEncrypt", c.path});
        EXPECT_EQ(r.out, c.read ? "Encrypted file successfully.\n" : refused) << c.path;
        EXPECT_EQ(r.status, c.read ? 0 : 255) << c.path;
        // Each refusal leaves no output file and audits the canonical input path. The good file
        // comes last, so the output checked after the loop is its cipher.
        EXPECT_EQ(fs::exists(output), c.read) << c.path;
        if (!c.read) {
            std::string record = Record("error log", "Failed to read file, path:" + fs::canonical(c.path).string());
            EXPECT_NE(Audit().find(record), std::string::npos) << c.path;
        }
    }
    EXPECT_EQ(Decrypt(1, Slurp(output)), "allow alice\n");
}

TEST_F(VyqToolTest, LinkAtTheOutputNameIsNeverFollowed)
{
    std::ofstream(mEnv.Work() + "/wl.txt") << "allow alice\n";
    std::string victim = mScratch / "victim";
    std::ofstream(victim) << "keep me";
    // The target gets a distinctive mode, which is checked afterwards to show that neither its
    // content nor its permissions changed.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::string output = mEnv.Work() + "/en_whitelist";
    fs::create_symlink(victim, output);

    // The first run fails and removes the link without writing through it. The second run then
    // writes a regular file in its place.
    ProcessResult r = Tool({"1", "--fileEncrypt", "wl.txt"});
    EXPECT_EQ(r.out, "Failed to encrypt file\nFailed to handle command.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Slurp(victim), "keep me");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // symlink_status examines the link itself rather than its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));

    r = Tool({"1", "--fileEncrypt", "wl.txt"});
    EXPECT_EQ(r.out, "Encrypted file successfully.\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
}

TEST_F(VyqToolTest, ReadOnlyEarlierOutputIsRemovedAndWrittenAgainNextRun)
{
    // For root the permission bits do not stop an open for writing, so the expected failure would
    // not happen.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root opens read-only files for writing";
    }
    std::ofstream(mEnv.Work() + "/wl.txt") << "allow alice\n";
    ASSERT_EQ(Tool({"1", "--fileEncrypt", "wl.txt"}).status, 0);
    // The second run fails on the 0400 output left by the first, but it removes that output so the
    // third run succeeds.
    ProcessResult r = Tool({"1", "--fileEncrypt", "wl.txt"});
    EXPECT_EQ(r.out, "Failed to encrypt file\nFailed to handle command.\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(mEnv.Work() + "/en_whitelist")));
    EXPECT_EQ(Tool({"1", "--fileEncrypt", "wl.txt"}).out, "Encrypted file successfully.\n");
}

TEST_F(VyqToolTest, UpdateMasterKeyAddsOneKeyPerDomain)
{
    // --version first creates the stores. Updating every domain then raises the companion's report
    // from "1 1 1" to "2 2 2".
    ASSERT_EQ(Tool({"--version"}).status, 0);
    ProcessResult r = Tool({"all", "--updateMK"});
    EXPECT_EQ(r.out, "Updated master key successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Companion({"maxid"}).out, "2 2 2\n");
}

TEST_F(VyqToolTest, SecureEraseErasesTheDefaultAndTheNamedStores)
{
    std::string primary = mScratch / "p.ksf";
    std::string standby = mScratch / "s.ksf";
    // The companion builds the named stores. The tool run then erases both the default pair it
    // opens and the named pair, leaving 0 in every domain.
    ASSERT_EQ(Companion({"make"}, primary, standby).status, 0);
    ASSERT_EQ(Companion({"maxid"}, primary, standby).out, "1 1 1\n");

    ProcessResult r = Tool({"all", "--secureEraseAllKeystore", primary, standby});
    EXPECT_EQ(r.out, "Secure erased all key stores successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Companion({"maxid"}).out, "0 0 0\n");
    EXPECT_EQ(Companion({"maxid"}, primary, standby).out, "0 0 0\n");
}

TEST_F(VyqToolTest, SecureEraseWithAMissingStoreErasesNothing)
{
    ProcessResult encrypted = Tool({"1", "--encrypt"}, "kept\nkept\n");
    ASSERT_EQ(encrypted.status, 0);
    std::string primary = mScratch / "p.ksf";
    ASSERT_EQ(Companion({"make"}, primary, mScratch / "s.ksf").status, 0);

    // With one named store absent, nothing is erased: a cipher made earlier in domain 1 still
    // decrypts with the default stores.
    ProcessResult r = Tool({"all", "--secureEraseAllKeystore", primary, mScratch / "absent.ksf"});
    EXPECT_EQ(r.out, "file path is invalid\nFailed to handle command.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Decrypt(1, Lines(encrypted.out).back()), "kept");
}

}  // namespace
}  // namespace ryx::test
