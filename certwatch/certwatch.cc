// The expiry monitor's cycle: root key first, then the certificate, then the
// pause.
#include "certwatch/certwatch.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/util/log_line.h"
#include "security/certificate/cert_verify.h"
#include "security/encryption/cryptor.h"
#include "ylog.h"

namespace ryx::security {
namespace {

constexpr int kCloseExpired = -104;

// Written once, before the thread starts; only read afterwards.
std::string gWatchedPath;
// USER as the thread's starter saw it. The daemon sets UCX's variables
// while the checker runs, and a getenv racing setenv reads a freed
// environment.
std::string gAuditUser;
bool gAuditUserKept = false;

// An unset USER audits as the empty name: the audit log refuses a null text.
std::string ReadAuditUser()
{
    const char *user = std::getenv("USER");
    return user == nullptr ? "" : user;
}

const char *AuditUser()
{
    if (gAuditUserKept) {
        return gAuditUser.c_str();
    }
    thread_local std::string user;
    user = ReadAuditUser();
    return user.c_str();
}

void CheckRootKey(unsigned int lead)
{
    bool expired = false;
    auto cryptor = Cryptor::GetCryptor(Cryptor::GetGVYQ());
    if (cryptor == nullptr) {
        RYX_LOG_ERROR("Failed to get cryptor.");
        return;
    }
    AuthResult answer = cryptor->IsRootKeyExpired(&expired, lead);
    YLOG_AuditLogMessageF(AuditUser(), "ExpiredCheck", "RootKey", answer.message.c_str());
    if (expired) {
        RYX_LOG_WARN("<is_expired_check> RootKey: " << answer.message);
    } else {
        RYX_LOG_INFO("<is_expired_check> RootKey: " << answer.message);
    }
}

void CheckCert(const char *certPath, unsigned int lead)
{
    const char *user = AuditUser();
    if (CheckCertificateIsExpired(certPath) != 0) {
        YLOG_AuditLogMessageF(user, "ExpiredCheck", "Cert", "Expired");
        RYX_LOG_WARN("<is_expired_check> Cert: Expired.");
    } else {
        YLOG_AuditLogMessageF(user, "ExpiredCheck", "Cert", "Effective");
        RYX_LOG_INFO("<is_expired_check> Cert: Effective.");
    }
    if (CheckCertificateCloseExpired(certPath, static_cast<int>(lead)) == kCloseExpired) {
        YLOG_AuditLogMessageF(user, "ExpiredCheck", "Cert", "Close Expired");
        RYX_LOG_INFO("<is_expired_check> Cert: Close Expired.");
    }
}

}  // namespace

void IsExpiredCheck(int period, unsigned int lead, const char *certPath, bool checkRootKey, bool checkCert)
{
    RYX_LOG_INFO("Start to check if TLS cert <" << certPath << "> and encryption root key expired or not periodically."
                                                << " checkRootKey: " << (checkRootKey ? 1 : 0)
                                                << ", checkCert: " << (checkCert ? 1 : 0) << ", lead: " << lead << ".");
    // A period of 0, or a cycle that keeps throwing, must not turn into a
    // loop that fills the log and rotates the audit trail away.
    const auto pause = std::chrono::seconds(period < 1 ? 1 : period);
    while (true) {
        try {
            if (checkRootKey) {
                CheckRootKey(lead);
            }
            if (checkCert) {
                CheckCert(certPath, lead);
            }
        } catch (...) {
            RYX_LOG_ERROR("<is_expired_check> : Unknown exception in <is_expired_check>.");
        }
        std::this_thread::sleep_for(pause);
    }
}

void Certwatch::TimingManagement(const std::string &certPath, int period, unsigned int lead, bool checkRootKey,
                                 bool checkCert) const
{
    RYX_LOG_INFO("TimingManagement started to create thread <cert_manager> and <root_key_manager>.");
    if (certPath.empty()) {
        RYX_LOG_WARN("<is_expired_check> : The cert file is null!");
        return;
    }
    gWatchedPath = certPath;
    gAuditUser = ReadAuditUser();
    gAuditUserKept = true;
    std::thread checker(IsExpiredCheck, period, lead, gWatchedPath.c_str(), checkRootKey, checkCert);
    if (pthread_setname_np(checker.native_handle(), "certWatch") != 0) {
        RYX_LOG_WARN("<is_expired_check> : Change checkManager thread name failed.");
    }
    checker.detach();
}

}  // namespace ryx::security
