// A throw-away PKI made with the openssl command in a directory of the
// caller: a CA, certificates signed by it with encrypted or plain keys.
//
//   ryx::test::TestPki pki(dir.Path());
//   ASSERT_TRUE(pki.Ok());
//   auto server = pki.Issue("server", "localhost", "password");  // .cert, .key
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace ryx::test {

struct IssuedCert {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key, encrypted when a password was given
    bool ok = false;
};

class TestPki {
public:
    explicit TestPki(const std::string &dir) : mDir(dir)
    {
        std::ofstream(mDir + "/leaf.ext") << "basicConstraints=CA:FALSE\n"
                                             "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                             "extendedKeyUsage=serverAuth,clientAuth\n";
        mOk = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + CaKey() +
                  "' -out '" + CaCert() + "' -days 30 -subj '/CN=Ryx Test CA'"
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    }

    bool Ok() const
    {
        return mOk;
    }
    const std::string &Dir() const
    {
        return mDir;
    }
    std::string CaCert() const
    {
        return mDir + "/ca.pem";
    }
    std::string CaKey() const
    {
        return mDir + "/ca.key";
    }

    // A certificate for `commonName` signed by the CA, in <name>.pem and
    // <name>.key; the key is encrypted with `password` unless it is empty.
    IssuedCert Issue(const std::string &name, const std::string &commonName, const std::string &password = "")
    {
        IssuedCert issued;
        issued.cert = mDir + "/" + name + ".pem";
        issued.key = mDir + "/" + name + ".key";
        std::string csr = mDir + "/" + name + ".csr";
        std::string keyProtection = password.empty() ? " -nodes" : " -passout 'pass:" + password + "'";
        issued.ok = Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1" + keyProtection + " -keyout '" +
                        issued.key + "' -out '" + csr + "' -subj '/CN=" + commonName + "'") &&
                    Run("openssl x509 -req -in '" + csr + "' -CA '" + CaCert() + "' -CAkey '" + CaKey() +
                        "' -CAcreateserial -days 30 -extfile '" + mDir + "/leaf.ext' -out '" + issued.cert + "'");
        return issued;
    }

private:
    static bool Run(const std::string &command)
    {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string mDir;
    bool mOk = false;
};

}  // namespace ryx::test
