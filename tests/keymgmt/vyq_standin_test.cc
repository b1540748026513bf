// Drives the key libraries directly through a recording callback table over
// real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "qnd.h"
#include "support/temp_dir.h"
#include "vyq.h"

namespace {

// Counts every call the library makes through the table and records the notifications it sends.
// The instance is global because these callbacks do not use their context pointers.
struct Recorder {
    std::atomic<int> opens{0}, reads{0}, writes{0};
    std::atomic<int> threadLocks{0}, threadUnlocks{0}, procLocks{0}, procUnlocks{0};
    std::mutex mu;
    // The string holds the file name only for YELT_NTF_KSF_UPDATE and is empty for every other
    // code.
    std::vector<std::pair<uint32_t, std::string>> notes;  // code, file name for 10
    std::vector<uint32_t> changes;                        // change types of code 3
    void Reset()
    {
        // Clears the file counters and the notes but leaves the lock counters running, so the lock
        // balance checked at the end of a test covers the whole test.
        opens = reads = writes = 0;
        std::lock_guard<std::mutex> g(mu);
        notes.clear();
        changes.clear();
    }
    int Count(uint32_t code)
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto &p : notes) {
            n += p.first == code ? 1 : 0;
        }
        return n;
    }
};
Recorder gRec;

void *FOpen(const char *name, int mode)
{
    // Mode 0 opens read-only, mode 1 write-only with creation and no truncation, and any other
    // mode read-write with creation. New files get 0600, which the first test checks.
    int flags = mode == 0 ? O_RDONLY : (mode == 1 ? O_WRONLY | O_CREAT : O_RDWR | O_CREAT);
    int fd = open(name, flags, 0600);
    if (fd < 0) {
        return nullptr;
    }
    ++gRec.opens;
    // The handle is a heap-held descriptor. FClose closes the descriptor and deletes the handle.
    return new int(fd);
}
int FClose(void *h)
{
    int rc = close(*static_cast<int *>(h));
    delete static_cast<int *>(h);
    return rc;
}
int FRead(void *buf, size_t n, void *h)
{
    ++gRec.reads;
    // Returns 1 only for a full transfer of n bytes, and 0 for a short one or an error, much like
    // an fread item count. FWrite follows the same rule.
    return read(*static_cast<int *>(h), buf, n) == static_cast<ssize_t>(n) ? 1 : 0;
}
int FWrite(const void *buf, size_t n, void *h)
{
    ++gRec.writes;
    return write(*static_cast<int *>(h), buf, n) == static_cast<ssize_t>(n) ? 1 : 0;
}
int FFlush(void *h)
{
    return fsync(*static_cast<int *>(h));
}
int FRemove(const char *name)
{
    return remove(name);
}
int64_t FTell(void *h)
{
    return lseek(*static_cast<int *>(h), 0, SEEK_CUR);
}
int64_t FSeek(void *h, int64_t off, int whence)
{
    return lseek(*static_cast<int *>(h), off, whence);
}
int FEof(void *h, int *flag)
{
    *flag = 0;
    return 0;
}
int FLastError()
{
    return errno;
}
int FExists(const char *name)
{
    struct stat st;
    return stat(name, &st) == 0 ? 1 : 0;
}
int TCreate(void **slot)
{
    *slot = new std::mutex();
    return 1;
}
void TDestroy(void *m)
{
    delete static_cast<std::mutex *>(m);
}
int TLock(void *m)
{
    ++gRec.threadLocks;
    static_cast<std::mutex *>(m)->lock();
    return 1;
}
int TUnlock(void *m)
{
    ++gRec.threadUnlocks;
    static_cast<std::mutex *>(m)->unlock();
    return 1;
}
int PCreate(void *, void **slot)
{
    *slot = new int(1);
    return 1;
}
void PDestroy(void *h)
{
    delete static_cast<int *>(h);
}
int PLock(void *)
{
    ++gRec.procLocks;
    return 1;
}
int PUnlock(void *)
{
    ++gRec.procUnlocks;
    return 1;
}
void LogLine(void *, int, const char *, const char *, int, const char *) {}
void Notify(void *, uint32_t code, const void *data)
{
    // Runs under gRec.mu. For a store update, data points at a const char* naming the file; for a
    // master-key change, it points at a VyqMkChangeNotice whose changeType is kept.
    std::lock_guard<std::mutex> g(gRec.mu);
    std::string name;
    if (code == YELT_NTF_KSF_UPDATE && data != nullptr) {
        name = *static_cast<const char *const *>(data);
    }
    if (code == YELT_NTF_MK_CHANGED && data != nullptr) {
        gRec.changes.push_back(static_cast<const VyqMkChangeNotice *>(data)->changeType);
    }
    gRec.notes.emplace_back(code, name);
}
void Pump() {}
int EGet(uint8_t **buf, size_t size)
{
    *buf = static_cast<uint8_t *>(calloc(1, size));
    return *buf != nullptr ? 1 : 0;
}
void ERelease(uint8_t *buf, size_t)
{
    free(buf);
}
int TimeConv(const time_t *t, struct tm *out)
{
    // Converts to UTC with gmtime_r, which matches the timegm arithmetic in the root-key test.
    return gmtime_r(t, out) != nullptr ? 1 : 0;
}

