// Keytab parsing and choice over written bytes, then the in-memory keytab
// and cache against the test KDC.
#include <krb5/krb5.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kdc_env.h"
#include "security/kerberos/kerberos_context.h"
#include "support/keytab_writer.h"

namespace {

using ryx::security::KerberosAuthenticationAPI;
using ryx::security::KerberosContext;
using ryx::security::KeytabValue;
using ryx::test::KeytabRecord;
using ryx::test::KeytabWriter;

// The same in-memory keytab and cache names serve every case.
constexpr const char *KT_NAME = "MEMORY:RYXSecurityKTName";
constexpr const char *CC_NAME = "MEMORY:RYXSecurityCCName";

// Keytab bytes in a heap block of exactly their size, so a read past the
// end trips AddressSanitizer.
class ExactBytes {
public:
    // An empty input still gets a 1-byte block, so the pointer is usable while the length stays 0.
    explicit ExactBytes(const std::vector<uint8_t> &bytes)
        : mData(static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()))), mLength(bytes.size())
    {
        if (!bytes.empty()) {
            memcpy(mData, bytes.data(), bytes.size());
        }
    }
    ~ExactBytes() { free(mData); }
    KeytabValue Value() const { return KeytabValue{mData, static_cast<uint32_t>(mLength)}; }

private:
    uint8_t *mData;
    size_t mLength;
};

// Holds the binding for the case.
class KerberosBindingHold : public testing::Test {
protected:
    // If the assertion fails, SetUp returns before mHeld is set, so TearDown never uninitializes a
    // binding it did not take.
    void SetUp() override
    {
        std::string text;
        ASSERT_EQ(KerberosAuthenticationAPI::Initialize(text), 0) << text;
        mHeld = true;
    }
    void TearDown() override
    {
        if (mHeld) {
            KerberosAuthenticationAPI::Uninitialize();
        }
    }
    bool mHeld = false;
};

KeytabRecord Record(const std::string &component, uint8_t vno, uint32_t timestamp = 1000, int16_t enctype = 18,
                    uint8_t keyByte = 0)
{
    KeytabRecord record;
    record.realm = "R.TEST";
    record.components = {component, "node"};
    record.vno = vno;
    record.timestamp = timestamp;
    record.enctype = enctype;
    record.key = std::vector<uint8_t>(16, keyByte != 0 ? keyByte : vno);
    return record;
}

KeytabRecord Mine(uint8_t vno, uint32_t timestamp = 1000, int16_t enctype = 18, uint8_t keyByte = 0)
{
    return Record("svc", vno, timestamp, enctype, keyByte);
}

struct GetEntryCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int code;
    const char *message;
    krb5_kvno vno;         // chosen version when code is 0
    krb5_enctype enctype;  // chosen type when code is 0
    uint8_t keyByte;       // first key byte of the chosen entry
};

