// Caller-held contexts, memory images, the platform callbacks and the
// hardware key manager.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keymgmt/ke_internal.h"
#include "support/temp_dir.h"
#include "tests/keymgmt/ke_test_util.h"

namespace {

using namespace ryx::test::ke;
using ryx::keymgmt::FillCallbackTable;
using ryx::test::TempDir;

// Reads the whole file as bytes. A path that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Names a memory image "<address>_<size>" from the vector's data pointer and length. For example,
// a 100-byte buffer gives "0x…_100", because glibc's %p prints a non-null address with the 0x
// prefix that the memory key store's open expects. The name holds only the address, so the vector
// must stay alive and unresized while the name is in use.
std::string ImageName(std::vector<uint8_t> &buf)
{
    char name[64];
    snprintf(name, sizeof(name), "%p_%u", static_cast<void *>(buf.data()), static_cast<unsigned>(buf.size()));
    return name;
}

// Each context opened through Open is listed in mContexts. TearDown then finalises it and removes
// this fixture's process semaphore, whatever the test body did.
class KeEx : public ::testing::Test {
protected:
    // Runs once, before any context exists, so every context opened later reports through the
    // installed callbacks at level 5.
    static void SetUpTestSuite()
    {
        InstallExCallbacks();
        KeSetLoggerLevel(5);
    }
    // Each listed context is finalised through a local copy of its pointer. Removing the semaphore
    // keyed by mSemKey afterwards keeps it from carrying into the next test.
    void TearDown() override
    {
        for (auto *ctx : mContexts) {
            KeFinalizeEx(&ctx);
        }
        KeDeleteSemInternal(static_cast<int>(mSemKey), 0660);
    }
    // A context whose callbacks report to rec; the KeCbParam is freed at once.
    KeContext *Open(Recorder &rec, const std::string &name, uint16_t version = 0, const std::string &p = "",
                    const std::string &s = "")
    {
        // Both of the first two fields point at rec; the third, used only by the hardware test,
        // stays null.
        auto cb = std::make_unique<KeCbParam>(KeCbParam{&rec, &rec, nullptr});
        KeInitConfigEx ex{};
        ex.cbParam = cb.get();
        // Empty paths default to <temp>/<name>/p.ksf and s.ksf, so each name gets its own pair of
        // store files. Memory-image tests pass image names instead.
        ex.config =
            MakeConfig(p.empty() ? mDir / (name + "/p.ksf") : p, s.empty() ? mDir / (name + "/s.ksf") : s, mSemKey);
        ex.config.version = version;
        KeContext *ctx = nullptr;
        uint32_t rc = KeInitializeEx(&ex, &ctx);
        // Freed right after initialisation. The tests can therefore pass only if the context's
        // later callbacks no longer need this struct once KeInitializeEx has returned.
        cb.reset();
        EXPECT_EQ(rc, 0u) << name;
        // Only a context that was actually created is listed, so TearDown never finalises a null
        // slot.
        if (ctx != nullptr) {
            mContexts.push_back(ctx);
        }
        return ctx;
    }
    // Returns exactly n bytes of ciphertext. A null result is read as an empty source, so the
    // string is never built from a null pointer.
    static std::string Encrypt(KeContext *ctx, uint32_t d, const std::string &p)
    {
        char *c = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(KeEncryptByDomainEx(ctx, d, reinterpret_cast<const uint8_t *>(p.data()),
                                      static_cast<int32_t>(p.size()), &c, &n),
                  0u);
        std::string out(c != nullptr ? c : "", n);
        free(c);
        return out;
    }
    static uint32_t Decrypt(KeContext *ctx, uint32_t d, const std::string &c, std::string *p)
    {
        return DecryptText(ctx, d, c, p);
    }

