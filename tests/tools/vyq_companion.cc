// Opens the key tool's stores with the tool's own settings to check what it
// wrote. Results on standard output, exit status 0 when the call worked.
//   vyq_companion maxid <primary> <standby>             "<id1> <id2> <id3>"
//   vyq_companion decrypt <primary> <standby> <domain> <cipher file>
//   vyq_companion make <primary> <standby>              keys in domains 1 to 3
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "keymgmt/ke_api.h"
#include "keymgmt/ke_proc_lock.h"

namespace {

// main calls this before any other key call. Paths longer than the config fields are cut by
// snprintf. On failure, the init code goes to stderr and main exits 2.
bool Open(const char *primary, const char *standby)
{
    KeInitConfig config{};
    std::snprintf(config.primaryKeyStoreFile, sizeof(config.primaryKeyStoreFile), "%s", primary);
    std::snprintf(config.standbyKeyStoreFile, sizeof(config.standbyKeyStoreFile), "%s", standby);
    config.domainCount = 4;
    config.role = 1;
    config.procLockPerm = ryx::keymgmt::PROC_LOCK_PERM;
    config.qndAlgId = 9;
    config.hmacAlgId = 2054;
    config.semKey = ryx::keymgmt::ProcLockKey();
    unsigned ret = KeInitialize(&config);
    if (ret != KE_RET_SUCCESS) {
        std::fprintf(stderr, "vyq_companion: KeInitialize failed (%u)\n", ret);
    }
    return ret == KE_RET_SUCCESS;
}

int MaxIds()
{
    // The loop stops at the first domain whose query fails and returns 1, which can leave a
    // partial line on stdout.
    for (uint32_t domain = 1; domain <= 3; ++domain) {
        uint32_t maxId = 0;
        if (KeGetMaxMkID(domain, &maxId) != KE_RET_SUCCESS) {
            return 1;
        }
        std::printf(domain == 1 ? "%u" : " %u", maxId);
    }
    std::printf("\n");
    return 0;
}

int Decrypt(const char *domain, const char *cipherFile)
{
    std::ifstream in(cipherFile, std::ios::binary);
    std::string cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Trailing newlines are stripped so that a cipher file ending in a newline still decrypts. A
    // non-numeric domain argument becomes 0 through atoi.
    while (!cipher.empty() && cipher.back() == '\n') {
        cipher.pop_back();
    }
    uint8_t *plain = nullptr;
    int32_t length = 0;
    unsigned ret = KeDecryptByDomain(static_cast<uint32_t>(std::atoi(domain)), cipher.c_str(),
                                     static_cast<int32_t>(cipher.size()), &plain, &length);
    if (ret != KE_RET_SUCCESS) {
        std::fprintf(stderr, "vyq_companion: KeDecryptByDomain failed (%u)\n", ret);
        return 1;
    }
    std::fwrite(plain, 1, static_cast<size_t>(length), stdout);
    std::free(plain);
    return 0;
}

int Make()
{
    for (uint32_t domain = 1; domain <= 3; ++domain) {
        // The loop stops at the first domain that fails, so the domains before it keep their new
        // keys.
        if (KeActiveNewKey(domain) != KE_RET_SUCCESS) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Exit 2 covers too few arguments, a failed open, an unknown command, and decrypt without
    // exactly six arguments.
    if (argc < 4 || !Open(argv[2], argv[3])) {
        return 2;
    }
    std::string what = argv[1];
    int ret = 2;
    if (what == "maxid") {
        ret = MaxIds();
    } else if (what == "decrypt" && argc == 6) {
        ret = Decrypt(argv[4], argv[5]);
    } else if (what == "make") {
        ret = Make();
    }
    std::fflush(stdout);
    // A failed finalize overrides the command's result with 3. stdout is flushed first so the
    // printed result is written before finalizing.
    return KeFinalize() == KE_RET_SUCCESS ? ret : 3;
}
