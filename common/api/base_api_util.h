// First steps of a client library in the engine's process: find the install
// root from the library's own location, publish the install-tree variables,
// load the configuration and hand the OpenSSL paths to the OpenSSL loader.
// Also fills the option maps of the secured RPC library from the
// configuration.
//
// The bootstrap steps call setenv and load the image's registry without a
// lock: callers run them once per process under their own init guard.
// Complaints of the environment steps go to standard output, since logging
// is not started yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::common {

// One application's heartbeat sender: a beat at Start on the caller's
// thread, then one every 2 seconds from its own thread, and a last beat with
// the flag false at Stop. The caller learns the fate of the two beats sent
// on its thread; the thread's own beats are only logged when they fail. Type 0 beats go to the metadata leader, type 1 to
// the tuning service, other types send nothing. Defined with the RPC engines
// (ryxengines): only its callers pull the engines in.
class HeartBeatThread : public Referable {
public:
    HeartBeatThread(std::string appName, uint8_t processType, std::string processName, std::string content)
        : mAppName(std::move(appName)),
          mProcessType(processType),
          mProcessName(std::move(processName)),
          mContent(std::move(content))
    {}
    // Stops the thread without a last beat.
    ~HeartBeatThread() override;

    // 0; the failed first beat's result with nothing started (running
    // cleared); 2000057 when the thread cannot be made (running stays set).
    uint32_t Start();
    // Wakes and joins the thread, then sends the flag-false beat; its result
    // (0 when not running).
    uint32_t Stop();
    // The engine's result, 0 for other types or when the engine is not made.
    uint32_t Send(bool flag);
    void Task();

    std::string mAppName;
    uint8_t mProcessType;
    std::string mProcessName;
    std::string mContent;
    std::unique_ptr<std::thread> mHbThread;
    std::atomic<bool> mRunning{false};
    std::mutex mStartLock;
    std::mutex mCycleLock;
    std::condition_variable mWakeUp;

private:
    // Clears running, wakes and joins the thread; under mStartLock.
    void Halt();
};

class BaseApiUtil {
public:
    // Sets RYX_HOME, RYX_VERSION and RYX_BINARY_TYPE (overwriting) in this
    // order. 1 at the first failure, with "Failed to set <name> with ret: <r>"
    // on standard output; a null value fails.
    static uint32_t SetRyxEnv(const char *home, const char *version, const char *binaryType);

    // Stores in *dir a malloc'ed copy (caller frees) of the directory of the
    // object file that holds address. 1 when the working directory cannot be
    // read ("getcwd error") or dladdr fails.
    static uint32_t GetModuleFileName(const void *address, char **dir);

    // The part of this library's directory before the first marker, also
    // set as RYX_HOME. "" with a line on standard output, environment
    // untouched, when the directory is unknown or lacks the marker.
    static std::string GetDynamicPath(const std::string &marker);

    // Its address marks this library image for GetDynamicPath.
    static void EmptyFunc();

    // Loads home + "/conf/ryx.conf" into the image's registry unless one is
    // loaded already (that one is returned whatever home). 0 with out set;
    // 2000059 (last error "Configuration file doesn't exist") when the file
    // is missing; 1 when it does not load.
    static uint32_t ConfigInit(const std::string &home, Ref<Configuration> &out);

    // Hands "ryx.quarn.rpc.openssl.path" and "ryx.quarn.rpc.crypto.path" to
    // the OpenSSL loader. 0 accepted; 1 with the last error set otherwise.
    static uint32_t SetOpensslDLPath(const Ref<Configuration> &config);

    // Option maps of the secured RPC library. Entries are added only when
    // the caller's map lacks the key. sdk: the caller is a client library
    // (its "sdk" keys apply), false when the daemon itself is the client.
    static void GetVyqTlsConf4Client(const Ref<Configuration> &conf, std::map<std::string, std::string> &options,
                                     bool sdk);
    static void GetVyqTlsConf4Server(const Ref<Configuration> &conf, std::map<std::string, std::string> &options);
    // From the image's registry; 2000057 with the map untouched when none is
    // loaded. serverHost: the host name of the peer to be reached.
    static uint32_t GetSecurityConf4Client(std::map<std::string, std::string> &options, const std::string &serverHost,
                                           bool sdk);
    static uint32_t GetSecurityConf4Server(std::map<std::string, std::string> &options);

    // Heartbeat senders by application name (defined with the RPC engines).
    // 0 inserted, 1 when the name is present (entry kept).
    static uint32_t PutIfAbsent(const std::string &appName, const Ref<HeartBeatThread> &sender);
    // 0 with the sender taken out of the registry, 1 when absent.
    static uint32_t GetIfExist(const std::string &appName, Ref<HeartBeatThread> &sender);
    // 0 started; 1 when the application has a sender already; 2000057; the
    // engine's odd result when the first beat failed (nothing registered).
    static uint32_t StartHeartBeat(const std::string &appName, uint8_t processType, const std::string &processName,
                                   const std::string &content);
    // 0 stopped; 1 when the application has no sender; the engine's odd
    // result when the last beat failed (stopped all the same). Only the name
    // selects.
    static uint32_t StopHeartBeat(const std::string &appName, uint8_t processType, const std::string &processName,
                                  const std::string &content);

    static std::unordered_map<std::string, Ref<HeartBeatThread>> g_HeartBeatFlag;
    static std::mutex heartBeatLock;
};

}  // namespace ryx::common
