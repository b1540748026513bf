// Certificates, CRLs, names and SignedData decoded from material the openssl
// command made, checked against what the command reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "cmsvry_test_support.h"

namespace {

using cmsvry_test::Bytes;
using cmsvry_test::DecodedCert;
using cmsvry_test::Hex;
using cmsvry_test::LogCapture;
using cmsvry_test::Of;
using cmsvry_test::Openssl;

// Strips leading zero bytes but keeps at least one, e.g. {00, 80, 01} becomes {80, 01} and {00}
// stays {00}, so a DER integer with its sign octet compares equal to openssl's hex.
std::vector<uint8_t> Magnitude(std::vector<uint8_t> value)
{
    while (value.size() > 1 && value[0] == 0) {
        value.erase(value.begin());
    }
    return value;
}

// The value after "key=" in openssl's output.
std::string Field(const std::string &out, const std::string &key)
{
    // Returns "" when the key is absent; when no newline follows, find gives npos and substr runs
    // to the end of the text.
    size_t at = out.find(key + "=");
    if (at == std::string::npos) {
        return "";
    }
    at += key.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
}

// "2026-12-14 16:09:05Z" as seconds.
int64_t IsoSeconds(const std::string &text)
{
    // strptime stops after the seconds, leaving the trailing Z; timegm reads the parts as UTC,
    // matching the library's seconds.
    struct tm parts {};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr) << text;
    return static_cast<int64_t>(timegm(&parts));
}

int64_t Seconds(const CmsvryAsnOcts &time)
{
    // Records a failure if the conversion does not return 0, then returns whatever seconds holds.
    int64_t seconds = 0;
    EXPECT_EQ(CmsvryConvertDatetimeToTime(&time, &seconds), 0u);
    return seconds;
}

// Offset, header and content length of the second element asn1parse lists.
uint32_t SecondElementLength(const std::string &der)
{
    // The first asn1parse line is the outer SEQUENCE and the second its first child, whose header
    // length hl and content length l are summed, e.g. hl=4 l=700 gives 704.
    std::istringstream in(Openssl("asn1parse -inform DER -in " + der));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    size_t hl = line.find("hl=");
    // Searching for " l=" with its leading space avoids matching inside "hl=", and stoul skips the
    // padding openssl prints after the '='.
    size_t l = line.find(" l=");
    return static_cast<uint32_t>(std::stoul(line.substr(hl + 3)) + std::stoul(line.substr(l + 3)));
}

