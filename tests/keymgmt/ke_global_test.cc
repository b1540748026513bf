// The process-wide API: initialisation, logging, codes, and a key-tool flow
// across two processes. Every case runs in a child process of its own.
#include <openssl/crypto.h>
#include <linux/capability.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <functional>
#include <string>

#include "keymgmt/ke_internal.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "tests/keymgmt/ke_test_util.h"

namespace {

using namespace ryx::test::ke;
using ryx::test::TempDir;
using ryx::test::WaitExit;

class KeGlobal : public ::testing::Test {
protected:
    // Runs after every test, so a semaphore left behind by a child process does not carry into the
    // next test.
    void TearDown() override { KeDeleteSemInternal(static_cast<int>(mSemKey), 0660); }
    // Each store file sits in its own subdirectory, p or s, so a test can check whether
    // initialisation created them.
    KeInitConfig Config(int32_t domains = 4, uint32_t role = 1)
    {
        return MakeConfig(mDir / "p/primary.ksf", mDir / "s/standby.ksf", mSemKey, domains, role);
    }
    // Level 5 with GlobalLog's callback is the setting the tests rely on when they search for log
    // lines.
    static void Logging(int level = 5)
    {
        KeSetLoggerLevel(level);
        KeSetLoggerCallback(GlobalLog::Callback);
    }

