// Re-runs the current case inside `unshare -n` (its own network namespace,
// loopback up), for cases that serve a name only one process per namespace
// may hold, such as the abstract socket "/fd.socket". The re-run is a fresh
// copy of the binary running this one case, so process-wide state starts
// untouched too.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.h"

extern char **environ;

namespace ryx::test {

// In the parent: runs the case in the namespace and checks it passed (or was
// skipped there); true when the caller is done. In the child: brings the
// loopback up; false, so the case goes on.
inline bool RerunCaseInOwnNetns(std::string *skipWhy)
{
    if (getenv("RYX_NETNS_CHILD") != nullptr) {
        signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(system("PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up"), 0) << "namespace loopback";
        return false;
    }
    if (RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
        *skipWhy = "network namespaces are refused here (unshare -n failed)";
        return true;
    }
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {0};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::vector<std::string> env{"RYX_NETNS_CHILD=1"};
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    auto run = RunProcess({"/usr/bin/unshare", "-n", self, filter}, env);
    EXPECT_EQ(run.status, 0) << run.out;
    bool skipped = run.out.find("[  SKIPPED ] 1 test") != std::string::npos;
    EXPECT_TRUE(skipped || run.out.find("[  PASSED  ] 1 test") != std::string::npos) << run.out;
    if (skipped) {
        *skipWhy = "skipped inside the namespace: " + run.out.substr(0, 2000);
    }
    return true;
}

}  // namespace ryx::test

#define RYX_CASE_IN_OWN_NETNS()                               \
    do {                                                      \
        std::string ryxSkipWhy_;                              \
        if (::ryx::test::RerunCaseInOwnNetns(&ryxSkipWhy_)) { \
            if (!ryxSkipWhy_.empty()) {                       \
                GTEST_SKIP() << ryxSkipWhy_;                  \
            }                                                 \
            return;                                           \
        }                                                     \
    } while (0)
