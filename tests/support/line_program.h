// What the test programs driven over a pipe share: answers and log lines on
// standard output ("LOG <text>"), SIGTERM, and commands read one a line from
// standard input.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "ylog.h"

namespace ryx::test::node {

inline std::mutex gOutLock;
inline volatile sig_atomic_t gTerm = 0;

inline void Say(const std::string &line)
{
    std::lock_guard<std::mutex> guard(gOutLock);
    std::cout << line << std::endl;
}

class StdoutSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        Say("LOG " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// Every log line goes to standard output.
inline void SayLogLines()
{
    utilities::log::YLog::InstallSink(std::make_shared<StdoutSink>(), 0, true);
}

// SIGTERM ends ServeCommands; every log line goes to standard output.
inline void Begin()
{
    struct sigaction term {};
    term.sa_handler = [](int) { gTerm = 1; };
    sigaction(SIGTERM, &term, nullptr);
    SayLogLines();
}

// Runs each command line until SIGTERM or the end of standard input.
inline void ServeCommands(const std::function<void(const std::string &)> &run)
{
    std::string pending;
    while (gTerm == 0) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string command = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            run(command);
        }
    }
}

}  // namespace ryx::test::node
