/*
 * Keeps the process-wide RDMA read and write handlers, turns the C TLS callbacks into the
 * library's callback objects, and sets the process-wide cipher suite and HMAC switch.
 * RyxRpcSetRdmaHandler settles the mode once, plain or secured. GetRdmaReadHandler and
 * GetRdmaWriteHandler then hand copies of the chosen handlers to the transfer code under one
 * mutex. ServerSetTlsCb and ClientSetTlsCb wrap each C function pointer in a lambda that calls
 * CaCallback, CertificationCallback or PrivateKeyCallback, which check the C out-values and copy
 * them into the library's strings and function objects.
 */
#include "comm/fabrpc_lib/cadapter/rdma_handler.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// mInstalled and mPlain are atomics so that the first check in RyxRpcSetRdmaHandler can skip the
// mutex. mRead and mWrite are only touched under mMutex, and they are replaced only for the
// secured mode.
struct HandlerMode {
    std::atomic<bool> mInstalled{false};
    std::atomic<bool> mPlain{true};
    RdmaHandler mRead = RDMA::Read;
    RdmaHandler mWrite = RDMA::Write;
    std::mutex mMutex;
};

HandlerMode &Mode()
{
    // A function-local static, built once on first use and shared by every thread.
    static HandlerMode mode;
    return mode;
}
}  // namespace

RdmaHandler GetRdmaReadHandler()
{
    std::lock_guard<std::mutex> guard(Mode().mMutex);
    // A copy is returned under the lock, so a concurrent install never yields a half-written
    // handler.
    return Mode().mRead;
}

RdmaHandler GetRdmaWriteHandler()
{
    std::lock_guard<std::mutex> guard(Mode().mMutex);
    return Mode().mWrite;
}

bool TlsHandler::ServerSetTlsCb(Server *server, RyxRpcTlsCaCallback ca, RyxRpcTlsCertCallback cert,
                                RyxRpcTlsKeyCallback key)
{
    if (server == nullptr || cert == nullptr || key == nullptr) {
        RYX_LOG_ERROR("Server set invalid ssl callback");
        return false;
    }
    // Each lambda holds the C function pointer by value and ignores its first string argument.
    TlsKeyCallback keyCb = [key](const std::string &, std::string &path, void *&password, int &length,
                                 std::function<void(void *, int)> &erase) {
        return PrivateKeyCallback(key, path, password, length, erase);
    };
    TlsCertCallback certCb = [cert](const std::string &, std::string &path) {
        return CertificationCallback(cert, path);
    };
    TlsCaCallback caCb;
    if (ca != nullptr) {
        caCb = [ca](const std::string &, std::string &caPath, std::string &crlPath,
                    std::function<int(void *, const char *)> &verify) {
            return CaCallback(ca, caPath, crlPath, verify);
        };
    }
    // The server's SetTLSCallback takes key, certificate and CA in that order, while the client's
    // takes the CA first; the CA one stays empty when ca is null.
    server->SetTLSCallback(keyCb, certCb, caCb);
    return true;
}

bool TlsHandler::ClientSetTlsCb(Client *client, RyxRpcTlsCaCallback ca, RyxRpcTlsCertCallback cert,
                                RyxRpcTlsKeyCallback key)
{
    if (client == nullptr || ca == nullptr) {
        RYX_LOG_ERROR("Client set invalid ssl callback");
        return false;
    }
    TlsCaCallback caCb = [ca](const std::string &, std::string &caPath, std::string &crlPath,
                              std::function<int(void *, const char *)> &verify) {
        return CaCallback(ca, caPath, crlPath, verify);
    };
    TlsKeyCallback keyCb;
    TlsCertCallback certCb;
    // Certificate and key are wrapped only when both are given; otherwise both stay empty.
    if (cert != nullptr && key != nullptr) {
        keyCb = [key](const std::string &, std::string &path, void *&password, int &length,
                      std::function<void(void *, int)> &erase) {
            return PrivateKeyCallback(key, path, password, length, erase);
        };
        certCb = [cert](const std::string &, std::string &path) { return CertificationCallback(cert, path); };
    }
    client->SetTLSCallback(caCb, keyCb, certCb);
    return true;
}