    TempDir mDir;
    uint32_t mSemKey = SemKeyFor(0);
};

// Starts the companion program; returns its pid.
pid_t StartCompanion(std::vector<std::string> args)
{
    // KE_COMPANION becomes argv[0], ahead of the mode and its arguments.
    args.insert(args.begin(), KE_COMPANION);
    pid_t pid = ryx::test::SpawnProcess(args);
    EXPECT_GT(pid, 0);
    return pid;
}

mode_t Mode(const std::string &path)
{
    // Returns the permission bits, or 0 for a path that cannot be stat'ed, so 0 also means the
    // path was never made.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string Encrypt(uint32_t domain, const std::string &plain)
{
    char *cipher = nullptr;
    uint32_t len = 0;
    KCHECK_EQ(KeEncryptByDomain(domain, reinterpret_cast<const uint8_t *>(plain.data()),
                                static_cast<int32_t>(plain.size()), &cipher, &len),
              0);
    // strlen equalling len shows that the ciphertext is NUL-terminated text with no NUL inside it.
    // That is what lets the tests and the companion store it as one line.
    KCHECK_EQ(strlen(cipher), len);
    std::string text(cipher, len);
    free(cipher);
    return text;
}

uint32_t Decrypt(uint32_t domain, const std::string &cipher, std::string *plain)
{
    // The same DecryptText that the context tests use, called here with no context.
    return DecryptText(nullptr, domain, cipher, plain);
}

TEST_F(KeGlobal, KeyToolFlowAcrossTwoProcesses)
{
    // The key tool's configuration: 4 domains, master, 0660, ids 9 and 2054,
    // iterations 0, version 0, under directories that do not exist yet.
    KeInitConfig cfg = MakeConfig(mDir / "a/b/primary.ksf", mDir / "c/d/standby.ksf", mSemKey, 4, 1, 0);
    std::string cipherFile = mDir / "cipher.txt";
    // The explicit length covers all 29 bytes: 16 of text, two control bytes, then 11 more.
    const std::string secret = std::string("key tool secret \x01\x02 with bytes", 29);

    // Initialisation creates the missing directories as 0700 and the store files as 0600. In each
    // of domains 1 to 3, the max id is 0 before any key, with a log line, and 1 after the first
    // key. The ciphertext has no newline, so it fits on one line of the file.
    KE_IN_CHILD({
        Logging();
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KCHECK_EQ(Mode(mDir / "a"), 0700);
        KCHECK_EQ(Mode(mDir / "a/b"), 0700);
        KCHECK_EQ(Mode(mDir / "c/d"), 0700);
        KCHECK_EQ(Mode(cfg.primaryKeyStoreFile), 0600);
        KCHECK_EQ(Mode(cfg.standbyKeyStoreFile), 0600);
        for (uint32_t d = 1; d <= 3; ++d) {
            uint32_t maxId = 99;
            GlobalLog::Clear();
            KCHECK_EQ(KeGetMaxMkID(d, &maxId), 0);
            KCHECK_EQ(maxId, 0);
            KCHECK(GlobalLog::Has("vyq get max id return key miss, fix to maxMkId to 0"));
            KCHECK_EQ(KeActiveNewKey(d), 0);
            KCHECK_EQ(KeGetMaxMkID(d, &maxId), 0);
            KCHECK_EQ(maxId, 1);
        }
        KCHECK_EQ(KeRefreshMkMask(), 0);
        std::string text = Encrypt(2, secret);
        KCHECK(text.find('\n') == std::string::npos && !text.empty());
        std::ofstream(cipherFile) << text;
        KCHECK_EQ(KeFinalize(), 0);
    });

    // Reopening the existing store logs the process-lock creation. After a second key, the max id
    // is 2 and the old text still decrypts, so key 1 stays usable. After a secure erase and a
    // restart, the max id is back to 0 and the old text's key no longer exists.
    KE_IN_CHILD({
        Logging();
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KCHECK(GlobalLog::Has("create process lock for " + std::to_string(static_cast<int>(mSemKey))));
        KCHECK(GlobalLog::Contains("get sem  "));
        std::string text;
        std::ifstream(cipherFile) >> text;
        std::string plain;
        KCHECK_EQ(Decrypt(2, text, &plain), 0);
        KCHECK(plain == secret);
        KCHECK_EQ(KeActiveNewKey(2), 0);
        uint32_t maxId = 0;
        KCHECK_EQ(KeGetMaxMkID(2, &maxId), 0);
        KCHECK_EQ(maxId, 2);
        KCHECK_EQ(Decrypt(2, text, &plain), 0);
        KCHECK(plain == secret);
        char *again = nullptr;
        uint32_t againLen = 0;
        KCHECK_EQ(KeReEncryptByDomain(2, text.c_str(), static_cast<int32_t>(text.size()), &again, &againLen), 0);
        KCHECK_EQ(Decrypt(2, std::string(again, againLen), &plain), 0);
        KCHECK(plain == secret);
        free(again);

        std::string pid = std::to_string(getpid());
        KCHECK_EQ(KeSecureEraseKeystore(), 0);
        KCHECK(GlobalLog::Has("[" + pid + "]  Begin do SecureEraseKeystore "));
        KCHECK(GlobalLog::Has("[" + pid + "]  Finish do SecureEraseKeystore "));
        KeFinalize();
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KCHECK_EQ(KeGetMaxMkID(2, &maxId), 0);
        KCHECK_EQ(maxId, 0);
        KCHECK_EQ(Decrypt(2, text, &plain), KE_RET_KEY_NOT_EXIST);
        KCHECK_EQ(KeFinalize(), 0);
    });

    // The children finalised but left the semaphore, so the first delete succeeds and the second
    // finds none. A key above KE_SEM_KEY_MAX and a permission of 0661 both give KE_RET_SEM_RANGE.
    EXPECT_EQ(KeDeleteSemInternal(static_cast<int>(mSemKey), 0660), 0u);
    EXPECT_EQ(KeDeleteSemInternal(static_cast<int>(mSemKey), 0660), KE_RET_SEM_NOT_EXIST);
    EXPECT_EQ(KeDeleteSemInternal(static_cast<int>(KE_SEM_KEY_MAX + 1), 0660), KE_RET_SEM_RANGE);
    EXPECT_EQ(KeDeleteSemInternal(static_cast<int>(mSemKey), 0661), KE_RET_SEM_RANGE);
}

// One refused configuration: a name for the trace, a change applied to a good config, the expected
// code, and a line the log must contain.
struct InitCase {
    const char *name;
    std::function<void(KeInitConfig &)> change;
    uint32_t code;
    const char *line;
};

// Takes capabilities out of this process's effective set, so root meets
// another user's files as an unprivileged daemon does.
bool DropCapabilities(std::initializer_list<int> caps)
{
    // pid 0 in the header selects the calling thread, for both the read and the write.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // CAP_TO_INDEX picks each capability's 32-bit word and CAP_TO_MASK its bit. Only the effective
    // set is cleared; the permitted set is kept.
    for (int cap : caps) {
        data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    // Returns false if either the read or the write of the capability sets fails.
    return syscall(SYS_capset, &header, data) == 0;
}

// Changing the mode of another user's file fails.
bool DropFileOwnerOverride()
{
    // Without CAP_FOWNER, root can no longer change the mode of a file it does not own.
    return DropCapabilities({CAP_FOWNER});
}

size_t LinesWith(const std::string &part)
{
    // Counted under GlobalLog's mutex. Lines are counted, not occurrences, so a part that appears
    // twice in one line counts once.
    std::lock_guard<std::mutex> g(GlobalLog::Mu());
    return static_cast<size_t>(std::count_if(GlobalLog::Lines().begin(), GlobalLog::Lines().end(),
                                             [&](const auto &l) { return l.second.find(part) != std::string::npos; }));
}

// Key stores of another user: a mode that cannot be made 0600 fails the
// initialisation only while it leaves the key material open to others.
TEST_F(KeGlobal, KeyStoreOfAnotherUserOpenToOthersFailsInitialisation)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the key stores to another user needs root";
    }
    KeInitConfig cfg = Config();
    KE_IN_CHILD({
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KCHECK_EQ(KeFinalize(), 0);
    });
    const std::string primary = cfg.primaryKeyStoreFile;
    const std::string standby = cfg.standbyKeyStoreFile;
    const uid_t nobody = 65534;
    // Both stores are given to uid 65534, which the code calls nobody, so root no longer owns
    // them.
    ASSERT_EQ(chown(primary.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(standby.c_str(), nobody, nobody), 0);
    struct Case {
        mode_t primaryMode;
        mode_t standbyMode;
        uint32_t code;
        std::string refused;  // the file named in the failure line, or none
    };
    // A store readable or writable by group or others fails initialisation and is the file named:
    // 0644 on the primary, 0620 on the standby. 0400 has no group or other bits, so it passes even
    // though it is not 0600.
    const Case cases[] = {
        {0644, 0600, KE_RET_FAILURE, primary},
        {0600, 0620, KE_RET_FAILURE, standby},
        {0600, 0400, KE_RET_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refused.empty() ? std::string("private") : c.refused);
        ASSERT_EQ(chmod(primary.c_str(), c.primaryMode), 0);
        ASSERT_EQ(chmod(standby.c_str(), c.standbyMode), 0);
        // Each child drops CAP_FOWNER and shows that chmod on the primary now fails. It then
        // expects the fix-up failure line in every case, and the refusal line only for the file
        // the case names. A failed start leaves no context, so KeFinalize then gives
        // KE_RET_NOT_INIT.
        KE_IN_CHILD({
            Logging();
            KCHECK(DropFileOwnerOverride());
            KCHECK(chmod(primary.c_str(), c.primaryMode) != 0);  // the change must fail, as for the daemon
            KCHECK_EQ(KeInitialize(&cfg), c.code);
            KCHECK(GlobalLog::Contains("ChangeSecFileMod for primaryKeyStoreFile failed"));
            for (const std::string &file : {primary, standby}) {
                std::string line =
                    "key store file " + file + " is readable or writable by group or others and cannot be made 0600";
                KCHECK(GlobalLog::Has(line) == (file == c.refused));
            }
            if (c.code == KE_RET_SUCCESS) {
                KCHECK_EQ(KeFinalize(), 0);
            } else {
                KCHECK(GlobalLog::Has("init error code 1"));
                KCHECK_EQ(KeFinalize(), KE_RET_NOT_INIT);
            }
        });
        // The mode is exactly what the test set, because the library's own chmod could not change
        // it.
        EXPECT_EQ(Mode(primary), c.primaryMode);
    }
}

// A primary of another user that cannot be read: the store opens from the
// standby, and one line says which store, where and why; later calls do not
// try the primary again and again.
TEST_F(KeGlobal, UnreadablePrimaryIsNamedOnceAndTheStandbyServes)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the primary to another user needs root";
    }
    KeInitConfig cfg = Config();
    KE_IN_CHILD({
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KCHECK_EQ(KeFinalize(), 0);
    });
    const std::string primary = cfg.primaryKeyStoreFile;
    // The primary stays 0600 but belongs to another user, so the child cannot read it once its DAC
    // capabilities are dropped.
    ASSERT_EQ(chown(primary.c_str(), 65534, 65534), 0);
    // Three later calls must not each report the primary again: both the cannot-be-read line and
    // the corrupt line must appear exactly once.
    KE_IN_CHILD({
        Logging();
        KCHECK(DropCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}));
        KCHECK_EQ(KeInitialize(&cfg), 0);
        for (uint32_t domain = 1; domain <= 3; ++domain) {
            uint32_t maxId = 0;
            KCHECK_EQ(KeGetMaxMkID(domain, &maxId), 0);
        }
        KCHECK_EQ(LinesWith("primary key store " + primary + " cannot be read, error 13 (Permission denied)"), 1);
        KCHECK_EQ(LinesWith("ksf corrupt, failed to fixed"), 1);
        KCHECK_EQ(KeFinalize(), 0);
    });
}

