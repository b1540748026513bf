// TLS rows of mf.conf for the fabric hosts of the two-node fixture.
#pragma once

#include <string>

#include "security/keystore_support.h"
#include "support/test_pki.h"

namespace ryx::test {

// mf.conf rows of TLS for both hosts: a certificate with a password-protected
// key, the CA, and the key stores the secured layer opens.
struct TlsRows {
    KeyStores stores;
    std::string rows;
    bool Make()
    {
        const std::string dir = stores.Dir();
        TestPki pki(dir);
        IssuedCert cert = pki.Issue("server", "127.0.0.1", "hostKeyPass");
        WriteFile(dir + "/pass.plain", "hostKeyPass");
        if (!pki.Ok() || !cert.ok || !stores.Make({{0, dir + "/pass.plain", dir + "/pass.enc"}})) {
            return false;
        }
        rows =
            "ryx.quarn.rpc.enableTLS = true\n"
            "ryx.quarn.rpc.tls.cert.path = " +
            cert.cert +
            "\n"
            "ryx.quarn.rpc.tls.key.path = " +
            cert.key +
            "\n"
            "ryx.quarn.rpc.tls.key.pass.path = " +
            dir +
            "/pass.enc\n"
            "ryx.quarn.rpc.tls.key.encrypted = true\n"
            "ryx.quarn.rpc.tls.ca.cert.path = " +
            pki.CaCert() +
            "\n"
            "ryx.quarn.vyq.ksf.primary.path = " +
            stores.Primary() +
            "\n"
            "ryx.quarn.vyq.ksf.standby.path = " +
            stores.Standby() +
            "\n"
            "ryx.quarn.vyq.ksf.backup.path = " +
            stores.Backup() + "\n";
        return true;
    }
};

}  // namespace ryx::test