// Lets gtest print a case as its name instead of its raw bytes.
void PrintTo(const GetEntryCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<GetEntryCase> GetEntryCases()
{
    // The expected key byte defaults to the version, matching Record's fill, so most ok cases need
    // only the chosen version.
    auto ok = [](const char *name, const KeytabWriter &w, krb5_kvno vno, krb5_enctype type = 18, uint8_t keyByte = 0) {
        return GetEntryCase{
            name, w.Bytes(), 0, "GetEntry succeed", vno, type, keyByte != 0 ? keyByte : static_cast<uint8_t>(vno)};
    };
    auto fails = [](const char *name, const std::vector<uint8_t> &bytes, const char *message) {
        return GetEntryCase{name, bytes, 1, message, 0, 0, 0};
    };
    KeytabRecord vno32Zero = Mine(7);
    vno32Zero.vno32 = 0;
    // The 8-bit version is 44 but vno32 is 300, with key byte 9. Expecting 300 and byte 9 over
    // Mine(250) shows the 32-bit field decides.
    KeytabRecord vno32Big = Mine(44, 1000, 18, 9);
    vno32Big.vno32 = 300;
    KeytabRecord padded = Mine(6);
    padded.extraBytes = 9;
    KeytabRecord otherNameType = Mine(3);
    otherNameType.nameType = 3;
    KeytabRecord beyondEnd = Mine(5);
    // The record claims 0x7fffffff bytes, far past the buffer's end.
    beyondEnd.sizeOverride = 0x7fffffff;
    KeytabRecord emptyKey = Mine(8);
    emptyKey.key.clear();
    // With versions 255 at time 1000 and 1 at time 2000, version 1 is expected, and it also wins
    // at equal times. Both orders of 3 and 4 give 4, so input order does not decide.
    return {
        ok("versions3then4", KeytabWriter().Add(Mine(3)).Add(Mine(4)), 4),
        ok("versions4then3", KeytabWriter().Add(Mine(4)).Add(Mine(3)), 4),
        ok("wrappedVersionNewer", KeytabWriter().Add(Mine(255, 1000)).Add(Mine(1, 2000)), 1),
        ok("wrappedVersionSameTime", KeytabWriter().Add(Mine(1, 1000)).Add(Mine(255, 1000)), 1),
        ok("firstOfTwoEncryptionTypes", KeytabWriter().Add(Mine(2, 1000, 18, 0x11)).Add(Mine(2, 1000, 17, 0x22)), 2, 18,
           0x11),
        ok("otherPrincipalsAndHolesSkipped",
           KeytabWriter().Add(Record("other", 9)).Hole(7).Add(Mine(2)).Hole(3).Add(Record("svc2", 9)), 2),
        ok("nameTypeNotCompared", KeytabWriter().Add(otherNameType), 3),
        ok("formatVersionIgnored", KeytabWriter(0xffff).Add(Mine(2)), 2),
        ok("vno32ZeroKeeps8Bit", KeytabWriter().Add(vno32Zero), 7),
        ok("vno32Replaces8Bit", KeytabWriter().Add(Mine(250)).Add(vno32Big), 300, 18, 9),
        ok("paddingInsideRecordSkipped", KeytabWriter().Add(padded).Add(Mine(4)), 6),
        ok("truncatedLastRecord", KeytabWriter().Add(Mine(2)).Add(Mine(9)).Truncate(5), 2),
        ok("mostNegativeSizeEndsScan", KeytabWriter().Add(Mine(2)).RawU32(0x80000000u).Add(Mine(9)), 2),
        ok("sizeBeyondEndEndsScan", KeytabWriter().Add(Mine(2)).Add(beyondEnd), 2),
        ok("holeBeyondEndEndsScan", KeytabWriter().Add(Mine(2)).RawU32(0xffffff00u), 2),
        ok("zeroSizeEndsScan", KeytabWriter().Add(Mine(2)).RawU32(0).Add(Mine(9)), 2),
        ok("emptyKeyEndsScan", KeytabWriter().Add(Mine(2)).Add(emptyKey).Add(Mine(9)), 2),
        fails("empty", {}, "read ktVNo error"),
        fails("oneByte", {5}, "read ktVNo error"),
        fails("onlyFormatVersion", {5, 2}, "GetEntry Failed"),
        fails("noEntryOfPrincipal", KeytabWriter().Add(Record("other", 3)).Bytes(), "GetEntry Failed"),
        fails("garbage", {5, 2, 0, 0, 0, 40, 0xff, 0xff, 0xff}, "GetEntry Failed"),
    };
}

class KeytabChoiceTest : public KerberosBindingHold, public testing::WithParamInterface<GetEntryCase> {};

TEST_P(KeytabChoiceTest, ChoosesNewestEntryOfPrincipal)
{
    const auto &c = GetParam();
    KerberosContext context;
    ASSERT_EQ(context.KerberosInit("svc/node@R.TEST").code, 0);
    ExactBytes bytes(c.bytes);
    krb5_keytab_entry entry;
    // Zeroing the entry lets the failure branch check that no principal was filled in.
    memset(&entry, 0, sizeof(entry));
    auto result = context.KerberosGetEntry(bytes.Value(), 0, 0, &entry);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    if (c.code == 0) {
        ASSERT_NE(entry.principal, nullptr);
        EXPECT_EQ(entry.magic, KV5M_KEYTAB_ENTRY);
        EXPECT_EQ(entry.principal->magic, KV5M_PRINCIPAL);
        EXPECT_EQ(entry.key.magic, KV5M_KEYBLOCK);
        EXPECT_EQ(std::string(entry.principal->realm.data), "R.TEST");
        EXPECT_EQ(entry.vno, c.vno);
        EXPECT_EQ(entry.key.enctype, c.enctype);
        ASSERT_EQ(entry.key.length, 16u);
        EXPECT_EQ(entry.key.contents[0], c.keyByte);
        // The entry's contents are released through the library's own free routine.
        KerberosAuthenticationAPI::krb5KTFreeEntryAPI(context.LibraryContext(), &entry);
    } else {
        EXPECT_EQ(entry.principal, nullptr);
    }
    context.KerberosUninit();
}

// Case names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Keytabs, KeytabChoiceTest, testing::ValuesIn(GetEntryCases()),
                         [](const testing::TestParamInfo<GetEntryCase> &info) { return std::string(info.param.name); });

