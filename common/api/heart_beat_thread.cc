// The heartbeat senders and their registry. Built into the RPC engines'
// library, not the common one: it calls the engines.
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <system_error>
#include <vector>

#include "common/api/base_api_util.h"
#include "common/util/alloc_fault.h"
#include "common/util/log_line.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "tuning/rpc/tuning_rpc_engine.h"

namespace ryx::common {

std::unordered_map<std::string, Ref<HeartBeatThread>> BaseApiUtil::g_HeartBeatFlag;
std::mutex BaseApiUtil::heartBeatLock;

namespace {

constexpr auto HEART_BEAT_INTERVAL = std::chrono::seconds(2);

// At exit (or unload of this image) every sender still registered stops
// before the engine handles it sends through are destroyed: this step is
// registered after them, so it runs first.
void StopAllSenders()
{
    std::unordered_map<std::string, Ref<HeartBeatThread>> senders;
    {
        std::lock_guard<std::mutex> lock(BaseApiUtil::heartBeatLock);
        // The map is swapped out under the lock and cleared after it is released, so destroying
        // the senders, which halts and joins their threads, happens without holding the registry
        // lock.
        senders.swap(BaseApiUtil::g_HeartBeatFlag);
    }
    senders.clear();
}

void RegisterExitStep()
{
    static std::once_flag once;
    // call_once registers the exit step at most once, however many StartHeartBeat calls reach this
    // point.
    std::call_once(once, [] { std::atexit(StopAllSenders); });
}

}  // namespace

// emplace never overwrites: when the name is already present the existing sender is kept, and the
// one passed in is only dropped by the caller.
uint32_t BaseApiUtil::PutIfAbsent(const std::string &appName, const Ref<HeartBeatThread> &sender)
{
    std::lock_guard<std::mutex> lock(heartBeatLock);
    return g_HeartBeatFlag.emplace(appName, sender).second ? RYX_OK : RYX_FAIL;
}

uint32_t BaseApiUtil::GetIfExist(const std::string &appName, Ref<HeartBeatThread> &sender)
{
    std::lock_guard<std::mutex> lock(heartBeatLock);
    auto found = g_HeartBeatFlag.find(appName);
    if (found == g_HeartBeatFlag.end()) {
        return RYX_FAIL;
    }
    // The reference is moved out and the entry erased under the lock, so ownership passes to the
    // caller and a second StopHeartBeat for the same name finds nothing and returns 1.
    sender = std::move(found->second);
    g_HeartBeatFlag.erase(found);
    return RYX_OK;
}

uint32_t BaseApiUtil::StartHeartBeat(const std::string &appName, uint8_t processType, const std::string &processName,
                                     const std::string &content)
{
    Ref<HeartBeatThread> sender;
    // When TakeAllocFault returns true no object is made, sender stays empty and the call returns
    // 2000057 below.
    if (!TakeAllocFault()) {
        sender = new (std::nothrow) HeartBeatThread(appName, processType, processName, content);
    }
    if (!sender) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "threadPtr");
        return RYX_ERR_NULLPTR;
    }
    RegisterExitStep();
    // The sender is registered before Start, so a concurrent start for the same name loses here
    // instead of both beating.
    if (PutIfAbsent(appName, sender) != RYX_OK) {
        RYX_LOG_WARN("Heart beat of appName: " << appName << " processType: " << static_cast<uint32_t>(processType)
                                               << ", process name: " << processName << " has already started.");
        return RYX_FAIL;
    }
    uint32_t started = sender->Start();
    // Failure is an odd result (1 & 1 = 1, 0 & 1 = 0). A failed thread creation (2000057, also
    // odd) leaves mRunning set, so that sender stays registered and StopHeartBeat can still stop
    // it. The identity check keeps an entry that a concurrent stop and restart put in its place.
    if ((started & 1u) != 0 && !sender->mRunning) {
        // Nobody heard the start: nothing is left registered, a retry starts afresh.
        std::lock_guard<std::mutex> lock(heartBeatLock);
        auto found = g_HeartBeatFlag.find(appName);
        if (found != g_HeartBeatFlag.end() && found->second.Get() == sender.Get()) {
            g_HeartBeatFlag.erase(found);
        }
    }
    return started;
}

