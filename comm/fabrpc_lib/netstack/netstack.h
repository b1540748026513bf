// What servers and clients want of a network stack, and the stack interface.
// Records are built on the caller's stack for one call; the stack copies
// what it keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/memory_pool.h"
#include "comm/fabrpc_lib/netstack/netstack_config.h"

namespace ryx::rpc {

class Server;
class EventManager;
class UCXConnection;

enum NetStackWorkMode : int32_t {
    WORK_MODE_POLL = 0,
    WORK_MODE_EVENT = 1,
};

using TlsCertCallback = std::function<bool(const std::string &name, std::string &path)>;
using TlsKeyCallback = std::function<bool(const std::string &name, std::string &path, void *&password,
                                          int &passwordLength, std::function<void(void *, int)> &erase)>;
using TlsCaCallback = std::function<bool(const std::string &name, std::string &caPath, std::string &crlPath,
                                         std::function<int(void *, const char *)> &verify)>;

class MemoryRegion {
public:
    virtual ~MemoryRegion() = default;

    void *mRkeyBuf = nullptr;
    void *mAddr = nullptr;
    uint64_t mLen = 0;
    uint64_t mRkeyLen = 0;
};

class FABRPC_API NetStack {
public:
    struct ServerConfig {
        bool mTlsEnabled = false;
        std::string mIp;
        uint16_t mPort = 0;
        Server *mServer = nullptr;
        TlsCertCallback mCertCallback;
        TlsKeyCallback mKeyCallback;
        TlsCaCallback mCaCallback;
        // With mCaCallback: a client certificate is checked when presented,
        // not required.
        bool mClientCertOptional = false;
    };
    struct ClientConfig {
        bool mEnableSsl = false;
        TlsCaCallback mCaCallback;
        TlsCertCallback mCertCallback;
        TlsKeyCallback mKeyCallback;
    };

    virtual ~NetStack() = default;
    virtual bool Init(NetStackWorkMode mode, const NetStackConfig &config, const OptionMap &options) = 0;
    virtual bool AddServer(const ServerConfig &config) = 0;
    virtual void RmServer(std::string ip, uint16_t port) = 0;
    // May return an existing connection. The caller receives one reference
    // (taken under the worker's map lock) and releases it with DecRef.
    virtual UCXConnection *Connect(std::string ip, uint16_t port, const ClientConfig &config) = 0;
    virtual MemoryRegion *RegMr(void *addr, uint64_t len, uint64_t access) = 0;
    virtual void DeregMr(MemoryRegion *mr) = 0;

    EventManager *mEventManager = nullptr;
    MemoryPool mMemoryPool;
};

}  // namespace ryx::rpc
