// What signatures, certificates and CRLs hold, against what the openssl
// command reports.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cmsvry_test_support.h"

namespace {

using cmsvry_test::Bytes;
using cmsvry_test::Openssl;

// Parses into a zeroed struct tm and reads it as UTC through timegm. A failed parse only records a
// test failure, and the fields set so far still go through timegm.
int64_t Seconds(const std::string &text, const char *format)
{
    struct tm parts {};
    EXPECT_NE(strptime(text.c_str(), format, &parts), nullptr) << text;
    return static_cast<int64_t>(timegm(&parts));
}

// Returns the rest of the line after the first occurrence of key. For example, "serial=1A2B\n"
// with key "serial=" gives "1A2B". When no newline follows, find yields npos and substr runs to
// the end of the text.
std::string After(const std::string &out, const std::string &key)
{
    size_t at = out.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    at += key.size();
    return out.substr(at, out.find('\n', at) - at);
}

TEST(CmsvryInfo, SignatureInformation)
{
    // openssl prints the token's generation time in the certificate date layout; strptime stops
    // after %Y and leaves any trailing zone text unread, so the value is taken as UTC.
    int64_t genTime =
        Seconds(After(Openssl("ts -reply -token_in -in ts_sig.der.token -text"), "Time stamp: "), "%b %d %H:%M:%S %Y");
    // The DER and PEM encodings of one timestamp signature must report identical information.
    for (const char *file : {"ts_sig.der", "ts_sig.pem"}) {
        SCOPED_TRACE(file);
        auto data = Bytes(file);
        CmsvrySignatureInfo *info = nullptr;
        // Zero means success. The record is allocated by the library and must go back through
        // CmsvrySignatureInfoFree.
        ASSERT_EQ(CmsvryGetInfoFromSignature(data.data(), static_cast<uint32_t>(data.size()), &info), 0u);
        EXPECT_EQ(info->version, 1);
        EXPECT_EQ(info->hashAoid, 43u);
        EXPECT_EQ(info->signAlgoAoid, 53u);
        EXPECT_EQ(info->keyLengthOrCurve, 2048u);
        EXPECT_EQ(info->signingTime, genTime);
        // signatureTypeLen counts the terminating NUL: the OID text has 9 digits and 8 dots, 17
        // characters, so 18.
        EXPECT_STREQ(info->signatureType, "1.3.6.1.5.5.7.3.3");
        EXPECT_EQ(info->signatureTypeLen, 18u);
        CmsvrySignatureInfoFree(info);
    }
    // For the EC key, keyLengthOrCurve holds 408 rather than the 256 bits of the key, unlike the
    // RSA case above, where it holds 2048.
    auto p256 = Bytes("ts_p256.der");
    CmsvrySignatureInfo *info = nullptr;
    ASSERT_EQ(CmsvryGetInfoFromSignature(p256.data(), static_cast<uint32_t>(p256.size()), &info), 0u);
    EXPECT_EQ(info->signAlgoAoid, 412u);
    EXPECT_EQ(info->keyLengthOrCurve, 408u);
    CmsvrySignatureInfoFree(info);

    struct Row {
        const char *file;
        uint32_t code;
    };
    // Each failing input must return its own code and leave the output pointer null.
    for (const Row &row : {Row{"ts_twousages.der", CMSVRY_ERR_KEY_USAGE}, Row{"ts_nocerts.der", CMSVRY_ERR_SIGNER_CERT},
                           Row{"sig_detached.der", CMSVRY_ERR_PARAM}}) {
        SCOPED_TRACE(row.file);
        auto data = Bytes(row.file);
        // Reset so a pointer left over from an earlier call cannot pass the null check.
        info = nullptr;
        EXPECT_EQ(CmsvryGetInfoFromSignature(data.data(), static_cast<uint32_t>(data.size()), &info), row.code);
        EXPECT_EQ(info, nullptr);
    }
}

TEST(CmsvryInfo, CertificateAndCrlInformation)
{
    // Two PEM certificates and a PEM CRL are joined as plain text into one input.
    std::string bundle =
        cmsvry_test::Text("rsa3072.pem") + cmsvry_test::Text("signer_ec.pem") + cmsvry_test::Text("crl.pem");
    std::vector<uint8_t> data(bundle.begin(), bundle.end());
    CmsvryCrlCertInfoList *list = nullptr;
    ASSERT_EQ(CmsvryDecodeCrlCertInfoToList(data.data(), static_cast<uint32_t>(data.size()), &list), 0u);
    // Certificates and CRLs are counted apart, each list kept in input order, which the loop below
    // relies on by index.
    ASSERT_EQ(list->certCount, 2u);
    ASSERT_EQ(list->crlCount, 1u);
    const std::string root = "CN=Cmsvry Root,L=Xian,S=Shaanxi,O=Ryx,OU=Certs,C=CN,E=root@example.com";
    struct Row {
        std::string name;
        uint64_t keySize;
    };
    std::vector<Row> rows = {{"rsa3072", 3072}, {"signer_ec", 256}};  // the P-256 key has an RSA issuer
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const CmsvryCertBaseInfo *cert = list->certs[i];
        std::string out = Openssl("x509 -in " + rows[i].name + ".pem -noout -serial -dates");
        std::vector<uint8_t> serial = cmsvry_test::Hex(After(out, "serial="));
        std::vector<uint8_t> got(cert->serial, cert->serial + cert->serialLen);
        // openssl prints the serial without leading zero bytes, while a DER INTEGER may start with
        // 0x00. Strip them, keeping at least one byte so a zero serial still compares.
        while (got.size() > 1 && got[0] == 0) {
            got.erase(got.begin());
        }
        EXPECT_EQ(got, serial);
        EXPECT_EQ(cert->notBefore, Seconds(After(out, "notBefore="), "%b %d %H:%M:%S %Y"));
        EXPECT_EQ(cert->notAfter, Seconds(After(out, "notAfter="), "%b %d %H:%M:%S %Y"));
        EXPECT_EQ(cert->signAlgoAoid, CMSVRY_AOID_SHA256_RSA);
        EXPECT_EQ(std::string(cert->issuer), root);
        // Lengths count the terminating NUL, so the issuer is root.size() + 1.
        EXPECT_EQ(cert->issuerLen, root.size() + 1);
        EXPECT_EQ(std::string(cert->subject), "CN=" + rows[i].name);
        // "CN=" adds 3 characters and the NUL 1, so "rsa3072" (7 characters) gives 11.
        EXPECT_EQ(cert->subjectLen, rows[i].name.size() + 4);
        EXPECT_EQ(cert->keySize, rows[i].keySize);
    }
    const CmsvryCrlBaseInfo *crl = list->crls[0];
    std::string out = Openssl("crl -in crl.pem -noout -lastupdate -nextupdate");
    EXPECT_EQ(crl->signAlgoAoid, CMSVRY_AOID_SHA256_RSA);
    EXPECT_EQ(std::string(crl->issuer), root);
    EXPECT_EQ(crl->issuerLen, root.size() + 1);
    EXPECT_EQ(crl->thisUpdate, Seconds(After(out, "lastUpdate="), "%b %d %H:%M:%S %Y"));
    EXPECT_EQ(crl->nextUpdate, Seconds(After(out, "nextUpdate="), "%b %d %H:%M:%S %Y"));
    // The CRL number extension is reported as a plain integer.
    EXPECT_EQ(crl->crlNumber, 0x1A2Bu);
    // Unlike the signature free above, this free returns a status, zero on success.
    EXPECT_EQ(CmsvryCrlCertInfoListFree(list), 0u);
}

TEST(CmsvryInfo, SixteenCertificatesInADerStream)
{
    // Sixteen concatenated DER certificates are the most one call accepts.
    auto cert = Bytes("signer_ec.der");
    std::vector<uint8_t> stream;
    for (int i = 0; i < 16; ++i) {
        stream.insert(stream.end(), cert.begin(), cert.end());
    }
    CmsvryCrlCertInfoList *list = nullptr;
    ASSERT_EQ(CmsvryDecodeCrlCertInfoToList(stream.data(), static_cast<uint32_t>(stream.size()), &list), 0u);
    EXPECT_EQ(list->certCount, 16u);
    // Released before the variable is reused for the second call.
    CmsvryCrlCertInfoListFree(list);
    // A seventeenth copy fails the whole call with CMSVRY_ERR_PARAM, and no list is handed out.
    stream.insert(stream.end(), cert.begin(), cert.end());
    list = nullptr;
    EXPECT_EQ(CmsvryDecodeCrlCertInfoToList(stream.data(), static_cast<uint32_t>(stream.size()), &list),
              CMSVRY_ERR_PARAM);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
