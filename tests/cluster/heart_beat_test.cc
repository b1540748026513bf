// The process-wide heart-beat registry; each case in a process of its own.
#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "cluster/heart_beat_manager.h"
#include "cluster_test_util.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

using cluster::HeartBeatManager;

// CountEnding counts captured log lines whose tail equals text exactly, so a prefix such as a
// timestamp in brackets is ignored; the length check runs first so compare is never given a start
// position past the end of a shorter line.
size_t CountEnding(LogCapture &log, const std::string &text)
{
    size_t count = 0;
    for (const auto &line : log.Texts()) {
        // The comparison is a bool added to a size_t, so each matching line adds exactly 1 and
        // every other line adds 0.
        count += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    }
    return count;
}

// Names keeps the order in which the scan returned its entries and joins instance and process with
// "/", so a case can compare a whole scan against a literal vector.
std::vector<std::string> Names(const std::vector<common::Ref<HeartBeatManager>> &entries)
{
    std::vector<std::string> names;
    for (const auto &entry : entries) {
        names.push_back(entry->mInstanceName + "/" + entry->mProcessName);
    }
    return names;
}

// A second GetOrCreateManager with the same type, instance and process returns the same object and
// logs no second creation, while a different type under the same names gets its own entry;
// GenerateKey writes the type as decimal digits between instance and process, e.g. 255 gives
// "i-255-p".
TEST(HeartBeatRegistry, OneEntryPerKeyAndType)
{
    // The registry is process-wide, so running the block in a fresh process keeps entries made by
    // one case out of another case's scans and creation counts.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        auto first = HeartBeatManager::GetOrCreateManager(0, "app1", "exec3");
        auto again = HeartBeatManager::GetOrCreateManager(0, "app1", "exec3");
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first.Get(), again.Get());
        EXPECT_EQ(CountEnding(log, "] Create heartBeat manager of app1-0-exec3 with processName: exec3"), 1u);
        auto other = HeartBeatManager::GetOrCreateManager(1, "app1", "exec3");
        EXPECT_NE(other.Get(), first.Get());
        EXPECT_EQ(CountEnding(log, "] Create heartBeat manager of app1-1-exec3 with processName: exec3"), 1u);
        // The type is a number in the key, never a character.
        EXPECT_EQ(HeartBeatManager::GenerateKey(65, "i", "p", "-"), "i-65-p");
        EXPECT_EQ(HeartBeatManager::GenerateKey(255, "i", "p", "-"), "i-255-p");
    });
}

// An entry is reported once it is 300 or more seconds old: 299 seconds is not enough, 300 is, and
// a scan for one type never lists an entry of another type however old it is.
TEST(HeartBeatRegistry, TimeOutAfterThreeHundredSecondsOfTheSameType)
{
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        auto fresh = HeartBeatManager::GetOrCreateManager(0, "app", "fresh");
        auto edge = HeartBeatManager::GetOrCreateManager(0, "app", "edge");
        auto old = HeartBeatManager::GetOrCreateManager(0, "app", "old");
        auto otherType = HeartBeatManager::GetOrCreateManager(1, "app", "tuning");
        // Stamped and checked within one second; retried across a boundary.
        std::vector<std::string> silent;
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The stamps are relative to now; if the clock ticked before the scan finished, the
            // 299-second entry could read as 300, so the loop repeats, at most five times, until
            // stamping and scanning fall within one second.
            int64_t now = static_cast<int64_t>(std::time(nullptr));
            edge->mLastHeartBeatTime.store(now - 299);
            old->mLastHeartBeatTime.store(now - 300);
            otherType->mLastHeartBeatTime.store(now - 1000);
            // A type-0 scan must leave out the type-1 entry even though it is 1000 seconds old,
            // and the just-created "fresh" entry is too young to show.
            silent = Names(HeartBeatManager::GetTimeoutManagers(0));
            if (static_cast<int64_t>(std::time(nullptr)) == now) {
                break;
            }
        }
        EXPECT_EQ(silent, std::vector<std::string>{"app/old"});
        EXPECT_EQ(Names(HeartBeatManager::GetTimeoutManagers(1)), std::vector<std::string>{"app/tuning"});
        EXPECT_TRUE(HeartBeatManager::GetTimeoutManagers(2).empty());
    });
}

