/*
 * Loads libibverbs at run time and binds the functions it needs, so the library also runs where
 * verbs are absent. Init, gated on UCX_TLS, opens the listed devices (only the one named in
 * UCX_NET_DEVICES when that is set) and keeps the context of each device that has an active port
 * with enough non-zero GIDs. Those contexts feed the health check's asynchronous-event reads. Any
 * failure after dlopen, and Cleanup, close the contexts, free the device list, unload the library
 * and null every pointer, so Init can run again.
 */
#include "comm/fabrpc_lib/netstack/health/ibv_hook.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/util/dl_symbols.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
constexpr int PORT_STATE_ACTIVE = 4;
constexpr int MIN_VALID_GIDS = 3;

// Unset means every transport may be used. Otherwise it is a plain substring test: "rc_x,sm" and
// "all" pass, "ud,tcp" does not.
bool RcTransportWanted()
{
    const char *tls = getenv("UCX_TLS");
    if (tls == nullptr) {
        return true;
    }
    std::string value(tls);
    return value.find("rc") != std::string::npos || value.find("all") != std::string::npos;
}

}  // namespace

bool IBVHook::Init()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (!RcTransportWanted()) {
        RYX_LOG_DEBUG("UCX_TLS don't enable RC transport");
        return false;
    }
    SetDeviceName();
    // The device name is refreshed even when the library is already loaded; the kept contexts stay
    // as first chosen.
    if (mHandle != nullptr) {
        RYX_LOG_WARN("Lib IBV already inited");
        return true;
    }
    mHandle = dlopen("libibverbs.so", RTLD_NOW);
    if (mHandle == nullptr) {
        RYX_LOG_WARN("Dlopen libibverbs.so failed, so don't enable IB health check");
        return false;
    }
    if (!InitFunc()) {
        RYX_LOG_WARN("IBV function init fail.");
        // CleanupLocked is used because mMutex is already held and is not recursive.
        CleanupLocked();
        return false;
    }
    if (!InitDeviceCtx()) {
        RYX_LOG_WARN("IB check don't find any active port");
        CleanupLocked();
        return false;
    }
    RYX_LOG_INFO("Start to check ib's async event");
    return true;
}

bool IBVHook::InitFunc()
{
    using common::DlSymbol;
    std::string error;
    const char *missing = common::BindDlSymbols(
        mHandle,
        {DlSymbol::Plain(mGetDeviceList, "ibv_get_device_list"),
         DlSymbol::Plain(mFreeDeviceList, "ibv_free_device_list"), DlSymbol::Plain(mOpenDevice, "ibv_open_device"),
         DlSymbol::Plain(mCloseDevice, "ibv_close_device"), DlSymbol::Plain(mQueryDevice, "ibv_query_device"),
         DlSymbol::Plain(mQueryPort, "ibv_query_port"), DlSymbol::Plain(mGetDeviceName, "ibv_get_device_name"),
         DlSymbol::Plain(mQueryGid, "ibv_query_gid"), DlSymbol::Plain(mGetAsyncEvent, "ibv_get_async_event"),
         DlSymbol::Plain(mAckAsyncEvent, "ibv_ack_async_event")},
        &error);
    if (missing != nullptr) {
        RYX_LOG_ERROR("IBVHook dlsym failed! " << error << strerror(errno));
        return false;
    }
    return true;
}

void IBVHook::SetDeviceName()
{
    const char *devices = getenv("UCX_NET_DEVICES");
    if (devices == nullptr) {
        RYX_LOG_INFO("UCX_NET_DEVICES empty.");
        return;
    }
    std::string value(devices);
    // Keeps what comes before the first colon, so "dev0:1" gives "dev0"; a value without a colon
    // is kept whole.
    mDeviceName = value.substr(0, value.find(':'));
    RYX_LOG_INFO("RPC use device: " << mDeviceName);
}

bool IBVHook::MatchDevice(ibv_device *device) const
{
    const char *name = mGetDeviceName(device);
    return name != nullptr && mDeviceName == name;
}