TEST(CmsvryDecode, CertificateFieldsMatchOpenssl)
{
    struct Row {
        std::string name;
        uint32_t keyAoid;
        uint32_t curve;  // 0 for RSA
    };
    // RSA certificates and EC ones on three curves, each with the key algorithm and curve its
    // public key must carry.
    std::vector<Row> rows = {{"ca", CMSVRY_AOID_RSA, 0},
                             {"rsa3072", CMSVRY_AOID_RSA, 0},
                             {"signer_ec", CMSVRY_AOID_EC_PUBLIC_KEY, CMSVRY_AOID_P256},
                             {"p384", CMSVRY_AOID_EC_PUBLIC_KEY, CMSVRY_AOID_P384},
                             {"bp256", CMSVRY_AOID_EC_PUBLIC_KEY, CMSVRY_AOID_BRAINPOOL_P256R1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        DecodedCert decoded(row.name);
        CmsvryX509Cert *cert = decoded.cert;
        ASSERT_NE(cert, nullptr);
        std::string pem = row.name + ".pem";
        // -dateopt iso_8601 makes openssl print dates in the form IsoSeconds parses.
        std::string out = Openssl("x509 -in " + pem + " -noout -serial -startdate -enddate -dateopt iso_8601");
        // Both sides pass through Magnitude because openssl's hex drops a sign octet the DER
        // content may keep.
        EXPECT_EQ(Magnitude(Of(cert->serial)), Magnitude(Hex(Field(out, "serial"))));
        EXPECT_EQ(Seconds(cert->notBefore), IsoSeconds(Field(out, "notBefore")));
        EXPECT_EQ(Seconds(cert->notAfter), IsoSeconds(Field(out, "notAfter")));
        // Each certificate here encodes notBefore as UTCTime.
        EXPECT_EQ(cert->notBefore.tag.tagNum, CMSVRY_TAG_UTC_TIME);
        // tbs points into the caller's buffer four bytes in, past the outer tag, the
        // length-of-length byte and two length bytes, so nothing is copied and der must outlive
        // the certificate.
        EXPECT_EQ(cert->tbs.data, decoded.der.data() + 4);
        EXPECT_EQ(cert->tbs.len, SecondElementLength(row.name + ".der"));
        EXPECT_EQ(cert->encoded, decoded.der.data());
        EXPECT_EQ(cert->encodedLen, decoded.der.size());
        // A fresh decode holds exactly one reference.
        EXPECT_EQ(cert->refCount, 1u);
        EXPECT_EQ(CmsvryFindAoid(&cert->pubKey.algorithm.algorithm), row.keyAoid);
        // These certificates share one signing algorithm, so the expectation is fixed, and each
        // signature has at least 256 bytes.
        EXPECT_EQ(CmsvryFindAoid(&cert->signAlgo.algorithm), CMSVRY_AOID_SHA256_RSA);
        EXPECT_GE(cert->signature.len, 256u);
        if (row.curve == 0) {
            // For RSA the modulus matches openssl -modulus once Magnitude removes the sign octet,
            // the exponent is 65537 as {1, 0, 1}, and publicKey stays empty.
            EXPECT_EQ(Magnitude(Of(cert->pubKey.modulus)),
                      Hex(Field(Openssl("x509 -in " + pem + " -noout -modulus"), "Modulus")));
            EXPECT_EQ(Of(cert->pubKey.publicExponent), (std::vector<uint8_t>{1, 0, 1}));
            EXPECT_EQ(cert->pubKey.publicKey.len, 0u);
        } else {
            EXPECT_EQ(CmsvryFindAoid(&cert->pubKey.namedCurve), row.curve);
            // openssl re-encodes the public key as DER SubjectPublicKeyInfo, which ends with the
            // point.
            std::string spki = Openssl("x509 -in " + pem + " -noout -pubkey | openssl pkey -pubin -outform DER");
            ASSERT_GT(spki.size(), cert->pubKey.publicKey.len);
            // The last publicKey.len bytes of that encoding are the point; the ASSERT_GT above
            // keeps the slice inside the string.
            std::vector<uint8_t> point(spki.end() - cert->pubKey.publicKey.len, spki.end());
            EXPECT_EQ(Of(cert->pubKey.publicKey), point);
            EXPECT_EQ(cert->pubKey.publicKey.data[0], 0x04);  // uncompressed
        }
    }
}

TEST(CmsvryDecode, CrlFieldsMatchOpenssl)
{
    auto der = Bytes("crl.der");
    CmsvryX509Crl *crl = nullptr;
    uint32_t used = 0;
    ASSERT_EQ(CmsvryX509DecodeCrl(der.data(), static_cast<uint32_t>(der.size()), &crl, &used), 0u);
    std::string out = Openssl("crl -in crl.pem -noout -crlnumber -lastupdate -nextupdate -dateopt iso_8601");
    // openssl prints the number with a 0x prefix; substr(2) drops it and the rest is parsed as
    // hex, which must match both the library and the literal 0x1A2B.
    EXPECT_EQ(crl->crlNumber, std::stoul(Field(out, "crlNumber").substr(2), nullptr, 16));
    EXPECT_EQ(crl->crlNumber, 0x1A2Bu);
    EXPECT_EQ(Seconds(crl->thisUpdate), IsoSeconds(Field(out, "lastUpdate")));
    EXPECT_EQ(Seconds(crl->nextUpdate), IsoSeconds(Field(out, "nextUpdate")));
    // As for certificates, tbs spans the second element's header plus content.
    EXPECT_EQ(crl->tbs.len, SecondElementLength("crl.der"));
    EXPECT_EQ(crl->encodedLen, der.size());
    char *issuer = nullptr;
    uint32_t issuerLen = 0;
    // The readable issuer is allocated for the caller, with issuerLen equal to its strlen, and is
    // released with CmsvryFreeWithNullCheck.
    ASSERT_EQ(CmsvryConvertFromX509Name(&crl->issuer, &issuer, &issuerLen), 0u);
    EXPECT_STREQ(issuer, "CN=Cmsvry Root,L=Xian,S=Shaanxi,O=Ryx,OU=Certs,C=CN,E=root@example.com");
    EXPECT_EQ(issuerLen, std::string(issuer).size());
    CmsvryFreeWithNullCheck(issuer);
    CmsvryX509FreeCrl(crl);

    // Without the extension the number is 0.
    auto pem = Bytes("crl_nonum.pem");
    cmsvry_test::Lists lists;
    // CmsvryDecodeCertCrl takes the PEM text and sorts what it decodes into the certificate and
    // CRL lists.
    ASSERT_EQ(
        CmsvryDecodeCertCrl(&lists.buffers, pem.data(), static_cast<uint32_t>(pem.size()), &lists.certs, &lists.crls),
        0u);
    ASSERT_EQ(lists.crls.count, 1u);
    EXPECT_EQ(static_cast<CmsvryX509Crl *>(lists.crls.items[0])->crlNumber, 0u);
}

TEST(CmsvryDecode, ExtendedKeyUsageBits)
{
    struct Row {
        std::string name;
        uint32_t flags;
        uint32_t bits;
    };
    // extFlags is 0x80 for each row whose certificate has the extension, eku_server included
    // although none of its purposes sets a bit; eku_none has neither.
    std::vector<Row> rows = {{"signer_rsa", 0x80, CMSVRY_EKU_CODE_SIGNING},
                             {"eku_ts", 0x80, CMSVRY_EKU_TIME_STAMPING},
                             {"eku_p32", 0x80, CMSVRY_EKU_PRIVATE_3_2},
                             {"eku_p31", 0x80, CMSVRY_EKU_PRIVATE_3_1},
                             {"eku_server", 0x80, 0},
                             {"eku_none", 0, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        DecodedCert decoded(row.name);
        ASSERT_NE(decoded.cert, nullptr);
        EXPECT_EQ(decoded.cert->extFlags, row.flags);
        EXPECT_EQ(decoded.cert->extKeyUsage, row.bits);
    }
}

// Hand-built names: one attribute per relative name unless given more.
struct Name {
    std::vector<std::string> values;  // kept alive for the record
    CmsvryX509Name record{};
    void Add(const CmsvryAsnOcts *type, const std::string &value, bool sameRdn = false)
    {
        // Reserving before the push keeps up to 32 stored strings in place; a reallocation would
        // move them, and short strings hold their characters inline, so the record's pointers
        // would no longer reach the text.
        values.reserve(32);
        values.push_back(value);
        // A new relative name opens unless sameRdn, which appends to the last one; the first call
        // must open one, since count - 1 would otherwise index below the array.
        if (!sameRdn) {
            record.count++;
        }
        CmsvryRdn &rdn = record.rdns[record.count - 1];
        rdn.attrs[rdn.count].type = *type;
        rdn.attrs[rdn.count].value = {
            static_cast<uint32_t>(value.size()), {0, 0, 12}, reinterpret_cast<uint8_t *>(values.back().data())};
        rdn.count++;
    }
    // Converts the record, checks the code and that len equals the text's length, frees the text,
    // and returns "" when none came back.
    std::string Readable(uint32_t expectCode = 0)
    {
        char *text = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(CmsvryConvertFromX509Name(&record, &text, &len), expectCode);
        std::string out = text != nullptr ? text : "";
        EXPECT_EQ(len, out.size());
        CmsvryFreeWithNullCheck(text);
        return out;
    }
};

TEST(CmsvryDecode, ReadableNames)
{
    const CmsvryAsnOcts *cn = CmsvryFindOid(CMSVRY_AOID_AT_COMMON_NAME);
    {
        // The root's subject converts to the expected text, and since it is self-issued its
        // subject and issuer compare equal.
        DecodedCert ca("ca");
        char *text = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(CmsvryConvertFromX509Name(&ca.cert->subject, &text, &len), 0u);
        EXPECT_STREQ(text, "CN=Cmsvry Root,L=Xian,S=Shaanxi,O=Ryx,OU=Certs,C=CN,E=root@example.com");
        CmsvryFreeWithNullCheck(text);
        EXPECT_EQ(CmsvryCompareX509Name(&ca.cert->subject, &ca.cert->issuer), 0u);
    }
    {
        Name name;
        name.Add(cn, "a");
        name.Add(CmsvryFindOid(CMSVRY_AOID_AT_SERIAL_NUMBER), "123");
        // The serial number attribute prints under the short name X.
        EXPECT_EQ(name.Readable(), "CN=a,X=123");
        uint8_t unknown[] = {0x2a, 0x03, 0x04};
        CmsvryAsnOcts other{sizeof(unknown), {0, 0, 6}, unknown};
        // One attribute type missing from the table makes the whole conversion fail with
        // CMSVRY_ERR_NAME_OR_TAG and no text.
        name.Add(&other, "b");
        LogCapture log;
        EXPECT_EQ(name.Readable(CMSVRY_ERR_NAME_OR_TAG), "");
    }
    {
        // 128 bytes a piece: "CN=" and at most 124 characters of the value.
        Name name;
        name.Add(cn, std::string(200, 'v'));
        LogCapture log;
        // Worked: 3 + 124 = 127 characters, with the warning logged at level 1.
        EXPECT_EQ(name.Readable(), "CN=" + std::string(124, 'v'));
        EXPECT_TRUE(log.Has(CMSVRY_WARN_NAME_TOO_LONG, "attribute name too long, which is invalid."));
        EXPECT_EQ(log.All()[0].level, 1);
    }
    {
        Name name;
        for (int i = 0; i < 10; ++i) {
            name.Add(cn, std::string(100, static_cast<char>('a' + i)));
        }
        // Each piece is "CN=" plus 100 characters, 103; two with a comma make 207, and a third
        // would reach 311, beyond 255, so conversion stops after the second.
        std::string text = name.Readable();
        EXPECT_LE(text.size(), 255u);
        EXPECT_EQ(text, "CN=" + std::string(100, 'a') + ",CN=" + std::string(100, 'b'));
    }
}

TEST(CmsvryDecode, NamesCompareByFirstAttributes)
{
    const CmsvryAsnOcts *cn = CmsvryFindOid(CMSVRY_AOID_AT_COMMON_NAME);
    const CmsvryAsnOcts *o = CmsvryFindOid(CMSVRY_AOID_AT_ORGANIZATION);
    // a, b and c each hold one relative name of two attributes; d holds two relative names of one
    // attribute each.
    Name a, b, c, d;
    a.Add(cn, "x");
    a.Add(o, "one", true);
    b.Add(cn, "x");
    b.Add(o, "two", true);
    c.Add(cn, "y");
    c.Add(o, "one", true);
    d.Add(cn, "x");
    d.Add(o, "one");
    // a and b differ only in the second attribute of their relative name and compare equal, so
    // only the first attribute counts; c differs in its first and d in structure, each giving
    // 0xFFFFFFFF.
    EXPECT_EQ(CmsvryCompareX509Name(&a.record, &b.record), 0u);
    EXPECT_EQ(CmsvryCompareX509Name(&a.record, &c.record), 0xFFFFFFFFu);
    EXPECT_EQ(CmsvryCompareX509Name(&a.record, &d.record), 0xFFFFFFFFu);
    EXPECT_EQ(CmsvryCompareX509Name(&a.record, nullptr), CMSVRY_ERR_PARAM);
}

TEST(CmsvryDecode, SignedDataForms)
{
    auto content = Bytes("content.bin");
    // The raw 32-byte SHA-256 digest that the signer's messageDigest must hold.
    auto digest = Openssl("dgst -sha256 -binary content.bin");
    struct Row {
        std::string file;
        uint32_t version;
        uint32_t eContentType;
        bool attached;
    };
    // Detached and attached forms have version 1; the eContent form has version 3 and a content
    // type of its own.
    std::vector<Row> rows = {{"sig_detached.der", 1, 0, false},
                             {"sig_attached.der", 1, 0, true},
                             {"sig_econtent.der", 3, CMSVRY_AOID_JSON_VOUCHER, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        auto der = Bytes(row.file);
        CmsvryPkcs7Content *sd = nullptr;
        uint32_t used = 0;
        ASSERT_EQ(CmsvryPkcs7DecodeSigned(der.data(), static_cast<uint32_t>(der.size()), &sd, &used), 0u);
        EXPECT_EQ(used, der.size());
        EXPECT_EQ(CmsvryFindAoid(&sd->contentType), CMSVRY_AOID_SIGNED_DATA);
        EXPECT_EQ(sd->version, row.version);
        EXPECT_EQ(sd->digestAlgos.count, 1u);
        EXPECT_EQ(CmsvryFindAoid(&sd->digestAlgos.first.algorithm), CMSVRY_AOID_SHA256);
        // eContentType is checked only where the row names one.
        if (row.eContentType != 0) {
            EXPECT_EQ(CmsvryFindAoid(&sd->eContentType), row.eContentType);
        }
        if (row.attached) {
            // The encapsulated content is the whole OCTET STRING.
            CmsvryAsnOcts *octets = nullptr;
            uint32_t octetsLen = 0;
            // Decoding eContent with the OCTET STRING template and consuming all of it shows
            // eContent is exactly one whole OCTET STRING.
            ASSERT_EQ(CmsvryAsnDecode(sd->eContent.data, sd->eContent.len, CmsvryGetCmsvryAsnOcts(), 0,
                                      reinterpret_cast<void **>(&octets), &octetsLen),
                      0u);
            EXPECT_EQ(octetsLen, sd->eContent.len);
            EXPECT_EQ(Of(*octets), content);
            // The decoded octets belong to the caller and are freed here.
            CmsvryFreeWithNullCheck(octets);
        } else {
            EXPECT_EQ(sd->eContent.len, 0u);
        }
        // certs counts the encoded certificates and certList the decoded ones; the single embedded
        // one is the code-signing signer.
        EXPECT_EQ(sd->certs.count, 1u);
        ASSERT_EQ(sd->certList.count, 1u);
        EXPECT_EQ(static_cast<CmsvryX509Cert *>(sd->certList.items[0])->extKeyUsage, CMSVRY_EKU_CODE_SIGNING);
        ASSERT_EQ(sd->signerInfos.count, 1u);
        const CmsvrySignerInfo &signer = sd->signerInfos.items[0];
        EXPECT_EQ(signer.version, 1u);
        EXPECT_EQ(Of(signer.messageDigest), std::vector<uint8_t>(digest.begin(), digest.end()));
        ASSERT_GT(signer.signedAttrs.len, 2u);
        // signedAttrs keeps its raw bytes with the [0] tag 0xA0, while its recorded tag is
        // universal, constructed, 17, the SET form the signature is computed over.
        EXPECT_EQ(signer.signedAttrs.data[0], 0xA0);
        EXPECT_EQ(signer.signedAttrs.tag.tagClass, 0u);
        EXPECT_EQ(signer.signedAttrs.tag.tagForm, 1u);
        EXPECT_EQ(signer.signedAttrs.tag.tagNum, 17u);
        EXPECT_EQ(CmsvryFindAoid(&signer.signAlgo.algorithm), CMSVRY_AOID_RSA);
        EXPECT_EQ(signer.signature.len, 256u);
        // No timestamp token is present in this material.
        EXPECT_EQ(signer.timestampToken.len, 0u);
        auto *embedded = static_cast<CmsvryX509Cert *>(sd->certList.items[0]);
        // The signer's issuer and serial identify the embedded certificate.
        EXPECT_EQ(CmsvryCompareX509Name(&signer.issuer, &embedded->issuer), 0u);
        EXPECT_EQ(CmsvryCompareAsnOcts(&signer.serial, &embedded->serial), 0u);
        CmsvryPkcs7FreeSigned(sd);
    }
}

// Overwrites to.size() bytes at the first, or with last set the final, occurrence of from; the
// file keeps its length, and bytes of from past to's length stay as they were.
std::vector<uint8_t> Patched(const std::string &file, const std::vector<uint8_t> &from, const std::vector<uint8_t> &to,
                             bool last = false)
{
    auto der = Bytes(file);
    auto at = last ? std::find_end(der.begin(), der.end(), from.begin(), from.end())
                   : std::search(der.begin(), der.end(), from.begin(), from.end());
    // A missing pattern is recorded as a failure and the bytes come back unchanged.
    EXPECT_NE(at, der.end()) << file;
    if (at != der.end()) {
        std::copy(to.begin(), to.end(), at);
    }
    return der;
}

TEST(CmsvryDecode, SignedDataRefusals)
{
    auto signerCert = Bytes("signer_rsa.der");
    // The SignedData version right after its SEQUENCE header.
    auto v2 = Bytes("sig_detached.der");
    // Byte 23 is the version's INTEGER tag, so byte 25, after its one-byte length, is the value,
    // set to 2.
    ASSERT_EQ(v2[23], 0x02);
    v2[25] = 0x02;
    // The embedded certificate retagged [2] (an attribute certificate slot).
    auto slot = Patched("sig_detached.der", {signerCert.begin(), signerCert.begin() + 8},
                        {0xA2, signerCert[1], signerCert[2], signerCert[3]});
    // ecdsa-with-SHA256 of the signer replaced by SM2-with-SM3.
    auto sm2 = Patched("sig_ec.der", {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02},
                       {0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x75}, true);
    struct Row {
        const char *name;
        std::vector<uint8_t> der;
        uint32_t code;
        const char *text;
    };
    std::vector<Row> rows = {
        {"version 2", v2, CMSVRY_ERR_CMS_STRUCTURE, "SignedData version error."},
        {"[2] certificate slot", slot, CMSVRY_ERR_CMS_STRUCTURE, "Can't decode cert in cms file"},
        {"SM2 signer under the PKCS #7 type", sm2, CMSVRY_ERR_CMS_STRUCTURE, "SignedData's OID error!"},
        {"no signer", Bytes("p7_nosigner.der"), CMSVRY_ERR_NO_SIGNATURE, "CMS doesn't have signer info."},
        {"truncated", std::vector<uint8_t>(v2.begin(), v2.end() - 1), CMSVRY_ERR_CMS_STRUCTURE, nullptr},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        CmsvryPkcs7Content *sd = nullptr;
        uint32_t used = 0;
        EXPECT_EQ(CmsvryPkcs7DecodeSigned(row.der.data(), static_cast<uint32_t>(row.der.size()), &sd, &used), row.code);
        // No refusal hands out a SignedData.
        EXPECT_EQ(sd, nullptr);
        if (row.text != nullptr) {
            // Each refusal logs its message with the same code it returns.
            EXPECT_TRUE(log.Has(row.code, row.text));
        }
    }
}

TEST(CmsvryDecode, ReferenceCounts)
{
    DecodedCert decoded("ca");
    CmsvryX509Cert *cert = decoded.cert;
    // With two references, one free only drops the count to 1.
    cert->refCount = 2;
    CmsvryX509FreeCert(cert);
    EXPECT_EQ(cert->refCount, 1u);
    char *text = nullptr;
    uint32_t len = 0;
    // The subject can still be read, so that free released nothing.
    ASSERT_EQ(CmsvryConvertFromX509Name(&cert->subject, &text, &len), 0u);
    CmsvryFreeWithNullCheck(text);
    // The fixture's own free is the second, which releases it.
}

}  // namespace