uint32_t BaseApiUtil::StopHeartBeat(const std::string &appName, uint8_t processType, const std::string &processName,
                                    const std::string &content)
{
    Ref<HeartBeatThread> sender;
    if (GetIfExist(appName, sender) != RYX_OK) {
        RYX_LOG_WARN("Heart beat of appName: " << appName << " processType: " << static_cast<uint32_t>(processType)
                                               << ", process name: " << processName << " is already stopped.");
        return RYX_FAIL;
    }
    // Stop runs outside the registry lock: it joins the thread and sends a beat.
    return sender->Stop();
}

HeartBeatThread::~HeartBeatThread()
{
    // Holding mStartLock keeps destruction from overlapping a Start or Stop in progress on this
    // object.
    std::lock_guard<std::mutex> start(mStartLock);
    Halt();
}

uint32_t HeartBeatThread::Start()
{
    std::lock_guard<std::mutex> start(mStartLock);
    if (mRunning) {
        return RYX_OK;
    }
    // Set before the thread exists, so the loop condition in Task holds when the thread begins.
    mRunning = true;
    RYX_LOG_INFO(mAppName << " with process name " << mProcessName << " start to send heart beat");
    uint32_t sent = Send(true);
    if ((sent & 1u) != 0) {
        // The caller is told; no thread beats for a start nobody heard.
        mRunning = false;
        return sent;
    }
    // If this fails, mRunning stays set with no thread; Stop then still sends the false beat, and
    // Halt skips the join.
    auto *thread = TakeAllocFault() ? nullptr : new (std::nothrow) std::thread();
    if (thread == nullptr) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mHbThread");
        return RYX_ERR_NULLPTR;
    }
    try {
        *thread = std::thread(&HeartBeatThread::Task, this);
    } catch (const std::system_error &) {
        delete thread;
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mHbThread");
        return RYX_ERR_NULLPTR;
    }
    // The system refuses names over 15 characters; the thread runs unnamed then.
    std::string name = "heartBeatSender-" + mAppName;
    (void)pthread_setname_np(thread->native_handle(), name.c_str());
    mHbThread.reset(thread);
    return RYX_OK;
}

void HeartBeatThread::Halt()
{
    mRunning = false;
    if (mHbThread) {
        {
            // Notifying under mCycleLock: Task checks mRunning and starts waiting while it holds
            // this lock, so the wake-up cannot slip in between its check and its wait.
            std::lock_guard<std::mutex> cycle(mCycleLock);
            mWakeUp.notify_all();
        }
        mHbThread->join();
        mHbThread.reset();
    }
}

uint32_t HeartBeatThread::Stop()
{
    std::lock_guard<std::mutex> start(mStartLock);
    if (!mRunning) {
        return RYX_OK;
    }
    // The thread is joined before the final beat, so no true beat from it can follow the false
    // one.
    Halt();
    RYX_LOG_INFO(mAppName << " with process name " << mProcessName << " stop to send heart beat");
    return Send(false);
}

uint32_t HeartBeatThread::Send(bool flag)
{
    uint32_t result = RYX_OK;
    if (mProcessType == 0) {
        Ref<quarn::ShuffleMetaRPCEngine> engine = quarn::ShuffleMetaRPCEngine::Instance();
        if (!engine) {
            return RYX_OK;
        }
        result = engine->HeartBeat(mAppName, mProcessType, mProcessName, mContent, flag);
    } else if (mProcessType == 1) {
        Ref<tuning::TuningRpcEngine> engine = tuning::TuningRpcEngine::Instance();
        if (!engine) {
            return RYX_OK;
        }
        result = engine->HeartBeat(mAppName, mProcessType, mProcessName, mContent, flag);
    } else {
        return RYX_OK;
    }
    // Task ignores this result; only the log line reports a failed periodic beat.
    if ((result & 1u) != 0) {
        RYX_LOG_ERROR("Failed to send shuffle heartBeat as appName: " << mAppName << " processType: "
                                                                      << static_cast<uint32_t>(mProcessType)
                                                                      << ", process name: " << mProcessName);
    }
    return result;
}

void HeartBeatThread::Task()
{
    while (mRunning) {
        std::unique_lock<std::mutex> cycle(mCycleLock);
        // Checked again under the lock: a Stop that came meanwhile has
        // notified already and must not wait out one more period.
        if (!mRunning) {
            break;
        }
        // The beat goes out with mCycleLock held, so a Stop's notify waits until the send
        // finishes.
        Send(true);
        // The predicate covers spurious wake-ups and a Stop that cleared mRunning before the wait
        // began.
        mWakeUp.wait_for(cycle, HEART_BEAT_INTERVAL, [this] { return !mRunning; });
    }
}

}  // namespace ryx::common
