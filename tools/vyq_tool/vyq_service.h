// The key tool's work on the key stores, through the key-management
// extension's process-wide context: at most one initialised service per
// process.
#pragma once

#include <memory>
#include <string>

#include "keymgmt/ke_api.h"

namespace ryx {

class VyqEnv;

class VyqService {
public:
    explicit VyqService(std::shared_ptr<VyqEnv> env) : mEnv(std::move(env)) {}

    // Opens the key stores (empty paths: both defaults below HOME) and gives
    // domains 1 to 3 a master key. Does nothing while open. 0, or -1.
    int Initialize(std::string primary, std::string standby);
    void Finalize();
    std::string GetVersionInfo() const;

    // Domain 0, the TLS key's password, gets its first master key here.
    int EncryptKey(int domain, const std::string &plain, std::string &cipher);
    // Encrypts the file into the domain's fixed output file in the working
    // directory (mode 0400).
    int EncryptFile(int domain, const std::string &path);
    int UpdateMasterKey();
    // Erases the open key stores, then opens and erases the given ones.
    int SecureEraseAllKeyStore(const std::string &primary, const std::string &standby);

    // Fills the configuration of KeInitialize; exposed for its tests.
    int BuildVyqConfig(KeInitConfig &config, std::string primary, std::string standby) const;

private:
    int SetSslPath();
    int InitVyq(const std::string &primary, const std::string &standby);
    int ActivateMissingDomainKeys();
    int ActivateNewDomainKeys();
    int ActivateDomainKeys(bool always);
    int ActivateTlsKeyDomain();
    int GetCipherTextPath(int domain, std::string &path);
    int EncryptAndWrite(int domain, const std::string &plain, const std::string &path);
    int SecureEraseKeyStore();
    void FinalizeVyq();

    std::shared_ptr<VyqEnv> mEnv;
    bool mIsInit = false;
};

}  // namespace ryx
