// Runs one libevent timer callback on a thread of its own: once after the
// period, or every period. There is no stop: a periodic thread runs until the
// process ends, so the callback's argument must live as long.
#pragma once

#include <cstdint>

#include "common/util/referable.h"

namespace ryx::common {

using PeriodicCallback = void (*)(int fd, short events, void *arg);

class PeriodicManager : public Referable {
public:
    PeriodicManager(bool periodic, int32_t periodSeconds, PeriodicCallback callback, void *arg);
    ~PeriodicManager() override = default;

    // Starts the timer thread ("periodicTask"); false when it cannot be
    // created. The thread works on its own copy of the settings, so the
    // manager may be released right after.
    bool Start();

private:
    bool mPeriodic;
    int32_t mPeriod;
    PeriodicCallback mCallback;
    void *mArg;
};

}  // namespace ryx::common
