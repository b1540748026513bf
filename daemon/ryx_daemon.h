// The node daemon: loads the configuration, starts logging, runs the
// security start-up, drives its services through one life cycle (always in
// the order cluster, cache, tuning) and parks the main thread until SIGTERM.
//
// Signals: the handlers only record the request and wake the main thread;
// the stop itself (Shutdown, Uninitialize) always runs on the main thread,
// also for a SIGTERM that came before the running state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/util/configuration.h"
#include "common/util/env_helper.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "common/util/service.h"

namespace ryx::daemon {

enum DaemonState : int32_t {
    DAEMON_CREATED = 0,  // Initialize and Start in progress
    DAEMON_RUNNING = 1,
    DAEMON_STOPPING = 2,
};

class RyxDaemon : public common::Referable {
public:
    RyxDaemon() = default;
    ~RyxDaemon() override;

    // The arguments are accepted and ignored.
    common::RyxResult Initialize(int argc, char **argv);
    // Starts the services and blocks until the daemon has stopped (0) or a
    // service failed to start (its result; the others keep running).
    common::RyxResult Start();
    common::RyxResult Shutdown();
    common::RyxResult Uninitialize();

    common::RyxResult DoServiceInitialize();
    common::RyxResult SecurityInitialize();
    void ReportServiceStart(const std::string &serviceName, uint32_t result);
    common::RyxResult WritePidFile(uint32_t result);

private:
    int LoadConfiguration();
    int InitLog();
    common::RyxResult OpensslInitialize();
    common::RyxResult SecurityCertwatchInitialize();
    // After a failed cryptor start: the switches that needed it and why
    // each key-store file it tried did not serve.
    void ReportKeyStoreFaults() const;
    // Main thread: waits for a stop request, then stops.
    void RunUntilStopped();
    void StopSequence();

    // The services are held through their common base so that the one
    // neighbour seam (daemon_neighbours.h) decides which classes they are.
    common::Ref<common::Service> mQuarnService;
    common::Ref<common::Service> mTuningService;
    common::Ref<common::Service> mClusterService;
    common::Ref<common::EnvHelper> mEnvHelper;
    common::Ref<common::Configuration> mConf;
    int32_t mCertWatchPeriod = 0;
    int32_t mCertWatchLead = 0;
    std::string mTlsCertPath;
    std::string mKsfPrimaryPath;
    std::string mKsfStandbyPath;
    std::string mKsfBackupPath;
    bool mEnableTls = false;
    bool mTlsKeyEncrypted = false;
    bool mKeytabEncrypted = false;
    bool mAuthorFileEncrypted = false;
    bool mQuarnEnabled = false;
    bool mTuningEnabled = false;
    bool mCheckRootKey = true;
    bool mCheckCert = true;
    std::atomic<int32_t> mState{DAEMON_CREATED};
};

// The one daemon of the process, set by main before the handlers exist.
extern common::Ref<RyxDaemon> gDaemon;

void PrintVersion();
// Creates the wake-up channel of the main thread, then installs
// HandleStopSignal for SIGTERM and SIGINT and HandlePipeSignal for SIGPIPE,
// ignores SIGHUP and, unless the environment sets it or UCX is already
// loaded, turns UCX's debug signal off (UCX_DEBUG_SIGNO=0).
void InstallSignalHandlers();
void DisableCoreDump();
void HandleStopSignal(int signalNumber);
void HandlePipeSignal(int signalNumber);

// After a failed start: standard output and both logs are flushed and the
// process ends with status 255 without tearing down what still runs.
[[noreturn]] void ExitAfterFailedStart();

}  // namespace ryx::daemon
