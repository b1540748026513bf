// Input forms of the CMS library: base64, PEM blocks and bundles, DER
// streams, CRL input and signatures, failure paths included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmsvry_test_support.h"

namespace {

using cmsvry_test::Bytes;
using cmsvry_test::Lists;
using cmsvry_test::LogCapture;
using cmsvry_test::Text;

// Concatenates with no separator, so PEM blocks depend on the newline that ends each file.
std::vector<uint8_t> Join(const std::vector<std::string> &parts)
{
    std::string all;
    for (const auto &part : parts) {
        all += part;
    }
    return std::vector<uint8_t>(all.begin(), all.end());
}

// Appends to the three lists of lists. Buffers holds the decoded copies that the certificate and
// CRL records point into, and the Lists destructor releases all three.
uint32_t DecodeBundle(Lists &lists, const std::vector<uint8_t> &data)
{
    return CmsvryDecodeCertCrl(&lists.buffers, data.data(), static_cast<uint32_t>(data.size()), &lists.certs,
                               &lists.crls);
}

TEST(CmsvryInput, Base64)
{
    struct Case {
        std::string text;
        uint32_t code;
        std::string bytes;
    };
    // Unpadded input, a space inside a quartet, padding before the end, a byte outside ASCII and a
    // character outside the alphabet all fail. Line breaks, tabs and spaces between quartets and
    // at the end are accepted.
    std::vector<Case> cases = {
        {"QQ==", 0, "A"},
        {"QQ", CMSVRY_ERR_BASE64, ""},
        {"QUJD", 0, "ABC"},
        {"QU JD", CMSVRY_ERR_BASE64, ""},
        {"QUJ\x80", CMSVRY_ERR_BASE64, ""},
        {"Q=JD", CMSVRY_ERR_BASE64, ""},
        {"QUJD\r\nREVG\nR0g=  \r\n\t", 0, "ABCDEFGH"},
        {"QUJ!", CMSVRY_ERR_BASE64, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16] = {};
        // len goes in as the buffer's capacity and comes back as the decoded length.
        uint32_t len = sizeof(out);
        ASSERT_EQ(CmsvryBase64Decode(c.text.data(), static_cast<uint32_t>(c.text.size()), out, &len), c.code);
        if (c.code == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), c.bytes);
        }
    }
    uint32_t len = 0;
    // A null output buffer turns the call into a size query: four characters decode to three
    // bytes.
    EXPECT_EQ(CmsvryBase64Decode("QUJD", 4, nullptr, &len), 0u);
    EXPECT_EQ(len, 3u);
    uint8_t small[2];
    len = sizeof(small);
    EXPECT_EQ(CmsvryBase64Decode("QUJD", 4, small, &len), 0u);  // too small: a size query
    EXPECT_EQ(len, 3u);
    // Null input or zero length fails with CMSVRY_ERR_PARAM even for a size query.
    EXPECT_EQ(CmsvryBase64Decode(nullptr, 4, nullptr, &len), CMSVRY_ERR_PARAM);
    EXPECT_EQ(CmsvryBase64Decode("QUJD", 0, nullptr, &len), CMSVRY_ERR_PARAM);
}

TEST(CmsvryInput, PemBundles)
{
    // A certificate, a CMS block (skipped) and a CRL.
    {
        Lists lists;
        ASSERT_EQ(DecodeBundle(lists, Join({Text("ca.pem"), Text("sig.pem"), Text("crl.pem")})), 0u);
        EXPECT_EQ(lists.certs.count, 1u);
        EXPECT_EQ(lists.crls.count, 1u);
        // One buffer for each kept block, the certificate and the CRL; the skipped CMS block adds
        // none.
        EXPECT_EQ(lists.buffers.count, 2u);
    }
    // A corrupt certificate block is skipped.
    {
        std::string bad = Text("signer_rsa.pem");
        // The BEGIN line and its newline take 28 bytes, so offset 40 lies in the first base64
        // line. '*' is outside the alphabet.
        bad[40] = '*';
        Lists lists;
        // The bundle still succeeds; only the intact ca.pem certificate is kept.
        ASSERT_EQ(DecodeBundle(lists, Join({bad, Text("ca.pem")})), 0u);
        EXPECT_EQ(lists.certs.count, 1u);
    }
    // Seventeen certificates: the list keeps 16, the rest are released.
    {
        // In a PEM bundle, certificates past the sixteenth are dropped and the call still
        // succeeds. A DER stream of seventeen fails instead, as DerStreams shows below.
        std::vector<std::string> parts(17, Text("ca.pem"));
        Lists lists;
        ASSERT_EQ(DecodeBundle(lists, Join(parts)), 0u);
        EXPECT_EQ(lists.certs.count, 16u);
    }
    // An END line right after the BEGIN line.
    {
        // Decoding this single block fails with CMSVRY_ERR_PEM, while the bundle decoder skips the
        // empty block and goes on to ca.pem.
        std::string empty = "-----BEGIN CERTIFICATE----------END CERTIFICATE-----\n" + Text("ca.pem");
        CmsvryX509Cert *cert = nullptr;
        Lists lists;
        EXPECT_EQ(CmsvryPemDecodeCert(&lists.buffers, empty.c_str(), static_cast<uint32_t>(empty.size()), &cert),
                  CMSVRY_ERR_PEM);
        ASSERT_EQ(DecodeBundle(lists, std::vector<uint8_t>(empty.begin(), empty.end())), 0u);
        EXPECT_EQ(lists.certs.count, 1u);
    }
    // A BEGIN without an END.
    {
        std::string open = Text("ca.pem");
        // Cut just before the END line: an unterminated block fails the whole bundle instead of
        // being skipped.
        open.resize(open.find("-----END"));
        Lists lists;
        EXPECT_EQ(DecodeBundle(lists, std::vector<uint8_t>(open.begin(), open.end())), CMSVRY_ERR_PEM);
    }
}

