// The InfiniBand verbs library, loaded at run time ("libibverbs.so"): ten
// functions, the device named by UCX_NET_DEVICES (or every device), and the
// opened contexts of devices with an active port and a usable GID table.
// Init and Cleanup are serialised by the hook's mutex.
#pragma once

#include <infiniband/verbs.h>

#include <list>
#include <mutex>
#include <string>

namespace ryx::rpc {

class IBVHook {
public:
    using GetDeviceListFn = ibv_device **(*)(int *);
    using FreeDeviceListFn = void (*)(ibv_device **);
    using OpenDeviceFn = ibv_context *(*)(ibv_device *);
    using CloseDeviceFn = int (*)(ibv_context *);
    using QueryDeviceFn = int (*)(ibv_context *, ibv_device_attr *);
    // The exported symbol fills only the older, shorter port record.
    using QueryPortFn = int (*)(ibv_context *, uint8_t, ibv_port_attr *);
    using GetDeviceNameFn = const char *(*)(ibv_device *);
    using QueryGidFn = int (*)(ibv_context *, uint8_t, int, ibv_gid *);
    using GetAsyncEventFn = int (*)(ibv_context *, ibv_async_event *);
    using AckAsyncEventFn = void (*)(ibv_async_event *);

    ~IBVHook() { Cleanup(); }
    // False when UCX_TLS leaves RC out, the library or a symbol is missing,
    // or no device has a usable port.
    bool Init();
    bool InitFunc();
    void SetDeviceName();
    bool InitDeviceCtx();
    bool PortActive(ibv_context *ctx, uint8_t port) const;
    bool GidTblActive(ibv_context *ctx, uint8_t port) const;
    bool MatchDevice(ibv_device *device) const;
    void Cleanup();
    const std::list<ibv_context *> &Contexts() const { return mContexts; }
    int GetAsyncEvent(ibv_context *ctx, ibv_async_event *event) const { return mGetAsyncEvent(ctx, event); }
    void AckAsyncEvent(ibv_async_event *event) const { mAckAsyncEvent(event); }

private:
    bool QueryPort(ibv_context *ctx, uint8_t port, ibv_port_attr &attr) const;
    void CleanupLocked();

    std::string mDeviceName;
    void *mHandle = nullptr;
    GetDeviceListFn mGetDeviceList = nullptr;
    FreeDeviceListFn mFreeDeviceList = nullptr;
    OpenDeviceFn mOpenDevice = nullptr;
    CloseDeviceFn mCloseDevice = nullptr;
    QueryDeviceFn mQueryDevice = nullptr;
    QueryPortFn mQueryPort = nullptr;
    GetDeviceNameFn mGetDeviceName = nullptr;
    QueryGidFn mQueryGid = nullptr;
    GetAsyncEventFn mGetAsyncEvent = nullptr;
    AckAsyncEventFn mAckAsyncEvent = nullptr;
    std::mutex mMutex;
    ibv_device **mDeviceList = nullptr;
    std::list<ibv_context *> mContexts;
};

}  // namespace ryx::rpc
