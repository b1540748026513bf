// Shared helpers of the swap engine tests: log capture through the
// engine's callback and small file-system probes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap::test {

class TsLogSink {
public:
    static void Install()
    {
        Clear();
        TierswapLog::Instance()->SetCallback(&TsLogSink::Callback);
    }
    static void Callback(int32_t level, const char *text)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().emplace_back(level, text);
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
    }
    // True when a line contains the text (at the level, when given).
    static bool Has(const std::string &text, int32_t level = -1)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return std::any_of(Lines().begin(), Lines().end(), [&](const auto &line) {
            return line.second.find(text) != std::string::npos && (level < 0 || line.first == level);
        });
    }
    static size_t Count(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return static_cast<size_t>(std::count_if(Lines().begin(), Lines().end(), [&](const auto &line) {
            return line.second.find(text) != std::string::npos;
        }));
    }
    static std::vector<std::pair<int32_t, std::string>> Snapshot()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines();
    }

private:
    static std::mutex &Mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int32_t, std::string>> &Lines()
    {
        static std::vector<std::pair<int32_t, std::string>> lines;
        return lines;
    }
};

// Runs a case that touches process-wide state (registry, log sink, global
// file index) in a fresh child process; its failures fail the test. The
// child re-runs the test up to this call, so it removes its own scratch
// folder (given as dir) before it exits.
inline void RunInOwnProcess(const std::function<void()> &body, const std::string &dir = "")
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            int code = ::testing::Test::HasFailure() ? 1 : 0;
            if (!dir.empty()) {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

inline mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

}  // namespace ryx::tierswap::test

namespace ryx::tierswap::test {

// Polls a condition for up to the given time; true once it holds.
inline bool WaitFor(const std::function<bool()> &cond, int timeoutMs = 10000)
{
    for (int waited = 0; waited < timeoutMs; waited += 2) {
        if (cond()) {
            return true;
        }
        usleep(2000);
    }
    return cond();
}

}  // namespace ryx::tierswap::test
