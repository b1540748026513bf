/*
 * Runs the ryxd life cycle. Initialize loads the configuration, locks the home tree, starts
 * logging, checks the security settings and loads OpenSSL; when secrets are stored encrypted it
 * also initializes the key cryptor, and it starts the certificate monitor when there is something
 * to watch. It then creates and initializes the cluster, quarn and tuning services. Start starts
 * the enabled services in that order, records the pid with the result and blocks until a stop
 * signal, then shuts down and uninitializes every enabled service. The signal handlers share only
 * gStopRequested, gPipeSignals and gWakeFd with the main thread: they set, count and poke the
 * eventfd, while the main thread does all logging and teardown.
 */
#include "daemon/ryx_daemon.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "common/version/version_record.h"
#include "daemon/daemon_neighbours.h"
#include "daemon/start_causes.h"
#include "daemon/tree_lock.h"
#include "fabdl.h"
#include "ylog.h"

namespace ryx::daemon {

using common::RyxResult;

// main assigns this before installing the signal handlers and calling Initialize and Start, and it
// holds the daemon for the rest of the process.
common::Ref<RyxDaemon> gDaemon;

namespace {

constexpr int32_t LOG_FILE_NUM_LIMIT = 20;
constexpr int32_t LOG_FILE_SIZE_LIMIT_MB = 20;
// The configured MB count times this gives the per-file byte limit for the log, e.g. 20 MB →
// 20,971,520 bytes. Because InitLog caps the size at 20, the product stays within int32.
constexpr int32_t BYTES_PER_MB = 1 << 20;
constexpr int32_t LOG_TYPE_FILE = 1;
constexpr uint32_t CRYPTOR_DOMAIN_COUNT = 4;
// This is the upper bound on each wait in RunUntilStopped. Without an eventfd, the loop checks the
// stop flag at this period.
constexpr int RUNNING_POLL_MS = 3000;
// SetOpensslDLopenLibPath reports success with this value. Any other value makes OpensslInitialize
// log each library's state and fail.
constexpr int OPENSSL_LOADED = 1;

// Shared with the signal handlers: only lock-free atomics and a descriptor.
std::atomic<bool> gStopRequested{false};
// This counts the SIGPIPEs not yet logged. The handler adds to it, and the main thread takes the
// whole count with exchange(0).
std::atomic<uint32_t> gPipeSignals{0};
// InstallSignalHandlers sets this to the eventfd. While it is -1, Wake does nothing and
// WaitForWake only sleeps.
int gWakeFd = -1;

// An atomic that is not lock-free could take a lock inside a handler, which is not
// async-signal-safe, so the build stops instead.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "signal handlers need lock-free atomics");

// Only the low bit of a result marks failure: 0 and even codes such as 2 count as success, while
// odd codes such as 1 or 3 count as failure.
bool Failed(RyxResult result)
{
    return (result & 1u) != 0;
}

std::string PidText()
{
    return std::to_string(getpid());
}

std::string LastErrorText()
{
    const common::ErrorInfo *info = common::RetrieveErrorInfo();
    // The generic message stands in when no error info has been recorded for the current failure.
    return info != nullptr ? info->mErrorMessage : common::UNKNOWN_EXCEPTION_MSG;
}

void Wake()
{
    if (gWakeFd >= 0) {
        uint64_t one = 1;
        // Adding 1 to the eventfd counter ends a pending poll. write is async-signal-safe, so the
        // handlers may call this. The result is ignored because the poll timeout still bounds the
        // wait.
        ssize_t n = write(gWakeFd, &one, sizeof(one));
        (void)n;
    }
}

void LogPipeSignals()
{
    // exchange(0) takes all pending counts at once, e.g. 3 pending give 3 warnings. A SIGPIPE that
    // arrives while logging stays counted for the next pass.
    for (uint32_t n = gPipeSignals.exchange(0); n > 0; --n) {
        RYX_LOG_WARN("get Signal SIGPIPE");
    }
}

// Sleeps up to timeoutMs or until a handler wakes the main thread.
void WaitForWake(int timeoutMs)
{
    pollfd wake{gWakeFd, POLLIN, 0};
    // With no eventfd, poll gets zero descriptors and only sleeps for timeoutMs. Reading the
    // 8-byte counter resets it, so several wakes since the last wait end just one wait.
    if (poll(&wake, gWakeFd >= 0 ? 1 : 0, timeoutMs) > 0) {
        uint64_t count = 0;
        ssize_t n = read(gWakeFd, &count, sizeof(count));
        (void)n;
    }
}

bool UcxLoaded()
{
    // RTLD_NOLOAD only finds a library already in the process and loads nothing. dlclose then
    // drops the reference this lookup added.
    void *ucs = dlopen("libucs.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (ucs == nullptr) {
        return false;
    }
    dlclose(ucs);
    return true;
}

}  // namespace

RyxDaemon::~RyxDaemon()
{
    mQuarnService.Release();
    mTlsCertPath.clear();
    mKsfPrimaryPath.clear();
    mKsfStandbyPath.clear();
    mKsfBackupPath.clear();
    mConf.Release();
    mEnvHelper.Release();
    mClusterService.Release();
    mTuningService.Release();
}

RyxResult RyxDaemon::Initialize(int argc, char **argv)
{
    try {
        // Failures before InitLog go to standard output, because the log does not exist yet.
        if (LoadConfiguration() != 0) {
            std::printf("Failed to load configuration from ryx.conf\n");
            return 1;
        }
        // Before anything is written: logs, the metadata store, the pid
        // file, sockets and ZooKeeper records belong to a running daemon.
        std::string refusal;
        if (!LockTree(mEnvHelper->mRyxHome, refusal)) {
            std::printf("%s\n", refusal.c_str());
            return 1;
        }
        if (InitLog() != 0) {
            std::printf("Failed to initialize logger\n");
            return 1;
        }
        // Security set-up comes before the services, so the configuration has been cross-checked,
        // OpenSSL is loaded and the key cryptor is ready before any service initializes.
        RYX_CHECK_RET(SecurityInitialize());
        RYX_CHECK_RET(DoServiceInitialize());
        common::TimeCounter::SetTimeCountLevel(
            static_cast<uint8_t>(mConf->GetInt("ryx.quarn.shuffle.profile.level", 0)));
        RYX_LOG_INFO("Ryx Node Suite Daemon(ryxd) is initialized.");
        RYX_LOG_INFO("Ryxd " << mConf->DumpStr());
        return 0;
    } catch (...) {
        // An exception from any step ends Initialize with the code derived from it. The message is
        // printed, since logging may not be set up yet.
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        std::printf("Get exception when initialize ryxd as %s\n", LastErrorText().c_str());
        return result;
    }
}

int RyxDaemon::LoadConfiguration()
{
    mEnvHelper = common::EnvHelper::GetInstance();
    if (mEnvHelper == nullptr) {
        std::printf("Unexpected nullptr value for mEnvHelper\n");
        return 1;
    }
    // For example, an mRyxHome of /opt/ryx gives /opt/ryx/conf/ryx.conf; a missing file fails
    // before the configuration is parsed.
    std::string path = mEnvHelper->mRyxHome + "/conf/ryx.conf";
    if (!common::FileUtil::IsPathExist(path)) {
        std::printf("Configuration file doesn't exist.\n");
        return 1;
    }
    mConf = common::Configuration::GetInstance(path);
    if (mConf == nullptr) {
        std::printf("Configuration file has error data type\n");
        return 1;
    }
    return 0;
}

int RyxDaemon::InitLog()
{
    // The configured directory passes through ReplaceRyx before CheckLogDir judges it against
    // mRyxHome. A rejected directory stops start-up before any log file is opened.
    std::string logDir = mEnvHelper->ReplaceRyx(mConf->GetString("ryx.log.dir", ""));
    if (common::EnvHelper::CheckLogDir(logDir, mEnvHelper->mRyxHome) != 0) {
        std::printf("check log dir failed\n");
        return 1;
    }
    // Values above the limit are cut to it, and the registry keeps the cut value.
    auto capped = [this](const char *key, int32_t limit) {
        // For example, ryx.log.fileSize = 50 prints a warning, stores 20 and returns 20. Values at
        // or below the limit, 0 included, pass unchanged.
        int32_t value = mConf->GetInt(key, 0);
        if (value > limit) {
            std::printf("[warn] <%s> should be smaller than %d, and changed to %d\n", key, limit, limit);
            mConf->Set(key, limit);
            value = limit;
        }
        return value;
    };
    int32_t fileNum = capped("ryx.log.rotation.file.num", LOG_FILE_NUM_LIMIT);
    int32_t fileSize = capped("ryx.log.fileSize", LOG_FILE_SIZE_LIMIT_MB);
    uint32_t level = common::Log::StringToLogLevel(mConf->GetString("ryx.log.level", "INFO"));
    if (common::Log::Initialize(LOG_TYPE_FILE, level, logDir, fileSize * BYTES_PER_MB, fileNum, true) != 0) {
        std::printf("Failed to init log as %s\n", YLOG_GetLastErrorMessage());
        return 1;
    }
    return 0;
}

RyxResult RyxDaemon::DoServiceInitialize()
{
    try {
        // The cluster service is always created and initialized. Quarn and tuning follow only when
        // their switches are on, and both switches default to true.
        mClusterService = CreateClusterService();
        if (mClusterService == nullptr) {
            RYX_LOG_ERROR("Failed to create cluster service, probably out of memory");
            return 1;
        }
        RYX_CHECK_RET(mClusterService->ServiceInitialize());

        // These two flags also decide which services Start, Shutdown and Uninitialize touch, so
        // they must be set here before any of those run.
        mQuarnEnabled = mConf->GetBool("ryx.quarn.enabled", true);
        if (mQuarnEnabled) {
            mQuarnService = CreateCacheService();
            if (mQuarnService == nullptr) {
                RYX_LOG_ERROR("Failed to create quarn service, probably out of memory");
                return 1;
            }
            RYX_CHECK_RET(mQuarnService->ServiceInitialize());
        }

        mTuningEnabled = mConf->GetBool("ryx.tuning.enabled", true);
        if (mTuningEnabled) {
            mTuningService = CreateTuningService();
            if (mTuningService == nullptr) {
                RYX_LOG_ERROR("Failed to create tuning service, probably out of memory");
                return 1;
            }
            RYX_CHECK_RET(mTuningService->ServiceInitialize());
        }

        if (!mQuarnEnabled && !mTuningEnabled) {
            RYX_LOG_WARN("Both quarn service and tuning service are not started, no service provided!");
        }
        return 0;
    } catch (...) {
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        std::printf("Get exception when initialize service as %s\n", LastErrorText().c_str());
        return result;
    }
}

RyxResult RyxDaemon::SecurityInitialize()
{
    // The four switches go to the configuration's cross-check. Every mistake is logged before
    // failing, so one run shows them all.
    bool authentication = mConf->GetBool("ryx.quarn.rpc.enableAuthentication", false);
    bool tls = mConf->GetBool("ryx.quarn.rpc.enableTLS", false);
    bool authorization = mConf->GetBool("ryx.quarn.rpc.enableAuthorization", false);
    bool zkSecurity = mConf->GetBool("ryx.zookeeper.security.enable", false);
    std::vector<std::string> mistakes = mConf->Validate(authentication, tls, authorization, zkSecurity);
    if (!mistakes.empty()) {
        RYX_LOG_ERROR("Wrong configuration in ryx.conf, because of following mistakes:");
        for (const auto &mistake : mistakes) {
            RYX_LOG_ERROR(mistake);
        }
        return 1;
    }
    RYX_CHECK_RET(OpensslInitialize());
    RYX_CHECK_RET(SecurityCertwatchInitialize());
    return 0;
}

RyxResult RyxDaemon::OpensslInitialize()
{
    std::string sslPath = mConf->GetString("ryx.quarn.rpc.openssl.path", "");
    std::string cryptoPath = mConf->GetString("ryx.quarn.rpc.crypto.path", "");
    if (!common::FileUtil::IsPathValid(sslPath) || !common::FileUtil::IsPathValid(cryptoPath)) {
        RYX_LOG_ERROR("SSL path or crypto path is not exist or too long.");
        return 1;
    }
    // On failure, each library path is examined alone with LibraryFault, and an empty answer is
    // logged as "it loads".
    int loaded = SetOpensslDLopenLibPath(sslPath.c_str(), cryptoPath.c_str());
    if (loaded != OPENSSL_LOADED) {
        RYX_LOG_ERROR("Failed to Set path. return:" << loaded);
        for (const auto &[key, path] :
             {std::pair{"ryx.quarn.rpc.crypto.path", cryptoPath}, std::pair{"ryx.quarn.rpc.openssl.path", sslPath}}) {
            std::string fault = LibraryFault(path);
            RYX_LOG_ERROR(key << " = " << path << ": " << (fault.empty() ? "it loads" : fault));
        }
        return 1;
    }
    return 0;
}

// This runs only after the cryptor refuses the key stores. It logs which encryption switches made
// the daemon open them, then the primary and standby store checks and any lock problem.
void RyxDaemon::ReportKeyStoreFaults() const
{
    std::string switches;
    for (const auto &[key, on] : {std::pair{"ryx.quarn.rpc.tls.key.encrypted", mTlsKeyEncrypted},
                                  std::pair{"ryx.quarn.rpc.auth.kerb.keytab.encrypted", mKeytabEncrypted},
                                  std::pair{"ryx.quarn.rpc.author.file.encrypted", mAuthorFileEncrypted}}) {
        if (on) {
            // The separator goes only between entries, e.g. two switches on give
            // "ryx.quarn.rpc.tls.key.encrypted = true, ryx.quarn.rpc.auth.kerb.keytab.encrypted =
            // true".
            switches += std::string(switches.empty() ? "" : ", ") + key + " = true";
        }
    }
    RYX_LOG_ERROR("The daemon opens its key stores because of " << switches
                                                                << " (false for a secret kept in plain text)");
    for (const auto &[key, path] : {std::pair{"ryx.quarn.vyq.ksf.primary.path", mKsfPrimaryPath},
                                    std::pair{"ryx.quarn.vyq.ksf.standby.path", mKsfStandbyPath}}) {
        std::string fault = KeyStoreFault(path);
        RYX_LOG_ERROR("Key store " << key << " = " << path << ": " << (fault.empty() ? "it looks sound" : fault));
    }
    std::string lock = KeyLockFault();
    if (!lock.empty()) {
        RYX_LOG_ERROR("Key stores: " << lock);
    }
}

RyxResult RyxDaemon::SecurityCertwatchInitialize()
{
    mEnableTls = mConf->GetBool("ryx.quarn.rpc.enableTLS", false);
    // Only the exact text "true" counts; "TRUE", "1" or an unset key all mean the secret is kept
    // in plain text.
    mTlsKeyEncrypted = mConf->GetString("ryx.quarn.rpc.tls.key.encrypted", "") == "true";
    mKeytabEncrypted = mConf->GetString("ryx.quarn.rpc.auth.kerb.keytab.encrypted", "") == "true";
    mAuthorFileEncrypted = mConf->GetString("ryx.quarn.rpc.author.file.encrypted", "") == "true";
    bool anyEncrypted = mTlsKeyEncrypted || mKeytabEncrypted || mAuthorFileEncrypted;

    // With no encrypted secret, the cryptor is not set up. Without TLS there is then nothing to
    // watch; with TLS only the certificate is watched, because there is no root key to check.
    if (!anyEncrypted) {
        if (!mEnableTls) {
            return 0;  // nothing to watch
        }
        mCheckRootKey = false;
    } else {
        struct KeyStore {
            const char *key;
            const char *label;
            std::string *path;
        };
        const KeyStore stores[] = {
            {"ryx.quarn.vyq.ksf.primary.path", "mKsfPrimaryPath: ", &mKsfPrimaryPath},
            {"ryx.quarn.vyq.ksf.standby.path", "mKsfStandbyPath: ", &mKsfStandbyPath},
            {"ryx.quarn.vyq.ksf.backup.path", "mKsfBackupPath: ", &mKsfBackupPath},
        };
        // All three store paths must be valid before the cryptor is touched. The first invalid one
        // is logged with its label and ends set-up.
        for (const auto &store : stores) {
            *store.path = mConf->GetString(store.key, "");
            if (!common::FileUtil::IsPathValid(*store.path)) {
                RYX_LOG_ERROR("Failed to valid security certwatch dependency path." << store.label << *store.path);
                return 1;
            }
        }
        uint32_t code = 0;
        // False means no process-wide cryptor exists. A nonzero code means the cryptor refused the
        // stores, and the store report follows.
        if (!InitializeKeyCryptor(mKsfPrimaryPath, mKsfStandbyPath, mKsfBackupPath, CRYPTOR_DOMAIN_COUNT, code)) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "kCryptor");
            return common::RYX_ERR_NULLPTR;
        }
        if (code != 0) {
            RYX_LOG_ERROR("Failed to initialize vyq.");
            ReportKeyStoreFaults();
            return 1;
        }
    }

    // Without TLS there is no certificate path and certificate checks are turned off. Otherwise
    // mCheckCert and mCheckRootKey keep the values they already had.
    if (mEnableTls) {
        mTlsCertPath = mConf->GetString("ryx.quarn.rpc.tls.cert.path", "");
    } else {
        mCheckCert = false;
    }
    mCertWatchPeriod = mConf->GetInt("ryx.daemon.certWatch.period", 0);
    mCertWatchLead = mConf->GetInt("ryx.daemon.certWatch.lead", 0);
    // The monitor is reached when TLS is on or any secret is encrypted. It runs on its own thread,
    // so this returns at once; period and lead are 0 when unset.
    StartCertWatch(mTlsCertPath, mCertWatchPeriod, static_cast<uint32_t>(mCertWatchLead), mCheckRootKey, mCheckCert);
    return 0;
}

