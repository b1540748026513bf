// Second process for the key-management tests. Arguments on the command
// line, results by exit status (0 good) and an output file.
//   ke_companion activate <primary> <standby> <semKey> <count> <out>
//       makes <count> new keys in domain 0, encrypting one text after each;
//       writes "<cipher> <plain>" lines
//   ke_companion verify <primary> <standby> <semKey> <out> <in>...
//       writes "keys <count> maxid <id> decrypted <n>" after decrypting
//       every line of the input files
//   ke_companion reseed <dir> <out>
//       writes the random-device reads seen around the first two random keys
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "keymgmt/ke_api.h"
#include "keymgmt/ke_internal.h"

namespace {

KeInitConfig Config(const char *primary, const char *standby, const char *semKey)
{
    KeInitConfig c{};
    snprintf(c.primaryKeyStoreFile, sizeof(c.primaryKeyStoreFile), "%s", primary);
    snprintf(c.standbyKeyStoreFile, sizeof(c.standbyKeyStoreFile), "%s", standby);
    c.domainCount = 4;
    c.role = 1;
    c.procLockPerm = 0660;
    c.qndAlgId = 9;
    c.hmacAlgId = 2054;
    c.semKey = static_cast<uint32_t>(strtoul(semKey, nullptr, 0));
    c.rootKeyIter = 100;
    return c;
}

int Activate(int argc, char **argv)
{
    if (argc != 7) {
        return 2;
    }
    KeInitConfig c = Config(argv[2], argv[3], argv[4]);
    if (KeInitialize(&c) != 0) {
        return 3;
    }
    int count = atoi(argv[5]);
    std::ofstream out(argv[6]);
    for (int i = 0; i < count; ++i) {
        if (KeActiveNewKey(0) != 0) {
            return 4;
        }
        std::string plain = "text-" + std::to_string(getpid()) + "-" + std::to_string(i);
        char *cipher = nullptr;
        uint32_t len = 0;
        if (KeEncryptByDomain(0, reinterpret_cast<const uint8_t *>(plain.data()), static_cast<int32_t>(plain.size()),
                              &cipher, &len) != 0) {
            return 5;
        }
        out << cipher << ' ' << plain << '\n';
        free(cipher);
    }
    out.close();
    return KeFinalize() == 0 ? 0 : 6;
}

int Verify(int argc, char **argv)
{
    if (argc < 7) {
        return 2;
    }
    KeInitConfig c = Config(argv[2], argv[3], argv[4]);
    if (KeInitialize(&c) != 0) {
        return 3;
    }
    int decrypted = 0;
    for (int f = 6; f < argc; ++f) {
        std::ifstream in(argv[f]);
        std::string cipher;
        std::string plain;
        while (in >> cipher >> plain) {
            uint8_t *out = nullptr;
            int32_t len = 0;
            if (KeDecryptByDomain(0, cipher.c_str(), static_cast<int32_t>(cipher.size()), &out, &len) != 0) {
                return 4;
            }
            bool same = std::string(reinterpret_cast<char *>(out), static_cast<size_t>(len)) == plain;
            free(out);
            if (!same) {
                return 5;
            }
            ++decrypted;
        }
    }
    std::set<uint32_t> ids;
    int32_t count = KeGetMkCount();
    for (int32_t i = 0; i < count; ++i) {
        KeMkInfo info{};
        if (KeGetMk(static_cast<uint32_t>(i), &info) == 0 && info.domainId == 0) {
            ids.insert(info.keyId);
        }
    }
    uint32_t maxId = 0;
    KeGetMaxMkID(0, &maxId);
    std::ofstream out(argv[5]);
    out << "keys " << ids.size() << " maxid " << maxId << " decrypted " << decrypted << "\n";
    out.close();
    return KeFinalize() == 0 ? 0 : 6;
}

int Reseed(int argc, char **argv)
{
    if (argc != 4) {
        return 2;
    }
    using ryx::keymgmt::gRandomDeviceReads;
    std::string base = argv[2];
    KeInitConfig c = Config((base + "/p.ksf").c_str(), (base + "/s.ksf").c_str(), "0");
    // The tests' own formula (pid * 8 + slot) with a slot they never use.
    c.semKey = KE_SEM_KEY_MIN + (static_cast<uint32_t>(getpid()) * 8u + 7u) % (KE_SEM_KEY_MAX - KE_SEM_KEY_MIN - 64);
    uint32_t rc = KeInitialize(&c);
    uint32_t before = gRandomDeviceReads.load();
    uint8_t *key = nullptr;
    uint32_t len = 0;
    uint32_t r1 = KeGenSecByteKey(&len, &key);
    free(key);
    uint32_t afterFirst = gRandomDeviceReads.load();
    len = 16;
    uint32_t r2 = KeGenSecByteKey(&len, &key);
    free(key);
    uint32_t afterSecond = gRandomDeviceReads.load();
    KeFinalize();
    KeDeleteSemInternal(static_cast<int>(c.semKey), 0660);
    std::ofstream out(argv[3]);
    out << rc << ' ' << r1 << ' ' << r2 << ' ' << (afterFirst - before) << ' ' << (afterSecond - afterFirst) << "\n";
    out.close();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "activate") {
        return Activate(argc, argv);
    }
    if (mode == "verify") {
        return Verify(argc, argv);
    }
    if (mode == "reseed") {
        return Reseed(argc, argv);
    }
    return 2;
}
