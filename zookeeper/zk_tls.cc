// TLS material of the secured session: the certificate text
// "ca,cert,key,<encrypted password>" becomes the client's certificate record
// with the password in plain text. The record is made before the session is
// created and attached right after, so the client never connects without it.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "chkmem.h"
#include "common/util/log_line.h"
#include "zookeeper/zk_internal.h"
#include "zookeeper/zk_secure.h"
#include "zookeeper/zk_security.h"
#include "zookeeper/zk_session_state.h"

using ryx::security::AuthResult;
using ryx::security::Cryptor;
using ryx::zk::AuditFailed;
using ryx::zk::WipeAndFree;

namespace {

constexpr const char *kInitOperation = "RyxZookeeperInit";
constexpr const char *kTlsStep = "ZkTlsSet";
constexpr const char *kFormatError =
    "The format of AuthParamsStuc.cert is wrong. Using ',' as split, and including four part";
// Key domain passed to Decrypt for the password.
constexpr uint32_t kPasswordDomain = 0;
// Domain count passed to Initialize.
constexpr uint32_t kDomainCount = 4;
// Parts before the password: CA, certificate and key.
constexpr size_t kCertFileParts = 3;

// Null and empty both count as unset.
bool Empty(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

// The record's two copies share one length; the second is cut into tokens,
// so its length comes from the first whenever that exists.
void WipeRecordTexts(zcert_t *record)
{
    size_t length = 0;
    if (record->certstr != nullptr) {
        length = strlen(record->certstr);
    } else if (record->ca != nullptr) {
        length = strlen(record->ca);
    }
    WipeAndFree(record->certstr, length);
    WipeAndFree(record->ca, length);
    // cert, key and passwd point into the ca buffer, so they are only nulled, never freed.
    record->certstr = nullptr;
    record->ca = nullptr;
    record->cert = nullptr;
    record->key = nullptr;
    record->passwd = nullptr;
}

// Cuts the token that starts at `from` at its comma; the next token, or null
// when none follows (a comma at the very end starts none).
char *CutToken(char *from)
{
    // For "a,b" starting at "a", the comma becomes NUL and "b" is returned; for "a," or "a" null
    // is returned.
    char *comma = from != nullptr ? strchr(from, ',') : nullptr;
    if (comma == nullptr) {
        return nullptr;
    }
    *comma = '\0';
    return comma[1] != '\0' ? comma + 1 : nullptr;
}

}  // namespace

namespace ryx::zk {

// The record came from calloc, so free matches it.
void DiscardZcert(zcert_t *record)
{
    if (record != nullptr) {
        WipeRecordTexts(record);
        free(record);
    }
}

// A null record on success means "false", no TLS material; a null cert fails without a log line.
bool PrepareZcert(const char *cert, RyxZkConfParams *confParams, zcert_t **record)
{
    *record = nullptr;
    if (cert == nullptr) {
        return false;
    }
    if (strcmp(cert, "false") == 0) {
        return true;
    }
    std::string copy;
    // Reserved first so the append fits one buffer and no reallocation leaves an unwiped copy of
    // the text behind.
    copy.reserve(strlen(cert));
    copy.append(cert);
    if (!DecryptPassWord(copy, confParams)) {
        ClearStr(copy);
        return false;
    }
    // calloc zeroes the record, so every pointer starts null and a failure wipes only what was
    // set.
    auto *made = static_cast<zcert_t *>(calloc(1, sizeof(zcert_t)));
    if (made == nullptr) {
        RYX_LOG_ERROR("RyxZookeeperInit failed. fd->cert calloc failed.");
        ClearStr(copy);
        AuditFailed(kInitOperation, kTlsStep);
        return false;
    }
    // On failure RyxGetZcert has already wiped its copies; only the record itself is left to free.
    if (!RyxGetZcert(copy.c_str(), made)) {
        RYX_LOG_ERROR("RyxZookeeperInit failed. get zcert failed.");
        ClearStr(copy);
        AuditFailed(kInitOperation, kTlsStep);
        free(made);
        return false;
    }
    // The record keeps its own two copies, so the working text is wiped here.
    ClearStr(copy);
    *record = made;
    return true;
}

bool AttachZcert(zhandle_t *zh, zcert_t *record)
{
    if (record == nullptr) {
        return true;  // "false": no TLS material
    }
    // With no session to take it, the record is wiped and freed here so it never leaks.
    if (zh == nullptr) {
        RYX_LOG_ERROR("RyxZookeeperInit failed. zk init failed.");
        DiscardZcert(record);
        AuditFailed(kInitOperation, kTlsStep);
        return false;
    }
    // The client's handle begins with its socket record, whose second member
    // is the certificate record pointer.
    zsock_t *sock = *reinterpret_cast<zsock_t **>(zh);
    if (sock == nullptr) {
        RYX_LOG_ERROR("RyxZookeeperInit failed. fd init failed.");
        DiscardZcert(record);
        AuditFailed(kInitOperation, kTlsStep);
        return false;
    }
    // From here the session owns the record; any pointer already there is overwritten.
    sock->cert = record;
    return true;
}

}  // namespace ryx::zk

extern "C" {

ZKGLUE_API void ClearStr(std::string &text)
{
    // memset_s keeps the wipe from being dropped; shrink_to_fit then gives the storage back.
    if (!text.empty()) {
        (void)memset_s(&text[0], text.size(), 0, text.size());
    }
    text.clear();
    text.shrink_to_fit();
}

ZKGLUE_API void RyxGetZcertFailProc(zcert_t *record)
{
    if (record != nullptr) {
        WipeRecordTexts(record);
    }
    AuditFailed("RyxGetZcert", "GetZcert");
}

ZKGLUE_API bool RyxGetZcert(const char *cert, zcert_t *record)
{
    if (record == nullptr) {
        return false;
    }
    // Two copies: certstr stays whole, ca is cut into the four tokens.
    record->certstr = cert != nullptr ? strdup(cert) : nullptr;
    record->ca = cert != nullptr ? strdup(cert) : nullptr;
    if (record->certstr == nullptr || record->ca == nullptr) {
        RYX_LOG_ERROR("RyxGetZcert failed. get cert failed.");
        RyxGetZcertFailProc(record);
        return false;
    }
    // Tokens are counted as the certificate check counts parts.
    static const char *const kMissing[] = {"RyxGetZcert failed. get cert cert failed.",
                                           "RyxGetZcert failed. get cert key failed.",
                                           "RyxGetZcert failed. get cert passwd failed."};
    char **fields[] = {&record->cert, &record->key, &record->passwd};
    // For "ca.pem,c.pem,k.pem,pw", ca keeps "ca.pem" and the three cuts give cert "c.pem", key
    // "k.pem" and passwd "pw"; a missing token logs the message at its index.
    char *token = record->ca;
    for (size_t i = 0; i < kCertFileParts; ++i) {
        token = CutToken(token);
        if (token == nullptr) {
            RYX_LOG_ERROR(kMissing[i]);
            RyxGetZcertFailProc(record);
            return false;
        }
        *fields[i] = token;
    }
    (void)CutToken(record->passwd);  // a further part is not the password's
    return true;
}

ZKGLUE_API bool DoVyqDecryp(Cryptor *cryptor, const char *cipherText, std::string &plainText, int *length,
                            RyxZkConfParams *confParams)
{
    if (confParams == nullptr || length == nullptr) {
        return false;
    }
    // All three key store paths must be non-empty before the cryptor is touched.
    if (Empty(confParams->ksfPrimaryPath) || Empty(confParams->ksfStandbyPath) || Empty(confParams->ksfBackupPath)) {
        auto shown = [](const char *p) { return p != nullptr ? p : ""; };
        RYX_LOG_ERROR("zookeeper get mks path Fail. mKsfPrimaryPath :"
                      << shown(confParams->ksfPrimaryPath)
                      << ",  mKsfStandbyPath: " << shown(confParams->ksfStandbyPath)
                      << ",  mKsfBackupPath: " << shown(confParams->ksfBackupPath));
        return false;
    }
    // A null cryptor is treated as a failed initialisation with code 1.
    AuthResult result = cryptor != nullptr ? cryptor->Initialize(confParams->ksfPrimaryPath, confParams->ksfStandbyPath,
                                                                 confParams->ksfBackupPath, kDomainCount)
                                           : AuthResult{1, "no cryptor"};
    if (!result.Ok()) {
        RYX_LOG_ERROR("SecuredInfoRepo::Initialize CryptorResult Fail. vyqRet:" << result.code
                                                                                << "  mMessage:" << result.message);
        AuditFailed(kInitOperation, "DoVyqDecryp");
        return false;
    }
    char *plain = nullptr;
    int plainLength = 0;
    result = cryptor->Decrypt(kPasswordDomain, cipherText, &plain, &plainLength);
    // Success needs an ok result, a non-null buffer and a positive length; zero bytes count as
    // failure.
    if (result.Ok() && plain != nullptr && plainLength > 0) {
        // The cryptor is released before the text is copied; if that fails the plain text is wiped
        // and dropped.
        AuthResult un = cryptor->UnInitialize();
        if (!un.Ok()) {
            WipeAndFree(plain, static_cast<size_t>(plainLength));
            RYX_LOG_ERROR("SecuredInfoRepo::UnInitialize CryptorResult Fail. vyqRet:" << un.code
                                                                                      << "  mMessage:" << un.message);
            AuditFailed(kInitOperation, "DoVyqDecryp");
            return false;
        }
        ClearStr(plainText);
        plainText.reserve(static_cast<size_t>(plainLength));
        plainText.append(plain, static_cast<size_t>(plainLength));
        *length = plainLength;
        WipeAndFree(plain, static_cast<size_t>(plainLength));
        RYX_LOG_INFO("Get plainText success");
        return true;
    }
    WipeAndFree(plain, plainLength > 0 ? static_cast<size_t>(plainLength) : 0);
    RYX_LOG_ERROR("Failed to decrypt password");
    AuditFailed(kInitOperation, "DoVyqDecryp");
    (void)cryptor->UnInitialize();
    return false;
}

ZKGLUE_API bool DecryptPassWord(std::string &cert, RyxZkConfParams *confParams)
{
    // Parts 1 to 3 are kept with their commas; part 4 is the cipher text.
    std::string prefix;
    std::string cipher;
    size_t parts = 0;
    size_t begin = 0;
    // For "a,b,c,X" the prefix becomes "a,b,c," and the cipher "X" with four parts; a trailing
    // comma, as in "a,b,c,X,", starts no fifth part.
    while (begin < cert.size()) {
        size_t comma = cert.find(',', begin);
        size_t end = comma == std::string::npos ? cert.size() : comma;
        ++parts;
        if (parts <= kCertFileParts) {
            prefix.append(cert, begin, end - begin).push_back(',');
        } else if (parts == kCertFileParts + 1) {
            cipher.assign(cert, begin, end - begin);
        }
        if (comma == std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    // "a,b,c,d,e" has five parts and is rejected before any decryption.
    if (parts > kCertFileParts + 1) {
        RYX_LOG_ERROR(kFormatError);
        AuditFailed(kInitOperation, "DecryptPassWord");
        return false;
    }
    std::shared_ptr<Cryptor> cryptor = Cryptor::GetCryptor(Cryptor::GetGVYQ());
    std::string plain;
    int length = 0;
    if (!DoVyqDecryp(cryptor.get(), cipher.c_str(), plain, &length, confParams)) {
        return false;
    }
    // The record is cut at commas: a password holding one would lose its tail.
    if (plain.find(',') != std::string::npos) {
        ClearStr(plain);
        RYX_LOG_ERROR(kFormatError);
        AuditFailed(kInitOperation, "DecryptPassWord");
        return false;
    }
    // Wiping the old text also wipes the cipher part it held.
    ClearStr(cert);
    // Reserved to the final size so the secret is written into one buffer only.
    cert.reserve(prefix.size() + plain.size());
    cert.append(prefix).append(plain);
    ClearStr(prefix);
    ClearStr(plain);
    return true;
}

// With "false" nothing is attached and the result is true; with material but no current session,
// the record is discarded and the result is false.
ZKGLUE_API bool ZkTlsSet(const char *cert, RyxZkConfParams *confParams)
{
    zcert_t *record = nullptr;
    if (!ryx::zk::PrepareZcert(cert, confParams, &record)) {
        return false;
    }
    return ryx::zk::AttachZcert(ryx::zk::SessionState::Get().Handle(), record);
}

}  // extern "C"
