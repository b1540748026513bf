// Runs the current case again in a network namespace of its own (`unshare
// -n`, loopback up): ports, addresses and the abstract socket names of one
// namespace are then the case's alone. The copy is a fresh process, so its
// process-wide state is untouched too.
//
//   TEST(Suite, Case) { RYX_RUN_IN_OWN_NETNS(); ...the case... }
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_process.h"

extern char **environ;

namespace ryx::test {

inline bool LeakCheckerCrashed(const std::string &out)
{
    return out.find("LeakSanitizer has encountered a fatal error") != std::string::npos &&
           out.find("LeakSanitizer: detected memory leaks") == std::string::npos;
}

// Runs the current case again inside `unshare -n`, with this process's
// environment and RYX_NETNS_CHILD=1, and checks it passed or skipped itself.
inline void RerunCurrentCaseUnshared()
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {0};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::vector<std::string> env{"RYX_NETNS_CHILD=1"};
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    auto run = RunProcess({"/usr/bin/unshare", "-n", self, filter}, env);
    // LeakSanitizer's own tracer can die at exit on a dynamic TLS block it
    // misreads (scripts/test.sh turns that interceptor off; a plain ctest run
    // may not): no result of the case, so such a run is made again. A leak
    // report is never retried.
    for (int again = 0; again < 2 && run.status != 0 && LeakCheckerCrashed(run.out); ++again) {
        run = RunProcess({"/usr/bin/unshare", "-n", self, filter}, env);
    }
    EXPECT_EQ(run.status, 0) << run.out;
    // A case may skip itself inside the namespace (a setting refused there).
    bool skipped = run.out.find("[  SKIPPED ] 1 test") != std::string::npos;
    EXPECT_TRUE(skipped || run.out.find("[  PASSED  ] 1 test") != std::string::npos) << run.out;
}

// false (with why) when namespaces are refused here.
inline bool RunCaseInOwnNetns(std::string *why)
{
    if (RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
        *why = "network namespaces are refused here (unshare -n failed)";
        return false;
    }
    RerunCurrentCaseUnshared();
    return true;
}

}  // namespace ryx::test

#define RYX_RUN_IN_OWN_NETNS()                               \
    do {                                                     \
        if (getenv("RYX_NETNS_CHILD") == nullptr) {          \
            std::string ryxWhy_;                             \
            if (!::ryx::test::RunCaseInOwnNetns(&ryxWhy_)) { \
                GTEST_SKIP() << ryxWhy_;                     \
            }                                                \
            return;                                          \
        }                                                    \
        ASSERT_EQ(system("ip link set lo up"), 0);           \
    } while (0)
