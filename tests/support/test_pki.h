// A throw-away PKI made with the openssl command in a directory of the
// caller: a CA, certificates signed by it with encrypted or plain keys, and
// (through `openssl ca`) certificates with chosen validity dates, revocation
// and a CRL.
//
//   ryx::test::TestPki pki(dir.Path());
//   ASSERT_TRUE(pki.Ok());
//   auto server = pki.Issue("server", "localhost", "password");  // .cert, .key
#pragma once

#include <cstdlib>
#include <ctime>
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
                  "' -out '" + CaCert() +
                  "' -days 30 -subj '/CN=Ryx Test CA'"
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    }

    bool Ok() const { return mOk; }
    const std::string &Dir() const { return mDir; }
    std::string CaCert() const { return mDir + "/ca.pem"; }
    std::string CaKey() const { return mDir + "/ca.key"; }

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

    // Like Issue, with validity from now + startDays to now + endDays (either
    // may lie in the past); recorded so Revoke and WriteCrl know it.
    IssuedCert IssueDated(const std::string &name, const std::string &commonName, long startDays, long endDays,
                          const std::string &password = "")
    {
        IssuedCert issued;
        issued.cert = mDir + "/" + name + ".pem";
        issued.key = mDir + "/" + name + ".key";
        std::string csr = mDir + "/" + name + ".csr";
        std::string keyProtection = password.empty() ? " -nodes" : " -passout 'pass:" + password + "'";
        issued.ok = CaReady() &&
                    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1" + keyProtection + " -keyout '" +
                        issued.key + "' -out '" + csr + "' -subj '/CN=" + commonName + "'") &&
                    Run("openssl ca -batch -notext -config '" + CaConfig() + "' -in '" + csr + "' -out '" +
                        issued.cert + "' -startdate " + Date(startDays) + " -enddate " + Date(endDays));
        return issued;
    }
    bool Revoke(const std::string &cert)
    {
        return CaReady() && Run("openssl ca -batch -config '" + CaConfig() + "' -revoke '" + cert + "'");
    }
    // A CRL of everything revoked so far (possibly nothing).
    bool WriteCrl(const std::string &out)
    {
        return CaReady() && Run("openssl ca -batch -config '" + CaConfig() + "' -gencrl -out '" + out + "'");
    }

private:
    std::string CaConfig() const { return mDir + "/ca.cnf"; }
    bool CaReady()
    {
        if (mCaReady || !mOk) {
            return mCaReady;
        }
        std::ofstream(CaConfig()) << "[ca]\ndefault_ca = test_ca\n[test_ca]\n"
                                     "database = "
                                  << mDir
                                  << "/index.txt\n"
                                     "new_certs_dir = "
                                  << mDir
                                  << "\n"
                                     "serial = "
                                  << mDir
                                  << "/serial\n"
                                     "crlnumber = "
                                  << mDir
                                  << "/crlnumber\n"
                                     "certificate = "
                                  << CaCert()
                                  << "\n"
                                     "private_key = "
                                  << CaKey()
                                  << "\n"
                                     "default_md = sha256\ndefault_crl_days = 30\npolicy = any\n"
                                     "unique_subject = no\nx509_extensions = leaf\n"
                                     "[any]\ncommonName = supplied\n"
                                     "[leaf]\nbasicConstraints=CA:FALSE\n"
                                     "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "extendedKeyUsage=serverAuth,clientAuth\n";
        std::ofstream(mDir + "/index.txt");
        std::ofstream(mDir + "/serial") << "1000\n";
        std::ofstream(mDir + "/crlnumber") << "1000\n";
        mCaReady = true;
        return true;
    }
    // GeneralizedTime of now + days.
    static std::string Date(long days)
    {
        time_t at = time(nullptr) + days * 86400;
        struct tm parts {};
        gmtime_r(&at, &parts);
        char text[32];
        strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &parts);
        return text;
    }

    static bool Run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    std::string mDir;
    bool mOk = false;
    bool mCaReady = false;
};

}  // namespace ryx::test