bool TlsHandler::CaCallback(RyxRpcTlsCaCallback ca, std::string &caPath, std::string &crlPath,
                            std::function<int(void *, const char *)> &verify)
{
    if (ca == nullptr) {
        return false;
    }
    const char *caText = nullptr;
    const char *crlText = nullptr;
    int (*verifyFn)(void *, const char *) = nullptr;
    ca(&caText, &crlText, &verifyFn);
    // All three out-values must be set. The texts are copied into the strings, so they need only
    // last through this call.
    if (caText == nullptr || crlText == nullptr || verifyFn == nullptr) {
        return false;
    }
    caPath = caText;
    crlPath = crlText;
    verify = verifyFn;
    return true;
}

bool TlsHandler::CertificationCallback(RyxRpcTlsCertCallback cert, std::string &certPath)
{
    if (cert == nullptr) {
        return false;
    }
    const char *path = nullptr;
    cert(&path);
    if (path == nullptr) {
        return false;
    }
    certPath = path;
    return true;
}

bool TlsHandler::PrivateKeyCallback(RyxRpcTlsKeyCallback key, std::string &keyPath, void *&password, int &length,
                                    std::function<void(void *, int)> &erase)
{
    if (key == nullptr) {
        return false;
    }
    const char *path = nullptr;
    char *pass = nullptr;
    void (*eraseFn)(char *) = nullptr;
    key(&path, &pass, &eraseFn);
    if (path == nullptr || pass == nullptr || eraseFn == nullptr) {
        // A password handed out must still be wiped.
        if (pass != nullptr && eraseFn != nullptr) {
            eraseFn(pass);
        }
        return false;
    }
    keyPath = path;
    // The password pointer itself is handed on, not copied, and stays the C side's until erase
    // wipes it.
    password = pass;
    // A C password ends at its NUL: that is its stated length.
    length = static_cast<int>(strnlen(pass, INT_MAX));
    // The length given to erase is dropped, since the C function takes only the pointer.
    erase = [eraseFn](void *secret, int length) { EraseCB(eraseFn, secret, length); };
    return true;
}

void TlsHandler::EraseCB(void (*erase)(char *), void *password, int)
{
    if (erase != nullptr) {
        erase(static_cast<char *>(password));
    }
}

}  // namespace ryx::rpc

using ryx::rpc::Mode;

bool RyxRpcSetRdmaHandler(const ryx::rpc::RdmaHandler &read, const ryx::rpc::RdmaHandler &write, bool plain)
{
    auto &mode = Mode();
    // Fast path without the lock: once a mode is installed, a request for the same mode succeeds
    // and a mixed one is refused.
    if (mode.mInstalled.load()) {
        if (mode.mPlain.load() == plain) {
            return true;
        }
        RYX_LOG_ERROR(
            "Please check code, you can not call mixed API from fabrpc_lib c adapter and Communication c "
            "adapter");
        return false;
    }
    // Empty handlers are refused even in plain mode, where they are never stored.
    if (!read || !write) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mode.mMutex);
    // Checked again under the lock, since another thread may have installed a mode after the first
    // check.
    if (mode.mInstalled.load()) {
        return mode.mPlain.load() == plain;
    }
    // Plain mode keeps the default RDMA::Read and RDMA::Write.
    if (!plain) {
        mode.mPlain.store(false);
        mode.mRead = read;
        mode.mWrite = write;
    }
    mode.mInstalled.store(true);
    return true;
}

extern "C" {

void RyxRpcSetCipherSuite(int32_t id)
{
    // Only the two known ids are accepted. Any other id leaves the current suite as it was.
    if (id != ryx::rpc::CIPHER_SUITE_AES_128_GCM && id != ryx::rpc::CIPHER_SUITE_AES_256_GCM) {
        RYX_LOG_WARN("Set invalid cipher suite id " << id);
        return;
    }
    ryx::rpc::SecurityConfig::GetInstance().mCipherSuite = id;
}

void RyxRpcEnableSecureHmac(void)
{
    ryx::rpc::SecurityConfig::GetInstance().mHmacEnabled = true;
}

void RyxRpcDisableSecureHmac(void)
{
    ryx::rpc::SecurityConfig::GetInstance().mHmacEnabled = false;
}

}  // extern "C"
