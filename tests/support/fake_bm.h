// The control record of the fake big-memory libraries (tests/quarn/server/big_memory): the fakes record
// every call with its arguments and answer from a queue the test fills
// (then the default answer). Both fakes share the one record, exported by
// the fake libmemweave; a test finds it through the library it opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/server/big_memory/bm_library_abi.h"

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
    // Answers per function, one per call, ahead of fixed answers and the queue.
    std::map<std::string, std::deque<int32_t>> perCall;
    // Called outside the lock before a call answers, with the call's index
    // among the calls of its function: may wait, sleep or change the answer.
    std::function<void(const std::string &name, size_t index, int32_t &answer)> before;
    // Object mode: allocation makes an id with a zeroed buffer of its size;
    // read, write, copy, free and id translation act on the buffers (the
    // fast id is the id text), and a range outside a buffer fails.
    std::atomic<bool> objects{false};
    std::map<std::string, std::string> store;
    uint64_t objectsMade = 0;
    std::map<std::string, size_t> callsOf;  // calls per function since the last Reset

    static constexpr int32_t NO_OBJECT = -2;
    static constexpr int32_t OUT_OF_RANGE = -3;

    int32_t Answer(const char *name, std::vector<std::string> args)
    {
        int32_t answer = defaultAnswer;
        size_t index = 0;
        std::function<void(const std::string &, size_t, int32_t &)> hook;
        {
            std::lock_guard<std::mutex> guard(lock);
            index = callsOf[name]++;
            calls.push_back({name, std::move(args)});
            hook = before;
            if (const int32_t *forArg = FixedForArgs(name, calls.back().args); forArg != nullptr) {
                answer = *forArg;
            } else if (auto queued = perCall.find(name); queued != perCall.end() && !queued->second.empty()) {
                answer = queued->second.front();
                queued->second.pop_front();
            } else if (auto it = fixed.find(name); it != fixed.end()) {
                answer = it->second;
            } else if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
        }
        if (hook) {
            hook(name, index, answer);
        }
        return answer;
    }

    void Reset(std::deque<int32_t> next = {}, int32_t fallback = 0)
    {
        std::lock_guard<std::mutex> guard(lock);
        answers = std::move(next);
        defaultAnswer = fallback;
        fixed.clear();
        fixedFor.clear();
        calls.clear();
        copyAnswers.clear();
        uniqueIds = false;
        callsOf.clear();
        perCall.clear();
        before = nullptr;
        objects = false;
        store.clear();
    }

    void Queue(const std::string &name, std::deque<int32_t> next)
    {
        std::lock_guard<std::mutex> guard(lock);
        perCall[name] = std::move(next);
    }

    // Object mode: a new 60-character id.
    std::string NewObject(uint64_t size)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string number = std::to_string(++objectsMade);
        std::string id = "OBJ" + std::string(56 - number.size(), '0') + number + "=";
        store[id] = std::string(size, '\0');
        return id;
    }

    int32_t ObjectIo(const std::string &id, uint64_t offset, uint64_t length, void *buffer, bool write)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = store.find(id);
        if (found == store.end()) {
            return NO_OBJECT;
        }
        if (offset > found->second.size() || length > found->second.size() - offset) {
            return OUT_OF_RANGE;
        }
        if (write) {
            std::memcpy(&found->second[offset], buffer, length);
        } else {
            std::memcpy(buffer, found->second.data() + offset, length);
        }
        return 0;
    }

    int32_t ObjectCopy(const std::string &from, uint64_t fromOffset, const std::string &to, uint64_t toOffset,
                       uint64_t length)
    {
        std::string bytes(length, '\0');
        int32_t result = ObjectIo(from, fromOffset, length, bytes.data(), false);
        return result != 0 ? result : ObjectIo(to, toOffset, length, bytes.data(), true);
    }

    int32_t ObjectFree(const std::string &id)
    {
        std::lock_guard<std::mutex> guard(lock);
        return store.erase(id) == 1 ? 0 : NO_OBJECT;
    }

    bool HasObject(const std::string &id)
    {
        std::lock_guard<std::mutex> guard(lock);
        return store.count(id) == 1;
    }

    std::string ObjectBytes(const std::string &id)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = store.find(id);
        return found == store.end() ? std::string() : found->second;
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

    // --- The fabric's swap side -------------------------------------------
    // Answers of one function for calls that carry arg (an id, a namespace),
    // ahead of Fix and the queue.
    std::map<std::string, int32_t> fixedFor;
    // What BM_QueryResAttri reports for attribute 1.
    std::atomic<uint64_t> poolSize{0};
    // The accepted water-mark registration and the conversion, kept as the
    // fabric keeps them (under lock).
    BmWaterMarkCallback waterMarkCallback = nullptr;
    void *waterMarkUserData = nullptr;
    BmBuckIdConvFunc bucketIdConv = nullptr;
    void *bucketIdConvUserData = nullptr;
    // Accepted swap-outs wait here until the test completes them.
    struct SwapOut {
        std::string bmId;
        void *context;
        BmSwapCallback callback;
    };
    std::deque<SwapOut> heldSwapOuts;

    // The FixFor answer for a call carrying one of args; caller holds lock.
    const int32_t *FixedForArgs(const char *name, const std::vector<std::string> &args) const
    {
        for (const auto &arg : args) {
            if (auto it = fixedFor.find(std::string(name) + "|" + arg); it != fixedFor.end()) {
                return &it->second;
            }
        }
        return nullptr;
    }

    void FixFor(const std::string &name, const std::string &arg, int32_t answer)
    {
        std::lock_guard<std::mutex> guard(lock);
        fixedFor[name + "|" + arg] = answer;
    }

    size_t CountFor(const std::string &name, const std::string &arg)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto &call : calls) {
            for (const auto &value : call.args) {
                if (call.name == name && value == arg) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    }

    size_t HeldSwapOuts()
    {
        std::lock_guard<std::mutex> guard(lock);
        return heldSwapOuts.size();
    }

    // The water-mark callback as the fabric's thread calls it; false when
    // none is registered.
    bool CallWaterMark(int32_t trend, uint64_t percent)
    {
        BmWaterMarkCallback callback;
        void *userData;
        {
            std::lock_guard<std::mutex> guard(lock);
            callback = waterMarkCallback;
            userData = waterMarkUserData;
        }
        if (callback == nullptr) {
            return false;
        }
        std::thread([=] { callback(userData, trend, percent); }).join();
        return true;
    }

    // The conversion as a reader's swap-in calls it, on a thread of its own.
    int32_t ConvertBucketId(const char *nsName, uint64_t *bucketId)
    {
        BmBuckIdConvFunc callback;
        void *userData;
        {
            std::lock_guard<std::mutex> guard(lock);
            callback = bucketIdConv;
            userData = bucketIdConvUserData;
        }
        if (callback == nullptr) {
            return -1000;
        }
        int32_t result = -1000;
        std::thread([&] { result = callback(userData, nsName, bucketId); }).join();
        return result;
    }

    // Completes up to count held swap-outs, oldest first, from threads
    // threads at once; the number completed.
    size_t CompleteSwapOuts(size_t count, int32_t status, uint64_t bucketId, size_t threads = 1)
    {
        std::vector<SwapOut> taken;
        {
            std::lock_guard<std::mutex> guard(lock);
            while (taken.size() < count && !heldSwapOuts.empty()) {
                taken.push_back(heldSwapOuts.front());
                heldSwapOuts.pop_front();
            }
        }
        std::vector<std::thread> workers;
        for (size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (size_t i = t; i < taken.size(); i += threads) {
                    taken[i].callback(taken[i].context, status, bucketId);
                }
            });
        }
        for (auto &worker : workers) {
            worker.join();
        }
        return taken.size();
    }
};

extern "C" {
typedef FakeBm *(*FakeBmControl_t)(void);
}

inline std::string FakeText(const char *text)
{
    return text == nullptr ? "<null>" : text;
}
