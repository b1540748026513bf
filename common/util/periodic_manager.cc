/*
 * Start copies the timer settings into a detached thread. That thread builds its own libevent
 * base, adds one timer and dispatches it, so the manager holds no thread or event state
 * afterwards.
 */
#include "common/util/periodic_manager.h"

#include <event2/event.h>

#include <thread>

#include "common/util/executor_service.h"
#include "common/util/log_line.h"

namespace ryx::common {
namespace {

struct TimerSettings {
    bool periodic;
    int32_t period;
    PeriodicCallback callback;
    void *arg;
};

void RunTimer(TimerSettings settings)
{
    SetCurrentThreadName("periodicTask");
    event_base *base = event_base_new();
    if (base == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr error for create new base event");
        return;
    }
    // fd -1 makes a pure timer. EV_PERSIST re-arms it after each run, so dispatch does not return
    // for a periodic timer.
    event *timer = event_new(base, -1, settings.periodic ? EV_PERSIST : 0, settings.callback, settings.arg);
    if (timer != nullptr) {
        // The period is in whole seconds: 5 fires every 5 s, with 0 microseconds.
        timeval period{settings.period, 0};
        (void)event_add(timer, &period);
        (void)event_base_dispatch(base);  // returns only for a one-shot timer
        event_free(timer);
    }
    event_base_free(base);
}

}  // namespace

PeriodicManager::PeriodicManager(bool periodic, int32_t periodSeconds, PeriodicCallback callback, void *arg)
    : mPeriodic(periodic), mPeriod(periodSeconds), mCallback(callback), mArg(arg)
{}

bool PeriodicManager::Start()
{
    try {
        std::thread(RunTimer, TimerSettings{mPeriodic, mPeriod, mCallback, mArg}).detach();
    } catch (const std::exception &) {
        RYX_LOG_ERROR("Unexpected nullptr error for periodic manager thread");
        return false;
    }
    return true;
}

}  // namespace ryx::common
