// Public-key verification and CMS signature verification with timestamps,
// over the material's self-signed certificates and timestamped SignedData.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cmsvry_test_support.h"

namespace {

using cmsvry_test::Bytes;
using Cert = cmsvry_test::DecodedCert;
using Object = cmsvry_test::TrustingObject;
using Signed = cmsvry_test::DecodedSigned;
using cmsvry_test::LogCapture;
using cmsvry_test::Material;
using cmsvry_test::Openssl;

// Each row names a certificate from the material and the certificate whose public key should check
// its signature. Every row expects the signature to verify, and expects it to fail once the signed
// body is changed. The ss_ rows are checked with their own key, and the last two with ca's key.
TEST(CmsvryPublicKey, CertificatesVerifyWithTheirIssuersKey)
{
    struct Row {
        std::string name;
        std::string issuer;  // empty: self-signed
    };
    std::vector<Row> rows = {{"ss_rsa2048", ""},  {"ss_rsa3072", ""},       {"ss_rsa4096", ""}, {"ss_pss", ""},
                             {"ss_psskey", ""},   {"ss_psskey_params", ""}, {"ss_p256", ""},    {"ss_p384", ""},
                             {"ss_p521", ""},     {"ss_bp256", ""},         {"ss_bp384", ""},   {"ss_bp512", ""},
                             {"signer_ec", "ca"}, {"rsa3072", "ca"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Cert subject(row.name);
        // A self-signed row loads the same certificate twice, so its own public key becomes the
        // verifying key.
        Cert issuer(row.issuer.empty() ? row.name : row.issuer);
        ASSERT_NE(subject.cert, nullptr);
        // Starting at 7, which is neither 0 nor 1, proves the call wrote result rather than
        // leaving it as it was.
        uint32_t result = 7;
        // A return of 0 only means the call ran. Whether the signature matched comes back
        // separately through result.
        EXPECT_EQ(CmsvryX509PubKeyVerify(&subject.cert->tbs, &subject.cert->signature, &issuer.cert->pubKey,
                                         &subject.cert->signAlgo, &result),
                  0u);
        EXPECT_EQ(result, 1u);
        // The issuer key's algorithm and the certificate's signature algorithm must also agree for
        // every row.
        EXPECT_EQ(CmsvryCheckAlgoPara(&issuer.cert->pubKey.algorithm, &subject.cert->signAlgo), 0u);
        // The signed body is copied so that the decoded certificate stays intact for the
        // self-signed check below.
        std::vector<uint8_t> changed(subject.cert->tbs.data, subject.cert->tbs.data + subject.cert->tbs.len);
        // Flipping the lowest bit of the middle byte (byte 400 of an 800-byte body, say) must turn
        // result to 0, while the call still returns 0.
        changed[changed.size() / 2] ^= 0x01;
        // The descriptor is copied to keep its length and tag; only its data pointer moves to the
        // changed bytes.
        CmsvryAsnOcts tbs = subject.cert->tbs;
        tbs.data = changed.data();
        // Resetting result keeps a 1 left over from the first call from passing this check.
        result = 7;
        EXPECT_EQ(CmsvryX509PubKeyVerify(&tbs, &subject.cert->signature, &issuer.cert->pubKey, &subject.cert->signAlgo,
                                         &result),
                  0u);
        EXPECT_EQ(result, 0u);
        // For self-signed rows, CmsvryX509IsSelfSigned must report 1 and also point issuerCert
        // back at the certificate itself.
        if (row.issuer.empty()) {
            uint32_t self = 0;
            EXPECT_EQ(CmsvryX509IsSelfSigned(subject.cert, &self), 0u);
            EXPECT_EQ(self, 1u);
            EXPECT_EQ(subject.cert->issuerCert, subject.cert);
        }
    }
}

// A 4104-bit modulus is refused with CMSVRY_ERR_PARAM, and a log line names that length. The
// 4096-bit certificate's 513 bytes would also count as 4104 bits if the sign octet were included,
// yet it passes in the first test, so only the magnitude is counted.
TEST(CmsvryPublicKey, KeyLengthsCountTheMagnitude)
{
    Cert big("ss_rsa4104");
    LogCapture log;
    uint32_t result = 0;
    EXPECT_EQ(
        CmsvryX509PubKeyVerify(&big.cert->tbs, &big.cert->signature, &big.cert->pubKey, &big.cert->signAlgo, &result),
        CMSVRY_ERR_PARAM);
    // Has matches a captured line on both its code and its text.
    EXPECT_TRUE(log.Has(0xFFFFFFFFu, "Unsupported key length 4104"));
    // 4096 bits: 513 content bytes with the sign octet, accepted above.
    Cert ok("ss_rsa4096");
    EXPECT_EQ(ok.cert->pubKey.modulus.len, 513u);
}

// The names compare equal, but IsSelfSigned still answers 0 and leaves issuerCert null, so
// matching names alone do not make a certificate self-signed.
TEST(CmsvryPublicKey, SelfSignedNeedsItsOwnSignature)
{
    Cert fake("fake_root");
    EXPECT_EQ(CmsvryCompareX509Name(&fake.cert->subject, &fake.cert->issuer), 0u);
    uint32_t self = 7;
    EXPECT_EQ(CmsvryX509IsSelfSigned(fake.cert, &self), 0u);
    EXPECT_EQ(self, 0u);
    EXPECT_EQ(fake.cert->issuerCert, nullptr);
}

// SM2 with SM3: the openssl command cannot sign SM2 certificates or CMS, so
// the signature comes from EVP and goes to the adapter directly.
TEST(CmsvryPublicKey, Sm2WithSm3ThroughTheAdapter)
{
    FILE *file = std::fopen((Material() + "/sm2.key").c_str(), "r");
    ASSERT_NE(file, nullptr);
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(key, nullptr);
    std::string message = "bytes signed with SM2";
    // 128 bytes is room for the encoded signature; signatureLen comes back with the real length,
    // and resize trims to it.
    std::vector<uint8_t> signature(128);
    size_t signatureLen = signature.size();
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    // The ID is set on a key context of the test's own. That context is then attached to the
    // digest context, so EVP_DigestSignInit uses it instead of making one without the ID.
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16), 1);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key), 1);
    ASSERT_EQ(EVP_DigestSign(md, signature.data(), &signatureLen,
                             reinterpret_cast<const unsigned char *>(message.data()), message.size()),
              1);
    signature.resize(signatureLen);
    // 65 bytes holds an uncompressed point: the 0x04 prefix followed by two 32-byte coordinates.
    uint8_t point[65];
    size_t pointLen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointLen), 1);
    // Both contexts are freed separately, because a key context attached with
    // EVP_MD_CTX_set_pkey_ctx stays owned by the caller.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(key);

    CmsvryVerifyInfo *info = nullptr;
    // A fresh verify info holds salt length 20 and trailer field 1 before any field is set.
    ASSERT_EQ(CmsvryCreateVerifyInfo(&info), 0u);
    EXPECT_EQ(info->saltLength, 20u);
    EXPECT_EQ(info->trailerField, 1u);
    info->keyAoid = CMSVRY_AOID_SM2_PUBLIC_KEY;
    info->curveAoid = CMSVRY_AOID_SM2_CURVE;
    info->hashAoid = CMSVRY_AOID_SM3;
    // third receives the raw public point read from the key a few lines above.
    info->third->len = static_cast<uint32_t>(pointLen);
    std::copy(point, point + pointLen, info->third->data);
    // Both descriptors point into the test's own buffers, so later changes to message are what the
    // next call verifies.
    CmsvryAsnOcts bytes{static_cast<uint32_t>(message.size()), {0, 0, 4}, reinterpret_cast<uint8_t *>(message.data())};
    CmsvryAsnOcts sig{static_cast<uint32_t>(signature.size()), {0, 0, 4}, signature.data()};
    uint32_t result = 0;
    EXPECT_EQ(CmsvryCryptoVerifyQuick(&bytes, &sig, info, &result), 0u);
    EXPECT_EQ(result, 1u);
    // Flipping the first byte of message changes the verified bytes without rebuilding bytes; the
    // call still returns 0, but result becomes 0.
    message[0] ^= 1;
    EXPECT_EQ(CmsvryCryptoVerifyQuick(&bytes, &sig, info, &result), 0u);
    EXPECT_EQ(result, 0u);
    CmsvryDestoryVerifyInfo(info);
}

