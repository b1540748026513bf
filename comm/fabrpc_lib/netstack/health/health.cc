/*
 * Runs the InfiniBand check on Health's own one-thread EventManager. Start starts that manager and
 * has IBCheck register a read handler on each kept device's asynchronous-event descriptor. Each
 * call of the handler reads one event, updates the link and GID flags and the version, and
 * acknowledges the event. Stop removes the registrations, waiting for any running handler, before
 * the verbs resources are released.
 */
#include "comm/fabrpc_lib/netstack/health/health.h"

#include "comm/fabrpc_lib/netstack/event_manager.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
constexpr int EVENT_DEVICE_FATAL = 8;
constexpr int EVENT_PORT_ACTIVE = 9;
constexpr int EVENT_PORT_ERROR = 10;
constexpr int EVENT_GID_CHANGE = 18;
}  // namespace

// The flags and mEnabled are set only after the hook loads, and a repeat call while registrations
// exist adds nothing. A device whose AddEvent is refused stays unwatched.
bool IBCheck::RegisterEvent(EventManager *eventManager)
{
    if (!mHook.Init()) {
        return false;
    }
    mPortActive.store(true);
    mGidActive.store(true);
    mEnabled.store(true);
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mRegistrations.empty() || mHook.Contexts().empty()) {
        return true;
    }
    for (ibv_context *ctx : mHook.Contexts()) {
        EventHandlers handlers;
        handlers.mUserData.mFd = ctx->async_fd;
        handlers.mReadHandler = [this, ctx](const EventUserData *) { return AsyncEventHandler(ctx); };
        uint64_t id = eventManager->AddEvent(handlers, -1);
        if (id != 0) {
            mRegistrations[ctx->async_fd] = id;
        }
    }
    return true;
}

void IBCheck::DeregisterEvent(EventManager *eventManager)
{
    std::lock_guard<std::mutex> guard(mMutex);
    for (const auto &entry : mRegistrations) {
        // Waits for a running handler, because Cleanup below closes the contexts that handler
        // reads from.
        eventManager->DelEvent(entry.second, true, nullptr);
    }
    mRegistrations.clear();
    mHook.Cleanup();
}

bool IBCheck::AsyncEventHandler(ibv_context *ctx)
{
    ibv_async_event event;
    if (mHook.GetAsyncEvent(ctx, &event) != 0) {
        RYX_LOG_WARN("ibv get async event fail.");
        // False makes the manager drop the read handler and, since no other handler is set, the
        // whole registration.
        return false;
    }
    int port = event.element.port_num;
    switch (static_cast<int>(event.event_type)) {
        case EVENT_DEVICE_FATAL:
            mPortActive.store(false);
            mGidActive.store(false);
            RYX_LOG_ERROR("device fatal.");
            break;
        case EVENT_PORT_ACTIVE:
            // The version grows only on port-active and GID-change events, never on failures.
            mVersion.fetch_add(1);
            mPortActive.store(true);
            RYX_LOG_WARN("Link became active on port: " << port);
            break;
        case EVENT_PORT_ERROR:
            mPortActive.store(false);
            RYX_LOG_WARN("Link became unavailable on port: " << port);
            break;
        case EVENT_GID_CHANGE: {
            mVersion.fetch_add(1);
            bool active = mHook.GidTblActive(ctx, static_cast<uint8_t>(port));
            mGidActive.store(active);
            RYX_LOG_WARN("GID table change event on port: " << port << " active: " << (active ? 1 : 0));
            break;
        }
        default:
            break;
    }
    // Every event read is acknowledged, whatever its type.
    mHook.AckAsyncEvent(&event);
    return true;
}

Health::Health() : mEventManager(new (std::nothrow) EventManager()) {}

Health::~Health()
{
    Stop();
    if (mEventManager) {
        mEventManager->Stop();
    }
}

bool Health::Start()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (mState == STARTED) {
        return true;
    }
    if (mState == STARTING) {
        return false;
    }
    // Set before the checks, so a failed start stays STARTING; Stop acts only from STARTED, so it
    // then does nothing.
    mState = STARTING;
    if (!mEventManager) {
        RYX_LOG_WARN("Health event manager start failed, so don't use health check module.");
        return false;
    }
    mEventManager->SetThreadNum(1);
    if (!mEventManager->Start(true)) {
        RYX_LOG_WARN("Health event manager start failed, so don't use health check module.");
        return false;
    }
    if (!mIbCheck.RegisterEvent(mEventManager.get())) {
        return false;
    }
    mState = STARTED;
    return true;
}

void Health::Stop()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (mState != STARTED) {
        return;
    }
    mIbCheck.DeregisterEvent(mEventManager.get());
    mState = STOPPED;
}

}  // namespace ryx::rpc
