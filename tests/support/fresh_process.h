// Runs a check in a freshly started copy of the test binary (a thread-safe
// death test re-executes it), for cases that need untouched process-wide
// state: the configuration singleton, the log library, the environment.
// The check returns "" when it holds, otherwise why it failed.
//
// The copy re-runs the test body up to the check, so its temporary
// directories are made inside a scratch directory of the caller's, which
// the caller removes (the copy ends without running destructors).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#define RYX_EXPECT_IN_FRESH_PROCESS(...)                                            \
    do {                                                                            \
        ::ryx::test::TempDir ryxScratch_;                                           \
        ::ryx::test::ScopedEnv ryxTmp_("RYX_TEST_TMPDIR", ryxScratch_.Path());      \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                             \
        EXPECT_EXIT(                                                                \
            {                                                                       \
                std::string ryxWhy_ = (__VA_ARGS__)();                              \
                std::cerr << (ryxWhy_.empty() ? "FRESH-OK" : ryxWhy_) << std::endl; \
                std::cout.flush();                                                  \
                _exit(ryxWhy_.empty() ? 0 : 1);                                     \
            },                                                                      \
            ::testing::ExitedWithCode(0), "FRESH-OK");                              \
    } while (0)

namespace ryx::test {

// The failures of the running case on standard error: a fresh copy of the
// binary reports nothing itself, only its exit status and standard error.
inline void PrintCaseFailures()
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return;
    }
    const testing::TestResult *result = info->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const auto &part = result->GetTestPartResult(i);
        if (part.failed()) {
            std::cerr << (part.file_name() != nullptr ? part.file_name() : "?") << ":" << part.line_number() << ": "
                      << part.message() << std::endl;
        }
    }
}

// Appends "what: got <a>, want <b>" to why when a != b.
template <typename A, typename B>
void Want(std::string &why, const std::string &what, const A &got, const B &want)
{
    if (!(got == want)) {
        std::ostringstream text;
        text << what << ": got <" << got << ">, want <" << want << ">\n";
        why += text.str();
    }
}

}  // namespace ryx::test

// Runs the statement in a fresh copy of the test binary: a case that opens
// the adapter's session or touches its singletons or the environment must
// not see another case's. Assertions inside work as usual. The copy ends
// through exit, so the destructors and the leak check run too.
#define RYX_CLUSTER_FRESH_PROCESS(...) RYX_CLUSTER_FRESH_PROCESS_ENDING(exit, __VA_ARGS__)
// Debian's ZooKeeper client leaks the records of a session the server
// expired; a case that expires one ends through _exit, without the leak check.
#define RYX_CLUSTER_FRESH_PROCESS_NO_LEAK_CHECK(...) RYX_CLUSTER_FRESH_PROCESS_ENDING(_exit, __VA_ARGS__)

#define RYX_CLUSTER_FRESH_PROCESS_ENDING(ryxEnd_, ...)                                \
    do {                                                                              \
        ::ryx::test::TempDir ryxScratch_;                                             \
        ::ryx::test::ScopedEnv ryxTmp_("RYX_TEST_TMPDIR", ryxScratch_.Path());        \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                               \
        EXPECT_EXIT(                                                                  \
            {                                                                         \
                ([&]() { __VA_ARGS__; })();                                           \
                bool ryxFailed_ = ::testing::Test::HasFailure();                      \
                ::ryx::test::PrintCaseFailures();                                     \
                std::cerr << (ryxFailed_ ? "FRESH-FAILED" : "FRESH-OK") << std::endl; \
                ryxEnd_(ryxFailed_ ? 1 : 0);                                          \
            },                                                                        \
            ::testing::ExitedWithCode(0), "FRESH-OK");                                \
    } while (0)

// Runs the body in a fresh copy of the test binary; its expectations and
// assertions count there, and their failures are printed for the parent.
#define RYX_FRESH_CASE(...)                                                                        \
    RYX_EXPECT_IN_FRESH_PROCESS([&]() -> std::string {                                             \
        [&]() { __VA_ARGS__; }();                                                                  \
        ::ryx::test::PrintCaseFailures();                                                          \
        return ::testing::Test::HasFailure() ? std::string("the case failed in its process") : ""; \
    })