RyxResult RyxDaemon::Start()
{
    try {
        // Step holds a reference, so the loop starts the daemon's own service members and not
        // copies.
        struct Step {
            common::Ref<common::Service> &service;
            bool enabled;
            const char *name;
        };
        const Step steps[] = {
            {mClusterService, true, "cluster"},
            {mQuarnService, mQuarnEnabled, "Quarn"},
            {mTuningService, mTuningEnabled, "tuning"},
        };
        RyxResult result = 0;
        // Services start in the order cluster, quarn, tuning. The first failure reports that
        // service's name, writes the pid file with its code and returns, without starting the rest
        // or stopping those already started.
        for (const auto &step : steps) {
            if (!step.enabled) {
                continue;
            }
            result = step.service->ServiceStart();
            if (Failed(result)) {
                ReportServiceStart(step.name, result);
                return result;
            }
        }
        // After all have started, result is the code of the last service started, e.g. cluster's
        // when quarn and tuning are both disabled. That code goes into the pid file.
        ReportServiceStart("all", result);
        common::AuditGlog(PidText().c_str(), "start", "ryxd", "SUCCESS");
        RYX_LOG_INFO("Ryx Node Suite Daemon(ryxd) is started.");
        // The running state is set only after the pid file and the audit line. RunUntilStopped
        // blocks here, so Start returns only after shutdown.
        mState.store(DAEMON_RUNNING);
        RunUntilStopped();
        return 0;
    } catch (...) {
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        RYX_LOG_ERROR("Get exception when start ryxd as " << LastErrorText());
        return result;
    }
}

