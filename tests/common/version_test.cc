/*
 * Checks that PrintVersionRecord writes five fixed lines to standard output and returns the byte
 * length of the last line alone. The short form gives a 7-digit lowercase hex build id and the
 * full form gives 40; the software name is printed exactly as passed, trailing space included.
 */
#include "common/version/version_record.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(VersionRecordTest, PrintsFiveLinesAndCountsTheLast)
{
    testing::internal::CaptureStdout();
    int n = ryx::common::PrintVersionRecord("plainwire", ryx::common::BuildIdForm::SHORT);
    std::string out = testing::internal::GetCapturedStdout();
    std::regex shape(
        "Component Name: Pellmar-ryx-bigdata-spark\n"
        "Component version: 2\\.0\\.0\n"
        "Component AppendInfo: _aarch64\n"
        "SoftWare Name: plainwire\n"
        "SoftWare Build Id: [0-9a-f]{7}\n");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
    // The sample id sets only the length: 19 bytes of label, 7 digits and the newline make 27.
    EXPECT_EQ(n, static_cast<int>(std::string("SoftWare Build Id: 0123456\n").size()));

    testing::internal::CaptureStdout();
    ryx::common::PrintVersionRecord("vyq_tool ", ryx::common::BuildIdForm::FULL);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(out, std::regex("SoftWare Name: vyq_tool \nSoftWare Build Id: [0-9a-f]{40}\n$")))
        << out;
}

}  // namespace
