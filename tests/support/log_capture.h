// Installs a process logger that keeps every line in memory, so tests can
// assert exact texts. Restores "no logger" when it goes out of scope.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ylog.h"

namespace ryx::test {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<int, std::string>> Lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return mLines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        mLines.emplace_back(static_cast<int>(msg.level), std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<int, std::string>> mLines;
};

class LogCapture {
public:
    explicit LogCapture(int level = 0, bool debug = true) : mSink(std::make_shared<CaptureSink>())
    {
        ryx::utilities::log::YLog::InstallSink(mSink, level, debug);
    }
    ~LogCapture() { ryx::utilities::log::YLog::Uninstall(); }

    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (auto &line : mSink->Lines()) {
            texts.push_back(line.second);
        }
        return texts;
    }
    std::vector<std::pair<int, std::string>> Lines() { return mSink->Lines(); }
    // True when some line ends with the given text.
    bool HasLineEndingWith(const std::string &text)
    {
        auto texts = Texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::string &t) {
            return t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0;
        });
    }

private:
    std::shared_ptr<CaptureSink> mSink;
};

}  // namespace ryx::test
