// Operations of both APIs, run once through the process-wide functions and
// once through the Ex functions, each in a child process of its own.
#include <openssl/crypto.h>

#include <fstream>
#include <cctype>
#include <sstream>
#include <string>

#include "keymgmt/ke_internal.h"
#include "support/temp_dir.h"
#include "tests/keymgmt/ke_test_util.h"

namespace {

using namespace ryx::test::ke;
using ryx::test::TempDir;

// One call surface over both APIs: ctx null means the process-wide one.
struct Api {
    // Filled in by KeInitializeEx; the caller-held test expects it to be null again after the last
    // Fin.
    KeContext *ctx = nullptr;
    Recorder rec;

    // Uses KeInitialize only for the process-wide run; otherwise it wires the recorder in as both
    // callback parameters and lets KeInitializeEx write the new context into ctx.
    uint32_t Init(const KeInitConfig &cfg)
    {
        if (ctx == nullptr && !held) {
            return KeInitialize(&cfg);
        }
        KeCbParam cb{&rec, &rec, nullptr};
        KeInitConfigEx ex{};
        ex.cbParam = &cb;
        ex.config = cfg;
        return KeInitializeEx(&ex, &ctx);
    }
    // Must be called with the same held value as Init, because it picks between KeFinalizeEx and
    // KeFinalize.
    uint32_t Fin() { return held ? KeFinalizeEx(&ctx) : KeFinalize(); }
    bool held = false;

// Picks the Ex variant with the context as first argument when held is set, otherwise the
// process-wide function. It reads whatever held and ctx are in scope, so inside RunOperations it
// uses the local ctx, not api.ctx. The ## before __VA_ARGS__ drops the comma when there are no
// arguments, as for KeRefreshMkMask.
#define KE_BOTH(name, ...) (held ? name##Ex(ctx, ##__VA_ARGS__) : name(__VA_ARGS__))
    uint32_t ActiveNewKey(uint32_t d)
    {
        return KE_BOTH(KeActiveNewKey, d);
    }
    uint32_t MaxId(uint32_t d)
    {
        // The 999 preset only matters if the call leaves id unwritten; the check on the return
        // code comes first.
        uint32_t id = 999;
        KCHECK_EQ(KE_BOTH(KeGetMaxMkID, d, &id), 0);
        return id;
    }
    std::string Encrypt(uint32_t d, const std::string &p)
    {
        char *c = nullptr;
        uint32_t n = 0;
        KCHECK_EQ(KE_BOTH(KeEncryptByDomain, d, reinterpret_cast<const uint8_t *>(p.data()),
                          static_cast<int32_t>(p.size()), &c, &n),
                  0);
        // Copies the n returned bytes before freeing the library buffer, so the string owns its
        // data.
        std::string out(c, n);
        free(c);
        return out;
    }
    uint32_t Decrypt(uint32_t d, const std::string &c, std::string *p)
    {
        // Passes a null context for the process-wide run so DecryptText can choose the matching
        // API.
        return DecryptText(held ? ctx : nullptr, d, c, p);
    }
};

// Runs the whole sequence against three stores in turn: the main store, a second one filled from a
// master-key file, and a third filled from a one-domain export. All paths are under a per-tag
// subdirectory so the two API runs never share files.
void RunOperations(Api &api, const TempDir &dir, uint32_t semKey, bool held)
{
    api.held = held;
    std::string tag = held ? "ex" : "global";
    KeInitConfig cfg = MakeConfig(dir / (tag + "/p.ksf"), dir / (tag + "/s.ksf"), semKey);
    KCHECK_EQ(api.Init(cfg), 0);
    // KE_BOTH reads this local, so it has to be refreshed after every Init that makes a new
    // context.
    KeContext *ctx = api.ctx;

    // New keys: id 1 on an empty domain; after a registered id 7, id 8.
    KCHECK_EQ(api.MaxId(1), 0);
    KCHECK_EQ(api.ActiveNewKey(1), 0);
    KCHECK_EQ(api.MaxId(1), 1);
    // 112 bytes is the longest key the registration checks below accept; 113 is rejected.
    uint8_t raw[112];
    for (size_t i = 0; i < sizeof(raw); ++i) {
        raw[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // Registering id 7 makes the next activation use 8 (max id plus one) rather than 2.
    KCHECK_EQ(KE_BOTH(KeRegisterByteKey, 1, 7, raw, 32), 0);
    KCHECK_EQ(api.ActiveNewKey(1), 0);
    KCHECK_EQ(api.MaxId(1), 8);
    uint8_t status = 9;
    KCHECK_EQ(KE_BOTH(KeGetMkStatus, 1, 8, &status), 0);
    KCHECK_EQ(status, 1);
    KCHECK_EQ(KE_BOTH(KeGetMkStatus, 1, 7, &status), 0);
    KCHECK_EQ(status, 0);
    KCHECK_EQ(KE_BOTH(KeIsExistMkID, 1, 6), KE_RET_KEY_NOT_EXIST);
    // A null status pointer is rejected with 1004 even though the key exists.
    KCHECK_EQ(KE_BOTH(KeGetMkStatus, 1, 7, nullptr), 1004);

    // Registration limits.
    KCHECK_EQ(KE_BOTH(KeRegisterByteKey, 1, 20, raw, 113), 3001);
    KCHECK_EQ(KE_BOTH(KeRegisterByteKey, 1, 20, raw, 0), 1004);
    KCHECK_EQ(KE_BOTH(KeRegisterByteKey, 1, 20, raw, 112), 0);
    KCHECK_EQ(KE_BOTH(KeRegisterByteKey, 9, 0, raw, 16), KE_RET_KEY_NOT_EXIST);  // no such domain
    char *b64 = nullptr;
    uint32_t b64Len = 0;
    // Register it in domain 2 as id 0, then read it back below in text form.
    uint32_t keyLen = 24;
    KCHECK_EQ(KE_BOTH(KeGenSecKey, keyLen, &b64, &b64Len), 0);
    KCHECK_EQ(KE_BOTH(KeRegisterKey, 2, 0, b64, static_cast<int32_t>(b64Len)), 0);

    // Reading keys back: id 0 is the active key; base64 text is NUL-terminated.
    uint8_t *key = nullptr;
    uint32_t len = 0;
    // With the last argument 1 the key comes back as NUL-terminated base64 text equal to what
    // KeGenSecKey produced; with 0, as in the next lookup, it comes back as raw bytes.
    KCHECK_EQ(KE_BOTH(KeGetKeyByID, 2, 0, &key, &len, 1), 0);
    KCHECK(std::string(reinterpret_cast<char *>(key)) == std::string(b64, b64Len));
    KCHECK_EQ(len, b64Len);
    free(key);
    free(b64);
    KCHECK_EQ(KE_BOTH(KeGetKeyByID, 1, 7, &key, &len, 0), 0);
    KCHECK_EQ(len, 32);
    KCHECK(memcmp(key, raw, 32) == 0);
    // Wipes the copy of the raw key before releasing it.
    OPENSSL_cleanse(key, len);
    free(key);
    KCHECK_EQ(KE_BOTH(KeGetKeyByID, 1, 0, nullptr, &len, 0), 1004);

    // Random keys.
    const struct {
        uint32_t in;
        uint32_t rc;
        uint32_t out;
    } lengths[] = {{0, 0, 32}, {15, 3001, 15}, {113, 3001, 113}, {16, 0, 16}, {112, 0, 112}};
    for (const auto &l : lengths) {
        uint32_t n = l.in;
        uint8_t *k = nullptr;
        KCHECK_EQ(KE_BOTH(KeGenSecByteKey, &n, &k), l.rc);
        KCHECK_EQ(n, l.out);
        free(k);
    }

    // Encryption edge cases.
    std::string plain;
    // An empty plaintext still yields a ciphertext that decrypts back to an empty string.
    std::string empty = api.Encrypt(1, "");
    KCHECK_EQ(api.Decrypt(1, empty, &plain), 0);
    KCHECK(plain.empty());
    char *c = nullptr;
    uint32_t cl = 0;
    KCHECK_EQ(KE_BOTH(KeEncryptByDomain, 1, raw, -1, &c, &cl), 1004);
    uint8_t *p = nullptr;
    int32_t pl = 0;
    // Two base64 characters with no padding give return code 1, the same code the base64 test
    // expects for this text.
    KCHECK_EQ(KE_BOTH(KeDecryptByDomain, 1, "QQ", 2, &p, &pl), 1);
    KCHECK_EQ(KE_BOTH(KeDecryptByDomain, 1, nullptr, 0, &p, &pl), 1004);
    KCHECK_EQ(KE_BOTH(KeEncryptByDomain, 3, raw, 4, &c, &cl), KE_RET_KEY_NOT_EXIST);  // domain without keys
    uint32_t cipherLen = 0;
    KCHECK_EQ(KE_BOTH(KeGetCipherDataLen, 10, &cipherLen), 0);
    KCHECK(cipherLen > 10);
    // The length parameter is signed, so -1 reaches the check and is rejected with 1004.
    KCHECK_EQ(KE_BOTH(KeGetCipherDataLen, -1, &cipherLen), 1004);

    // Re-encryption follows the domain's current key.
    std::string old = api.Encrypt(1, "rotating");
    KCHECK_EQ(api.ActiveNewKey(1), 0);
    char *fresh = nullptr;
    uint32_t freshLen = 0;
    KCHECK_EQ(KE_BOTH(KeReEncryptByDomain, 1, old.c_str(), static_cast<int32_t>(old.size()), &fresh, &freshLen), 0);
    KCHECK_EQ(api.Decrypt(1, std::string(fresh, freshLen), &plain), 0);
    KCHECK(plain == "rotating");
    free(fresh);

    // HMAC of both versions.
    const uint8_t data[] = "mac me";
    for (int v = 1; v <= 2; ++v) {
        char *mac = nullptr;
        uint64_t macLen = 0;
        KCHECK_EQ(v == 1 ? KE_BOTH(KeHmacByDomain, 1, data, 6, &mac, &macLen)
                         : KE_BOTH(KeHmacByDomainV2, 1, data, 6, &mac, &macLen),
                  0);
        // The MAC is returned as NUL-terminated text, and macLen counts its characters without the
        // terminator.
        KCHECK_EQ(strlen(mac), macLen);
        KCHECK_EQ(KE_BOTH(KeHmacVerifyByDomain, 1, data, 6, mac, macLen), 0);
        KCHECK_EQ(KE_BOTH(KeHmacVerifyByDomain, 1, data, 5, mac, macLen), KE_RET_MAC_MISMATCH);
        // A MAC length of 0x80000000 is rejected with 3001 before any comparison is made.
        KCHECK_EQ(KE_BOTH(KeHmacVerifyByDomain, 1, data, 6, mac, 0x80000000ull), 3001);
        free(mac);
    }
    KCHECK_EQ(KE_BOTH(KeHmacByDomain, 1, data, 6, nullptr, nullptr), 1004);

    // Passwords: ids 3076 to 3079.
    const uint8_t pwd[] = "pass word";
    // Ids 3076 to 3079 are accepted; 3080, just past the range, fails below with 2008.
    for (uint32_t id = 3076; id <= 3079; ++id) {
        char *prot = nullptr;
        int32_t protLen = 0;
        KCHECK_EQ(KE_BOTH(KeProtectPwd, id, 20, pwd, 9, &prot, &protLen), 0);
        KCHECK_EQ(KE_BOTH(KeVerifyPwd, pwd, 9, prot, static_cast<uint32_t>(protLen)), 0);
        // Dropping the last password byte must turn a match into KE_RET_MAC_MISMATCH.
        KCHECK_EQ(KE_BOTH(KeVerifyPwd, pwd, 8, prot, static_cast<uint32_t>(protLen)), KE_RET_MAC_MISMATCH);
        free(prot);
    }
    char *prot = nullptr;
    int32_t protLen = 0;
    KCHECK_EQ(KE_BOTH(KeProtectPwd, 3080, 20, pwd, 9, &prot, &protLen), 2008);
    KCHECK_EQ(KE_BOTH(KeProtectPwd, 3076, 20, pwd, 0, &prot, &protLen), 1004);

    // Renewal: a key with 180 days left is renewed 200 days ahead, not 1 day ahead.
    uint32_t before = api.MaxId(1);
    KCHECK_EQ(KE_BOTH(KeCheckAndUpdateMk, 1, 1), 0);
    KCHECK_EQ(api.MaxId(1), before);
    KCHECK_EQ(KE_BOTH(KeCheckAndUpdateMk, 1, 200), 0);
    KCHECK_EQ(api.MaxId(1), before + 1);

    // Status, removal and the key list.
    KCHECK_EQ(KE_BOTH(KeSetMkStatus, 1, 7, 0x102), 0);  // low byte: to be active
    KCHECK_EQ(KE_BOTH(KeGetMkStatus, 1, 7, &status), 0);
    KCHECK_EQ(status, 2);
    // Taken just before the removal so the check after it can expect exactly one fewer key.
    int32_t count = held ? KeGetMkCountEx(ctx) : KeGetMkCount();
    KCHECK_EQ(KE_BOTH(KeRemoveKeyByID, 1, 7), 0);
    KCHECK_EQ(held ? KeGetMkCountEx(ctx) : KeGetMkCount(), count - 1);
    KeMkInfo info{};
    // Index 0 of the key list is expected to belong to domain 1.
    KCHECK_EQ(KE_BOTH(KeGetMk, 0, &info), 0);
    KCHECK_EQ(info.domainId, 1);
    KCHECK_EQ(KE_BOTH(KeGetMk, 0, nullptr), 1004);
    KCHECK_EQ(KE_BOTH(KeRefreshMkMask), 0);
    KCHECK_EQ(KE_BOTH(KeUpdateRootKey), 0);
    // The ciphertext from before the rotation still decrypts, since removing id 7 and updating the
    // root key leave its key usable.
    KCHECK_EQ(api.Decrypt(1, old, &plain), 0);

    // Key-store import and export arguments.
    KeImportCfg imp{};
    // Import mode 3 is rejected with 1009 before any file is opened.
    imp.importMode = 3;
    KCHECK_EQ(KE_BOTH(KeImportKsf, &imp), 1009);
    KCHECK_EQ(KE_BOTH(KeImportKsf, nullptr), 1004);
    KCHECK_EQ(KE_BOTH(KeExportKsf, nullptr), 1004);

    // Master-key file and one-domain export move keys to another store.
    std::string mkFile = dir / (tag + "/keys.mkf");
    std::string ksf = dir / (tag + "/domain1.ksf");
    // Gives domain 0 an active key so the master-key file carries more than one domain.
    KCHECK_EQ(api.ActiveNewKey(0), 0);
    std::string d0 = api.Encrypt(0, "domain zero");
    KCHECK_EQ(KE_BOTH(KeExportMkFile, mkFile.c_str(), pwd, 9), 0);
    KeExportCfg exp{};
    snprintf(exp.exportKsfName, sizeof(exp.exportKsfName), "%s", ksf.c_str());
    exp.domainId = 1;
    KCHECK_EQ(KE_BOTH(KeExportKsf, &exp), 0);
    // Finalizes before the next Init so the second store is opened on a fresh context.
    KCHECK_EQ(api.Fin(), 0);

    KeInitConfig other = MakeConfig(dir / (tag + "/o/p.ksf"), dir / (tag + "/o/s.ksf"), semKey);
    KCHECK_EQ(api.Init(other), 0);
    ctx = api.ctx;
    // The new store starts with no keys, so the old ciphertext fails until the master-key file is
    // imported.
    KCHECK_EQ(api.Decrypt(1, old, &plain), KE_RET_KEY_NOT_EXIST);
    // An 8-byte prefix of the export password must fail with a MAC mismatch, and leave the store
    // so that the correct password still works.
    KCHECK_EQ(KE_BOTH(KeImportMkFile, mkFile.c_str(), pwd, 8), KE_RET_MAC_MISMATCH);
    KCHECK_EQ(KE_BOTH(KeImportMkFile, mkFile.c_str(), pwd, 9), 0);
    KCHECK_EQ(api.Decrypt(1, old, &plain), 0);
    KCHECK_EQ(api.Decrypt(0, d0, &plain), 0);
    KCHECK(plain == "domain zero");
    KCHECK_EQ(api.Fin(), 0);

    KeInitConfig third = MakeConfig(dir / (tag + "/t/p.ksf"), dir / (tag + "/t/s.ksf"), semKey);
    KCHECK_EQ(api.Init(third), 0);
    ctx = api.ctx;
    snprintf(imp.importKsfName, sizeof(imp.importKsfName), "%s", ksf.c_str());
    imp.domainId = 1;
    imp.importMode = 1;
    KCHECK_EQ(KE_BOTH(KeImportKsf, &imp), 0);
    KCHECK_EQ(api.Decrypt(1, old, &plain), 0);
    KCHECK(plain == "rotating");
    // Only domain 1 was in the one-domain export, so domain 0 data stays undecryptable in this
    // store.
    KCHECK_EQ(api.Decrypt(0, d0, &plain), KE_RET_KEY_NOT_EXIST);  // only domain 1 travelled
    KCHECK_EQ(api.Fin(), 0);
}

class KeOps : public ::testing::Test {
protected:
    // Deletes the semaphore set after each test so a later test can create it again with the same
    // key.
    void TearDown() override { KeDeleteSemInternal(static_cast<int>(mSemKey), 0660); }
    TempDir mDir;
    uint32_t mSemKey = SemKeyFor(1);
};

TEST_F(KeOps, ProcessWideFunctions)
{
    // Each body runs in its own child so the process-wide state from one test never reaches
    // another.
    KE_IN_CHILD({
        Api api;
        RunOperations(api, mDir, mSemKey, false);
    });
}

TEST_F(KeOps, CallerHeldFunctions)
{
    KE_IN_CHILD({
        Api api;
        RunOperations(api, mDir, mSemKey, true);
        KCHECK(api.ctx == nullptr);
    });
}

TEST_F(KeOps, Base64EdgeCases)
{
    using ryx::keymgmt::DecodeBase64;
    using ryx::keymgmt::EncodeBase64;
    using ryx::keymgmt::GlobalTarget;
    const struct {
        const char *text;
        uint32_t rc;
        uint32_t len;
    } cases[] = {{"QQ==", 0, 1}, {"QUI=", 0, 2}, {"QUJD", 0, 3}, {"QQ", 1, 0}, {"!!!!", 1004, 0}};
    for (const auto &c : cases) {
        uint8_t *out = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(DecodeBase64(GlobalTarget(), c.text, strlen(c.text), &out, &len), c.rc) << c.text;
        EXPECT_EQ(len, c.len) << c.text;
        free(out);
    }
    std::string big(3000, '\xab');
    char *text = nullptr;
    uint32_t textLen = 0;
    ASSERT_EQ(EncodeBase64(GlobalTarget(), reinterpret_cast<const uint8_t *>(big.data()), big.size(), &text, &textLen),
              0u);
    // 3000 bytes form 1000 groups of three, each giving four characters, so 4000 with no padding.
    EXPECT_EQ(textLen, 4000u);
    EXPECT_EQ(strlen(text), 4000u);  // no line breaks
    uint8_t *back = nullptr;
    uint32_t backLen = 0;
    ASSERT_EQ(DecodeBase64(GlobalTarget(), text, textLen, &back, &backLen), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), backLen), big);
    free(text);
    free(back);
}

// Replaces every "YYYY-MM-DD hh:mm:ss" date by its shape.
std::string MaskDates(std::string line)
{
    // Each 'd' matches a digit; every other character must match exactly.
    static const char shape[] = "dddd-dd-dd dd:dd:dd";
    const size_t n = sizeof(shape) - 1;
    // The replacement has the same length as the shape, so i and the loop bound stay valid, and
    // its letters cannot match the shape again.
    for (size_t i = 0; i + n <= line.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < n && match; ++j) {
            char c = line[i + j];
            match = shape[j] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == shape[j];
        }
        if (match) {
            line.replace(i, n, "YYYY-MM-DD hh:mm:ss");
        }
    }
    return line;
}