// With versions 2 and 250 and equal timestamps, 2 counts as more recent. Once a's timestamp is the
// older 5, it does not. The last check expects 0x80000000 to count as after 1, which holds only if
// timestamps compare as unsigned.
TEST(KeytabRecencyTest, WrapRuleAndUnsignedTimestamps)
{
    krb5_keytab_entry a{};
    krb5_keytab_entry b{};
    a.vno = 2;
    b.vno = 250;
    a.timestamp = 10;
    b.timestamp = 10;
    EXPECT_TRUE(KerberosContext::KerberosMoreRecent(&a, &b));
    a.timestamp = 5;  // older low version: no wrap, plain comparison
    EXPECT_FALSE(KerberosContext::KerberosMoreRecent(&a, &b));
    EXPECT_TRUE(KerberosContext::KerberosTSAfter(static_cast<krb5_timestamp>(0x80000000u), 1));
}

// A keytab lacking svc/node gives code 1 and leaves the context empty. A principal that cannot be
// parsed fails earlier with the parse message, also leaving it empty.
TEST_F(KerberosBindingHold, InitKeytabWithoutEntryLeavesContextEmpty)
{
    KerberosContext context;
    ExactBytes bytes(KeytabWriter().Add(Record("other", 3)).Bytes());
    auto result = context.KerberosInitKeytab(bytes.Value(), "svc/node@R.TEST", KT_NAME);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "GetEntry Failed");
    EXPECT_TRUE(context.IsEmpty());
    auto parse = context.KerberosInitKeytab(bytes.Value(), "@@bad@@", KT_NAME);
    EXPECT_EQ(parse.message, "krb5_parse_name could not parse principal");
    EXPECT_TRUE(context.IsEmpty());
}

// The variable is pointed elsewhere first, so the check proves ResetEnv rewrote it.
TEST_F(KerberosBindingHold, ResetEnvPointsTheKeytabVariableBack)
{
    KerberosContext context;
    setenv("KRB5_KTNAME", "FILE:/elsewhere.keytab", 1);
    auto result = context.ResetEnv(KT_NAME);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.message, "reset success");
    EXPECT_EQ(ryx::test::EnvOr("KRB5_KTNAME"), KT_NAME);
}

// ---- against the test KDC ----

