// The control record of the fake big-memory libraries (tests/quarn/server/big_memory): the fakes record
// every call with its arguments and answer from a queue the test fills
// (then the default answer). Both fakes share the one record, exported by
// the fake libmemweave; a test finds it through the library it opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct FakeBmCall {
    std::string name;
    std::vector<std::string> args;
};

struct FakeBm {
    std::mutex lock;
    std::deque<int32_t> answers;
    int32_t defaultAnswer = 0;
    // Off: answer the default at once, record and allocate nothing.
    std::atomic<bool> record{true};
    std::vector<FakeBmCall> calls;
    // What BM_QueryNSCache copies into the caller's buffer on success.
    std::string nsCache;
    // Answers kept per function, ahead of the queue (a fabric that stays full).
    std::map<std::string, int32_t> fixed;
    // The node id BM_QueryResAttri reports for attribute 0.
    std::atomic<uint32_t> nodeId{7};
    // BM_CopySec's answer by source id, ahead of fixed answers and the queue.
    std::map<std::string, int32_t> copyAnswers;
    // On: BM_AllocSec writes a new id for every object ("A...A" + serial).
    std::atomic<bool> uniqueIds{false};
    std::atomic<uint64_t> allocSerial{0};
    // The last BM_RegisterOperatorFunc's callback and user data.
    std::atomic<void *> operatorFunc{nullptr};
    std::atomic<void *> operatorUserData{nullptr};

    int32_t Answer(const char *name, std::vector<std::string> args)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back({name, std::move(args)});
        if (auto it = fixed.find(name); it != fixed.end()) {
            return it->second;
        }
        if (answers.empty()) {
            return defaultAnswer;
        }
        int32_t answer = answers.front();
        answers.pop_front();
        return answer;
    }

    void Reset(std::deque<int32_t> next = {}, int32_t fallback = 0)
    {
        std::lock_guard<std::mutex> guard(lock);
        answers = std::move(next);
        defaultAnswer = fallback;
        fixed.clear();
        calls.clear();
        copyAnswers.clear();
        uniqueIds = false;
    }

    void Fix(const std::string &name, int32_t answer)
    {
        std::lock_guard<std::mutex> guard(lock);
        fixed[name] = answer;
    }

    void Unfix(const std::string &name)
    {
        std::lock_guard<std::mutex> guard(lock);
        fixed.erase(name);
    }

    size_t Count(const std::string &name)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto &call : calls) {
            n += call.name == name ? 1 : 0;
        }
        return n;
    }

    std::vector<FakeBmCall> Calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

extern "C" {
typedef FakeBm *(*FakeBmControl_t)(void);
}

inline std::string FakeText(const char *text)
{
    return text == nullptr ? "<null>" : text;
}