// Dates vary; the rest of the report is fixed.
std::string Masked(const std::vector<std::string> &lines)
{
    std::string out;
    bool in = false;
    for (const auto &l : lines) {
        // The start marker is turned on before the append and the end marker turned off after it,
        // so both markers are in the output.
        if (l == "************CryptoLib Info******************") {
            in = true;
        }
        if (in) {
            out += MaskDates(l) + "\n";
        }
        if (l == "************CryptoLib Info end**************") {
            in = false;
        }
    }
    return out;
}

TEST_F(KeOps, DumpAllInfoMatchesGolden)
{
    // Builds a fixed key set: one new key in domain 0 and a 16-byte key registered as id 4 in
    // domain 2. The masked dump must then equal the golden file byte for byte.
    KE_IN_CHILD({
        InstallExCallbacks();
        KeSetLoggerLevel(3);
        Recorder rec;
        KeCbParam cb{&rec, &rec, nullptr};
        KeInitConfigEx ex{};
        ex.cbParam = &cb;
        ex.config = MakeConfig(mDir / "p.ksf", mDir / "s.ksf", mSemKey, 3, 1, 7);
        KeContext *ctx = nullptr;
        KCHECK_EQ(KeInitializeEx(&ex, &ctx), 0);
        KCHECK_EQ(KeActiveNewKeyEx(ctx, 0), 0);
        uint8_t raw[16] = {1};
        KCHECK_EQ(KeRegisterByteKeyEx(ctx, 2, 4, raw, 16), 0);
        KeDumpAllInfoEx(ctx);
        std::string got = Masked(rec.Logs());
        std::ifstream golden(KE_GOLDEN_DIR "/dump_all_info.txt");
        std::stringstream want;
        want << golden.rdbuf();
        if (got != want.str()) {
            // Prints the whole masked report so it can be compared with the golden file, then
            // exits with status 1 so the child fails.
            fprintf(stderr, "report differs:\n%s", got.c_str());
            exit(1);
        }
        KCHECK_EQ(KeFinalizeEx(&ctx), 0);
    });
}

}  // namespace