// A start that fails once the process lock is held gives it back, so the
// next start, of this process or another, is not kept waiting.
TEST_F(KeGlobal, FailedInitialisationGivesTheProcessLockBack)
{
    KeInitConfig cfg = Config();
    KE_IN_CHILD({
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KCHECK_EQ(KeFinalize(), 0);
    });
    // Both stores are overwritten with text that is not a key store, so the next initialisation
    // fails.
    for (const char *file : {cfg.primaryKeyStoreFile, cfg.standbyKeyStoreFile}) {
        std::ofstream(file, std::ios::trunc) << "no key store";
    }
    const std::string errors = mDir / "stderr";
    // stderr goes to a file so the child can check that no release line was printed. The semaphore
    // must still read 1 after the failed start.
    KE_IN_CHILD({
        KCHECK(freopen(errors.c_str(), "w", stderr) != nullptr);
        KCHECK(KeInitialize(&cfg) != 0);
        fflush(stderr);
        int id = semget(static_cast<key_t>(mSemKey), 0, 0);
        KCHECK(id >= 0);
        KCHECK_EQ(semctl(id, 0, GETVAL), 1);
        std::ifstream in(errors);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        KCHECK(text.find("release sem proc lock") == std::string::npos);
    });
}

TEST_F(KeGlobal, InitialisationRefusesBadConfigurations)
{
    // For example, qnd id 6 and hmac id 2056 both give 1003 with the same log line, and a
    // semaphore key on either side of the allowed range gives 1003 just as permission 0661 does.
    const InitCase cases[] = {
        {"version 2", [](KeInitConfig &c) { c.version = 2; }, 1003, "config version value error 2"},
        {"role 2", [](KeInitConfig &c) { c.role = 2; }, 1005, "role value error 2"},
        {"qnd id 6", [](KeInitConfig &c) { c.qndAlgId = 6; }, 1003, "SetExtContext hmac qnd id error"},
        {"hmac id 2056", [](KeInitConfig &c) { c.hmacAlgId = 2056; }, 1003, "SetExtContext hmac qnd id error"},
        {"sem key below", [](KeInitConfig &c) { c.semKey = KE_SEM_KEY_MIN - 1; }, 1003,
         "SetExtContext v1 semkey perm error"},
        {"sem key above", [](KeInitConfig &c) { c.semKey = KE_SEM_KEY_MAX + 1; }, 1003,
         "SetExtContext v1 semkey perm error"},
        {"perm 0661", [](KeInitConfig &c) { c.procLockPerm = 0661; }, 1003, "SetExtContext v1 semkey perm error"},
    };
    // Each case starts from the good Config() and changes one field. A KeGetMkCount of -1
    // afterwards shows that no context was left behind.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        KeInitConfig cfg = Config();
        tc.change(cfg);
        KE_IN_CHILD({
            Logging();
            KCHECK_EQ(KeInitialize(&cfg), tc.code);
            KCHECK(GlobalLog::Has(tc.line));
            KCHECK(GlobalLog::Has("init error code " + std::to_string(tc.code)));
            KCHECK_EQ(KeGetMkCount(), -1);
        });
        // Only the version 2 case checks that the p directory was never created.
        if (&tc == &cases[0]) {
            EXPECT_EQ(Mode(mDir / "p"), 0u);  // version 2 is refused before any directory is made
        }
    }
    // A null configuration is refused with 1003 and logs "param error".
    KE_IN_CHILD({
        Logging();
        KCHECK_EQ(KeInitialize(nullptr), 1003);
        KCHECK(GlobalLog::Has("param error"));
    });
}

