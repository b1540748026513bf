/*
 * Initialize copies the option map and, for each switch that is on, runs a TLS or authentication
 * check. These checks resolve file paths to real paths and remember them. The secret getters later
 * read files and, for encrypted secrets, decrypt them through a cryptor. PrepareCryptor sets that
 * cryptor up, and ReleaseCryptor uninitialises it on every exit that follows a successful prepare.
 * Errors go to the thread-local mLastErrorMessage, either through Fail or by direct assignment,
 * and only some of them are also logged. Decrypted or partly read buffers that are dropped on
 * failure are overwritten before they are freed.
 */
#include "comm/secured/common/secured_info_repo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/util/log_line.h"

namespace ryx::rpc {

// There is one message per thread, so a caller reads it on the same thread right after the call
// that failed.
thread_local std::string SecuredInfoRepo::mLastErrorMessage;

namespace {
// Limits used by GetKeyTabVal: the longest accepted keytab path, and the largest accepted keytab
// size in bytes.
constexpr size_t MAX_KEYTAB_PATH = 4096;
constexpr long long MAX_KEYTAB_SIZE = 1024000000;

// Replaces path with its canonical absolute form. An empty path, or one that realpath rejects
// (such as a file that does not exist), returns false and leaves path unchanged.
bool Resolve(std::string &path)
{
    if (path.empty()) {
        return false;
    }
    char resolved[PATH_MAX + 1] = {};
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    path = resolved;
    return true;
}

// ": <reason> (uid U, gid G)": the ids are those file modes are checked
// against, so a permission refusal says whom it refused.
std::string Reason(int error)
{
    return ": " + std::generic_category().message(error) + " (uid " + std::to_string(geteuid()) + ", gid " +
           std::to_string(getegid()) + ")";
}

// Records message as the calling thread's last error and, when log is set, also writes it to the
// error log.
void Fail(const std::string &message, bool log)
{
    SecuredInfoRepo::mLastErrorMessage = message;
    if (log) {
        RYX_LOG_ERROR(message);
    }
}

// Overwrites the first length bytes SENSITIVE_OVERWRITE_TIMES times, then frees the buffer. A null
// buffer is ignored, and a length of zero or less frees without overwriting.
void WipeAndFree(char *buffer, int length)
{
    if (buffer == nullptr) {
        return;
    }
    if (length > 0) {
        ryx::security::Cryptor::EraseSensitiveDataSafely(buffer, SENSITIVE_OVERWRITE_TIMES, length);
    }
    free(buffer);
}
}  // namespace

// Stops at the first failing step, so settings made by earlier steps stay in place. The whitelist
// encryption flag changes only on a server with authorization on and the exact value "true".
bool SecuredInfoRepo::Initialize(bool tls, bool authentication, bool authorization,
                                 const std::map<std::string, std::string> &options)
{
    mOptions = options;
    if (tls && !(mIsClient ? SetClientTlsConfig() : SetServerTlsConfig())) {
        return false;
    }
    if (authentication && !SetAuthenConfig()) {
        return false;
    }
    if (authorization && !mIsClient && GetOptionsValue("author.file.encrypted") == "true") {
        mWhitelistEncrypted = true;
    }
    return true;
}

std::string SecuredInfoRepo::GetOptionsValue(const std::string &key) const
{
    auto it = mOptions.find(key);
    return it == mOptions.end() ? std::string() : it->second;
}

// The path under key is resolved first, so an empty key, a missing file and an empty file all give
// "" and the caller cannot tell them apart.
std::string SecuredInfoRepo::GetValFromFile(const std::string &key) const
{
    std::string path = GetOptionsValue(key);
    if (!Resolve(path)) {
        return "";
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return "";
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool SecuredInfoRepo::SetServerTlsConfig()
{
    // At this point mKeyPassword holds the file's raw content, which is still encrypted when
    // tls.key.encrypted is "true"; GetTLSKey decrypts it later.
    if (GetOptionsValue("tls.key.encrypted") == "true") {
        mKeyEncrypted = true;
    }
    mKeyPassword = GetValFromFile("tls.key.pass.path");
    if (mKeyPassword.empty()) {
        Fail("Failed to read TLSKeyPass from config file.", true);
        return false;
    }
    // The key and certificate paths must both resolve, and the stored values are the resolved
    // paths.
    mKeyPath = GetOptionsValue("tls.key.path");
    if (mKeyPath.empty()) {
        Fail("Failed to read TLS private key path from config file.", true);
        return false;
    }
    if (!Resolve(mKeyPath)) {
        Fail("TLS private key path from config file not real path.", true);
        return false;
    }
    mCertPath = GetOptionsValue("tls.cert.path");
    if (mCertPath.empty()) {
        Fail("Failed to read TLS certificate file path from config file.", true);
        return false;
    }
    if (!Resolve(mCertPath)) {
        Fail("TLS certificate path from config file not real path.", true);
        return false;
    }
    // The cluster's CA, when configured, checks client certificates that
    // clients present; servers without one check none, as before.
    std::string ca = GetOptionsValue("tls.ca.cert.path");
    // A CRL is kept only together with a resolvable CA. A CRL path that does not resolve is
    // dropped to "" without any message.
    if (!ca.empty() && Resolve(ca)) {
        mCaCertPath = ca;
        std::string crl = GetOptionsValue("tls.crl.path");
        mCrlPath = Resolve(crl) ? crl : std::string();
    } else if (!ca.empty()) {
        RYX_LOG_WARN("TLS CA certificate path of the server is not a real path: client certificates go unchecked.");
    }
    return true;
}

bool SecuredInfoRepo::SetClientTlsConfig()
{
    // Unlike the server, a client must have a CA path. Failures here are recorded but not logged.
    mCaCertPath = GetOptionsValue("tls.ca.cert.path");
    if (mCaCertPath.empty()) {
        Fail("Failed to get TLS CA certificate file path.", false);
        return false;
    }
    const std::string configured = mCaCertPath;
    if (!Resolve(mCaCertPath)) {
        // errno is saved at once, because building the message could change it before Reason reads
        // it.
        int error = errno;
        Fail("TLS CA certificate path not real path. " + configured + Reason(error), false);
        return false;
    }
    // Read only at the handshake; a file this process may not read fails
    // here, where the reason can still be told.
    int fd = open(mCaCertPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        Fail("TLS CA certificate file not readable. " + mCaCertPath + Reason(error), false);
        return false;
    }
    (void)close(fd);
    mCrlPath = GetOptionsValue("tls.crl.path");
    std::string resolved = mCrlPath;
    // The CRL is optional. When it does not resolve, a message is recorded but the call still
    // succeeds, and mCrlPath keeps the configured text, which may be empty.
    if (Resolve(resolved)) {
        mCrlPath = resolved;
    } else {
        Fail("TLS CRL path not real path.", false);
    }
    return true;
}

// Only a client needs its own principal. Both sides need the server principal and a keytab path,
// and that path is neither resolved nor opened here.
bool SecuredInfoRepo::SetAuthenConfig()
{
    if (mIsClient) {
        mClientPrincipal = GetOptionsValue("auth.kerb.client.principal");
        if (mClientPrincipal.empty()) {
            Fail("Failed to get client principal.", false);
            return false;
        }
    }
    mServerPrincipal = GetOptionsValue("auth.kerb.server.principal");
    if (mServerPrincipal.empty()) {
        Fail("Failed to get server principal.", false);
        return false;
    }
    if (GetOptionsValue("auth.kerb.keytab.encrypted") == "true") {
        mKeytabEncrypted = true;
    }
    mKeytabPath = GetOptionsValue("auth.kerb.keytab");
    if (mKeytabPath.empty()) {
        Fail("Failed to get kerberos keytab file path.", false);
        return false;
    }
    return true;
}

bool SecuredInfoRepo::GetCryptorInitialPath()
{
    // The primary and standby store paths must resolve and are replaced by their real paths; the
    // backup path only has to be non-empty. The && chain stops at the first failure, so later
    // paths can stay unresolved.
    mPrimaryPath = GetOptionsValue("vyq.ksf.primary.path");
    mStandbyPath = GetOptionsValue("vyq.ksf.standby.path");
    mBackupPath = GetOptionsValue("vyq.ksf.backup.path");
    return Resolve(mPrimaryPath) && Resolve(mStandbyPath) && !mBackupPath.empty();
}

// Gets a cryptor and initialises it with the three store paths and mDomainCount domains. Errors
// are stored in mLastErrorMessage without logging, and the caller's prefix goes before the
// cryptor's own text.
bool SecuredInfoRepo::PrepareCryptor(const char *initFailurePrefix)
{
    if (!GetCryptorInitialPath()) {
        mLastErrorMessage = "Failed to get the initial content of cryptor from config file.";
        return false;
    }
    mCryptor = ryx::security::Cryptor::GetCryptor(ryx::security::Cryptor::GetGVYQ());
    if (!mCryptor) {
        mLastErrorMessage = "Failed to get cryptor.";
        return false;
    }
    auto result = mCryptor->Initialize(mPrimaryPath.c_str(), mStandbyPath.c_str(), mBackupPath.c_str(), mDomainCount);
    if (!result.Ok()) {
        mLastErrorMessage = initFailurePrefix + result.message;
        return false;
    }
    return true;
}

void SecuredInfoRepo::ReleaseCryptor()
{
    if (mCryptor) {
        mCryptor->UnInitialize();
    }
}

// Clears out and length first, so callers never see stale values. On failure, any partial output
// is overwritten and freed before false is returned.
bool SecuredInfoRepo::DecryptSecret(uint32_t domain, const std::string &text, char *&out, int &length)
{
    out = nullptr;
    length = 0;
    auto result = mCryptor->Decrypt(domain, text.c_str(), &out, &length);
    if (!result.Ok() || out == nullptr || length <= 0) {
        WipeAndFree(out, length);
        out = nullptr;
        length = 0;
        return false;
    }
    return true;
}

// The cryptor is prepared on both paths, so even a plain key password needs resolvable key store
// paths. The cryptor is released before returning, whatever the outcome. keyPath and keyPathLength
// are written only on success.
bool SecuredInfoRepo::GetTLSKey(std::string &keyPath, unsigned &keyPathLength, void *&password, int &passwordLength)
{
    if (!PrepareCryptor("Failed to initialize cryptor.")) {
        RYX_LOG_ERROR(mLastErrorMessage);
        return false;
    }
    bool ok = true;
    if (mKeyEncrypted) {
        char *plain = nullptr;
        int length = 0;
        // Decrypts, in domain 0, the text that SetServerTlsConfig stored; password then points at
        // the new decrypted buffer.
        if (DecryptSecret(CRYPTOR_DOMAIN_TLS_KEY, mKeyPassword, plain, length)) {
            password = plain;
            passwordLength = length;
        } else {
            Fail("Failed to decrypt TLS keypass.", true);
            ok = false;
        }
    } else {
        // Re-reads the pass file, so a password cleared earlier by WipeKeyPassword is available
        // again. password points into mKeyPassword and stays valid only until that string changes.
        mKeyPassword = GetValFromFile("tls.key.pass.path");
        if (mKeyPassword.empty()) {
            Fail("Failed to read TLS keypass from config file.", true);
            ok = false;
        } else {
            password = mKeyPassword.data();
            passwordLength = static_cast<int>(mKeyPassword.size());
        }
    }
    if (ok) {
        keyPath = mKeyPath;
        keyPathLength = static_cast<unsigned>(mKeyPath.size());
    }
    ReleaseCryptor();
    return ok;
}

// Overwrites the bytes in place before clearing, so the plain password does not remain in the
// string's buffer.
void SecuredInfoRepo::WipeKeyPassword()
{
    if (!mKeyPassword.empty()) {
        ryx::security::Cryptor::EraseSensitiveDataSafely(mKeyPassword.data(), SENSITIVE_OVERWRITE_TIMES,
                                                         static_cast<int>(mKeyPassword.size()));
        mKeyPassword.clear();
    }
}

// keytab is written only on success. The encrypted path reads the file through GetValFromFile,
// decrypts it in mKeytabDomain, and reports failures only in mLastErrorMessage, without logging.
bool SecuredInfoRepo::GetKerberosKeytab(void *&keytab, unsigned &length, bool unused)
{
    // A plain keytab needs no key store: the clients of other users than
    // the daemon's cannot open the node's stores.
    if (!mKeytabEncrypted) {
        char *raw = nullptr;
        bool ok = GetKeyTabVal(raw, length);
        if (ok) {
            keytab = raw;
        }
        return ok;
    }
    if (!PrepareCryptor("Failed to initialize cryptor. ")) {
        return false;
    }
    bool ok = true;
    std::string content = GetValFromFile("auth.kerb.keytab");
    char *plain = nullptr;
    int plainLength = 0;
    if (content.empty()) {
        mLastErrorMessage = "Keytab of kerberos is empty.";
        ok = false;
    } else if (!DecryptSecret(mKeytabDomain, content, plain, plainLength)) {
        mLastErrorMessage = "Failed to decrypt kerberos keytab.";
        ok = false;
    } else {
        keytab = plain;
        length = static_cast<unsigned>(plainLength);
    }
    ReleaseCryptor();
    return ok;
}

// Resolves mKeytabPath and reads the whole file into a new malloc buffer. Seek and tell failures
// return false without setting a new message. The size must be between 1 and 1024000000 bytes, and
// a short read overwrites the bytes that were read before freeing the buffer.
bool SecuredInfoRepo::GetKeyTabVal(char *&keytab, unsigned &length)
{
    length = 0;
    const std::string unreadable = "Failed to read Kerberos keytab file " + mKeytabPath;
    if (mKeytabPath.size() > MAX_KEYTAB_PATH) {
        mLastErrorMessage = unreadable;
        return false;
    }
    char resolved[MAX_KEYTAB_PATH + 1] = {};
    if (realpath(mKeytabPath.c_str(), resolved) == nullptr) {
        mLastErrorMessage = unreadable + Reason(errno);
        return false;
    }
    FILE *file = fopen(resolved, "rb");
    if (file == nullptr) {
        mLastErrorMessage = unreadable + Reason(errno);
        return false;
    }
    if (fseeko(file, 0, SEEK_END) != 0) {
        fclose(file);
        return false;
    }
    long long size = static_cast<long long>(ftello(file));
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return false;
    }
    if (size < 1 || size > MAX_KEYTAB_SIZE) {
        mLastErrorMessage = "keytab length " + std::to_string(size) + " is invalid, which should be positive";
        fclose(file);
        return false;
    }
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (buffer == nullptr) {
        mLastErrorMessage = "Failed to malloc memory for keytab.";
        fclose(file);
        return false;
    }
    size_t read = fread(buffer, 1, static_cast<size_t>(size), file);
    fclose(file);
    if (read != static_cast<size_t>(size)) {
        WipeAndFree(buffer, static_cast<int>(read));
        return false;
    }
    keytab = buffer;
    length = static_cast<unsigned>(size);
    return true;
}

// An empty or unreadable whitelist file is not a failure: text and length come back empty and only
// a warning is logged. The cryptor is prepared even when the whitelist is plain.
bool SecuredInfoRepo::GetWhitelist(std::string &text, unsigned &length, bool unused)
{
    if (!PrepareCryptor("Failed to initialize cryptor.")) {
        RYX_LOG_ERROR(mLastErrorMessage);
        return false;
    }
    bool ok = true;
    mWhitelistContent = GetValFromFile("author.file.path");
    if (mWhitelistContent.empty()) {
        text.clear();
        length = 0;
        RYX_LOG_WARN("Whitelist content is empty.");
    } else if (mWhitelistEncrypted) {
        char *plain = nullptr;
        int plainLength = 0;
        if (DecryptSecret(CRYPTOR_DOMAIN_WHITELIST, mWhitelistContent, plain, plainLength)) {
            // Copies the decrypted text into text, then overwrites and frees the decrypted buffer.
            // length reports the decrypted length.
            text.assign(plain);
            length = static_cast<unsigned>(plainLength);
            WipeAndFree(plain, plainLength);
        } else {
            Fail("Failed to decrypt whitelist file.", true);
            ok = false;
        }
    } else {
        text = mWhitelistContent;
        length = static_cast<unsigned>(mWhitelistContent.size());
    }
    ReleaseCryptor();
    return ok;
}

// The path getters always return true. Each hands back whatever the TLS setup stored, which can be
// "", for example on a server without a CA.
bool SecuredInfoRepo::GetTLSCertPath(std::string &path, unsigned &length)
{
    path = mCertPath;
    length = static_cast<unsigned>(path.size());
    return true;
}

bool SecuredInfoRepo::GetTLSCaCertPath(std::string &path, unsigned &length)
{
    path = mCaCertPath;
    length = static_cast<unsigned>(path.size());
    return true;
}

bool SecuredInfoRepo::GetTLSCrlPath(std::string &path, unsigned &length)
{
    path = mCrlPath;
    length = static_cast<unsigned>(path.size());
    return true;
}

}  // namespace ryx::rpc
