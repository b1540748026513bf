// Makes a node's key stores and encrypts its secrets with them, as the
// daemon's cryptor reads them back:
//
//   ryx_cluster_keys <primary> <standby> <plain> <cipher>
//
// The plain file holds the TLS key password; its cipher text goes to
// <cipher> (key domain 0, the one the secured layer decrypts the key
// password with). Exit status 0 when everything was written.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "keymgmt/ke_api.h"
#include "keymgmt/ke_proc_lock.h"

namespace {

constexpr uint32_t DOMAIN_COUNT = 4;  // the cryptor opens stores with four domains
constexpr uint32_t TLS_KEY_DOMAIN = 0;

bool Fail(const char *what, unsigned code)
{
    std::fprintf(stderr, "ryx_cluster_keys: %s failed (%u)\n", what, code);
    return false;
}

// The cryptor's own store settings, so the daemon opens what this writes.
KeInitConfig StoreConfig(const char *primary, const char *standby)
{
    KeInitConfig config;
    std::memset(&config, 0, sizeof(config));
    std::snprintf(config.primaryKeyStoreFile, sizeof(config.primaryKeyStoreFile), "%s", primary);
    std::snprintf(config.standbyKeyStoreFile, sizeof(config.standbyKeyStoreFile), "%s", standby);
    config.domainCount = DOMAIN_COUNT;
    config.role = 1;
    config.procLockPerm = ryx::keymgmt::PROC_LOCK_PERM;
    config.qndAlgId = 9;
    config.hmacAlgId = 2054;
    config.semKey = ryx::keymgmt::ProcLockKey();
    return config;
}

bool Run(const char *primary, const char *standby, const char *plainPath, const char *cipherPath)
{
    KeInitConfig config = StoreConfig(primary, standby);
    unsigned ret = KeInitialize(&config);
    if (ret != KE_RET_SUCCESS) {
        return Fail("KeInitialize", ret);
    }
    // Domain 0 gets no key from the cryptor itself.
    for (uint32_t domain = 0; domain < DOMAIN_COUNT; ++domain) {
        uint32_t maxId = 0;
        if (KeGetMaxMkID(domain, &maxId) == KE_RET_SUCCESS && maxId == 0 &&
            (ret = KeActiveNewKey(domain)) != KE_RET_SUCCESS) {
            KeFinalize();
            return Fail("KeActiveNewKey", ret);
        }
    }
    std::ifstream in(plainPath, std::ios::binary);
    std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char *cipher = nullptr;
    uint32_t cipherLength = 0;
    ret = KeEncryptByDomain(TLS_KEY_DOMAIN, reinterpret_cast<const uint8_t *>(plain.data()),
                            static_cast<int32_t>(plain.size()), &cipher, &cipherLength);
    std::fill(plain.begin(), plain.end(), '\0');
    if (ret != KE_RET_SUCCESS) {
        KeFinalize();
        return Fail("KeEncryptByDomain", ret);
    }
    bool written = false;
    {
        umask(077);
        std::ofstream out(cipherPath, std::ios::binary | std::ios::trunc);
        out << cipher;
        written = out.good();
    }
    std::free(cipher);
    if (KeFinalize() != KE_RET_SUCCESS || !written) {
        return Fail(written ? "KeFinalize" : "writing the cipher file", 0);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: ryx_cluster_keys <primary> <standby> <plain> <cipher>\n");
        return 2;
    }
    return Run(argv[1], argv[2], argv[3], argv[4]) ? 0 : 1;
}