TEST_F(KeGlobal, UninitialisedAndRepeatedInitialisation)
{
    KeInitConfig cfg = Config();
    // Round 0 runs before any initialisation and round 1 after a full initialise/finalise cycle,
    // and both must behave the same. Encryption logs the not-initialised line, but key activation
    // returns 1001 without it.
    KE_IN_CHILD({
        Logging();
        KCHECK_EQ(KeFinalize(), 1001);
        KCHECK(GlobalLog::Has("not init the vyq"));
        for (int round = 0; round < 2; ++round) {
            GlobalLog::Clear();
            char *out = nullptr;
            uint32_t len = 0;
            KCHECK_EQ(KeEncryptByDomain(0, reinterpret_cast<const uint8_t *>("x"), 1, &out, &len), 1001);
            KCHECK(GlobalLog::Has("No initialize the VYQ component"));
            GlobalLog::Clear();
            KCHECK_EQ(KeActiveNewKey(0), 1001);
            KCHECK(!GlobalLog::Has("No initialize the VYQ component"));
            KCHECK_EQ(KeGetMkCount(), -1);
            // Dumping without a context must simply return.
            KeDumpAllInfo();
            if (round == 0) {
                KCHECK_EQ(KeInitialize(&cfg), 0);
                // A second initialise is refused with 1002, and the first context keeps working.
                KCHECK_EQ(KeInitialize(&cfg), 1002);
                KCHECK(GlobalLog::Has("init error code 1002"));
                KCHECK_EQ(KeActiveNewKey(0), 0);  // the first context stays
                KCHECK_EQ(KeFinalize(), 0);
            }
        }
    });
}

