/*
 * Table-driven tests for the "whitelist" authorization. Each case passes a JSON document to
 * ServerInit and checks the returned code and message. Each principal in allowed must then get
 * code 0 and "true" from ServerSearch, and each in refused must get code 1 and "false". The test
 * then calls ServerUnInit, after which the allowed principals are refused. A second test checks
 * that the factory only accepts the exact type string.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/whitelist/authorization.h"

namespace {

using ryx::security::Authorization;

// One table row. The name also becomes the test's suffix through the name generator at the end of
// INSTANTIATE_TEST_SUITE_P, so every name must be unique and a valid identifier.
struct WhitelistCase {
    const char *name;
    std::string document;
    // The expected result of ServerInit: 0 with "ServerInit Succeed" on success, or 1 with a
    // reason text.
    int initCode;
    std::string initMessage;
    // Principals expected to be allowed and refused afterwards.
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
};

// gtest picks up this overload to print a parameter in failure output, so a failure shows the
// case's name rather than the raw bytes of the struct.
void PrintTo(const WhitelistCase &c, std::ostream *os)
{
    *os << c.name;
}

class WhitelistTableTest : public testing::TestWithParam<WhitelistCase> {};

TEST_P(WhitelistTableTest, InitAndSearch)
{
    const auto &c = GetParam();
    // The type is looked up by its literal text, which AuthorizationFactoryTest shows equals
    // Authorization::WHITELIST.
    auto authorization = Authorization::GetAuthorization("whitelist");
    ASSERT_NE(authorization, nullptr);
    // ServerInit is given a local copy of the case's text, because the parameter is const.
    std::string document = c.document;
    auto init = authorization->ServerInit(document);
    EXPECT_EQ(init.code, c.initCode);
    EXPECT_EQ(init.message, c.initMessage);
    for (const auto &user : c.allowed) {
        // The other three arguments stay fixed at 0 and empty strings, so only the principal
        // varies between searches.
        auto found = authorization->ServerSearch(0, user, "", "");
        EXPECT_EQ(found.code, 0) << user;
        EXPECT_EQ(found.message, "true") << user;
    }
    for (const auto &user : c.refused) {
        auto found = authorization->ServerSearch(0, user, "", "");
        EXPECT_EQ(found.code, 1) << user;
        EXPECT_EQ(found.message, "false") << user;
    }
    // Unloading must succeed even for cases whose ServerInit failed.
    auto uninit = authorization->ServerUnInit();
    EXPECT_EQ(uninit.code, 0);
    EXPECT_EQ(uninit.message, "ServerUnInit Succeed");
    // Every principal that was allowed must be refused once the list is unloaded; for example,
    // "a@R" in allowAndRefuse goes from code 0 to code 1.
    for (const auto &user : c.allowed) {
        EXPECT_EQ(authorization->ServerSearch(0, user, "", "").code, 1) << user << " after ServerUnInit";
    }
}

const char *USER_MSG = "node member user is wrong or is not a string type";
const char *ALLOW_MSG = "node member allow is wrong or is not a bool type";

// Several rows keep a non-empty allowed list even though ServerInit fails: twoDifferentAccess,
// missingAllowKeepsEarlierEntries and entryNotObjectKeepsEarlierEntries. They show that entries
// read before the faulty one stay in effect. The refused lists also cover names never listed, a
// case-changed name ("A@R") and the empty string.
INSTANTIATE_TEST_SUITE_P(
    Documents, WhitelistTableTest,
    testing::Values(
        WhitelistCase{"allowAndRefuse",
                      R"( {"ryx":[{"user":"a@R","allow":true},{"user":"b@R","allow":false},{"user":"a@R","allow":true}],
                          "other":1} )",
                      0,
                      "ServerInit Succeed",
                      {"a@R"},
                      {"b@R", "c@R", "A@R", ""}},
        WhitelistCase{"emptyArrayRefusesEveryone", R"({"ryx":[]})", 0, "ServerInit Succeed", {}, {"a@R"}},
        WhitelistCase{"twoDifferentAccess",
                      R"({"ryx":[{"user":"a@R","allow":true},{"user":"a@R","allow":false}]})",
                      1,
                      "user a@R has two different access",
                      {"a@R"},
                      {}},
        WhitelistCase{"numericUser", R"({"ryx":[{"user":7,"allow":true}]})", 1, USER_MSG, {}, {"7"}},
        WhitelistCase{"missingUser", R"({"ryx":[{"allow":true}]})", 1, USER_MSG, {}, {}},
        WhitelistCase{"stringAllow", R"({"ryx":[{"user":"a@R","allow":"true"}]})", 1, ALLOW_MSG, {}, {"a@R"}},
        WhitelistCase{"missingAllowKeepsEarlierEntries",
                      R"({"ryx":[{"user":"a@R","allow":true},{"user":"b@R"}]})",
                      1,
                      ALLOW_MSG,
                      {"a@R"},
                      {"b@R"}},
        WhitelistCase{
            "trailingText", R"({"ryx":[{"user":"a@R","allow":true}]} x)", 1, "document parse has error", {}, {"a@R"}},
        WhitelistCase{"emptyText", "", 1, "document parse has error", {}, {}},
        WhitelistCase{"noRyx", R"({"users":[]})", 1, "document doesn't have member of ryx", {}, {}},
        WhitelistCase{"rootNotObject", R"([{"ryx":[]}])", 1, "document root is not an object", {}, {}},
        WhitelistCase{"ryxNotArray",
                      R"({"ryx":{"user":"a@R","allow":true}})",
                      1,
                      "document member ryx is not an array",
                      {},
                      {"a@R"}},
        WhitelistCase{"entryNotObjectKeepsEarlierEntries",
                      R"({"ryx":[{"user":"a@R","allow":true},"b@R"]})",
                      1,
                      "node of ryx is not an object",
                      {"a@R"},
                      {"b@R"}},
        // An embedded NUL must not shorten the listed name into another one.
        WhitelistCase{"embeddedNulKeepsFullName",
                      R"({"ryx":[{"user":"admin\u0000x","allow":true}]})",
                      0,
                      "ServerInit Succeed",
                      {std::string("admin\0x", 7)},
                      {"admin"}}),
    [](const testing::TestParamInfo<WhitelistCase> &info) { return std::string(info.param.name); });

// Only the exact lowercase "whitelist" yields an object. A capitalized spelling, the empty string,
// another type or a trailing space each yield null.
TEST(AuthorizationFactoryTest, OnlyTheExactTypeMakesAnObject)
{
    EXPECT_NE(Authorization::GetAuthorization(Authorization::WHITELIST), nullptr);
    EXPECT_EQ(Authorization::WHITELIST, "whitelist");
    for (const char *type : {"Whitelist", "", "kerberos", "whitelist "}) {
        EXPECT_EQ(Authorization::GetAuthorization(type), nullptr) << type;
    }
}

}  // namespace
