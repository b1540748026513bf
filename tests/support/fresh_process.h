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