// The rows show the rules: a PSS signature over a key that has parameters must use the same hash
// and trailer, and a salt of at least the key's. A key without parameters accepts any signature
// parameters.
TEST(CmsvryPublicKey, PssParametersOfKeyAndSignature)
{
    const CmsvryAsnOcts *pss = CmsvryFindOid(CMSVRY_AOID_RSASSA_PSS);
    const CmsvryAsnOcts *sha256 = CmsvryFindOid(CMSVRY_AOID_SHA256);
    const CmsvryAsnOcts *sha384 = CmsvryFindOid(CMSVRY_AOID_SHA384);
    // An empty DER SEQUENCE is enough for the parameters to count as present.
    uint8_t params[] = {0x30, 0x00};
    // Builds a PSS algorithm from a hash, salt, trailer and a flag for parameters; the mask hash
    // is always SHA-256.
    auto algo = [&](const CmsvryAsnOcts *hash, uint32_t salt, uint32_t trailer, bool withParams) {
        CmsvrySignAlgo a{};
        a.algorithm = *pss;
        if (withParams) {
            a.parameters = {sizeof(params), {0, 1, 16}, params};
        }
        a.hashAlgorithm = *hash;
        a.maskGenHash = *sha256;
        a.saltLength = salt;
        a.trailerField = trailer;
        return a;
    };
    // The key's parameters: SHA-256, salt 32, trailer 0.
    CmsvrySignAlgo key = algo(sha256, 32, 0, true);
    struct Row {
        const char *name;
        CmsvrySignAlgo key;
        CmsvrySignAlgo sign;
        uint32_t code;
    };
    // Salts are compared against the key's 32: a salt of 20 is refused and a salt of 64 passes.
    // Changing only the hash or only the trailer is refused.
    std::vector<Row> rows = {
        {"shorter salt", key, algo(sha256, 20, 0, true), CMSVRY_ERR_PSS_PARAMS},
        {"longer salt", key, algo(sha256, 64, 0, true), 0},
        {"other hash", key, algo(sha384, 32, 0, true), CMSVRY_ERR_PSS_PARAMS},
        {"other trailer", key, algo(sha256, 32, 2, true), CMSVRY_ERR_PSS_PARAMS},
        {"key without parameters", algo(sha256, 0, 0, false), algo(sha384, 1, 2, true), 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CmsvryCheckAlgoPara(&row.key, &row.sign), row.code);
    }
}

