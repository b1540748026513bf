// The life-cycle wrappers: results pass through unchanged; a failure (bit 0
// set) gives exactly one ERROR line, except Initialize, whose caller logs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/util/service.h"
#include "support/log_capture.h"

namespace {

using ryx::common::RyxResult;

// Every life-cycle call returns mAnswer, so each wrapper can be fed any result.
class ScriptedService : public ryx::common::Service {
public:
    RyxResult mAnswer = 0;
    std::string Name() override { return "scripted"; }
    RyxResult ProcessArgs(int, char **) override { return mAnswer; }
    RyxResult Initialize() override { return mAnswer; }
    RyxResult Start() override { return mAnswer; }
    RyxResult Shutdown() override { return mAnswer; }
    RyxResult Uninitialize() override { return mAnswer; }
    void Notify(uint64_t) override {}
};

struct WrapperCase {
    const char *name;
    std::function<RyxResult(ryx::common::Service &)> call;
    std::string failureLine;  // empty: the wrapper logs nothing
};

TEST(ServiceWrapper, PassesResultsAndLogsFailuresOnce)
{
    // Static so that the argv pointer stays valid and its address can be matched in the
    // ProcessArgs line.
    static char arg0[] = "ryxd";
    static char *argv[] = {arg0, nullptr};
    std::vector<WrapperCase> cases = {
        {"ProcessArgs", [](ryx::common::Service &s) { return s.ServiceProcessArgs(1, argv); },
         "service failed to process args"},
        {"Initialize", [](ryx::common::Service &s) { return s.ServiceInitialize(); }, ""},
        {"Start", [](ryx::common::Service &s) { return s.ServiceStart(); }, "Failed to service start"},
        {"Shutdown", [](ryx::common::Service &s) { return s.ServiceShutdown(); }, "failed to service shutdown"},
        {"Uninitialize", [](ryx::common::Service &s) { return s.ServiceUninitialize(); },
         "failed to service UnInitialize"},
    };
    for (const auto &c : cases) {
        // 0 and 2 have bit 0 clear and count as success; 1 and 2000057 have it set, and each must
        // produce the single failure line.
        for (RyxResult answer : {0u, 2u, 1u, 2000057u}) {
            ryx::test::LogCapture capture;
            ScriptedService service;
            service.mAnswer = answer;
            EXPECT_EQ(c.call(service), answer) << c.name;
            auto lines = capture.Lines();
            bool failed = (answer & 1u) != 0;
            if (!failed || c.failureLine.empty()) {
                EXPECT_TRUE(lines.empty()) << c.name << " " << answer;
                continue;
            }
            ASSERT_EQ(lines.size(), 1u) << c.name << " " << answer;
            // Level 4 is ERROR.
            EXPECT_EQ(lines[0].first, 4) << c.name;
            // The ProcessArgs line carries argc and the address of argv, so that text is searched
            // for anywhere in the line instead of being matched at its end.
            if (std::string(c.name) == "ProcessArgs") {
                std::ostringstream want;
                want << "service failed to process args {argc 1, argv " << static_cast<void *>(argv) << "}";
                EXPECT_NE(lines[0].second.find(want.str()), std::string::npos) << lines[0].second;
            } else {
                EXPECT_TRUE(capture.HasLineEndingWith("] " + c.failureLine)) << lines[0].second;
            }
        }
    }
}

}  // namespace