TEST_F(KeGlobal, DomainsRootIterationsAndVersionOne)
{
    struct Case {
        int32_t domains;
        uint32_t role;
        int32_t rootIter;
        uint32_t domain3;  // result of a new key in domain 3
        const char *iterLine;
    };
    // A rootIter of 0 is reported as 10000 iterations. With 3 domains, or with role 0, a new key
    // in domain 3 fails with KE_RET_KEY_NOT_EXIST.
    const Case cases[] = {
        {4, 1, 0, 0, "RootMasterKeyIterations: 10000"},
        {4, 1, 5, 0, "RootMasterKeyIterations: 5"},
        {3, 1, 5, KE_RET_KEY_NOT_EXIST, "RootMasterKeyIterations: 5"},
        {4, 0, 5, KE_RET_KEY_NOT_EXIST, "RootMasterKeyIterations: 5"},
    };
    int n = 0;
    for (const auto &tc : cases) {
        // Each case gets its own directory, s0 to s3, so no store made under one domain count or
        // role is reopened under another.
        KeInitConfig cfg = MakeConfig(mDir / ("s" + std::to_string(n) + "/p"), mDir / ("s" + std::to_string(n) + "/s"),
                                      mSemKey, tc.domains, tc.role, tc.rootIter);
        ++n;
        KE_IN_CHILD({
            Logging();
            KCHECK_EQ(KeInitialize(&cfg), 0);
            KCHECK_EQ(KeActiveNewKey(3), tc.domain3);
            KeDumpAllInfo();
            KCHECK(GlobalLog::Has(tc.iterLine));
            KCHECK_EQ(KeFinalize(), 0);
        });
    }
    // Version 1 makes no directories (and opens no image here).
    KeInitConfig v1 = MakeConfig(mDir / "v1/p", mDir / "v1/s", mSemKey);
    v1.version = 1;
    // Version 1 with these file paths fails, and no v1 directory is created.
    KE_IN_CHILD({ KCHECK(KeInitialize(&v1) != 0); });
    EXPECT_EQ(Mode(mDir / "v1"), 0u);
}