// Returns the genTime of a timestamp token as UTC seconds, read from the "Time stamp: " line of
// openssl's text output.
int64_t GenTime(const std::string &token)
{
    std::string text = Openssl("ts -reply -token_in -in " + token + " -text");
    size_t at = text.find("Time stamp: ");
    EXPECT_NE(at, std::string::npos) << text;
    struct tm parts {};
    // The offset of 12 skips "Time stamp: ". strptime stops after the year, so the zone text that
    // follows is ignored, and timegm reads the fields as UTC.
    EXPECT_NE(strptime(text.c_str() + at + 12, "%b %d %H:%M:%S %Y", &parts), nullptr);
    return static_cast<int64_t>(timegm(&parts));
}

TEST(CmsvryTimestamped, SignatureVerifiesAgainstItsContent)
{
    auto content = Bytes("content1m.bin");
    Object o;
    Signed s("ts_sig.der");
    // Verifying the structure leaves one pending process for the signer, holding a digest context
    // that waits for the content.
    ASSERT_EQ(CmsvryVerifyCms(o.object, s.sd), 0u);
    ASSERT_EQ(o.object->processes.count, 1u);
    EXPECT_NE(o.object->processes.items[0]->mdCtx, nullptr);
    // The object's timestampTime must equal the genTime of the token embedded in the signature.
    EXPECT_EQ(o.object->timestampTime, GenTime("ts_sig.der.token"));
    // A count above one shows that certificates carried by the SignedData joined the store.
    EXPECT_GT(CmsvryStoreCertCount(o.object), 1u);

    uint32_t valid = 0;
    EXPECT_EQ(CmsvryVerifyCmsContent(o.object, s.sd, content.data(), static_cast<uint32_t>(content.size()), &valid),
              0u);
    EXPECT_EQ(valid, 1u);
    // Checking the content consumes the pending processes.
    EXPECT_EQ(o.object->processes.count, 0u);
    // One flipped bit in the content must give CMSVRY_ERR_CONTENT_MISMATCH and set valid to 0.
    content[content.size() / 2] ^= 0x01;
    EXPECT_EQ(CmsvryVerifyCmsContent(o.object, s.sd, content.data(), static_cast<uint32_t>(content.size()), &valid),
              CMSVRY_ERR_CONTENT_MISMATCH);
    EXPECT_EQ(valid, 0u);

    // Without signed attributes the content goes through the signature check.
    content[content.size() / 2] ^= 0x01;
    Signed noattr("ts_noattr.der");
    Object o2;
    ASSERT_EQ(CmsvryVerifyCms(o2.object, noattr.sd), 0u);
    ASSERT_EQ(o2.object->processes.count, 1u);
    // With no signed attributes, the process holds a verify context instead, and the content is
    // checked by the signature itself.
    EXPECT_NE(o2.object->processes.items[0]->verifyCtx, nullptr);
    EXPECT_EQ(
        CmsvryVerifyCmsContent(o2.object, noattr.sd, content.data(), static_cast<uint32_t>(content.size()), &valid),
        0u);
    EXPECT_EQ(valid, 1u);
}