    TempDir mDir;
    // Slot 2 of SemKeyFor. The global tests use slot 0 and the hardware test uses slot 3.
    uint32_t mSemKey = SemKeyFor(2);
    // A deque, because emplace_back on a deque keeps earlier references valid. Tests hold a
    // Recorder& from one emplace_back while adding the next.
    std::deque<Recorder> mRecs;  // outlive the contexts that report to them
    std::vector<KeContext *> mContexts;
};

TEST_F(KeEx, ContextsStayIndependentAndKeepTheirOwnCallbackRecords)
{
    Recorder &r1 = mRecs.emplace_back();
    Recorder &r2 = mRecs.emplace_back();
    KeContext *a = Open(r1, "a");
    KeContext *b = Open(r2, "b");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(r1.Logs().empty());
    EXPECT_FALSE(r2.Logs().empty());

    // Cleared so that the store-update names checked below come from the key activation, not from
    // opening a.
    r1.updated.clear();
    ASSERT_EQ(KeActiveNewKeyEx(a, 1), 0u);
    std::string text = Encrypt(a, 1, "only in a");
    std::string plain;
    // b has its own store files, so the key that a made in domain 1 is unknown to b.
    EXPECT_EQ(Decrypt(b, 1, text, &plain), KE_RET_KEY_NOT_EXIST);
    ASSERT_EQ(Decrypt(a, 1, text, &plain), 0u);
    EXPECT_EQ(plain, "only in a");

    // Key-store updates name the files written; the key change carries its record.
    std::lock_guard<std::mutex> g(r1.mu);
    // The recorder's fields are read directly below, not through Logs(), so r1.mu is held for the
    // rest of the test.
    std::string primary = mDir / "a/p.ksf";
    EXPECT_NE(std::find(r1.updated.begin(), r1.updated.end(), primary), r1.updated.end());
    EXPECT_NE(std::find(r1.updated.begin(), r1.updated.end(), mDir / "a/s.ksf"), r1.updated.end());
    ASSERT_FALSE(r1.changed.empty());
    // The first key made in domain 1 has id 1, and the recorded change must carry status 1 for it.
    // b made no key, so r2 records no change.
    EXPECT_EQ(r1.changed.back().domainId, 1u);
    EXPECT_EQ(r1.changed.back().keyId, 1u);
    EXPECT_EQ(r1.changed.back().status, 1u);
    EXPECT_TRUE(r2.changed.empty());
    // The key table follows the callback.
    auto it = std::find_if(r1.logs.begin(), r1.logs.end(), [](auto &l) { return l.second == "<mk changed callback>"; });
    // The dumped key table's header is expected exactly two lines after the callback marker line.
    ASSERT_NE(it, r1.logs.end());
    ASSERT_NE(it + 2, r1.logs.end());
    EXPECT_EQ(
        (it + 2)->second,
        "|  DOMAIN  |    ID    |    FROM    |   TYPE    |   STATUS  |    CREATION TIME    |   EXPIRATION TIME   |");
}

TEST_F(KeEx, NullArgumentsAndFinalisation)
{
    KeContext *slot = nullptr;
    KeInitConfigEx ex{};
    // A null argument pointer gives 1006. A valid pointer to a null context gives 1001, as do the
    // calls that take a null context directly.
    EXPECT_EQ(KeInitializeEx(nullptr, &slot), 1006u);
    EXPECT_EQ(KeInitializeEx(&ex, nullptr), 1006u);
    EXPECT_EQ(KeFinalizeEx(nullptr), 1006u);
    EXPECT_EQ(KeFinalizeEx(&slot), 1001u);
    EXPECT_EQ(KeActiveNewKeyEx(nullptr, 0), 1001u);
    // A count call has no code to return, so it reports a missing context as -1.
    EXPECT_EQ(KeGetMkCountEx(nullptr), -1);
    char *c = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(KeEncryptByDomainEx(nullptr, 0, reinterpret_cast<const uint8_t *>("x"), 1, &c, &n), 1001u);
    // enableHw 2 is refused with 3010, and the caller's slot is left null.
    ex.enableHw = 2;
    ex.config = MakeConfig(mDir / "x/p", mDir / "x/s", mSemKey);
    EXPECT_EQ(KeInitializeEx(&ex, &slot), 3010u);
    EXPECT_EQ(slot, nullptr);

    Recorder &r = mRecs.emplace_back();
    KeContext *ctx = Open(r, "f");
    // Cleared so that TearDown does not finalise ctx a second time; this test finalises it itself
    // below.
    mContexts.clear();
    ex.enableHw = 0;
    // A slot that already holds a context is refused with 1002. The finalise that succeeds next
    // shows ctx still pointed at the open context.
    EXPECT_EQ(KeInitializeEx(&ex, &ctx), 1002u);
    EXPECT_EQ(KeFinalizeEx(&ctx), 0u);
    // A successful finalise also nulls the caller's slot.
    EXPECT_EQ(ctx, nullptr);
}

TEST_F(KeEx, MemoryImagesServeWhatTheFileStoreMade)
{
    Recorder &rf = mRecs.emplace_back();
    Recorder &ro = mRecs.emplace_back();
    Recorder &rm = mRecs.emplace_back();
    KeContext *file = Open(rf, "file");
    // Key 1 in domain 1 of the file store makes the ciphertext and the HMAC that the memory
    // context must later accept.
    ASSERT_EQ(KeActiveNewKeyEx(file, 1), 0u);
    std::string text = Encrypt(file, 1, "made on files");
    char *mac = nullptr;
    uint64_t macLen = 0;
    ASSERT_EQ(KeHmacByDomainEx(file, 1, reinterpret_cast<const uint8_t *>("data"), 4, &mac, &macLen), 0u);

    // Another store exports its domain 1 (key id 5) as a one-domain image.
    KeContext *other = Open(ro, "other");
    uint8_t raw[32];
    memset(raw, 0x5c, sizeof(raw));
    // Registering 32 raw key bytes as id 5 in other's domain 1 makes the key that the exported
    // image carries.
    ASSERT_EQ(KeRegisterByteKeyEx(other, 1, 5, raw, 32), 0u);
    std::string otherText = Encrypt(other, 1, "made elsewhere");
    KeExportCfg exp{};
    snprintf(exp.exportKsfName, sizeof(exp.exportKsfName), "%s", (mDir / "export.ksf").c_str());
    exp.domainId = 1;
    ASSERT_EQ(KeExportKsfEx(other, &exp), 0u);

    std::vector<uint8_t> primary = ReadFile(mDir / "file/p.ksf");
    std::vector<uint8_t> standby = ReadFile(mDir / "file/s.ksf");
    // Copies taken now show at the end that nothing done in the memory context is written back
    // into its images.
    const std::vector<uint8_t> primaryCopy = primary;
    const std::vector<uint8_t> standbyCopy = standby;
    // Version 1 with image names makes the memory context start from the same bytes the file
    // context wrote to disk.
    KeContext *mem = Open(rm, "mem", 1, ImageName(primary), ImageName(standby));
    ASSERT_NE(mem, nullptr);
    std::string plain;
    ASSERT_EQ(Decrypt(mem, 1, text, &plain), 0u);
    EXPECT_EQ(plain, "made on files");
    EXPECT_EQ(KeHmacVerifyByDomainEx(mem, 1, reinterpret_cast<const uint8_t *>("data"), 4, mac, macLen), 0u);
    free(mac);

    std::vector<uint8_t> image = ReadFile(mDir / "export.ksf");
    KeImportCfg imp{};
    // The exported file is read into memory and imported by its address-and-size name, like the
    // store images.
    snprintf(imp.importKsfName, sizeof(imp.importKsfName), "%s", ImageName(image).c_str());
    imp.domainId = 1;
    imp.importMode = 1;
    ASSERT_EQ(KeImportKsfEx(mem, &imp), 0u);
    // Wiping the image before decrypting checks that the imported key no longer depends on that
    // buffer.
    OPENSSL_cleanse(image.data(), image.size());
    ASSERT_EQ(Decrypt(mem, 1, otherText, &plain), 0u);
    EXPECT_EQ(plain, "made elsewhere");
    ASSERT_EQ(KeActiveNewKeyEx(mem, 2), 0u);  // changes live only in this context
    // The images still equal the copies taken before the memory context opened, even after a new
    // key was activated.
    EXPECT_EQ(primary, primaryCopy);
    EXPECT_EQ(standby, standbyCopy);
}

TEST_F(KeEx, EightThreadsOnOneContext)
{
    Recorder &r = mRecs.emplace_back();
    KeContext *ctx = Open(r, "mt");
    ASSERT_EQ(KeActiveNewKeyEx(ctx, 1), 0u);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Thread 0 makes a new key at i = 0, 5, 10 and 15, four in all, while all eight
                // threads encrypt, decrypt and HMAC with whichever key is current.
                if (t == 0 && i % 5 == 0 && KeActiveNewKeyEx(ctx, 1) != 0) {
                    ++wrong;
                }
                std::string p = "thread " + std::to_string(t) + " item " + std::to_string(i);
                std::string back;
                // Any failure or mismatch from any thread increments the shared atomic counter.
                // The counter is checked once, after all threads have joined.
                if (Decrypt(ctx, 1, Encrypt(ctx, 1, p), &back) != 0 || back != p) {
                    ++wrong;
                }
                char *mac = nullptr;
                uint64_t macLen = 0;
                if (KeHmacByDomainEx(ctx, 1, reinterpret_cast<const uint8_t *>(p.data()), p.size(), &mac, &macLen) !=
                        0 ||
                    KeHmacVerifyByDomainEx(ctx, 1, reinterpret_cast<const uint8_t *>(p.data()), p.size(), mac,
                                           macLen) != 0) {
                    ++wrong;
                }
                free(mac);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// ---- platform callbacks, called directly ----

TEST(KeCallbacks, MemoryKeyStore)
{
    YeltCallbacks t;
    // A second argument of 1 gives the table whose open accepts memory-image names; the file test
    // passes 0.
    FillCallbackTable(2, 1, false, &t);
    std::vector<uint8_t> buf(100);
    for (size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<uint8_t>(i);
    }
    const auto copy = buf;
    std::string name = ImageName(buf);
    EXPECT_EQ(t.exists(name.c_str()), 1);
    void *h = t.open(name.c_str(), 0);
    ASSERT_NE(h, nullptr);
    uint8_t out[64];
    // The first read starts at offset 0, so out[9] holds byte value 9.
    EXPECT_EQ(t.read(out, 10, h), 1);
    EXPECT_EQ(out[9], 9);
    // The write reports success yet leaves buf unchanged. The seek table below shows the cursor
    // then stands at 10.
    EXPECT_EQ(t.write(out, 10, h), 1);
    EXPECT_EQ(buf, copy);

    // Seeks that leave the buffer fail and keep the cursor.
    const struct {
        int64_t off;
        int whence;
        int64_t rc;
        int64_t tell;
    } seeks[] = {{-11, 1, -1, 10}, {1, 2, -1, 10},  {101, 0, -1, 10}, {-1, 0, -1, 10},
                 {7, 3, -1, 10},   {-100, 2, 0, 0}, {5, 1, 0, 5},     {0, 2, 0, 100}};
    // Each row is offset, whence, result and position afterwards. From 10, the targets 10 - 11 =
    // -1 and 100 + 1 = 101 fail, as do 101 and -1 from the start and whence 3; each leaves the
    // cursor at 10. Then 100 - 100 = 0 from the end, 0 + 5 = 5 from the current position, and the
    // end itself, 100, succeed.
    for (const auto &s : seeks) {
        EXPECT_EQ(t.seek(h, s.off, s.whence), s.rc) << s.off << "/" << s.whence;
        EXPECT_EQ(t.tell(h), s.tell) << s.off << "/" << s.whence;
    }
    testing::internal::CaptureStderr();
    // At position 100 no bytes remain, so a 50-byte read fails and logs the rest-length error. The
    // end-of-file flag then reads 1.
    EXPECT_EQ(t.read(out, 50, h), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("read error in rest len"), std::string::npos);
    int flag = 0;
    EXPECT_EQ(t.eof(h, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(t.close(h), 0);

    // glibc's %p prints a null pointer as (nil), so the zero-address name is built by hand with
    // the 0x prefix.
    char zeroAddr[64];
    snprintf(zeroAddr, sizeof(zeroAddr), "0x0_%u", 100u);
    std::string zeroLen = ImageName(buf);
    // Keeps the real address but sets the length to 0. Both bad names must log the same two lines.
    zeroLen = zeroLen.substr(0, zeroLen.find('_')) + "_0";
    for (const std::string &bad : {std::string(zeroAddr), zeroLen}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.open(bad.c_str(), 0), nullptr) << bad;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ksf byte is null in filePathName"), std::string::npos) << err;
        EXPECT_NE(err.find("filePathName is invalid"), std::string::npos) << err;
    }
    testing::internal::CaptureStderr();
    // A plain path lacks the 0x prefix, so open fails, and exists reports 0 with its own line.
    EXPECT_EQ(t.open("/not/an/image", 0), nullptr);
    EXPECT_EQ(t.exists("/not/an/image"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("filePathName is not begin with 0x or 0X"), std::string::npos);
    EXPECT_NE(err.find("memory path not exist"), std::string::npos);
}

TEST(KeCallbacks, FileKeyStoreLocksEntropyAndNotifications)
{
    TempDir dir;
    YeltCallbacks t;
    // A second argument of 0 gives the file-backed table.
    FillCallbackTable(2, 0, false, &t);
    std::string path = dir / "store";
    std::ofstream(path) << "0123456789";
    chmod(path.c_str(), 0644);
    // Mode 1 opens an existing file for writing from its start without truncating it, as the
    // "ab23456789" check below shows.
    void *h = t.open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(t.write("ab", 2, h), 1);
    EXPECT_EQ(t.flush(h), 0);
    int flag = 1;
    EXPECT_EQ(t.eof(h, &flag), 0);
    EXPECT_EQ(flag, 0);
    // A null flag pointer gives -1, and so does an unknown whence of 7.
    EXPECT_EQ(t.eof(h, nullptr), -1);
    EXPECT_EQ(t.seek(h, 0, 7), -1);
    EXPECT_EQ(t.close(h), 0);
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "ab23456789");  // not truncated
    std::string fresh = dir / "fresh";
    // Mode 2 creates a missing file, and the stat check below expects permission bits 0600.
    h = t.open(fresh.c_str(), 2);
    ASSERT_NE(h, nullptr);
    t.close(h);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(t.exists((dir / "missing").c_str()), 0);
    // Mode 3 is refused, and so is a 5000-character path.
    EXPECT_EQ(t.open(path.c_str(), 3), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.open(std::string(5000, 'a').c_str(), 0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("filePathName is wrong"), std::string::npos);

    uint8_t *entropy = nullptr;
    // Lengths 0 and 1025 are refused, while 16 is served and is then handed back with the same
    // length.
    EXPECT_EQ(t.entropyGet(&entropy, 0), 0);
    EXPECT_EQ(t.entropyGet(&entropy, 1025), 0);
    ASSERT_EQ(t.entropyGet(&entropy, 16), 1);
    t.entropyRelease(entropy, 16);

    // Notifications of a caller-held record reach its log callback.
    InstallExCallbacks();
    KeSetLoggerLevel(5);
    Recorder rec;
    KeCbParam cb{&rec, &rec, nullptr};
    // The record's last field carries cb, whose log target rec collects the notification lines.
    ryx::keymgmt::KeExtRecord ext{2, 0600, 0, &cb};
    t.notify(&ext, 9, nullptr);
    t.notify(&ext, 7, nullptr);
    // Code 1 takes the remaining days from the seventh element, so the 12 there appears as
    // remainDays=12.
    int32_t remain[7] = {0, 0, 0, 0, 0, 0, 12};
    t.notify(&ext, 1, remain);
    t.notify(nullptr, 9, nullptr);  // no record: nothing
    auto logs = rec.Logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Notify code 9 is not supported"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Notify code is YELT_VYQ_NTF_WRI_KEY_STORE_FAIL,ErrorCode = 1"),
              logs.end());
    EXPECT_NE(
        std::find(logs.begin(), logs.end(), "Notify YELT_VYQ_NTF_RK_EXPIRE,Rk will be expired after remainDays=12"),
        logs.end());
    // Exactly one unsupported-code line shows that the call with a null record and code 9 logged
    // nothing.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Notify code 9 is not supported"), 1);
    // Locks: a set slot is refused; bad permissions and slots are reported.
    void *mutex = nullptr;
    ASSERT_EQ(t.threadLockCreate(&mutex), 1);
    testing::internal::CaptureStderr();
    // A slot that already holds a mutex is refused, and the first mutex stays usable for lock and
    // unlock.
    EXPECT_EQ(t.threadLockCreate(&mutex), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("phMutex already exist"), std::string::npos);
    EXPECT_EQ(t.threadLock(mutex), 1);
    EXPECT_EQ(t.threadUnlock(mutex), 1);
    t.threadLockDestroy(mutex);
    void *sem = nullptr;
    // A null record, a permission of 0661 and a null output pointer each fail, and sem stays null.
    EXPECT_EQ(t.procLockCreate(nullptr, &sem), 0);
    ryx::keymgmt::KeExtRecord badPerm{2, 0661, KE_SEM_KEY_MIN, &cb};
    EXPECT_EQ(t.procLockCreate(&badPerm, &sem), 0);
    EXPECT_EQ(t.procLockCreate(&ext, nullptr), 0);
    EXPECT_EQ(sem, nullptr);
    // Level 7 is logged as a mismatch line that carries the formatted module, function, line
    // number and text. An empty module name is refused outright.
    t.log(&ext, 7, "MOD", "Fn", 3, "odd level");
    t.log(&ext, 0, "", "Fn", 3, "no module");
    logs = rec.Logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "level not match M:MOD-F:Fn-L:3:odd level\n"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "module name or function name or logCtx invalid"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "sem perm not match 661"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "pSem is NULL"), logs.end());
}