// Entries of the in-memory keytab, read through the library directly.
std::vector<std::pair<krb5_kvno, krb5_enctype>> MemoryKeytabEntries(const char *name)
{
    // Any failure gives an empty list. Only version and type are kept, and each entry's contents
    // are freed right after.
    std::vector<std::pair<krb5_kvno, krb5_enctype>> entries;
    krb5_context ctx = nullptr;
    if (krb5_init_context(&ctx) != 0) {
        return entries;
    }
    krb5_keytab kt = nullptr;
    krb5_kt_cursor cursor;
    if (krb5_kt_resolve(ctx, name, &kt) == 0 && krb5_kt_start_seq_get(ctx, kt, &cursor) == 0) {
        krb5_keytab_entry entry;
        while (krb5_kt_next_entry(ctx, kt, &entry, &cursor) == 0) {
            entries.emplace_back(entry.vno, entry.key.enctype);
            krb5_free_keytab_entry_contents(ctx, &entry);
        }
        krb5_kt_end_seq_get(ctx, kt, &cursor);
    }
    if (kt != nullptr) {
        krb5_kt_close(ctx, kt);
    }
    krb5_free_context(ctx);
    return entries;
}

// Principal of the cache and whether it holds a ticket-granting ticket.
std::pair<std::string, bool> CacheContents(const char *name)
{
    // Stays empty and false if the cache cannot be resolved or has no principal.
    std::pair<std::string, bool> found{"", false};
    krb5_context ctx = nullptr;
    if (krb5_init_context(&ctx) != 0) {
        return found;
    }
    krb5_ccache cc = nullptr;
    krb5_principal principal = nullptr;
    if (krb5_cc_resolve(ctx, name, &cc) == 0 && krb5_cc_get_principal(ctx, cc, &principal) == 0) {
        char *text = nullptr;
        if (krb5_unparse_name(ctx, principal, &text) == 0) {
            found.first = text;
            krb5_free_unparsed_name(ctx, text);
        }
        krb5_cc_cursor cursor;
        krb5_creds creds;
        if (krb5_cc_start_seq_get(ctx, cc, &cursor) == 0) {
            while (krb5_cc_next_cred(ctx, cc, &cursor, &creds) == 0) {
                // A ticket-granting ticket is taken as a two-component server name whose first
                // component starts with the 6 bytes "krbtgt".
                if (creds.server->length == 2 && std::string(creds.server->data[0].data, 6) == "krbtgt") {
                    found.second = true;
                }
                krb5_free_cred_contents(ctx, &creds);
            }
            krb5_cc_end_seq_get(ctx, cc, &cursor);
        }
        krb5_free_principal(ctx, principal);
    }
    if (cc != nullptr) {
        krb5_cc_close(ctx, cc);
    }
    krb5_free_context(ctx);
    return found;
}

// The server keytab without its newest key generation.
std::vector<uint8_t> WithoutNewestGeneration(const std::string &path)
{
    // Reads every entry of the file keytab, including its 32-bit version, and tracks the highest
    // version. It then writes back only entries of other versions; with generations 2 and 3, just
    // the version 2 entries remain.
    KeytabWriter writer;
    krb5_context ctx = nullptr;
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(krb5_init_context(&ctx), 0);
    krb5_keytab kt = nullptr;
    krb5_kt_cursor cursor;
    std::vector<KeytabRecord> records;
    krb5_kvno newest = 0;
    if (krb5_kt_resolve(ctx, ("FILE:" + path).c_str(), &kt) == 0 && krb5_kt_start_seq_get(ctx, kt, &cursor) == 0) {
        krb5_keytab_entry entry;
        while (krb5_kt_next_entry(ctx, kt, &entry, &cursor) == 0) {
            KeytabRecord record;
            record.realm.assign(entry.principal->realm.data, entry.principal->realm.length);
            for (krb5_int32 i = 0; i < entry.principal->length; ++i) {
                record.components.emplace_back(entry.principal->data[i].data, entry.principal->data[i].length);
            }
            record.nameType = static_cast<uint32_t>(entry.principal->type);
            record.timestamp = static_cast<uint32_t>(entry.timestamp);
            record.vno = static_cast<uint8_t>(entry.vno);
            record.vno32 = entry.vno;
            record.enctype = static_cast<int16_t>(entry.key.enctype);
            record.key.assign(entry.key.contents, entry.key.contents + entry.key.length);
            newest = std::max(newest, entry.vno);
            records.push_back(record);
            krb5_free_keytab_entry_contents(ctx, &entry);
        }
        krb5_kt_end_seq_get(ctx, kt, &cursor);
        krb5_kt_close(ctx, kt);
    }
    krb5_free_context(ctx);
    for (const auto &record : records) {
        if (record.vno32 != newest) {
            writer.Add(record);
        }
    }
    return writer.Bytes();
}