bool IBVHook::QueryPort(ibv_context *ctx, uint8_t port, ibv_port_attr &attr) const
{
    // The exported call writes only the common prefix; the rest stays zero.
    std::memset(&attr, 0, sizeof(attr));
    return mQueryPort(ctx, port, &attr) == 0;
}

bool IBVHook::PortActive(ibv_context *ctx, uint8_t port) const
{
    ibv_port_attr attr;
    return QueryPort(ctx, port, attr) && attr.state == PORT_STATE_ACTIVE;
}

bool IBVHook::GidTblActive(ibv_context *ctx, uint8_t port) const
{
    ibv_port_attr attr;
    if (!QueryPort(ctx, port, attr)) {
        return false;
    }
    // Counts the entries that are not all zero and skips any whose query fails: a table of 4 with
    // 2 such entries falls short of MIN_VALID_GIDS.
    int valid = 0;
    for (int i = 0; i < attr.gid_tbl_len; ++i) {
        ibv_gid gid;
        std::memset(&gid, 0, sizeof(gid));
        if (mQueryGid(ctx, port, i, &gid) != 0) {
            continue;
        }
        static const uint8_t ZERO[sizeof(gid.raw)] = {0};
        if (std::memcmp(gid.raw, ZERO, sizeof(gid.raw)) != 0) {
            ++valid;
        }
    }
    return valid >= MIN_VALID_GIDS;
}

bool IBVHook::InitDeviceCtx()
{
    int count = 0;
    mDeviceList = mGetDeviceList(&count);
    // No devices at all comes back as a null list.
    if (mDeviceList == nullptr) {
        return false;
    }
    // Stops at count or at a null entry, whichever comes first.
    for (int i = 0; i < count && mDeviceList[i] != nullptr; ++i) {
        ibv_device *device = mDeviceList[i];
        const char *name = mGetDeviceName(device);
        // With no device name configured, every device is tried.
        if (name == nullptr || (!mDeviceName.empty() && !MatchDevice(device))) {
            continue;
        }
        ibv_context *ctx = mOpenDevice(device);
        if (ctx == nullptr) {
            continue;
        }
        ibv_device_attr attr;
        std::memset(&attr, 0, sizeof(attr));
        if (mQueryDevice(ctx, &attr) != 0) {
            mCloseDevice(ctx);
            continue;
        }
        bool kept = false;
        // The port != 0 test ends the loop if the counter wraps: with phys_port_cnt 255, port goes
        // from 255 to 0. Only the first good port counts, so the context is kept once.
        for (uint8_t port = 1; port <= attr.phys_port_cnt && port != 0; ++port) {
            if (PortActive(ctx, port) && GidTblActive(ctx, port)) {
                mContexts.push_back(ctx);
                kept = true;
                break;
            }
            RYX_LOG_WARN("RDMA Network device " << name << " not available, please check show_gids or ibstat.");
        }
        // A device without a good port is closed at once, so mContexts holds only kept, open
        // contexts.
        if (!kept) {
            mCloseDevice(ctx);
        }
    }
    return !mContexts.empty();
}

void IBVHook::Cleanup()
{
    std::lock_guard<std::mutex> guard(mMutex);
    CleanupLocked();
}

void IBVHook::CleanupLocked()
{
    // A null handle means nothing is loaded, so a repeated Cleanup does nothing.
    if (mHandle == nullptr) {
        return;
    }
    for (ibv_context *ctx : mContexts) {
        if (mCloseDevice != nullptr) {
            mCloseDevice(ctx);
        }
    }
    mContexts.clear();
    if (mDeviceList != nullptr && mFreeDeviceList != nullptr) {
        mFreeDeviceList(mDeviceList);
    }
    // The pointers are nulled so that a later Init binds them afresh.
    mDeviceList = nullptr;
    dlclose(mHandle);
    mHandle = nullptr;
    mGetDeviceList = nullptr;
    mFreeDeviceList = nullptr;
    mOpenDevice = nullptr;
    mCloseDevice = nullptr;
    mQueryDevice = nullptr;
    mQueryPort = nullptr;
    mGetDeviceName = nullptr;
    mQueryGid = nullptr;
    mGetAsyncEvent = nullptr;
    mAckAsyncEvent = nullptr;
}

}  // namespace ryx::rpc