void RyxDaemon::RunUntilStopped()
{
    // Pipe signals are logged before each stop check and once more after StopSequence, so SIGPIPEs
    // raised during teardown are still reported.
    while (true) {
        LogPipeSignals();
        if (gStopRequested.load()) {
            StopSequence();
            LogPipeSignals();
            return;
        }
        WaitForWake(RUNNING_POLL_MS);
    }
}

void RyxDaemon::StopSequence()
{
    // Core dumps are disabled before any service is torn down, so a crash during teardown leaves
    // no core file.
    DisableCoreDump();
    mState.store(DAEMON_STOPPING);
    // Uninitialize runs even when Shutdown failed. Each failure is only logged, and the daemon
    // still returns 0 from Start.
    if (Failed(Shutdown())) {
        common::AuditGlog(PidText().c_str(), "stop", "ryxd", "FAILED");
        RYX_LOG_ERROR("Failed to shutdown ryx daemon");
    }
    if (Failed(Uninitialize())) {
        RYX_LOG_ERROR("Failed to uninitialize ryx daemon");
    }
}

RyxResult RyxDaemon::Shutdown()
{
    try {
        bool failed = false;
        // Services shut down in start order. Every enabled service is asked even after an earlier
        // one fails, and the success audit line needs all of them to succeed.
        if (Failed(mClusterService->ServiceShutdown())) {
            RYX_LOG_ERROR("Cluster service shutdown failed.");
            failed = true;
        }
        if (mQuarnEnabled && Failed(mQuarnService->ServiceShutdown())) {
            RYX_LOG_ERROR("Quarn service shutdown failed.");
            failed = true;
        }
        if (mTuningEnabled && Failed(mTuningService->ServiceShutdown())) {
            RYX_LOG_ERROR("Tuning service shutdown failed.");
            failed = true;
        }
        if (failed) {
            return 1;
        }
        common::AuditGlog(PidText().c_str(), "stop", "ryxd", "SUCCESS");
        RYX_LOG_INFO("ryxd is shutting down.");
        return 0;
    } catch (...) {
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        RYX_LOG_ERROR("Get exception when shutdown ryxd as " << LastErrorText());
        return result;
    }
}

