// CRL bundles and update lists over two CAs, A and B, under the trusted
// root: summaries, comparison, building, checking and merging.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cmsvry_test_support.h"

namespace {

using cmsvry_test::Bytes;
using cmsvry_test::Material;
using cmsvry_test::Openssl;
using cmsvry_test::Text;
using Object = cmsvry_test::TrustingObject;

// Concatenates the text of each named PEM file, so one buffer carries certificates and CRLs
// together in the given order.
std::vector<uint8_t> Pem(const std::vector<std::string> &names)
{
    std::string all;
    for (const auto &name : names) {
        all += Text(name + ".pem");
    }
    return std::vector<uint8_t>(all.begin(), all.end());
}

// Appends each named DER file end to end, making one stream of several objects with no separator
// between them.
std::vector<uint8_t> Der(const std::vector<std::string> &names)
{
    std::vector<uint8_t> all;
    for (const auto &name : names) {
        auto one = Bytes(name + ".der");
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

// Reads openssl's "serial=HEX" line, takes the text between '=' and the newline, and turns the hex
// into bytes.
std::vector<uint8_t> SerialOf(const std::string &name)
{
    std::string out = Openssl("x509 -in " + name + ".pem -noout -serial");
    auto serial = cmsvry_test::Hex(out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1));
    // For example serial hex 80 becomes 00 80, the form the library returns.
    if (!serial.empty() && (serial[0] & 0x80) != 0) {
        serial.insert(serial.begin(), 0);  // DER content keeps the sign octet
    }
    return serial;
}

// Copies the serial's len bytes so they can be compared as a vector.
std::vector<uint8_t> Of(const CmsvrySerial &serial)
{
    return std::vector<uint8_t>(serial.data, serial.data + serial.len);
}

// The text after '=' is month name, day, time and year, read by strptime and turned into seconds
// as UTC by timegm; the trailing zone name is left unparsed.
int64_t CrlTime(const std::string &crl, const std::string &field)
{
    std::string out = Openssl("crl -in " + crl + ".pem -noout -" + field);
    struct tm parts {};
    EXPECT_NE(strptime(out.c_str() + out.find('=') + 1, "%b %d %H:%M:%S %Y", &parts), nullptr) << out;
    return static_cast<int64_t>(timegm(&parts));
}

// A bundle loaded into its own object, released in order.
struct Bundle {
    Object o;
    // Stays null when decoding fails, so the destructor frees only what was handed out.
    CmsvryCrlBundle *bundle = nullptr;
    uint32_t code = 0;
    explicit Bundle(const std::vector<uint8_t> &data)
    {
        code = CmsvryDecodeCrl(o.object, data.data(), static_cast<uint32_t>(data.size()), &bundle);
    }
    // The destructor body runs before the member o is destroyed, so the bundle is freed through an
    // object that is still alive.
    ~Bundle()
    {
        if (bundle != nullptr) {
            EXPECT_EQ(CmsvryCrlFree(o.object, bundle), 0u);
        }
    }
};

TEST(CmsvryCrlBundle, SummariesOfPemBundlesAndDerStreams)
{
    // The CA certificates travel with the CRLs so each CRL can be tied to its issuer certificate;
    // they get no summaries of their own.
    Bundle pem(Pem({"caA", "caB", "crlA_new", "crlB_old"}));
    ASSERT_EQ(pem.code, 0u);
    Object o;
    CmsvryCrlBundle *der = nullptr;
    // The same content as one DER stream file must yield identical summaries.
    ASSERT_EQ(CmsvryDecodeCrlFile(o.object, (Material() + "/bundle_stream.der").c_str(), &der), 0u);
    for (const CmsvryCrlBundle *bundle :
         {static_cast<const CmsvryCrlBundle *>(pem.bundle), static_cast<const CmsvryCrlBundle *>(der)}) {
        // One summary per CRL, ordered A then B, in both forms.
        ASSERT_EQ(bundle->count, 2u);
        const CmsvryCrlInfo *a = bundle->infos[0];
        const CmsvryCrlInfo *b = bundle->infos[1];
        EXPECT_EQ(a->authored, 1u);
        EXPECT_EQ(b->authored, 1u);
        EXPECT_STREQ(a->issuer, "CN=caA,O=Ryx");
        EXPECT_STREQ(b->issuer, "CN=caB,O=Ryx");
        EXPECT_EQ(a->thisUpdate, CrlTime("crlA_new", "lastupdate"));
        EXPECT_EQ(a->nextUpdate, CrlTime("crlA_new", "nextupdate"));
        EXPECT_EQ(b->thisUpdate, CrlTime("crlB_old", "lastupdate"));
        // issuerSerial is the serial of the CA certificate that issued the CRL, compared with the
        // sign octet SerialOf restores.
        EXPECT_EQ(Of(a->issuerSerial), SerialOf("caA"));
        EXPECT_EQ(Of(b->issuerSerial), SerialOf("caB"));
        // crlA_new lists exactly one revoked serial, leafA1's; crlB_old lists none.
        ASSERT_EQ(a->revokedCount, 1u);
        EXPECT_EQ(Of(a->revoked[0]), SerialOf("leafA1"));
        EXPECT_EQ(b->revokedCount, 0u);
    }
    // der is not wrapped in a Bundle, so it is freed here while o is still alive.
    EXPECT_EQ(CmsvryCrlFree(o.object, der), 0u);

    // An issuer outside the trust set is not authored.
    Bundle foreign(Pem({"root2", "crlX"}));
    ASSERT_EQ(foreign.code, 0u);
    EXPECT_EQ(foreign.bundle->infos[0]->authored, 0u);
    uint32_t result = 0;
    // Comparing with an unauthored CRL fails with CMSVRY_ERR_CRL_COMPARE and still writes 3 to
    // result.
    EXPECT_EQ(CmsvryCrlCompare(foreign.o.object, foreign.bundle, pem.bundle, &result), CMSVRY_ERR_CRL_COMPARE);
    EXPECT_EQ(result, 3u);

    // A CRL without nextUpdate cannot be summarised: nothing is handed out.
    Bundle noNext(Pem({"caA", "crlB_old", "crl_nonext"}));
    // One CRL without nextUpdate fails the whole decode, although the rest of the buffer is valid.
    EXPECT_EQ(noNext.code, CMSVRY_ERR_CRL_DECODE);
    EXPECT_EQ(noNext.bundle, nullptr);
}

TEST(CmsvryCrlBundle, Comparison)
{
    struct Row {
        const char *name;
        std::vector<std::string> first;
        std::vector<std::string> second;
        uint32_t result;
        uint32_t code;
    };
    // result reads as bits: 1 when the first bundle has a newer CRL, 2 when the second is newer or
    // has more CRLs, 3 for both, and the error rows also expect 3; a newer first bundle without
    // B's CRL is an error unless crlR_revB is among its CRLs.
    std::vector<Row> rows = {
        {"A newer in the first", {"crlA_new", "crlB_old"}, {"crlA_old", "crlB_old"}, 1, 0},
        {"each side newer once", {"crlA_new", "crlB_old"}, {"crlA_old", "crlB_new"}, 3, 0},
        {"more CRLs in the second", {"crlA_old"}, {"crlA_old", "crlB_old"}, 2, 0},
        {"identical", {"crlA_old", "crlB_old"}, {"crlA_old", "crlB_old"}, 0, 0},
        {"duplicate issuer", {"crlA_old", "crlA_new"}, {"crlA_old"}, 3, CMSVRY_ERR_CRL_DUPLICATE},
        {"newer without B", {"crlA_new"}, {"crlA_old", "crlB_old"}, 3, CMSVRY_ERR_CRL_ISSUER_MISSING},
        {"newer without B, B revoked", {"crlR_revB", "crlA_new"}, {"crlA_old", "crlB_old"}, 1, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Both sides carry both CA certificates, so every CRL has its issuer at hand and the rows
        // vary only in CRLs.
        std::vector<std::string> first{"caA", "caB"};
        first.insert(first.end(), row.first.begin(), row.first.end());
        std::vector<std::string> second{"caA", "caB"};
        second.insert(second.end(), row.second.begin(), row.second.end());
        // The first side is PEM and the second DER, so each row also checks that the two input
        // forms agree.
        Bundle a(Pem(first));
        Bundle b(Der(second));
        ASSERT_EQ(a.code, 0u);
        ASSERT_EQ(b.code, 0u);
        // Seeded with 99 so the check proves the call writes result, on success and on error
        // alike.
        uint32_t result = 99;
        EXPECT_EQ(CmsvryCrlCompare(a.o.object, a.bundle, b.bundle, &result), row.code);
        EXPECT_EQ(result, row.result);
    }
    Bundle a(Pem({"caA", "crlA_old"}));
    // A zero-initialised bundle holds no CRLs and is refused as empty.
    CmsvryCrlBundle zeroed{};
    uint32_t result = 0;
    EXPECT_EQ(CmsvryCrlCompare(a.o.object, a.bundle, &zeroed, &result), CMSVRY_ERR_CRL_EMPTY);
}

// An update list built in its own object (its entries point into the
// object's buffers, so the object outlives the list).
struct UpdateList {
    Object o;
    CmsvryCrlUpdateList *list = nullptr;
    uint32_t code = 0;
    // verify and certs go straight into CmsvryCrlInput; verify 0 with certs 1 is refused as a
    // parameter error, while both 0 is accepted.
    UpdateList(const std::vector<std::string> &names, uint32_t verify = 1, uint32_t certs = 1)
    {
        auto data = Der(names);
        CmsvryCrlInput input{data.data(), static_cast<uint32_t>(data.size()), verify, certs};
        // list stays null when the build fails, so the destructor frees only a built list.
        code = CmsvryDecodeCrlToList(o.object, &input, &list);
    }
    ~UpdateList()
    {
        if (list != nullptr) {
            // Freed in the destructor body, before the member o is destroyed.
            EXPECT_EQ(CmsvryCrlUpdateListFree(list), 0u);
        }
    }
    // Linear search for the first entry with the given type and name text; null when none matches
    // or no list was built.
    const CmsvryCrlAddrInfo *Entry(const std::string &name, uint8_t type) const
    {
        for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
            if (list->entries[i]->type == type && name == list->entries[i]->name) {
                return list->entries[i];
            }
        }
        return nullptr;
    }
};

TEST(CmsvryCrlUpdate, BuildAndCheck)
{
    UpdateList built({"caA", "caB", "crlA_new", "crlB_old"});
    ASSERT_EQ(built.code, 0u);
    // Four entries: the two CRLs and the two CA certificates, of which certCount counts the
    // certificates.
    ASSERT_EQ(built.list->count, 4u);
    EXPECT_EQ(built.list->certCount, 2u);
    const CmsvryCrlAddrInfo *crlA = built.Entry("CN=caA,O=Ryx", CMSVRY_ENTRY_CRL);
    ASSERT_NE(crlA, nullptr);
    auto der = Bytes("crlA_new.der");
    // A CRL entry holds its DER exactly as read, with its thisUpdate and the CRL number 2 from its
    // extension.
    EXPECT_EQ(std::vector<uint8_t>(crlA->encoded, crlA->encoded + crlA->encodedLen), der);
    EXPECT_EQ(crlA->thisUpdate, CrlTime("crlA_new", "lastupdate"));
    EXPECT_EQ(crlA->crlNumber, 2u);
    // A CRL entry carries its issuing CA's serial, whereas a certificate entry carries its own.
    EXPECT_EQ(Of(crlA->serial), SerialOf("caA"));
    const CmsvryCrlAddrInfo *certB = built.Entry("CN=caB,O=Ryx", CMSVRY_ENTRY_CERT);
    ASSERT_NE(certB, nullptr);
    EXPECT_EQ(Of(certB->serial), SerialOf("caB"));
    // The first revoked group lists leafA1's serial, taken from crlA_new.
    ASSERT_EQ(built.list->revoked[0].count, 1u);
    EXPECT_EQ(Of(built.list->revoked[0].serials[0]), SerialOf("leafA1"));
    // A list built with one CRL per issuer passes the check.
    EXPECT_EQ(CmsvryCheckCrlUpdateList(built.list), 0u);

    UpdateList unverified({"caA", "crlA_new"}, 0, 1);
    EXPECT_EQ(unverified.code, CMSVRY_ERR_PARAM);
    // An issuer outside the trust set stops the build with CMSVRY_ERR_CRL_COMPARE and hands out no
    // list.
    UpdateList foreign({"root2", "crlX"});
    EXPECT_EQ(foreign.code, CMSVRY_ERR_CRL_COMPARE);
    EXPECT_EQ(foreign.list, nullptr);
    // With verification and certificates both off, two CRLs of one issuer are still built into a
    // list; only the check reports the duplicate.
    UpdateList duplicate({"crlA_old", "crlA_new"}, 0, 0);
    ASSERT_EQ(duplicate.code, 0u);
    EXPECT_EQ(CmsvryCheckCrlUpdateList(duplicate.list), CMSVRY_ERR_CRL_DUPLICATE);
    // A zeroed list has no entries and is refused as empty.
    CmsvryCrlUpdateList empty{};
    EXPECT_EQ(CmsvryCheckCrlUpdateList(&empty), CMSVRY_ERR_CRL_EMPTY);
}

TEST(CmsvryCrlUpdate, Merge)
{
    struct Row {
        const char *name;
        std::vector<std::string> first;
        std::vector<std::string> second;
        uint32_t code;
        std::vector<std::string> present;  // DER files whose entries the merge holds
        std::vector<std::string> absent;
    };
    // A newer CRL wins from either side, equal lists keep crlA_old, a CRL with a higher number but
    // an earlier update makes the merge fail, leafA1b displaces leafA1 whether or not the CRL
    // changes, and entries only in the first list are kept.
    std::vector<Row> rows = {
        {"first CRL newer", {"caA", "crlA_new"}, {"caA", "crlA_old"}, 0, {"crlA_new"}, {"crlA_old"}},
        {"equal", {"caA", "crlA_old"}, {"caA", "crlA_old"}, 0, {"crlA_old"}, {}},
        {"second CRL newer", {"caA", "crlA_old"}, {"caA", "crlA_new"}, 0, {"crlA_new"}, {"crlA_old"}},
        {"higher number, earlier update", {"caA", "crlA_odd"}, {"caA", "crlA_old"}, CMSVRY_ERR_CRL_COMPARE, {}, {}},
        {"revoked certificate and its renewal",
         {"caA", "crlA_new", "leafA1b"},
         {"caA", "crlA_old", "leafA1"},
         0,
         {"crlA_new", "leafA1b"},
         {"leafA1"}},
        {"another encoding of a subject",
         {"caA", "crlA_old", "leafA1b"},
         {"caA", "crlA_old", "leafA1"},
         0,
         {"leafA1b"},
         {"leafA1"}},
        {"only in the first", {"caA", "crlA_old", "caB", "crlB_old"}, {"caA", "crlA_old"}, 0, {"crlB_old", "caB"}, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        UpdateList first(row.first);
        UpdateList second(row.second);
        ASSERT_EQ(first.code, 0u);
        ASSERT_EQ(second.code, 0u);
        CmsvryCrlUpdateList *merged = nullptr;
        // The merge is called with the first list's object; on failure merged stays null and the
        // row ends.
        ASSERT_EQ(CmsvryCrlUpdateListCompare(first.o.object, first.list, second.list, &merged), row.code);
        if (row.code != 0) {
            EXPECT_EQ(merged, nullptr);
            continue;
        }
        // Reports whether any merged entry's encoded bytes equal the named DER file, so entries
        // are matched by content whatever their position.
        auto holds = [&](const std::string &file) {
            auto der = Bytes(file + ".der");
            for (uint32_t i = 0; i < merged->count; ++i) {
                const CmsvryCrlAddrInfo *e = merged->entries[i];
                if (std::vector<uint8_t>(e->encoded, e->encoded + e->encodedLen) == der) {
                    return true;
                }
            }
            return false;
        };
        for (const auto &file : row.present) {
            EXPECT_TRUE(holds(file)) << file;
        }
        for (const auto &file : row.absent) {
            EXPECT_FALSE(holds(file)) << file;
        }
        // The merged list must itself pass the check, and it is freed inside the iteration, before
        // first and second are destroyed.
        EXPECT_EQ(CmsvryCheckCrlUpdateList(merged), 0u);
        EXPECT_EQ(CmsvryCrlUpdateListFree(merged), 0u);
    }
}

}  // namespace
