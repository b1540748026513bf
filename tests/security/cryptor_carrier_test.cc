// Two libraries that each carry the cryptor share one count and one
// key-management state, whichever of them the caller goes through.
#include <gtest/gtest.h>

#include <string>

#include "security/keystore_support.h"

extern "C" {
// The same carrier source built twice, once under prefix A and once under B, each in its own
// library.
int CryptorCarrierA_Initialize(const char *primary, const char *standby, const char *backup, char *message,
                               size_t size);
int CryptorCarrierA_UnInitialize(char *message, size_t size);
int CryptorCarrierA_Count();
int CryptorCarrierA_RoundTrip(const char *text, int length);
int CryptorCarrierB_Initialize(const char *primary, const char *standby, const char *backup, char *message,
                               size_t size);
int CryptorCarrierB_UnInitialize(char *message, size_t size);
int CryptorCarrierB_Count();
int CryptorCarrierB_RoundTrip(const char *text, int length);
}

namespace {

TEST(CryptorCarrierTest, TwoCarriersShareOneCount)
{
    // Fresh key stores, so the test does not depend on state left by others.
    ryx::test::KeyStores stores;
    ASSERT_TRUE(stores.Make());
    char message[256] = {0};
    ASSERT_EQ(CryptorCarrierA_Initialize(stores.Primary().c_str(), stores.Standby().c_str(), stores.Backup().c_str(),
                                         message, sizeof(message)),
              0)
        << message;
    ASSERT_EQ(CryptorCarrierB_Initialize(stores.Primary().c_str(), stores.Standby().c_str(), stores.Backup().c_str(),
                                         message, sizeof(message)),
              0)
        << message;
    // Two Initialize calls through different carriers are counted together, so both read 2.
    EXPECT_EQ(CryptorCarrierA_Count(), 2);
    EXPECT_EQ(CryptorCarrierB_Count(), 2);

    // A's release is not the last one: it returns 0 with "still working", the count falls to 1,
    // and B can still encrypt and decrypt.
    EXPECT_EQ(CryptorCarrierA_UnInitialize(message, sizeof(message)), 0);
    EXPECT_STREQ(message, "Ok: Initialize still working");
    EXPECT_EQ(CryptorCarrierB_Count(), 1);
    // The state A set up still serves B.
    EXPECT_EQ(CryptorCarrierB_RoundTrip("carried", 7), 0);

    // B's release brings the shared count to 0; a further release through A is refused with 1, and
    // a round trip then fails.
    EXPECT_EQ(CryptorCarrierB_UnInitialize(message, sizeof(message)), 0);
    EXPECT_EQ(CryptorCarrierA_Count(), 0);
    EXPECT_EQ(CryptorCarrierA_UnInitialize(message, sizeof(message)), 1);
    EXPECT_STREQ(message, "Error: Already unInitialized");
    EXPECT_NE(CryptorCarrierA_RoundTrip("carried", 7), 0);
}

}  // namespace