TEST(CmsvryInput, DerStreams)
{
    auto cert = Bytes("signer_rsa.der");
    auto crl = Bytes("crl.der");
    {
        Lists lists;
        std::vector<uint8_t> data = cert;
        data.insert(data.end(), crl.begin(), crl.end());
        // Twenty zero bytes after the last DER record are tolerated; forty are not, as the next
        // block shows.
        data.insert(data.end(), 20, 0);
        ASSERT_EQ(DecodeBundle(lists, data), 0u);
        EXPECT_EQ(lists.certs.count, 1u);
        EXPECT_EQ(lists.crls.count, 1u);
        // A DER stream yields a single buffer, the list's copy of all the caller's bytes.
        EXPECT_EQ(lists.buffers.count, 1u);
        // The records point into the list's copy, not the caller's bytes.
        auto *decoded = static_cast<CmsvryX509Cert *>(lists.certs.items[0]);
        EXPECT_EQ(decoded->encoded, lists.buffers.items[0]);
    }
    {
        // Forty trailing zero bytes fail the stream; the lists are as before.
        Lists lists;
        auto ca = Bytes("ca.der");
        // A first, successful call fills the lists so the failing call can be checked against
        // them.
        ASSERT_EQ(DecodeBundle(lists, ca), 0u);
        std::vector<uint8_t> data = cert;
        data.insert(data.end(), crl.begin(), crl.end());
        data.insert(data.end(), 40, 0);
        // The failing call takes back the certificate and CRL it had decoded; the counts are those
        // of the first call only.
        EXPECT_NE(DecodeBundle(lists, data), 0u);
        EXPECT_EQ(lists.certs.count, 1u);
        EXPECT_EQ(lists.crls.count, 0u);
        EXPECT_EQ(lists.buffers.count, 1u);
    }
    {
        // An append that fails takes this call's records back.
        Lists lists;
        std::vector<uint8_t> many;
        for (int i = 0; i < 17; ++i) {
            many.insert(many.end(), cert.begin(), cert.end());
        }
        LogCapture log;
        // Unlike a PEM bundle, a DER stream of seventeen certificates fails with CMSVRY_ERR_PARAM.
        // The sixteen records and the buffer of this call are released.
        EXPECT_EQ(DecodeBundle(lists, many), CMSVRY_ERR_PARAM);
        EXPECT_EQ(lists.certs.count, 0u);
        EXPECT_EQ(lists.buffers.count, 0u);
    }
}

