// The control record of the scripted stand-in libmemclient (fake_memclient.cc):
// the stand-in records every call with its arguments and answers from the
// record (FakeBm's fixed answers, queue and default). The record lives in a
// library of its own that the test links, so the calls stay readable after
// the wrapper unloads the stand-in.
#pragma once

#include <atomic>

#include "support/fake_bm.h"

struct FakeMemclient : FakeBm {
    // How long BM_Init takes before it answers.
    std::atomic<int> initDelayMs{0};
    // What a successful map hands out when set (else a zeroed 4 KiB buffer).
    std::atomic<void *> mapAddress{nullptr};
    // The value a successful BM_GatherSec reports (the result object's length).
    std::atomic<uint64_t> gatherOut{0};
};

extern "C" __attribute__((visibility("default"))) FakeMemclient *FakeMemclientControl(void);