TEST_F(KerberosBindingHold, InitCCacheKeepsOnlyTheNewestEntryAndTheTicket)
{
    // Checks that need the test KDC must not run without one.
    RYX_REQUIRE_KDC();
    ryx::test::Kdc kdc;
    std::vector<uint8_t> keytab = kdc.server.Keytab();
    ASSERT_FALSE(keytab.empty());
    {
        KerberosContext context;
        auto result = context.KerberosInitCCache(KeytabValue{keytab.data(), static_cast<uint32_t>(keytab.size())},
                                                 kdc.server.principal.c_str(), KT_NAME, CC_NAME);
        ASSERT_EQ(result.code, 0) << result.message;
        EXPECT_EQ(result.message, "KerberosInitCcache Succeed");
        EXPECT_EQ(ryx::test::EnvOr("KRB5_KTNAME"), KT_NAME);
        EXPECT_EQ(ryx::test::EnvOr("KRB5CCNAME"), CC_NAME);
        // Two generations of two types each: exactly the newest, first type.
        auto entries = MemoryKeytabEntries(KT_NAME);
        ASSERT_EQ(entries.size(), 1u);
        // The newest generation is 3, and only its first type is kept.
        EXPECT_EQ(entries[0].first, 3u);
        EXPECT_EQ(entries[0].second, ENCTYPE_AES256_CTS_HMAC_SHA1_96);

        auto destroyed = context.KerberosDestroyCCache();
        EXPECT_EQ(destroyed.message, "KerberosDestroyCcache succeed");
        EXPECT_TRUE(context.IsEmpty());
        EXPECT_EQ(context.CacheHandle(), nullptr);
    }
    // After the context is gone, the environment variable and the cache it logged into remain,
    // while the in-memory keytab is emptied.
    EXPECT_EQ(ryx::test::EnvOr("KRB5CCNAME"), CC_NAME);
    auto cache = CacheContents(CC_NAME);
    EXPECT_EQ(cache.first, kdc.server.principal);
    EXPECT_TRUE(cache.second);
    EXPECT_TRUE(MemoryKeytabEntries(KT_NAME).empty());
}

TEST_F(KerberosBindingHold, LoginWithAnOldKeyGenerationFails)
{
    RYX_REQUIRE_KDC();
    ryx::test::Kdc kdc;
    // Without the newest generation, the keytab holds only keys older than the ones the KDC
    // expects.
    std::vector<uint8_t> keytab = WithoutNewestGeneration(kdc.server.keytabPath);
    ASSERT_FALSE(keytab.empty());
    KerberosContext context;
    auto result = context.KerberosInitCCache(KeytabValue{keytab.data(), static_cast<uint32_t>(keytab.size())},
                                             kdc.server.principal.c_str(), KT_NAME, CC_NAME);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "unable to login from keytab");
    // A failed login leaves nothing behind: no context state, no cache handle and no in-memory
    // keytab entries.
    EXPECT_TRUE(context.IsEmpty());
    EXPECT_EQ(context.CacheHandle(), nullptr);
    EXPECT_TRUE(MemoryKeytabEntries(KT_NAME).empty());
}

}  // namespace
