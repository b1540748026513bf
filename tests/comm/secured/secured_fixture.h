// Material of the secured two-process tests: a PKI (CA, server certificate
// with a password-protected key, a revoked one and its CRL, a second CA), key
// stores with the TLS key password, keytabs and whitelist encrypted, option
// maps for both sides, and echo calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "comm/secured/ucx/secured_client.h"
#include "support/peer_process.h"
#include "security/kdc_env.h"
#include "security/keystore_support.h"
#include "support/test_pki.h"

namespace ryx::test {

using Options = std::map<std::string, std::string>;
constexpr rpc::MessageId SECURED_ECHO_ID = 5;

struct SecuredMaterial {
    KeyStores stores;
    TempDir otherCaDir;
    std::string dir;
    std::string password = "serverKeyPass";
    IssuedCert server;
    IssuedCert revoked;
    // Client certificates: from the CA, from an unrelated CA, self-signed.
    IssuedCert client;
    IssuedCert outsider;
    IssuedCert selfSigned;
    std::string crl;
    std::string otherCa;
    bool ok = false;

    // PKI and key stores; with kdc also the encrypted keytabs and whitelist.
    bool Make(bool kdc)
    {
        dir = stores.Dir();
        TestPki pki(dir);
        TestPki other(otherCaDir.Path());
        if (!pki.Ok() || !other.Ok()) {
            return false;
        }
        otherCa = other.CaCert();
        client = pki.Issue("client", "127.0.0.1");
        outsider = other.Issue("outsider", "127.0.0.1");
        selfSigned = IssuedCert{other.CaCert(), other.CaKey(), true};
        server = pki.IssueDated("server", "127.0.0.1", -1, 30, password);
        revoked = pki.IssueDated("revoked", "127.0.0.1", -1, 30, password);
        crl = dir + "/ca.crl";
        if (!server.ok || !revoked.ok || !pki.Revoke(revoked.cert) || !pki.WriteCrl(crl)) {
            return false;
        }
        WriteFile(dir + "/pass.plain", password);
        std::vector<EncryptJob> jobs{{0, dir + "/pass.plain", dir + "/pass.enc"}};
        if (kdc) {
            Kdc k;
            WriteFile(dir + "/white.plain", "{\"ryx\":[{\"user\":\"" + k.client.principal +
                                                "\",\"allow\":true},{\"user\":\"" + k.third.principal +
                                                "\",\"allow\":false}]}");
            jobs.push_back({1, dir + "/white.plain", dir + "/white.enc"});
            jobs.push_back({2, k.server.keytabPath, dir + "/server.kt.enc"});
            jobs.push_back({3, k.client.keytabPath, dir + "/client.kt.enc"});
            jobs.push_back({3, k.third.keytabPath, dir + "/third.kt.enc"});
        }
        ok = stores.Make(jobs);
        return ok;
    }

    // Server options, as peer arguments.
    std::vector<std::string> ServerArgs(bool kdc, const IssuedCert &cert) const
    {
        // Each entry is a key=value argument, and the peer's ReadOptions splits it at the first
        // '='. The server key is always marked encrypted, and its password comes from the pass.enc
        // file that Make wrote.
        std::vector<std::string> args{"vyq.ksf.primary.path=" + stores.Primary(),
                                      "vyq.ksf.standby.path=" + stores.Standby(),
                                      "vyq.ksf.backup.path=" + stores.Backup(),
                                      "tls.key.path=" + cert.key,
                                      "tls.cert.path=" + cert.cert,
                                      "tls.key.pass.path=" + dir + "/pass.enc",
                                      "tls.key.encrypted=true"};
        // These entries name server.kt.enc and white.enc, which exist only after Make(true).
        // Passing kdc true after Make(false) gives the server paths to files that were never
        // written.
        if (kdc) {
            Kdc k;
            for (const std::string &kv : std::vector<std::string>{
                     "auth.type=kerberos", "auth.kerb.server.principal=" + k.server.principal,
                     "auth.kerb.keytab=" + dir + "/server.kt.enc", "auth.kerb.keytab.encrypted=true",
                     "author.type=whitelist", "author.file.path=" + dir + "/white.enc", "author.file.encrypted=true"}) {
                args.push_back(kv);
            }
        }
        return args;
    }