RyxResult RyxDaemon::Uninitialize()
{
    try {
        bool failed = false;
        // As in Shutdown, every enabled service is uninitialized regardless of earlier failures,
        // and any failure makes the result 1.
        if (Failed(mClusterService->ServiceUninitialize())) {
            RYX_LOG_ERROR("Cluster service uninitialize failed.");
            failed = true;
        }
        if (mQuarnEnabled && Failed(mQuarnService->ServiceUninitialize())) {
            RYX_LOG_ERROR("Quarn service uninitialize failed.");
            failed = true;
        }
        if (mTuningEnabled && Failed(mTuningService->ServiceUninitialize())) {
            RYX_LOG_ERROR("Tuning service uninitialize failed.");
            failed = true;
        }
        return failed ? 1 : 0;
    } catch (...) {
        RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        RYX_LOG_ERROR("Get exception when uninitialize ryxd as " << LastErrorText());
        return result;
    }
}

void RyxDaemon::ReportServiceStart(const std::string &serviceName, uint32_t result)
{
    // The pid file is written for success and failure alike, so the stop script sees the pid
    // together with the start code.
    if (Failed(result)) {
        RYX_LOG_ERROR("Failed to initialize ryx deamon, service " << serviceName
                                                                  << " cannot initialize, hr is: " << result);
    }
    if (WritePidFile(result) != 0) {
        RYX_LOG_ERROR("Failed to write ryx deamon process pid and hr, hr is: " << result);
    }
}

