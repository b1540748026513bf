// The credential record's text form and its base64 coding.
#include <gtest/gtest.h>

#include <string>

#include "comm/secured/common/transferable_credential.h"

namespace ryx::rpc {
namespace {

// Takes a std::string and narrows its size to the unsigned length the codec takes.
std::string Encode(TransferableCredential &c, const std::string &bytes)
{
    return c.Base64Encode(reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

std::string Decode(TransferableCredential &c, const std::string &text)
{
    return c.Base64Decode(reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned>(text.size()));
}

// Serialize must give exactly the recorded text, and Deserialize of that text must give back the
// two result fields with all other text fields empty.
TEST(TransferableCredential, WorkedExamplesRoundTrip)
{
    struct Case {
        std::string authentication;
        std::string authorization;
        std::string text;
    } cases[] = {
        {"false", "", "AAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAFAAAAAA==false"},
        {"ok", "ok", "AAAAAQAAAAAAAAAAAAAAAAAAAAAAAAACAAAAAg==okok"},
    };
    for (const auto &c : cases) {
        TransferableCredential out;
        out.mAuthenticationResult = c.authentication;
        out.mAuthorizationResult = c.authorization;
        ASSERT_TRUE(out.Serialize());
        EXPECT_EQ(out.mSerializedData, c.text);
        TransferableCredential in;
        // Set to 9 so the check below shows Deserialize writes mCode and does not keep an earlier
        // value.
        in.mCode = 9;
        ASSERT_TRUE(in.Deserialize(c.text));
        EXPECT_EQ(in.mCode, 1u);
        EXPECT_EQ(in.mAuthenticationResult, c.authentication);
        EXPECT_EQ(in.mAuthorizationResult, c.authorization);
        // The concatenation is empty only when all four fields are empty.
        EXPECT_EQ(in.mReserved + in.mClientPrincipal + in.mServerToken + in.mClientToken, "");
    }
}

TEST(TransferableCredential, RefusesMalformedTextAndKeepsItsFields)
{
    TransferableCredential probe;
    probe.mClientPrincipal = "client@REALM";
    // 4096 bytes, the largest token accepted below.
    probe.mClientToken = std::string(4096, 'T');
    probe.Serialize();
    const std::string valid = probe.mSerializedData;

    TransferableCredential zero;
    // A 40-character text with only a header. It is accepted, mCode becomes 0, and the principal
    // set just before is cleared, so a successful Deserialize replaces fields rather than merging
    // them.
    std::string zeroHeader = std::string(38, 'A') + "==";
    zero.mClientPrincipal = "kept";
    ASSERT_TRUE(zero.Deserialize(zeroHeader));
    EXPECT_EQ(zero.mCode, 0u);
    EXPECT_EQ(zero.mClientPrincipal, "");

    TransferableCredential tooLong;
    // One byte over the token size accepted above; its serialized text is among the refused ones.
    tooLong.mClientToken = std::string(4097, 'T');
    tooLong.Serialize();

    std::string starred = valid;
    // Position 5 lies inside the base64 header.
    starred[5] = '*';
    const std::string refused[] = {
        zeroHeader.substr(0, 39),           // shorter than a header
        valid + "x",                        // one byte too many
        valid.substr(0, valid.size() - 1),  // one byte too few
        tooLong.mSerializedData,            // a text above 4096 bytes
        starred,                            // header outside the alphabet
    };
    // A refused text must leave every field as it was: the preset principal and mCode 7 survive.
    for (const auto &text : refused) {
        TransferableCredential c;
        c.mClientPrincipal = "unchanged";
        c.mCode = 7;
        EXPECT_FALSE(c.Deserialize(text)) << text.substr(0, 48);
        EXPECT_EQ(c.mClientPrincipal, "unchanged");
        EXPECT_EQ(c.mCode, 7u);
    }
    TransferableCredential accepted;
    ASSERT_TRUE(accepted.Deserialize(valid));
    // The full 4096-byte token and the principal come back from the valid text.
    EXPECT_EQ(accepted.mClientToken.size(), 4096u);
    EXPECT_EQ(accepted.mClientPrincipal, "client@REALM");
}

// Standard base64 with '=' padding, checked in both directions, including bytes 0x00, 0xff and
// 0x10.
TEST(TransferableCredential, Base64MatchesRfc4648)
{
    TransferableCredential c;
    const std::pair<std::string, std::string> vectors[] = {
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(Encode(c, v.first), v.second);
        EXPECT_EQ(Decode(c, v.second), v.first);
    }
    // Empty input codes to empty text in both directions.
    EXPECT_EQ(Encode(c, ""), "");
    EXPECT_EQ(Decode(c, ""), "");
    EXPECT_EQ(Decode(c, "Zm9vYm"), "");  // not a multiple of 4
    EXPECT_EQ(Decode(c, "Zm9*"), "");    // outside the alphabet
    // An embedded NUL in the text makes decoding give empty output, as the other bad inputs do.
    EXPECT_EQ(Decode(c, std::string("Zm\0v", 4)), "");
}

}  // namespace
}  // namespace ryx::rpc
