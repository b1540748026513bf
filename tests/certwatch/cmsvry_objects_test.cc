// The delivered objects: twelve relocatable objects that define every
// exported function once and leave no OpenSSL symbol undefined.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace {

// Splits the CMSVRY_OBJECTS macro at each ':' into object paths.
std::vector<std::string> Objects()
{
    std::vector<std::string> paths;
    std::istringstream in(CMSVRY_OBJECTS);
    for (std::string path; std::getline(in, path, ':');) {
        paths.push_back(path);
    }
    return paths;
}

// Runs nm with the global filter and the given defined or undefined selector. The POSIX format
// starts each line with the symbol name, so the text before the first space is kept.
std::vector<std::string> Symbols(const std::string &object, const char *which)
{
    auto run = ryx::test::RunProcess({"/usr/bin/nm", "-g", which, "--format=posix", object}, {});
    EXPECT_EQ(run.status, 0) << object;
    std::vector<std::string> names;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
}

TEST(CmsvryObjects, TwelveObjectsDefineTheInterfaceOnce)
{
    // The twelve object base names that must be delivered, no more and no fewer.
    const std::set<std::string> names = {"cmsvry_p7_verify",   "cmsvry_crl_compare",    "cmsvry_pem_util",
                                         "cmsvry_crl_update",  "cmsvry_obtain_info",    "cmsvry_x509",
                                         "cmsvry_verify_info", "cmsvry_cms_parse",      "cmsvry_base64",
                                         "cmsvry_asn1_utils",  "cmsvry_voucher_verify", "cmsvry_plt_proxy"};
    std::map<std::string, int> defined;
    std::set<std::string> seen;
    for (const auto &object : Objects()) {
        // Takes the text after the last '/' and cuts it at the first '.', so "cmsvry_x509.o" gives
        // "cmsvry_x509".
        std::string base = object.substr(object.rfind('/') + 1);
        seen.insert(base.substr(0, base.find('.')));
        for (const auto &symbol : Symbols(object, "--defined-only")) {
            // Counts definitions over all objects, so a symbol defined in two objects counts 2.
            defined[symbol]++;
        }
        for (const auto &symbol : Symbols(object, "--undefined-only")) {
            // rfind with position 0 matches only at the start, so any undefined symbol beginning
            // with one of these OpenSSL prefixes fails the test and is named with its object.
            for (const char *prefix : {"EVP_", "X509", "d2i_", "i2d_", "BN_", "OSSL_", "PEM_", "ERR_", "CMS_",
                                       "OPENSSL_", "ASN1_", "BIO_", "TS_", "CRYPTO_"}) {
                EXPECT_NE(symbol.rfind(prefix, 0), 0u) << base << " needs " << symbol;
            }
        }
    }
    // Set equality catches missing and unexpected objects, though two paths with the same base
    // name collapse into one entry.
    EXPECT_EQ(seen, names);
    const std::vector<std::string> interface = {
        // public-key verification
        "CmsvryCreateVerifyInfo", "CmsvryDestoryVerifyInfo", "CmsvryVerifyInfoInit", "CmsvryGetCertVerifyInfo",
        "CmsvryGetCmsVerifyInfo", "CmsvryCryptoVerifyQuick", "CmsvryX509PubKeyVerify", "CmsvryCheckAlgoPara",
        "CmsvryX509IsSelfSigned",
        // CMS verification
        "CmsvryVerifyCms", "CmsvryFreeMdInfo", "CmsVryCheckAlgoSpecifiedAndGetHashBit", "CmsVryCheckSigAlgoAndGetBit",
        "CmsVryCheckSubAlgoAndGetBit", "CmsVryGetSubAlgoWithEncryptedDigest",
        // vouchers
        "CmsvryVerifyVoucherSignature", "CmsvryVerifyVoucherSignatureQuick", "CmsvryVerifyVoucherSignatureQuickFile",
        "CmsvryDestoryVoucherContent",
        // CRL bundles and update lists, with their steps
        "CmsvryDecodeCrlFile", "CmsvryDecodeCrl", "CmsvryCrlFree", "CmsvryCrlCompare", "CmsvryDecodeCrlToList",
        "CmsvryCrlUpdateListCompare", "CmsvryCrlUpdateListFree", "CmsvryGetCrlInfo", "CmsvryCrlInfoFree",
        "CmsvryUpdateCrlBundle", "CmsvrySetCrlAddrInfo", "CmsvryAddCertCrlToUpdateList", "CmsvryAddCertsToUpdateList",
        "CmsvryCopyRevokeList", "CmsvryCheckCrlUpdateList", "CmsvryCrlListCompare", "CmsvryCompareBundleIntercrossCrl",
        "CmsvryFindBundleDuplicateCrlIssuer", "CmsvryCheckBundleCompareResult",
        // information
        "CmsvryGetInfoFromSignature", "CmsvrySignatureInfoFree", "CmsvryDecodeCrlCertInfoToList",
        "CmsvryCrlCertInfoListFree", "CmsvryAddCrlsInfoToList", "CmsvryAddCertsInfoToList", "CmsvryCrlBaseInfoFree",
        "CmsvryCertBaseInfoFree",
        // base
        "CmsvryLogCallback", "CmsvryMallocWith0", "CmsvryFreeWithNullCheck", "CmsvryMktime", "CmsvryConvertFromTime",
        "CmsvryConvertDatetimeToTime", "CmsvryCompareAsnOcts", "CmsvryFindOid", "CmsvryFindAoid",
        "CmsvryGetHashAoidFromSign", "CmsvryGetEncAoidFromSign", "CmsvryGetEncAoidFromSigAlgoAoid", "CmsvryGetVersion",
        "CmsvryX509DecodeCert", "CmsvryX509FreeCert", "CmsvryX509DecodeCrl", "CmsvryX509FreeCrl",
        "CmsvryPkcs7DecodeSigned", "CmsvryPkcs7FreeSigned", "CmsvryCompareX509Name", "CmsvryConvertFromX509Name",
        "CmsvryBase64Decode", "CmsvryPemDecodeCms", "CmsvryDecodeCertCrl", "CmsvryDecodeStreamCertCrl",
        "CmsvryDecodeAndCheckCrl", "CmsvryDecodeSignature"};
    for (const auto &name : interface) {
        // operator[] yields 0 for a name never defined, so a missing function fails with 0 and a
        // duplicate with 2.
        EXPECT_EQ(defined[name], 1) << name;
    }
}

}  // namespace