TEST_F(KeGlobal, ErrorCodesAndLogRouting)
{
    KE_IN_CHILD({
        using ryx::keymgmt::ConvertToKeErrorCode;
        using ryx::keymgmt::GlobalTarget;
        Logging();
        const uint64_t in[] = {0, 1, 106, 151, 263, 268, 279, 351, 55, 155, 201, 202, 4000, 0x80000001ull};
        const uint32_t out[] = {0, 1, 2005, 1004, 2003, 2006, 2004, 2007, 1, 1, 1, 1, 4000, 1};
        for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i) {
            // Pairs in[i] with out[i]. For example, 0 and 1 pass through and 106 becomes 2005. 55
            // becomes 1 and logs its common-error line, and 4000 comes back unchanged with a
            // conversion-failure line.
            KCHECK_EQ(ConvertToKeErrorCode(GlobalTarget(), in[i]), out[i]);
        }
        KCHECK(GlobalLog::Has("ConvertToKeErrorCode to common Error = 55"));
        KCHECK(GlobalLog::Has("failed to convert error code 4000"));
    });
    // Level 0 lets nothing through; level 2 errors and warnings only.
    KeInitConfig cfg = Config();
    // Without Logging(), initialising must produce no lines at all. After level 2 is set, every
    // captured line must have level 2 or lower.
    KE_IN_CHILD({
        KeSetLoggerCallback(GlobalLog::Callback);
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KCHECK(GlobalLog::Lines().empty());
        KeSetLoggerLevel(2);
        uint32_t maxId = 0;
        KCHECK_EQ(KeGetMaxMkID(1, &maxId), 0);
        KeDumpAllInfo();
        KCHECK(!GlobalLog::Lines().empty());
        for (auto &l : GlobalLog::Lines()) {
            KCHECK(l.first <= 2);
        }
        KeFinalize();
    });
    // A library log line arrives in the library's format at the mapped level.
    KE_IN_CHILD({
        Logging();
        KCHECK_EQ(KeInitialize(&cfg), 0);
        bool seen = false;
        for (auto &l : GlobalLog::Lines()) {
            // Keeps the verdict for the last line from YeltInitializeVyqMul. That line must arrive
            // at level 3 and still end with the library's newline.
            if (l.second.rfind("M:VYQ-F:YeltInitializeVyqMul-L:", 0) == 0) {
                seen = l.first == 3 && l.second.back() == '\n';
            }
        }
        KCHECK(seen);
        KeFinalize();
    });
    // Without a callback a warning reaches standard error.
    RunInChild(
        [&] {
            // No callback is set here, so the warning must reach standard error as "[warn] [<pid>]
            // …", matched by the pattern below.
            KeSetLoggerLevel(5);
            KeInitialize(&cfg);
            uint32_t maxId = 0;
            KeGetMaxMkID(1, &maxId);
            KeFinalize();
        },
        "\\[warn\\] \\[[0-9]+\\] vyq get max id return key miss");
}

TEST_F(KeGlobal, ConcurrentFinaliseAndOperations)
{
    KeInitConfig cfg = Config();
    KE_IN_CHILD({
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KCHECK_EQ(KeActiveNewKey(0), 0);
        std::atomic<bool> bad{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // Eight workers each make a key, encrypt and decrypt fifteen times. 1001 is accepted,
            // because the ninth thread may have finalised in between.
            threads.emplace_back([&bad, t] {
                for (int i = 0; i < 15; ++i) {
                    uint32_t rc = KeActiveNewKey(0);
                    bad = bad || (rc != 0 && rc != 1001);
                    std::string plain = "t" + std::to_string(t) + "i" + std::to_string(i);
                    char *cipher = nullptr;
                    uint32_t len = 0;
                    rc = KeEncryptByDomain(0, reinterpret_cast<const uint8_t *>(plain.data()),
                                           static_cast<int32_t>(plain.size()), &cipher, &len);
                    bad = bad || (rc != 0 && rc != 1001);
                    if (rc == 0) {
                        std::string back;
                        rc = Decrypt(0, std::string(cipher, len), &back);
                        // A decrypt that succeeds must still return the original text across
                        // finalise cycles.
                        bad = bad || (rc != 0 && rc != 1001) || (rc == 0 && back != plain);
                        free(cipher);
                    }
                }
            });
        }
        threads.emplace_back([&cfg, &bad] {
            // The ninth thread finalises and reinitialises ten times. 1002 is accepted for an
            // initialise that finds a context already present.
            for (int i = 0; i < 10; ++i) {
                uint32_t rc = KeFinalize();
                bad = bad || (rc != 0 && rc != 1001);
                rc = KeInitialize(&cfg);
                bad = bad || (rc != 0 && rc != 1002);
            }
        });
        for (auto &th : threads) {
            th.join();
        }
        KCHECK(!bad);
        KeFinalize();
    });
}