// Each file is verified under a usage type, and must be refused with its code; when a text is
// given, the log must hold it under that code.
TEST(CmsvryTimestamped, Refusals)
{
    struct Row {
        const char *file;
        uint32_t usage;
        uint32_t code;
        const char *text;
    };
    // ts_sig.der passes elsewhere under the default usage, but usage 0 refuses it on key usage, so
    // the usage type decides which extended key usage a signer needs.
    std::vector<Row> rows = {
        {"sig_detached.der", 1, CMSVRY_ERR_PARAM, nullptr},
        {"ts_other.der", 1, CMSVRY_ERR_TIMESTAMP_TARGET, "the timestamp not match with target cms."},
        {"ts_type.der", 1, CMSVRY_ERR_TIMESTAMP_TYPE, "the timestamp eContentType not TSTInfo."},
        {"ts_noeku.der", 1, CMSVRY_ERR_KEY_USAGE, nullptr},
        {"ts_sig.der", 0, CMSVRY_ERR_KEY_USAGE, nullptr},
        {"ts_nocerts.der", 1, CMSVRY_ERR_SIGNER_CERT, nullptr},
        {"ts_badtsa.der", 1, CMSVRY_ERR_CERT_PATH, nullptr},
        {"ts_selfsigned.der", 1, CMSVRY_ERR_CERT_PATH, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.file) + " usage " + std::to_string(row.usage));
        Object o;
        // The usage type is set on the object before anything is verified.
        CmsvrySetUsageType(o.object, row.usage);
        Signed s(row.file);
        LogCapture log;
        EXPECT_EQ(CmsvryVerifyCms(o.object, s.sd), row.code);
        if (row.text != nullptr) {
            EXPECT_TRUE(log.Has(row.code, row.text));
        }
    }
}

// With both masks 0, each file but ts_baddigest.der passes. ts_sig.der passes with 0x1/0x1 but
// fails on the signature algorithm when its sign mask is 0 and the key mask is 0x1. The two-signer
// rows show that every signer, not just the first, meets the masks.
TEST(CmsvryTimestamped, AlgorithmPolicyAndEntries)
{
    struct Row {
        const char *file;
        uint8_t signMask;
        uint32_t keyMask;
        uint32_t code;
    };
    std::vector<Row> rows = {
        {"ts_rsa1024.der", 0, 0, 0},
        {"ts_rsa1024.der", 0x1, 0x1, CMSVRY_ERR_KEY_LENGTH},
        {"ts_sig.der", 0x1, 0x1, 0},
        {"ts_sig.der", 0, 0x1, CMSVRY_ERR_SIGN_ALGO},
        {"ts_p256.der", 0x4, 0x100, 0},
        {"ts_p256.der", 0x4, 0x200, CMSVRY_ERR_KEY_LENGTH},
        // The second signer is held to the masks too.
        {"ts_two.der", 0x1, 0x1, CMSVRY_ERR_KEY_LENGTH},
        {"ts_two.der", 0, 0, 0},
        {"ts_baddigest.der", 0, 0, CMSVRY_ERR_DIGEST_CONFLICT},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + std::to_string(row.signMask) + "/" + std::to_string(row.keyMask));
        Object o;
        // The policy has to be set before CmsvryVerifyCms reads it.
        CmsvrySetAlgoPolicy(o.object, row.signMask, row.keyMask);
        Signed s(row.file);
        EXPECT_EQ(CmsvryVerifyCms(o.object, s.sd), row.code);
    }
    // Two identical signer infos yield a single pending process.
    Object o;
    Signed same("ts_twosame.der");
    ASSERT_EQ(same.sd->signerInfos.count, 2u);
    EXPECT_EQ(CmsvryVerifyCms(o.object, same.sd), 0u);
    EXPECT_EQ(o.object->processes.count, 1u);
}

