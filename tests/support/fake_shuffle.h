// Control record of the recording stand-in for libryx_shuffle
// (fake_shuffle.cc): the same soname and C functions, every call written
// with its arguments, answers scripted per function. A test opens the
// stand-in by path (LoadFakeShuffle) before the bridge, whose dependency on
// libryx_shuffle.so is then met by this image, and holds the same record.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/util/ref.h"
#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::test {

struct FakeShuffleCall {
    std::string name;
    std::vector<std::string> args;  // in declaration order; out-values as found at entry
};

// What a scripted function answers (the same answer for every call until
// changed). outs go to the out-parameters in declaration order; error
// becomes the calling thread's last error when result is not 0.
struct FakeShuffleAnswer {
    uint32_t result = 0;
    std::vector<uint64_t> outs;
    std::string error;
    std::vector<std::string> texts;  // list entries, or the worker name
    std::vector<uint32_t> failedStages;
    bool keepRecord = false;  // SizesGet keeps a reference to the map-task record
};

class FakeShuffle {
public:
    void Reset()
    {
        DropRecords();
        std::lock_guard<std::mutex> guard(mMutex);
        mCalls.clear();
        mAnswers.clear();
        mRecording = true;
    }
    void Answer(const std::string &name, const FakeShuffleAnswer &answer)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mAnswers[name] = answer;
    }
    // Off: calls are answered but not written down (benchmarks).
    void SetRecording(bool on)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mRecording = on;
    }
    std::vector<FakeShuffleCall> Calls()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mCalls;
    }
    // Drops the map-task references SizesGet kept; how many there were.
    size_t DropRecords()
    {
        std::vector<common::Ref<quarn::ShuffleMapTaskInfo>> kept;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            kept.swap(mKept);
        }
        return kept.size();
    }
    // The reference count of the first kept record, -1 when none is kept.
    int64_t KeptRecordCount()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mKept.empty() ? -1 : mKept.front()->RefCount();
    }

    // For the stand-in's functions.
    FakeShuffleAnswer Record(const std::string &name, std::vector<std::string> args)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mRecording) {
            mCalls.push_back({name, std::move(args)});
        }
        auto found = mAnswers.find(name);
        return found == mAnswers.end() ? FakeShuffleAnswer{} : found->second;
    }
    void Keep(quarn::ShuffleMapTaskInfo *record)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mKept.emplace_back(record);
    }

private:
    std::mutex mMutex;
    bool mRecording = true;
    std::vector<FakeShuffleCall> mCalls;
    std::map<std::string, FakeShuffleAnswer> mAnswers;
    std::vector<common::Ref<quarn::ShuffleMapTaskInfo>> mKept;
};

// Opens the stand-in at path for the whole process; null when it cannot.
inline FakeShuffle *LoadFakeShuffle(const std::string &path)
{
    void *image = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (image == nullptr) {
        return nullptr;
    }
    auto instance = reinterpret_cast<FakeShuffle *(*)()>(dlsym(image, "FakeShuffleInstance"));
    return instance == nullptr ? nullptr : instance();
}

}  // namespace ryx::test