RyxResult RyxDaemon::WritePidFile(uint32_t result)
{
    auto envHelper = common::EnvHelper::GetInstance();
    if (envHelper == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "envHelper");
        return common::RYX_ERR_NULLPTR;
    }
    // For example, an mRyxHome of /opt/ryx requires the directory /opt/ryx/work/pids to exist
    // already, since it is not created here. The file goes into the resolved directory.
    std::string pidFilePath = envHelper->mRyxHome + "/work/pids";
    if (!common::FileUtil::IsPathExist(pidFilePath)) {
        RYX_LOG_ERROR("Failed to execute "
                      << "FileUtil::IsPathExist(pidFilePath)");
        return 1;
    }
    std::string realPidFilePath;
    int resolved = common::FileUtil::RealPath(pidFilePath, realPidFilePath);
    if (resolved != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "FileUtil::RealPath(pidFilePath, realPidFilePath)");
        return static_cast<RyxResult>(resolved);
    }
    // A pid file that cannot be written is reported: a stale one would
    // name an earlier run's process to the stop script.
    std::string file = realPidFilePath + "/ryxd.pid";
    FILE *out = std::fopen(file.c_str(), "w");
    if (out == nullptr) {
        RYX_LOG_ERROR("Failed to open pid file " << file << ", errno " << errno);
        return 1;
    }
    // The record is "pid code", e.g. "1234 0". A short fprintf, a failed flush or a failed close
    // all count as unwritten, since buffered data can fail only when flushed.
    bool written = std::fprintf(out, "%d %u\n", static_cast<int>(getpid()), result) > 0;
    written = std::fflush(out) == 0 && written;
    if (std::fclose(out) != 0 || !written) {
        RYX_LOG_ERROR("Failed to write pid file " << file << ", errno " << errno);
        return 1;
    }
    return 0;
}