// A software stand-in for a hardware key manager: the "hardware key" lives
// in the handle block; data is XORed with it.
struct FakeHw {
    // Names of the callbacks in call order, so tests can check which came first and which came
    // last.
    std::vector<std::string> calls;
    void *param = nullptr;
    // Set when any callback sees a parameter other than param. Nothing shown clears it, so one
    // stray call fails the final check.
    bool badParam = false;
};
FakeHw gHw;

void Seen(void *param, const char *name)
{
    gHw.calls.emplace_back(name);
    gHw.badParam = gHw.badParam || param != gHw.param;
}

int64_t HwInit(void *p, uint64_t, uint32_t)
{
    Seen(p, "init");
    return 0;
}
int64_t HwUninit(void *p)
{
    Seen(p, "uninit");
    return 0;
}
int64_t HwPersistLen(void *p, uint32_t *len)
{
    Seen(p, "persistlen");
    *len = 16;
    return 0;
}
// Makes a 16-byte root of the bytes 0xa0 to 0xaf. It returns the root as persistent data and keeps
// a heap copy as the handle, which HwFree releases.
int64_t HwNewRoot(void *p, uint8_t *data, uint32_t *len, void **handle)
{
    Seen(p, "newroot");
    for (uint32_t i = 0; i < 16; ++i) {
        data[i] = static_cast<uint8_t>(0xa0 + i);
    }
    *len = 16;
    *handle = malloc(16);
    memcpy(*handle, data, 16);
    return 0;
}
// Accepts only the 16 bytes that HwPersistLen announces; any other length fails with 1 and gives
// no handle.
int64_t HwLoadRoot(void *p, const uint8_t *data, uint32_t len, void **handle)
{
    Seen(p, "loadroot");
    if (len != 16) {
        return 1;
    }
    *handle = malloc(16);
    memcpy(*handle, data, 16);
    return 0;
}
// Returns a 4-byte heap buffer, which HwXor frees when the buffer is passed back to it.
int64_t HwExtra(void *p, uint8_t **data, uint32_t *len)
{
    Seen(p, "extra");
    *data = static_cast<uint8_t *>(malloc(4));
    *len = 4;
    return 0;
}
// XOR keeps the length, so the ciphertext is exactly as long as the plaintext.
int64_t HwCipherLen(void *p, uint32_t plain, uint32_t *cipher)
{
    Seen(p, "cipherlen");
    *cipher = plain;
    return 0;
}
// Serves both directions, because XOR with the same key bytes undoes itself. Byte i uses handle
// byte i % 16, so i = 16 reuses handle[0]. An output buffer shorter than the input fails with 1
// before anything is written.
int64_t HwXor(void *p, void *handle, uint8_t *extra, uint32_t, KeHwBuffs *b)
{
    Seen(p, "xor");
    free(extra);
    if (*b->outLen < b->inLen) {
        return 1;
    }
    for (uint32_t i = 0; i < b->inLen; ++i) {
        b->out[i] = b->in[i] ^ static_cast<uint8_t *>(handle)[i % 16];
    }
    *b->outLen = b->inLen;
    return 0;
}
int64_t HwFree(void *p, void *handle)
{
    Seen(p, "free");
    free(handle);
    return 0;
}

