// What the history tests share: a process install tree whose registry names
// the history root, metrics records as the history manager stamps them, and
// a cache with its handler loaded the way a registration loads it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/registry.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tuning/meta/history/history_cache.h"
#include "tuning/meta/history/persist_handler.h"

namespace ryx::tuning::test {

using common::Ref;
using Metrics = std::map<std::string, std::string>;

struct HistoryHome {
    std::string home;
    std::string root;  // the history root
};

// Sets RYX_HOME and the two other variables and loads the registry with the
// history root home/rootName plus conf lines; once per process, so a case
// that needs other values runs in a fresh process.
inline const HistoryHome &SetUpHistoryHome(const std::string &conf = "", const std::string &rootName = "history")
{
    static ryx::test::TempDir dir;
    static HistoryHome made = [&] {
        setenv("RYX_HOME", dir.Path().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
        HistoryHome home{dir.Path(), dir / rootName};
        std::filesystem::create_directory(home.root);
        // The handlers name files by the resolved root.
        home.root = std::filesystem::canonical(home.root).string();
        std::string text = conf;
        if (conf.find("ryx.tuning.history.persist.path") == std::string::npos) {
            text += "ryx.tuning.history.persist.path = ${RYX_HOME}/" + rootName + "\n";
        }
        EXPECT_TRUE(ryx::test::LoadDefaultRegistry(dir, text));
        return home;
    }();
    return made;
}

inline Ref<TuningMetrics> MakeMetrics(const std::string &type, const std::string &ident, const std::string &datetime,
                                      const Metrics &metrics, const std::string &queryIdent = "q",
                                      const std::string &field = "f", const std::string &appId = "a")
{
    Ref<TuningMetrics> record(new TuningMetrics());
    record->mMetricsInfo = TuningMetricsInfo{field, appId, queryIdent, datetime, type, ident, metrics};
    return record;
}

inline Ref<HistoryCache> MakeCache()
{
    Ref<HistoryCache> cache(new HistoryCache());
    EXPECT_EQ(cache->Initialize(), 0u);
    return cache;
}

// A handler of one identification with its cache, loaded as at registration.
template <typename Handler>
struct Ident {
    explicit Ident(TuningCommonInfo info, Ref<Handler> made = Ref<Handler>(new Handler()))
        : info(std::move(info)), handler(made), cache(MakeCache())
    {
        EXPECT_EQ(handler->Initialize(), 0u);
    }
    uint32_t Load() { return handler->LoadHistoryRecords(info, cache, loaded); }
    void Report(const std::vector<Ref<TuningMetrics>> &records)
    {
        std::lock_guard<std::recursive_mutex> guard(cache->mRuntimeMetricsMutex);
        auto &list = cache->mRuntimeMetrics[info.BuildKey()];
        list.insert(list.end(), records.begin(), records.end());
    }
    uint32_t Save() { return handler->SaveHistoryRecords(info); }
    // Every loaded record of the identification, list by list.
    std::vector<Ref<TuningMetrics>> Loaded()
    {
        std::vector<Ref<TuningMetrics>> all;
        auto history = cache->GetQueryHistory(info.queryIdent);
        if (history != nullptr) {
            for (const auto &[ident, list] : history->mMetrics) {
                all.insert(all.end(), list.begin(), list.end());
            }
        }
        return all;
    }

    TuningCommonInfo info;
    Ref<Handler> handler;
    Ref<HistoryCache> cache;
    std::map<std::string, std::string> loaded;
};

inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lines holding part.
inline size_t CountLines(ryx::test::LogCapture &log, const std::string &part)
{
    auto texts = log.Texts();
    return static_cast<size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string &text) { return text.find(part) != std::string::npos; }));
}

// The texts of the lines in order, without their "file:line] " heads.
inline std::vector<std::string> Bodies(ryx::test::LogCapture &log)
{
    std::vector<std::string> bodies;
    for (const auto &text : log.Texts()) {
        size_t head = text.find("] ");
        bodies.push_back(head == std::string::npos ? text : text.substr(head + 2));
    }
    return bodies;
}

// True when the bodies hold the texts in this order (others may come between).
inline bool InOrder(ryx::test::LogCapture &log, const std::vector<std::string> &texts)
{
    auto bodies = Bodies(log);
    size_t at = 0;
    for (const auto &body : bodies) {
        if (at < texts.size() && body == texts[at]) {
            ++at;
        }
    }
    return at == texts.size();
}

}  // namespace ryx::tuning::test