YeltCallbacks Table()
{
    // Value-initialized, so any slot not assigned below stays null.
    YeltCallbacks t{};
    t.open = FOpen;
    t.close = FClose;
    t.read = FRead;
    t.write = FWrite;
    t.flush = FFlush;
    t.remove = FRemove;
    t.tell = FTell;
    t.seek = FSeek;
    t.eof = FEof;
    t.lastError = FLastError;
    t.exists = FExists;
    t.threadLockCreate = TCreate;
    t.threadLockDestroy = TDestroy;
    t.threadLock = TLock;
    t.threadUnlock = TUnlock;
    t.procLockCreate = PCreate;
    t.procLockDestroy = PDestroy;
    t.procLock = PLock;
    t.procUnlock = PUnlock;
    t.log = LogLine;
    t.notify = Notify;
    t.eventPump = Pump;
    t.entropyGet = EGet;
    t.entropyRelease = ERelease;
    t.timeConvert = TimeConv;
    return t;
}

class StandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pins the layouts of the C structs: the table is 41 pointer-sized slots and the init
        // record is 64 bytes. A header change that breaks either size fails the build here.
        static_assert(sizeof(YeltCallbacks) == 41 * sizeof(void *), "41 slots");
        static_assert(sizeof(VyqInitParam) == 64, "64-byte record");
        gRec.Reset();
        mTable = Table();
        mPrimary = mDir / "ks/primary.ksf";
        mStandby = mDir / "ks/standby.ksf";
        // Both stores live under ks inside the per-test TempDir. The result of mkdir is not
        // checked.
        mkdir((mDir / "ks").c_str(), 0700);
    }
    void TearDown() override { Close(); }

    uint32_t Open(uint32_t lifeDays = 3650, uint32_t iterations = 1000)
    {
        // When creation fails, its code is returned before any configuration is attempted.
        uint32_t rc = YeltCreateInstanceMul(&mInst, nullptr, &mTable);
        if (rc != 0) {
            return rc;
        }
        // lifeDays and iterations become the default root-key configuration, which the root-key
        // test reads back through its info.
        VyqRootKeyCfg cfg{lifeDays, iterations, 0};
        EXPECT_EQ(VyqSetDefaultRootKeyCfgMul(mInst, &cfg), 0u);
        // Primary first and standby second; the fresh-store test expects the update notices in
        // that order.
        const char *names[2] = {mPrimary.c_str(), mStandby.c_str()};
        VyqAlgParams alg{};
        VyqInitParam p{};
        p.role = 1;
        p.ksfNames = names;
        p.algParams = &alg;
        // Uses role 1 and zeroed algorithm parameters. The caller checks the returned code.
        return YeltInitializeVyqMul(mInst, &p);
    }
    void Close()
    {
        // A nonzero mInst means an instance is open. The instance is finalized before it is
        // released, and TearDown calls this again, so tests may close early and reopen.
        if (mInst != 0) {
            YeltFinalizeMul(mInst);
            YeltReleaseMul(&mInst);
        }
    }
    uint32_t NewKey(uint32_t domain)
    {
        // keyId 0 goes in. VyqCreateMkMul writes the chosen id back into e, and that id is the one
        // activated and returned.
        VyqKeyEntry e{domain, 0, {}};
        VyqKeyList list{1, &e};
        EXPECT_EQ(VyqCreateMkMul(mInst, &list, 1), 0u);
        EXPECT_EQ(VyqActivateMkMul(mInst, &list), 0u);
        return e.keyId;
    }
    std::vector<uint8_t> Encrypt(uint32_t domain, const std::string &text)
    {
        uint32_t len = 0;
        // Asks for the cipher length of text.size() bytes, sizes the buffer to it, and then
        // shrinks it to the length written back by the encryption.
        EXPECT_EQ(QndGetCipherDataLenMul(mInst, text.size(), &len), 0u);
        std::vector<uint8_t> out(len);
        EXPECT_EQ(QndEncryptMul(mInst, domain, 9, reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                out.data(), &len),
                  0u);
        out.resize(len);
        return out;
    }
    uint32_t Decrypt(uint32_t domain, const std::vector<uint8_t> &c, std::string *text)
    {
        std::vector<uint8_t> out(c.size());
        // The cipher size serves as the output capacity. len carries that capacity in and the
        // written length out, and text changes only on success.
        uint32_t len = out.size();
        uint32_t rc = QndDecryptMul(mInst, domain, c.data(), c.size(), out.data(), &len);
        if (rc == 0) {
            text->assign(out.begin(), out.begin() + len);
        }
        return rc;
    }
    static void Corrupt(const std::string &path)
    {
        // Opening with both in and out does not truncate, so the byte at offset 40 is overwritten
        // in place.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(40);
        f.put('\x5a');
    }

    ryx::test::TempDir mDir;
    YeltCallbacks mTable{};
    uint64_t mInst = 0;
    std::string mPrimary, mStandby;
};