TEST_F(KeGlobal, TwoProcessesShareOneStore)
{
    std::string primary = mDir / "shared/p.ksf";
    std::string standby = mDir / "shared/s.ksf";
    std::string key = std::to_string(mSemKey);
    std::string out1 = mDir / "out1";
    std::string out2 = mDir / "out2";
    std::string result = mDir / "result";
    // Make the store first so both writers start from one.
    KeInitConfig cfg = MakeConfig(primary, standby, mSemKey);
    // Making the store first means both companions open an existing store, not two new ones.
    KE_IN_CHILD({
        KCHECK_EQ(KeInitialize(&cfg), 0);
        KeFinalize();
    });
    // Both companions run at once on the same store and semaphore key, each making 20 keys in
    // domain 0.
    pid_t a = StartCompanion({"activate", primary, standby, key, "20", out1});
    pid_t b = StartCompanion({"activate", primary, standby, key, "20", out2});
    ASSERT_EQ(WaitExit(a), 0);
    ASSERT_EQ(WaitExit(b), 0);
    ASSERT_EQ(WaitExit(StartCompanion({"verify", primary, standby, key, result, out1, out2})), 0);
    std::string line;
    std::getline(std::ifstream(result), line);
    // 40 distinct key ids, a highest id of 40 and all 40 texts decrypted: neither process lost or
    // reused the other's keys.
    EXPECT_EQ(line, "keys 40 maxid 40 decrypted 40");
}

TEST_F(KeGlobal, FirstRandomKeyOfAProcessReseedsFromTheDevice)
{
    std::string out = mDir / "reseed";
    // The companion builds its store paths and its own semaphore key from the directory it is
    // given.
    ASSERT_EQ(WaitExit(StartCompanion({"reseed", mDir.Path(), out})), 0);
    std::string line;
    std::getline(std::ifstream(out), line);
    // init, both keys succeed; the first key read the device once, the second not.
    EXPECT_EQ(line, "0 0 0 1 0");
}

TEST(KeLibrary, ExportsOnlyTheKeFunctions)
{
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, so dlsym sees only what
    // the library itself exports.
    void *lib = dlopen(KE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : {"KeInitialize", "KeInitializeEx", "KeEncryptByDomainEx", "KeDeleteSemInternal",
                             "KeSetHwCallBackEx", "KeDumpAllInfo"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // Internal names, in both plain and C++ symbol form, must not be exported.
    for (const char *name : {"ConvertToKeErrorCode", "_ZN3ryx7keymgmt20ConvertToKeErrorCodeERKNS0_9LogTargetEm",
                             "ReadRandomDevice", "_ZN3ryx7keymgmt8gContextE"}) {
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    }
    dlclose(lib);
}

TEST(KeLibrary, LogCallbackSetters)
{
    RunInChild([] {
        // Static, because the callbacks are captureless lambdas converted to plain function
        // pointers and cannot capture locals.
        static std::vector<std::string> first;
        static std::vector<std::string> second;
        KeSetLoggerLevel(3);
        KeSetLoggerCallbackEx([](void *, int, const char *text) { first.emplace_back(text); });
        KeSetLoggerCallbackEx([](void *, int, const char *text) { second.emplace_back(text); });
        KeSetLoggerCallback([](int, const char *text) { first.emplace_back(text); });
        KeSetLoggerCallback([](int, const char *text) { second.emplace_back(text); });
        KeInitConfigEx ex{};
        KeContext *ctx = nullptr;
        KCHECK_EQ(KeInitializeEx(&ex, &ctx), 1003);  // version 0, bad ids: logged through the Ex callback
        KCHECK_EQ(KeFinalize(), 1001);               // through the process-wide one
        // These checks expect the process-wide KeFinalize message to reach only the plain callback
        // set last. They also expect the qnd-id error line never to reach second.
        KCHECK(!first.empty());
        KCHECK(std::find(second.begin(), second.end(), "not init the vyq") != second.end());
        KCHECK(std::find(first.begin(), first.end(), "not init the vyq") == first.end());
        KCHECK(std::find(second.begin(), second.end(), "SetExtContext hmac qnd id error") == second.end());
    });
}

}  // namespace
