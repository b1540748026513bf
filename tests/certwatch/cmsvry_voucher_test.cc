// Vouchers: timestamped attached JSON signed for the private purpose
// 1.3.6.1.4.1.48521.201.1.3.2, in DER, PEM and file form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmsvry_test_support.h"

namespace {

using cmsvry_test::Bytes;
using cmsvry_test::LogCapture;
using cmsvry_test::Material;
using cmsvry_test::Of;
using Object = cmsvry_test::TrustingObject;

// The handed-out JSON must be byte-equal to voucher.json, and the content type must be the encoded
// voucher OID. The ASSERT on null returns only from this helper.
void ExpectVoucher(const CmsvryVoucherContent *voucher)
{
    ASSERT_NE(voucher, nullptr);
    auto json = Bytes("voucher.json");
    EXPECT_EQ(std::vector<uint8_t>(voucher->json, voucher->json + voucher->jsonLen), json);
    EXPECT_EQ(std::vector<uint8_t>(voucher->contentType, voucher->contentType + voucher->contentTypeLen),
              Of(*CmsvryFindOid(CMSVRY_AOID_JSON_VOUCHER)));
}

TEST(CmsvryVoucher, VerifiesAndHandsOutTheJson)
{
    // The DER and PEM encodings of the same voucher must give the same content.
    for (const char *file : {"v_ok.der", "v_ok.pem"}) {
        SCOPED_TRACE(file);
        // Each object trusts ca.der alone, which is why its store later counts one certificate.
        Object o("ca.der");
        auto data = Bytes(file);
        CmsvryVoucherContent *voucher = nullptr;
        ASSERT_EQ(
            CmsvryVerifyVoucherSignatureQuick(o.object, data.data(), static_cast<uint32_t>(data.size()), &voucher), 0u);
        ExpectVoucher(voucher);
        // The caller owns the returned content and frees it with CmsvryDestoryVoucherContent.
        CmsvryDestoryVoucherContent(voucher);
    }
}

TEST(CmsvryVoucher, FileFormLeavesNothingOfTheVoucherInTheStore)
{
    Object o("ca.der");
    CmsvryVoucherContent *voucher = nullptr;
    ASSERT_EQ(CmsvryVerifyVoucherSignatureQuickFile(o.object, (Material() + "/v_ok.der").c_str(), &voucher), 0u);
    ExpectVoucher(voucher);
    CmsvryDestoryVoucherContent(voucher);
    // After a success, the store still holds just ca.der and no CRLs, so certificates from the
    // voucher do not stay behind.
    EXPECT_EQ(CmsvryStoreCertCount(o.object), 1u);
    EXPECT_EQ(CmsvryStoreCrlCount(o.object), 0u);
    voucher = nullptr;
    // A refused voucher leaves the output null and the store unchanged.
    EXPECT_EQ(CmsvryVerifyVoucherSignatureQuickFile(o.object, (Material() + "/v_codesign.der").c_str(), &voucher),
              CMSVRY_ERR_KEY_USAGE);
    EXPECT_EQ(voucher, nullptr);
    EXPECT_EQ(CmsvryStoreCertCount(o.object), 1u);
    // A file that does not exist gives CMSVRY_ERR_PARAM.
    EXPECT_EQ(CmsvryVerifyVoucherSignatureQuickFile(o.object, (Material() + "/none.der").c_str(), &voucher),
              CMSVRY_ERR_PARAM);
}

TEST(CmsvryVoucher, Refusals)
{
    // The quoted word is found inside the signed DER, and its first letter is capitalised. Since
    // at points at the opening quote, at[1] is the first letter. The signature stays intact, so
    // only the content digest disagrees.
    auto changed = Bytes("v_ok.der");
    std::string json = "\"voucher\"";
    auto at = std::search(changed.begin(), changed.end(), json.begin(), json.end());
    ASSERT_NE(at, changed.end());
    at[1] = 'V';
    struct Row {
        const char *name;
        std::vector<uint8_t> data;
        uint32_t code;
    };
    std::vector<Row> rows = {{"id-data content", Bytes("v_data.der"), CMSVRY_ERR_VOUCHER_TYPE},
                             {"detached", Bytes("v_detached.der"), CMSVRY_ERR_VOUCHER_CONTENT},
                             {"code signing signer", Bytes("v_codesign.der"), CMSVRY_ERR_KEY_USAGE},
                             {"changed JSON", changed, CMSVRY_ERR_VOUCHER_DIGEST}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        Object o("ca.der");
        LogCapture log;
        CmsvryVoucherContent *voucher = nullptr;
        EXPECT_EQ(CmsvryVerifyVoucherSignatureQuick(o.object, row.data.data(), static_cast<uint32_t>(row.data.size()),
                                                    &voucher),
                  row.code);
        EXPECT_EQ(voucher, nullptr);
        // The log text and the store count are checked only for the content type refusal.
        if (row.code == CMSVRY_ERR_VOUCHER_TYPE) {
            EXPECT_TRUE(log.Has(row.code, "the voucher eContentType is not JSON."));
            EXPECT_EQ(CmsvryStoreCertCount(o.object), 1u);
        }
    }
}

}  // namespace