TEST_F(StandIn, FreshStoreGoesThroughCallbacksAndReAddingDomainsChangesNothing)
{
    ASSERT_EQ(Open(), 0u);
    EXPECT_GT(gRec.opens.load(), 0);
    EXPECT_GT(gRec.writes.load(), 0);
    EXPECT_EQ(gRec.Count(YELT_NTF_KSF_UPDATE), 2);  // primary, then standby
    struct stat st;
    ASSERT_EQ(stat(mPrimary.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A fresh store starts with two domains.
    EXPECT_EQ(VyqGetDomainCountMul(mInst), 2u);

    VyqDomainInfo d{};
    d.domainId = 2;
    d.origin = 1;
    strcpy(d.desc, "extended domain");
    // With origin 1, adding the same domain and key type a second time succeeds and writes
    // nothing. After origin is changed to 0, the same add returns VYQ_ERR_EXISTS. The count stays
    // at 3.
    ASSERT_EQ(VyqAddDomainMul(mInst, &d), 0u);
    VyqDomainKeyType kt{3, 32, 180};
    ASSERT_EQ(VyqAddDomainKeyTypeMul(mInst, 2, &kt), 0u);
    // Reset just before the repeat adds, so the write count covers only them.
    gRec.Reset();
    EXPECT_EQ(VyqAddDomainMul(mInst, &d), 0u);
    EXPECT_EQ(VyqAddDomainKeyTypeMul(mInst, 2, &kt), 0u);
    EXPECT_EQ(gRec.writes.load(), 0);
    EXPECT_EQ(VyqGetDomainCountMul(mInst), 3u);
    d.origin = 0;
    EXPECT_EQ(VyqAddDomainMul(mInst, &d), VYQ_ERR_EXISTS);

    // Reopening an intact store writes nothing.
    Close();
    gRec.Reset();
    ASSERT_EQ(Open(), 0u);
    EXPECT_EQ(gRec.writes.load(), 0);
    EXPECT_EQ(VyqGetDomainCountMul(mInst), 3u);
}

TEST_F(StandIn, KeysEncryptHmacAndPasswords)
{
    ASSERT_EQ(Open(), 0u);
    std::string text;
    uint32_t maxId = 0;
    // Domain 1 has no key yet, so both the max-id query and encryption return VYQ_ERR_NOT_FOUND.
    EXPECT_EQ(VyqGetMaxMinMkIdMul(mInst, 1, &maxId, nullptr), VYQ_ERR_NOT_FOUND);  // empty domain
    uint8_t out[64];
    uint32_t len = sizeof(out);
    EXPECT_EQ(QndEncryptMul(mInst, 1, 9, out, 0, out, &len), VYQ_ERR_NOT_FOUND);

    gRec.Reset();
    // The first key created in domain 0 gets id 1 and raises exactly one master-key change notice.
    EXPECT_EQ(NewKey(0), 1u);
    EXPECT_EQ(gRec.Count(YELT_NTF_MK_CHANGED), 1);
    uint8_t raw[20];
    memset(raw, 7, sizeof(raw));
    // Registers the 20 caller-supplied bytes as key id 5 of domain 1. Registering the same id
    // again returns VYQ_ERR_EXISTS.
    ASSERT_EQ(VyqRegisterMkMul(mInst, 1, 5, raw, sizeof(raw)), 0u);
    EXPECT_EQ(VyqRegisterMkMul(mInst, 1, 5, raw, sizeof(raw)), VYQ_ERR_EXISTS);
    VyqKeyEntry e{1, 5, {}};
    VyqKeyList list{1, &e};
    ASSERT_EQ(VyqActivateMkMul(mInst, &list), 0u);
    EXPECT_EQ(VyqGetMaxMinMkIdMul(mInst, 1, &maxId, nullptr), 0u);
    EXPECT_EQ(maxId, 5u);
    uint8_t key[128];
    uint32_t keyLen = sizeof(key);
    // The active key of domain 1 reads back byte for byte as the registered key. Id 6 was never
    // created, so its details are not found.
    ASSERT_EQ(VyqGetActiveMkMul(mInst, 1, nullptr, key, &keyLen), 0u);
    EXPECT_EQ(std::vector<uint8_t>(key, key + keyLen), std::vector<uint8_t>(raw, raw + sizeof(raw)));
    EXPECT_EQ(VyqGetMkDetailMul(mInst, 1, 6, nullptr, key, &keyLen), VYQ_ERR_NOT_FOUND);

    auto c0 = Encrypt(0, "secret zero");
    auto c1 = Encrypt(1, "secret one");
    ASSERT_EQ(Decrypt(0, c0, &text), 0u);
    EXPECT_EQ(text, "secret zero");
    // A mask refresh between the two decryptions must leave existing ciphertext readable.
    ASSERT_EQ(VyqRefreshMkMaskMul(mInst), 0u);
    ASSERT_EQ(Decrypt(1, c1, &text), 0u);
    EXPECT_EQ(text, "secret one");
    // One flipped bit at byte 30 must give VYQ_ERR_MISMATCH rather than altered plain text.
    c1[30] ^= 1;
    EXPECT_EQ(Decrypt(1, c1, &text), VYQ_ERR_MISMATCH);

    const uint8_t data[] = "payload";
    for (int version = 1; version <= 2; ++version) {
        uint32_t macLen = 0;
        // Version 1 uses the plain length and hmac calls and version 2 the Ex ones. The same
        // verify call must accept both outputs and reject each one with its last byte flipped.
        ASSERT_EQ((version == 1 ? QndGetHmacLenMul : QndGetHmacLenExMul)(mInst, &macLen), 0u);
        std::vector<uint8_t> mac(macLen);
        ASSERT_EQ((version == 1 ? QndHmacMul : QndHmacExMul)(mInst, 1, 2054, data, sizeof(data), mac.data(), &macLen),
                  0u);
        EXPECT_EQ(QndVerifyHmacMul(mInst, 1, data, sizeof(data), mac.data(), macLen), 0u) << version;
        mac[macLen - 1] ^= 1;
        EXPECT_EQ(QndVerifyHmacMul(mInst, 1, data, sizeof(data), mac.data(), macLen), VYQ_ERR_MISMATCH);
    }

    uint32_t protLen = 0;
    ASSERT_EQ(QndGetPwdCipherLenMul(mInst, 48, &protLen), 0u);
    std::vector<uint8_t> prot(protLen);
    const uint8_t pwd[] = "correct horse";
    ASSERT_EQ(QndProtectPwdMul(mInst, 3077, 50, pwd, sizeof(pwd) - 1, prot.data(), protLen), 0u);
    EXPECT_EQ(QndVerifyPwdMul(mInst, pwd, sizeof(pwd) - 1, prot.data(), protLen), 0u);
    // A password one byte shorter than the protected one fails with VYQ_ERR_MISMATCH.
    EXPECT_EQ(QndVerifyPwdMul(mInst, pwd, sizeof(pwd) - 2, prot.data(), protLen), VYQ_ERR_MISMATCH);

    // An older key still decrypts what it protected after a newer one is active.
    auto old = Encrypt(0, "old text");
    // The second key in domain 0 gets id 2. Text encrypted under id 1 still decrypts until
    // VyqRmvMkMul removes id 1, after which it is not found.
    EXPECT_EQ(NewKey(0), 2u);
    ASSERT_EQ(Decrypt(0, old, &text), 0u);
    EXPECT_EQ(text, "old text");
    EXPECT_EQ(VyqRmvMkMul(mInst, 0, 1), 0u);
    EXPECT_EQ(Decrypt(0, old, &text), VYQ_ERR_NOT_FOUND);

    // Holds gRec.mu while reading notes. Reset never clears the lock counters, so every lock since
    // the counters were created must have had its unlock.
    std::lock_guard<std::mutex> g(gRec.mu);
    EXPECT_EQ(gRec.threadLocks.load(), gRec.threadUnlocks.load());
    EXPECT_EQ(gRec.procLocks.load(), gRec.procUnlocks.load());
    for (auto &n : gRec.notes) {
        if (n.first == YELT_NTF_KSF_UPDATE) {
            // Every update notice named one of the two store files.
            EXPECT_TRUE(n.second == mPrimary || n.second == mStandby) << n.second;
        }
    }
}

TEST_F(StandIn, DamagedPrimaryIsRestoredFromStandbyAndBothDamagedFail)
{
    ASSERT_EQ(Open(), 0u);
    NewKey(0);
    auto c = Encrypt(0, "kept");
    Close();
    // With only the primary damaged, Open succeeds with one corrupt notice, old ciphertext still
    // decrypts, and after Close the two files are byte-identical.
    Corrupt(mPrimary);
    gRec.Reset();
    ASSERT_EQ(Open(), 0u);
    EXPECT_EQ(gRec.Count(YELT_NTF_KSF_CORRUPT), 1);
    std::string text;
    ASSERT_EQ(Decrypt(0, c, &text), 0u);
    Close();
    std::ifstream a(mPrimary, std::ios::binary), b(mStandby, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));

    Corrupt(mPrimary);
    Corrupt(mStandby);
    gRec.Reset();
    // With both files damaged, Open fails with VYQ_ERR_KSF_CORRUPT, after two corrupt notices and
    // one open-failure notice.
    EXPECT_EQ(Open(), VYQ_ERR_KSF_CORRUPT);
    EXPECT_EQ(gRec.Count(YELT_NTF_KSF_CORRUPT), 2);
    EXPECT_EQ(gRec.Count(YELT_NTF_KSF_OPENFAIL), 1);
}

TEST_F(StandIn, MasterKeyFileMovesKeysToAFreshStore)
{
    ASSERT_EQ(Open(), 0u);
    NewKey(0);
    auto c = Encrypt(0, "travels");
    std::string file = mDir / "keys.mkf";
    const uint8_t pwd[] = "file password";
    // The export file is protected by pwd, with 1000 passed as the last argument.
    ASSERT_EQ(VyqExportMkFileMul(mInst, 2, file.c_str(), pwd, sizeof(pwd) - 1, 1000), 0u);
    Close();
    // New store paths give a store without the exported key, so the old cipher is not found until
    // the import.
    mPrimary = mDir / "ks/other1.ksf";
    mStandby = mDir / "ks/other2.ksf";
    ASSERT_EQ(Open(), 0u);
    std::string text;
    EXPECT_EQ(Decrypt(0, c, &text), VYQ_ERR_NOT_FOUND);
    // A password one byte short is refused with VYQ_ERR_MISMATCH, and the import with the full
    // password then succeeds.
    EXPECT_EQ(VyqImportMkFileMul(mInst, file.c_str(), pwd, sizeof(pwd) - 2), VYQ_ERR_MISMATCH);
    ASSERT_EQ(VyqImportMkFileMul(mInst, file.c_str(), pwd, sizeof(pwd) - 1), 0u);
    ASSERT_EQ(Decrypt(0, c, &text), 0u);
    EXPECT_EQ(text, "travels");
}

TEST_F(StandIn, RootKeyLifeShowsInItsInfo)
{
    // The root key is given a 5-day life and 10 iterations.
    ASSERT_EQ(Open(5, 10), 0u);
    VyqRootKeyInfo info{};
    ASSERT_EQ(VyqGetRootKeyInfoMul(mInst, &info), 0u);
    EXPECT_EQ(info.iterations, 10u);
    struct tm c {
    }, x{};
    // Both dates become UTC midnights, and their difference in seconds divided by 86400 must be
    // exactly 5 days.
    c.tm_year = info.created.year - 1900;
    c.tm_mon = info.created.month - 1;
    c.tm_mday = info.created.day;
    x.tm_year = info.expires.year - 1900;
    x.tm_mon = info.expires.month - 1;
    x.tm_mday = info.expires.day;
    EXPECT_EQ((timegm(&x) - timegm(&c)) / 86400, 5);
    EXPECT_EQ(gRec.Count(YELT_NTF_RK_EXPIRE), 1);  // inside the warning window
}

}  // namespace