// Several identifiers map to the same hash bit: 63 and 412 both give 1. Identifiers from the
// signature table are accepted by the hash lookup too, 53, 62 and 400 giving 7 and 500 giving 8.
TEST(CmsvryTimestamped, PolicyTables)
{
    std::vector<std::pair<uint32_t, uint32_t>> hashBits = {{63, 1},  {412, 1}, {64, 2}, {413, 2}, {65, 4}, {414, 4},
                                                           {505, 8}, {53, 7},  {62, 7}, {400, 7}, {500, 8}};
    for (const auto &[aoid, bit] : hashBits) {
        uint32_t got = 0;
        EXPECT_EQ(CmsVryCheckAlgoSpecifiedAndGetHashBit(aoid, &got), 0u);
        EXPECT_EQ(got, bit) << aoid;
    }
    // A null output pointer is passed, so an identifier missing from the table must be reported
    // without the output being touched.
    EXPECT_EQ(CmsVryCheckAlgoSpecifiedAndGetHashBit(43, nullptr), CMSVRY_ERR_NOT_IN_TABLE);
    std::vector<std::pair<uint32_t, uint32_t>> signBits = {{53, 1}, {62, 2}, {400, 4}, {500, 8}};
    for (const auto &[aoid, bit] : signBits) {
        uint32_t got = 0;
        EXPECT_EQ(CmsVryCheckSigAlgoAndGetBit(aoid, &got), 0u);
        EXPECT_EQ(got, bit) << aoid;
    }
    EXPECT_EQ(CmsVryCheckSigAlgoAndGetBit(63, nullptr), CMSVRY_ERR_NOT_IN_TABLE);
    struct Key {
        uint32_t table;
        uint32_t value;
        uint32_t bit;
    };
    // Table 53 maps the sizes 2048, 3072 and 4096 to 0x1, 0x2 and 0x4; table 62 maps the same
    // sizes four bits higher. Table 400 fills the 0x100 and 0x10000 groups, and table 500 fills
    // 0x100000.
    std::vector<Key> keys = {{53, 2048, 0x1},     {53, 3072, 0x2},     {53, 4096, 0x4},     {62, 2048, 0x10},
                             {62, 3072, 0x20},    {62, 4096, 0x40},    {400, 408, 0x100},   {400, 422, 0x200},
                             {400, 423, 0x400},   {400, 407, 0x10000}, {400, 420, 0x20000}, {400, 421, 0x40000},
                             {500, 503, 0x100000}};
    for (const auto &key : keys) {
        uint32_t got = 0;
        EXPECT_EQ(CmsVryCheckSubAlgoAndGetBit(key.table, key.value, &got), 0u);
        EXPECT_EQ(got, key.bit) << key.table << " " << key.value;
    }
    // 1024 has no bit in table 53, and 503 belongs to table 500 but not to 400.
    EXPECT_EQ(CmsVryCheckSubAlgoAndGetBit(53, 1024, nullptr), CMSVRY_ERR_NOT_IN_TABLE);
    EXPECT_EQ(CmsVryCheckSubAlgoAndGetBit(400, 503, nullptr), CMSVRY_ERR_NOT_IN_TABLE);
    // An identifier that is no signature table at all gives CMSVRY_ERR_SIGN_ALGO rather than
    // CMSVRY_ERR_NOT_IN_TABLE.
    EXPECT_EQ(CmsVryCheckSubAlgoAndGetBit(46, 2048, nullptr), CMSVRY_ERR_SIGN_ALGO);
}

}  // namespace