TEST(KeHardware, StoreWrappedThroughTheInstalledTable)
{
    TempDir dir;
    // Slot 3, unlike slots 0 and 2 used by the fixtures.
    uint32_t semKey = SemKeyFor(3);
    // Before a full table is installed, the persistent-length query gives 3008, and a record
    // without parameters gives 1007. A table missing one callback is refused, and a refused
    // partial table leaves an installed full table in place. The first hardware start calls init
    // first and makes a new root; finalising ends with uninit. The second start loads that root
    // and decrypts the earlier text. Starting the same store without hardware fails and leaves ctx
    // null.
    KE_IN_CHILD({
        // Before installation, and for a record without parameters.
        gHw.param = &gHw;
        YeltCallbacks t;
        FillCallbackTable(2, 0, true, &t);
        KeCbParam cb{nullptr, nullptr, &gHw};
        ryx::keymgmt::KeExtRecord ext{2, 0600, 0, &cb};
        uint32_t len = 0;
        KCHECK_EQ(t.hwGetPersistentDataLen(&ext, &len), 3008);
        ryx::keymgmt::KeExtRecord bare{2, 0600, 0, nullptr};
        KCHECK_EQ(t.hwGetPersistentDataLen(&bare, &len), 1007);
        KCHECK_EQ(KeSetHwCallBackEx(nullptr), 3008);
        KeHwCallBack table{HwXor,     HwXor,  HwCipherLen, HwExtra, HwPersistLen, HwLoadRoot,
                           HwNewRoot, HwInit, HwFree,      HwFree,  HwExtra,      HwUninit};
        KeHwCallBack partial = table;
        partial.hwGetDecExtraData = nullptr;
        KCHECK_EQ(KeSetHwCallBackEx(&partial), 3008);
        KCHECK_EQ(t.hwGetPersistentDataLen(&ext, &len), 3008);  // nothing installed
        KCHECK_EQ(KeSetHwCallBackEx(&table), 0);
        KCHECK_EQ(KeSetHwCallBackEx(&partial), 3008);
        KCHECK_EQ(t.hwGetPersistentDataLen(&ext, &len), 0);
        KCHECK_EQ(len, 16);

        gHw.calls.clear();
        KeInitConfigEx ex{};
        ex.enableHw = 1;
        ex.cbParam = &cb;
        ex.config = MakeConfig(dir / "hw/p.ksf", dir / "hw/s.ksf", semKey);
        KeContext *ctx = nullptr;
        KCHECK_EQ(KeInitializeEx(&ex, &ctx), 0);
        KCHECK(gHw.calls.front() == "init");
        KCHECK(std::find(gHw.calls.begin(), gHw.calls.end(), "newroot") != gHw.calls.end());
        KCHECK_EQ(KeActiveNewKeyEx(ctx, 1), 0);
        char *c = nullptr;
        uint32_t n = 0;
        KCHECK_EQ(KeEncryptByDomainEx(ctx, 1, reinterpret_cast<const uint8_t *>("hw"), 2, &c, &n), 0);
        std::string text(c, n);
        free(c);
        KCHECK_EQ(KeFinalizeEx(&ctx), 0);
        KCHECK(gHw.calls.back() == "uninit");
        KCHECK(!gHw.badParam);

        gHw.calls.clear();
        KCHECK_EQ(KeInitializeEx(&ex, &ctx), 0);
        KCHECK(std::find(gHw.calls.begin(), gHw.calls.end(), "loadroot") != gHw.calls.end());
        uint8_t *p = nullptr;
        int32_t pl = 0;
        KCHECK_EQ(KeDecryptByDomainEx(ctx, 1, text.c_str(), static_cast<int32_t>(text.size()), &p, &pl), 0);
        KCHECK(std::string(reinterpret_cast<char *>(p), pl) == "hw");
        free(p);
        KCHECK_EQ(KeFinalizeEx(&ctx), 0);

        ex.enableHw = 0;
        KCHECK(KeInitializeEx(&ex, &ctx) != 0);
        KCHECK(ctx == nullptr);
    });
    // Removes the semaphore the hardware contexts used, since this test has no fixture TearDown to
    // do it.
    KeDeleteSemInternal(static_cast<int>(semKey), 0660);
}

}  // namespace
