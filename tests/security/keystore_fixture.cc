// Makes the key stores of the cryptor tests with the cryptor's own
// configuration, and encrypts files with them:
//
//   keystore_fixture <primary> <standby> <rootLifeDays|0> [<domain> <plain> <cipher>]...
//
// Domain 0 gets its first key here (the cryptor creates those of 1 to 3
// only). A root life above 0 renews the root key with that many days.
// Exit status 0 when everything was written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "keymgmt/ke_api.h"
#include "keymgmt/ke_proc_lock.h"
#include "vyq.h"

namespace {
bool Fail(const char *what, unsigned code)
{
    fprintf(stderr, "keystore_fixture: %s failed (%u)\n", what, code);
    return false;
}

bool Run(int argc, char **argv)
{
    if (argc < 4 || (argc - 4) % 3 != 0) {
        fprintf(stderr, "usage: keystore_fixture <primary> <standby> <rootLifeDays> [<domain> <plain> <cipher>]...\n");
        return false;
    }
    KeInitConfig config;
    memset(&config, 0, sizeof(config));
    snprintf(config.primaryKeyStoreFile, sizeof(config.primaryKeyStoreFile), "%s", argv[1]);
    snprintf(config.standbyKeyStoreFile, sizeof(config.standbyKeyStoreFile), "%s", argv[2]);
    config.domainCount = 4;
    config.role = 1;
    config.procLockPerm = ryx::keymgmt::PROC_LOCK_PERM;
    config.qndAlgId = 9;
    config.hmacAlgId = 2054;
    config.semKey = ryx::keymgmt::ProcLockKey();
    unsigned ret = KeInitialize(&config);
    if (ret != KE_RET_SUCCESS) {
        return Fail("KeInitialize", ret);
    }
    for (uint32_t domain = 0; domain < 4; ++domain) {
        uint32_t maxId = 0;
        if (KeGetMaxMkID(domain, &maxId) == KE_RET_SUCCESS && maxId == 0 &&
            (ret = KeActiveNewKey(domain)) != KE_RET_SUCCESS) {
            return Fail("KeActiveNewKey", ret);
        }
    }
    unsigned lifeDays = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));
    if (lifeDays > 0) {
        VyqRootKeyCfg rk{lifeDays, 10000, 0};
        if ((ret = VyqSetDefaultRootKeyCfgMul(VyqGetSingleVyqCtx(), &rk)) != 0) {
            return Fail("VyqSetDefaultRootKeyCfgMul", ret);
        }
        if ((ret = KeUpdateRootKey()) != KE_RET_SUCCESS) {
            return Fail("KeUpdateRootKey", ret);
        }
    }
    for (int i = 4; i + 2 < argc; i += 3) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char *cipher = nullptr;
        uint32_t cipherLength = 0;
        ret = KeEncryptByDomain(static_cast<uint32_t>(atoi(argv[i])), reinterpret_cast<const uint8_t *>(plain.data()),
                                static_cast<int32_t>(plain.size()), &cipher, &cipherLength);
        if (ret != KE_RET_SUCCESS) {
            return Fail("KeEncryptByDomain", ret);
        }
        std::ofstream(argv[i + 2], std::ios::binary) << cipher;
        free(cipher);
    }
    return KeFinalize() == KE_RET_SUCCESS;
}
}  // namespace

int main(int argc, char **argv)
{
    return Run(argc, argv) ? 0 : 1;
}