TEST(CmsvryInput, CrlInput)
{
    // Like DecodeBundle, but the input must hold at least one CRL.
    auto check = [](Lists &lists, const std::vector<uint8_t> &data) {
        return CmsvryDecodeAndCheckCrl(&lists.buffers, data.data(), static_cast<uint32_t>(data.size()), &lists.certs,
                                       &lists.crls);
    };
    {
        Lists lists;
        LogCapture log;
        // A bundle with certificates and no CRL fails and logs this exact text.
        EXPECT_EQ(check(lists, Join({Text("ca.pem")})), CMSVRY_ERR_CRL_COUNT);
        EXPECT_TRUE(log.Has(CMSVRY_ERR_CRL_COUNT, "Decode CRL failed."));
    }
    {
        Lists lists;
        // A CRL without a CRL number is accepted alongside one that has it.
        ASSERT_EQ(check(lists, Join({Text("ca.pem"), Text("crl.pem"), Text("crl_nonum.pem")})), 0u);
        EXPECT_EQ(lists.crls.count, 2u);
    }
    {
        // A corrupt CRL block fails the bundle and hands nothing out.
        std::string bad = Text("crl.pem");
        // Offset 60 falls inside the base64 body. A corrupt CRL fails the whole bundle, whereas a
        // corrupt certificate is skipped by CmsvryDecodeCertCrl.
        bad[60] = '*';
        Lists lists;
        LogCapture log;
        EXPECT_EQ(check(lists, Join({Text("ca.pem"), Text("crl_nonum.pem"), bad})), CMSVRY_ERR_CRL_DECODE);
        EXPECT_TRUE(log.Has(CMSVRY_ERR_CRL_DECODE, "Decode CRL failed or crlList is empty"));
        EXPECT_EQ(lists.certs.count, 0u);
        EXPECT_EQ(lists.crls.count, 0u);
    }
    {
        // A seventeenth CRL finds the list full: the call fails, the lists
        // keep what they held before it.
        Lists lists;
        // The first call leaves one CRL, so sixteen more would make seventeen.
        ASSERT_EQ(check(lists, Join({Text("crl.pem")})), 0u);
        std::vector<std::string> parts(16, Text("crl.pem"));
        parts.push_back(Text("ca.pem"));
        EXPECT_EQ(check(lists, Join(parts)), CMSVRY_ERR_CRL_DECODE);
        EXPECT_EQ(lists.crls.count, 1u);
        // The ca.pem certificate decoded by the failing call is taken back as well.
        EXPECT_EQ(lists.certs.count, 0u);
    }
}

TEST(CmsvryInput, Signatures)
{
    auto der = Bytes("sig_detached.der");
    std::string cms = Text("sig.pem");
    // rfind with position 0 only tests that the file starts with the CMS BEGIN line.
    ASSERT_EQ(cms.rfind("-----BEGIN CMS-----", 0), 0u);
    std::string pkcs7 = cms;
    // "BEGIN CMS" is 9 characters and "END CMS" 7, so only the labels change and the body stays
    // the same.
    pkcs7.replace(pkcs7.find("BEGIN CMS"), 9, "BEGIN PKCS7");
    pkcs7.replace(pkcs7.find("END CMS"), 7, "END PKCS7");
    struct Row {
        const char *name;
        std::vector<uint8_t> data;
        bool fromBuffer;  // the PEM forms decode into a buffer of the list
    };
    std::vector<Row> rows = {{"DER", der, false},
                             {"CMS", std::vector<uint8_t>(cms.begin(), cms.end()), true},
                             {"PKCS7", std::vector<uint8_t>(pkcs7.begin(), pkcs7.end()), true}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        Lists lists;
        CmsvryPkcs7Content *sd = nullptr;
        ASSERT_EQ(CmsvryDecodeSignature(&lists.buffers, row.data.data(), static_cast<uint32_t>(row.data.size()), &sd),
                  0u);
        EXPECT_EQ(sd->signerInfos.count, 1u);
        // DER is decoded over the caller's bytes without a buffer; each PEM form adds one.
        EXPECT_EQ(lists.buffers.count, row.fromBuffer ? 1u : 0u);
        CmsvryPkcs7FreeSigned(sd);
    }

    Lists lists;
    CmsvryPkcs7Content *sd = nullptr;
    // DER cut to 37 bytes fails with CMSVRY_ERR_PEM.
    EXPECT_EQ(CmsvryDecodeSignature(&lists.buffers, der.data(), 37, &sd), CMSVRY_ERR_PEM);
    std::string open = pkcs7.substr(0, pkcs7.find("-----END"));
    // An unterminated PKCS7 block returns 0xFFFFFFFF from the PEM decoder, while the same through
    // CmsvryDecodeSignature and the unterminated CMS block below give named codes.
    EXPECT_EQ(CmsvryPemDecodeCms(&lists.buffers, open.c_str(), static_cast<uint32_t>(open.size()), &sd), 0xFFFFFFFFu);
    std::vector<uint8_t> openBytes(open.begin(), open.end());
    LogCapture log;
    EXPECT_EQ(CmsvryDecodeSignature(&lists.buffers, openBytes.data(), static_cast<uint32_t>(openBytes.size()), &sd),
              CMSVRY_ERR_NO_SIGNATURE);
    std::string cmsOpen = cms.substr(0, cms.find("-----END"));
    EXPECT_EQ(CmsvryPemDecodeCms(&lists.buffers, cmsOpen.c_str(), static_cast<uint32_t>(cmsOpen.size()), &sd),
              CMSVRY_ERR_PEM);
    auto noSigner = Bytes("p7_nosigner.der");
    // A SignedData with no signer fails with CMSVRY_ERR_NO_SIGNATURE.
    EXPECT_EQ(CmsvryDecodeSignature(&lists.buffers, noSigner.data(), static_cast<uint32_t>(noSigner.size()), &sd),
              CMSVRY_ERR_NO_SIGNATURE);
    // After every failure, sd stays null and the buffers list holds nothing.
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(lists.buffers.count, 0u);
}

}  // namespace