void PrintVersion()
{
    // This prints the full 40-digit build id, with the name text exactly as given, trailing space
    // included.
    common::PrintVersionRecord("ryxd ", common::BuildIdForm::FULL);
}

void InstallSignalHandlers()
{
    // The eventfd is created once and is non-blocking, so a handler's write never stalls. If
    // creation fails, gWakeFd stays -1 and the loop relies on its poll timeout.
    if (gWakeFd < 0) {
        gWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // UCX's debug handler sits on SIGHUP unless told otherwise; the daemon
    // ignores SIGHUP (a closed terminal, a log-rotation script), so UCX
    // loaded later takes no signal at all. UCX reads the variable once, as
    // it loads: a UCX already in the process would only name the daemon's
    // value in its warning about unused variables.
    if (!UcxLoaded()) {
        (void)setenv("UCX_DEBUG_SIGNO", "0", 0);
    }
    // With sa_flags 0 there is no SA_RESTART, so a blocking poll interrupted by the signal returns
    // early with EINTR and the loop re-checks the stop flag.
    struct sigaction stop {};
    stop.sa_handler = HandleStopSignal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0;
    sigaction(SIGTERM, &stop, nullptr);
    // Ctrl-C in the foreground stops the daemon as SIGTERM does.
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction hangUp {};
    hangUp.sa_handler = SIG_IGN;
    sigemptyset(&hangUp.sa_mask);
    sigaction(SIGHUP, &hangUp, nullptr);
    // A handler in place of the default action keeps a write to a closed pipe or socket from
    // ending the process. The write instead fails with EPIPE.
    struct sigaction pipe {};
    pipe.sa_handler = HandlePipeSignal;
    sigemptyset(&pipe.sa_mask);
    pipe.sa_flags = 0;
    sigaction(SIGPIPE, &pipe, nullptr);
}

void DisableCoreDump()
{
    // Soft and hard limits of 0 mean an unprivileged process can no longer raise the core limit
    // again.
    struct rlimit none {
        0, 0
    };
    if (setrlimit(RLIMIT_CORE, &none) != 0) {
        std::printf("Failed to disable core dump, errno %d\n", errno);
    }
}

// Runs on any thread at any moment: only async-signal-safe calls.
void HandleStopSignal(int signalNumber)
{
    // errno is saved and restored, so the interrupted code finds its own errno unchanged after
    // this handler's write.
    int savedErrno = errno;
    // exchange separates the first stop signal from repeats. The first wakes the loop; later ones
    // only print a note, because shutdown is already under way.
    if (gStopRequested.exchange(true)) {
        static const char again[] = "Get exit signal for ryxd daemon again";
        // sizeof minus 1 leaves out the terminating zero byte.
        ssize_t n = write(STDOUT_FILENO, again, sizeof(again) - 1);
        (void)n;
    } else {
        Wake();
    }
    errno = savedErrno;
}

// SIGPIPE reaches the thread that wrote, so it is only counted here; the
// main thread logs it.
void HandlePipeSignal(int signalNumber)
{
    int savedErrno = errno;
    gPipeSignals.fetch_add(1);
    Wake();
    errno = savedErrno;
}

void ExitAfterFailedStart()
{
    // Services set up before the failure may still run threads; tearing
    // objects down under them at exit could crash, so end without it.
    std::fflush(nullptr);  // standard output and the log files' streams
    // _exit skips atexit handlers and static destructors, hence the flush before it. 255 matches
    // what the shell shows for main's -1.
    _exit(255);
}

}  // namespace ryx::daemon