    // Client options: TLS with the CA and CRL, Kerberos as principal with its encrypted keytab.
    Options ClientOptions(const std::string &principal, const std::string &keytab) const
    {
        // Starts from the key store options so the client can decrypt its keytab. Server
        // certificates are then checked against the fixture CA and the CRL.
        Options o = stores.Options();
        o["tls.ca.cert.path"] = dir + "/ca.pem";
        o["tls.crl.path"] = crl;
        o["auth.type"] = "kerberos";
        o["auth.kerb.client.principal"] = principal;
        // Takes the server principal from a fresh Kdc, as ServerArgs does, so both sides name the
        // same service.
        o["auth.kerb.server.principal"] = Kdc().server.principal;
        o["auth.kerb.keytab"] = keytab;
        o["auth.kerb.keytab.encrypted"] = "true";
        return o;
    }
};

// Echoes text through call; "" and the status on failure.
template <typename CallFn>
std::string Echo(CallFn call, const std::string &text, int32_t *status = nullptr, int64_t timeoutMs = 5000)
{
    rpc::ClientContext ctx;
    // Defaults to 5000 ms. Tests that expect a refused call pass a shorter timeout so they fail
    // quickly.
    ctx.mTimeout = timeoutMs;
    rpc::Message request(SECURED_ECHO_ID);
    rpc::Buffer buffer;
    buffer.Dup(text.data(), text.size());
    request.Bl().push_back(std::move(buffer));
    rpc::Message reply(SECURED_ECHO_ID);
    bool ok = call(&ctx, &request, &reply);
    // The status is copied even when call returns true, so callers can read ctx.mStatus on success
    // as well.
    if (status != nullptr) {
        *status = ctx.mStatus;
    }
    // A failed call and an empty reply both give "". Only the status tells a failure apart from an
    // echo of nothing.
    if (!ok || reply.Bl().empty()) {
        return "";
    }
    // Reads only the first reply buffer.
    return std::string(static_cast<const char *>(reply.Bl()[0].Addr()), reply.Bl()[0].Len());
}

inline std::string EchoThrough(rpc::SecuredClient &client, const std::string &text, int32_t *status = nullptr)
{
    // Goes through SecuredClient::Call. Tests that must skip the exchange call the base
    // rpc::Client::Call through Echo instead.
    return Echo([&](rpc::ClientContext *c, rpc::Message *q, rpc::Message *r) { return client.Call(c, q, r, nullptr); },
                text, status);
}

// Waits (bounded) until `count` lines of a log file contain text.
inline bool WaitForLines(const std::string &path, const std::string &text, size_t count = 1, int limitMs = 15000)
{
    // The file is written by another process, so the whole file is read again on each pass, every
    // 20 ms, until the deadline.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        std::ifstream in(path);
        size_t found = 0;
        for (std::string line; std::getline(in, line);) {
            // Counts matching lines, not matches: a line that holds the text twice counts once.
            found += line.find(text) != std::string::npos ? 1 : 0;
        }
        if (found >= count) {
            return true;
        }
        // The deadline is checked only after a read, so even a limit of 0 reads the file once.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Does one pass of the same count as WaitForLines, with no waiting. An unreadable file gives 0.
inline size_t CountLines(const std::string &path, const std::string &text)
{
    std::ifstream in(path);
    size_t found = 0;
    for (std::string line; std::getline(in, line);) {
        found += line.find(text) != std::string::npos ? 1 : 0;
    }
    return found;
}

}  // namespace ryx::test