// Removal by instance name: application ids may hold "-" themselves.
TEST(HeartBeatRegistry, RemovalByInstanceName)
{
    // The five instance names are chosen so that "app1" is a string prefix of "app10" and "app1-7"
    // and "app-7" itself holds a dash; the expectations show that removing "app1" takes both of
    // its types but keeps those other two.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        for (auto entry : {std::pair<uint8_t, std::pair<std::string, std::string>>{0, {"app1", "exec3"}},
                           {1, {"app1", "drv"}},
                           {0, {"app10", "x"}},
                           {0, {"app1-7", "y"}},
                           {0, {"app-7", "z"}}}) {
            // ASSERT inside the loop ends the case at the first entry that could not be created.
            ASSERT_NE(HeartBeatManager::GetOrCreateManager(entry.first, entry.second.first, entry.second.second),
                      nullptr);
        }
        auto everything = [] {
            // The scans return only timed-out entries, so this lambda lists the whole registry
            // only after every entry has been aged to 0.
            std::vector<std::string> all;
            for (uint8_t type : {0, 1}) {
                for (const auto &entry : HeartBeatManager::GetTimeoutManagers(type)) {
                    all.push_back(entry->mInstanceName);
                }
            }
            return all;
        };
        // Aged far back, every entry shows in the scans.
        auto age = [](const std::string &instance, uint8_t type, const std::string &process) {
            // GetOrCreateManager returns the existing entry for the triple, so storing 0 here ages
            // that entry far past 300 seconds instead of making a new one.
            HeartBeatManager::GetOrCreateManager(type, instance, process)->mLastHeartBeatTime.store(0);
        };
        age("app1", 0, "exec3");
        age("app1", 1, "drv");
        age("app10", 0, "x");
        age("app1-7", 0, "y");
        age("app-7", 0, "z");
        HeartBeatManager::RemoveManagersByPrefix("app1");
        EXPECT_TRUE(log.HasLineEndingWith("] Remove heartBeat manager of app1-0-exec3 by name prefix app1"));
        EXPECT_TRUE(log.HasLineEndingWith("] Remove heartBeat manager of app1-1-drv by name prefix app1"));
        auto left = everything();
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"app-7", "app1-7", "app10"}));
        HeartBeatManager::RemoveManagersByPrefix("app-7");
        left = everything();
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"app1-7", "app10"}));
    });
}

// Covers an empty instance name, a reference held past removal, and scans running while other
// threads create and remove entries.
TEST(HeartBeatRegistry, EmptyNamesKeptReferencesAndConcurrentUse)
{
    // With an empty instance name GenerateKey still joins the parts into "-0-p" and only logs the
    // failed check.
    RYX_CLUSTER_FRESH_PROCESS({
        LogCapture log;
        EXPECT_EQ(HeartBeatManager::GenerateKey(0, "", "p", "-"), "-0-p");
        EXPECT_TRUE(
            log.HasLineEndingWith("] Failed to verify instance and process name, instanceName is:  processName is: p"));

        auto kept = HeartBeatManager::GetOrCreateManager(0, "app", "exec");
        kept->mLastHeartBeatTime.store(5);
        HeartBeatManager::RemoveManager(0, "app", "exec");
        EXPECT_TRUE(log.HasLineEndingWith("] Remove heartBeat manager of app-0-exec with processName: exec"));
        EXPECT_EQ(kept->mLastHeartBeatTime.load(), 5);
        EXPECT_EQ(kept->mInstanceName, "app");
        auto renewed = HeartBeatManager::GetOrCreateManager(0, "app", "exec");
        EXPECT_NE(renewed.Get(), kept.Get());
        EXPECT_GT(renewed->mLastHeartBeatTime.load(), 5);

        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) {
            // Each worker owns instance "app<t>" and cycles 7 process names over 2 types; every
            // third pass ages the entry to 0 so scans find it, every fifth removes it and every
            // fiftieth removes the whole instance, and pass 0 does all three.
            workers.emplace_back([t] {
                for (int i = 0; i < 300; ++i) {
                    std::string instance = "app" + std::to_string(t);
                    std::string process = "p" + std::to_string(i % 7);
                    auto entry = HeartBeatManager::GetOrCreateManager(static_cast<uint8_t>(i % 2), instance, process);
                    entry->mLastHeartBeatTime.store(i % 3 == 0 ? 0 : static_cast<int64_t>(std::time(nullptr)));
                    if (i % 5 == 0) {
                        HeartBeatManager::RemoveManager(static_cast<uint8_t>(i % 2), instance, process);
                    }
                    if (i % 50 == 0) {
                        HeartBeatManager::RemoveManagersByPrefix(instance);
                    }
                }
            });
        }
        std::thread scanner([&] {
            // While entries appear and vanish, each entry a type-0 scan returns must still report
            // type 0.
            while (!stop.load()) {
                for (const auto &entry : HeartBeatManager::GetTimeoutManagers(0)) {
                    EXPECT_EQ(entry->mType, 0);
                }
            }
        });
        for (auto &worker : workers) {
            // stop is set only after every worker has joined, so the scanner runs across the whole
            // workload.
            worker.join();
        }
        stop.store(true);
        scanner.join();
    });
}

}  // namespace
}  // namespace ryx::test
