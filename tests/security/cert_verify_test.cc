// Certificate checks against a throw-away PKI: expiry of certificate files,
// and chain verification on a real store context with and without a CRL.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

#include "security/certificate/cert_verify.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ryx::test {
namespace {

// Builds one throw-away PKI for the whole suite and keeps its issued certificates in statics, so
// every test reads the same files and none may change them.
class CertVerifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sDir = new TempDir();
        sPki = new TestPki(sDir->Path());
        ASSERT_TRUE(sPki->Ok());
        // The two numbers are day offsets from now for the start and end of validity, as the
        // expiry checks below bear out: valid runs from yesterday to 30 days ahead, expired ended
        // yesterday, future starts tomorrow and tendays ends in 10 days.
        sValid = sPki->IssueDated("valid", "127.0.0.1", -1, 30);
        sRevoked = sPki->IssueDated("revoked", "127.0.0.1", -1, 30);
        sExpired = sPki->IssueDated("expired", "127.0.0.1", -30, -1);
        sFuture = sPki->IssueDated("future", "127.0.0.1", 1, 30);
        sTenDays = sPki->IssueDated("tendays", "127.0.0.1", -1, 10);
        ASSERT_TRUE(sValid.ok && sRevoked.ok && sExpired.ok && sFuture.ok && sTenDays.ok);
        // Revocation has to come before WriteCrl; otherwise the written CRL would not list
        // sRevoked.
        ASSERT_TRUE(sPki->Revoke(sRevoked.cert));
        ASSERT_TRUE(sPki->WriteCrl(Crl()));
    }
    static void TearDownTestSuite()
    {
        // The PKI is released before the directory that holds its files.
        delete sPki;
        delete sDir;
    }
    static std::string Crl() { return sDir->Path() + "/revoked.crl"; }

    // Verifies cert against the CA through a store context, as a handshake does.
    static int Verify(const std::string &certPath, const char *crlPath)
    {
        // Only this PKI's CA goes into the store, so a certificate from another CA has no anchor;
        // the certificate, context and store are all handed to FreeCertificateRes once the result
        // is taken.
        X509 *cert = LoadCertificate(certPath.c_str());
        X509_STORE *store = X509_STORE_new();
        X509_STORE_load_file(store, sPki->CaCert().c_str());
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, cert, nullptr);
        int ret = VerifyCertificate1(ctx, crlPath);
        FreeCertificateRes(cert, nullptr, nullptr, ctx, store);
        return ret;
    }

    static TempDir *sDir;
    static TestPki *sPki;
    static IssuedCert sValid, sRevoked, sExpired, sFuture, sTenDays;
};
TempDir *CertVerifyTest::sDir = nullptr;
TestPki *CertVerifyTest::sPki = nullptr;
IssuedCert CertVerifyTest::sValid, CertVerifyTest::sRevoked, CertVerifyTest::sExpired, CertVerifyTest::sFuture,
    CertVerifyTest::sTenDays;

TEST_F(CertVerifyTest, ExpiryOfCertificateFiles)
{
    // Only a certificate inside its validity window gives 0; a missing file, a null path, an
    // expired certificate and a not-yet-valid one all give -102.
    EXPECT_EQ(CheckCertificateIsExpired(sValid.cert.c_str()), 0);
    EXPECT_EQ(CheckCertificateIsExpired((sDir->Path() + "/missing.pem").c_str()), -102);
    EXPECT_EQ(CheckCertificateIsExpired(sExpired.cert.c_str()), -102);
    EXPECT_EQ(CheckCertificateIsExpired(sFuture.cert.c_str()), -102);
    EXPECT_EQ(CheckCertificateIsExpired(nullptr), -102);

    // tendays ends in 10 days, so a lead of 30 reaches past its end (-104) while a lead of 5 does
    // not (0); a certificate already expired gives -103 instead.
    EXPECT_EQ(CheckCertificateCloseExpired(sTenDays.cert.c_str(), 30), -104);
    EXPECT_EQ(CheckCertificateCloseExpired(sTenDays.cert.c_str(), 5), 0);
    EXPECT_EQ(CheckCertificateCloseExpired(sExpired.cert.c_str(), 5), -103);
    EXPECT_EQ(CheckCertificateCloseExpired((sDir->Path() + "/missing.pem").c_str(), 5), -102);
}

TEST_F(CertVerifyTest, ChainAgainstCaAndCrl)
{
    // An empty string and a null pointer both mean no CRL, so the revoked certificate passes; with
    // the CRL it fails with -105, a CRL path that does not exist gives -101, and an expired
    // certificate gives -105 even without a CRL.
    EXPECT_EQ(Verify(sValid.cert, ""), 0);
    EXPECT_EQ(Verify(sValid.cert, nullptr), 0);
    EXPECT_EQ(Verify(sRevoked.cert, ""), 0);  // no CRL: revocation unseen
    EXPECT_EQ(Verify(sValid.cert, Crl().c_str()), 0);
    EXPECT_EQ(Verify(sRevoked.cert, Crl().c_str()), -105);
    EXPECT_EQ(Verify(sValid.cert, (sDir->Path() + "/missing.crl").c_str()), -101);
    EXPECT_EQ(Verify(sExpired.cert, ""), -105);
}

TEST_F(CertVerifyTest, ChainFromAnotherCaIsRefused)
{
    TempDir other;
    TestPki otherPki(other.Path());
    ASSERT_TRUE(otherPki.Ok());
    auto stranger = otherPki.Issue("stranger", "127.0.0.1");
    ASSERT_TRUE(stranger.ok);
    // The stranger's issuer is absent from the store, so it fails with the same -105 as expiry.
    EXPECT_EQ(Verify(stranger.cert, ""), -105);
}

TEST_F(CertVerifyTest, GlogLevels)
{
    LogCapture capture(0, true);
    // Level 7 is returned as given and writes nothing; CERT_LOG_ERROR is captured at level 4 as
    // "[<fourth argument>:<line>,<second argument>]" followed by the formatted text.
    EXPECT_EQ(CertGlog(7, "fn", 1, "src", "%s", "never"), 7);
    EXPECT_TRUE(capture.Texts().empty());
    CertGlog(CERT_LOG_ERROR, "fn", 12, "src", "text %d", 5);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].first, 4);
    EXPECT_NE(capture.Lines()[0].second.find("[src:12,fn]text 5"), std::string::npos);
}

}  // namespace
}  // namespace ryx::test
