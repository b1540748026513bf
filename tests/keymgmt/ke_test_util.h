// Shared pieces of the key-management tests: configurations, log capture,
// semaphore keys per test, and checks usable inside forked children (where a
// failed check ends the child with status 1 and says why on standard error).
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "keymgmt/ke_api.h"

namespace ryx::test::ke {

// Ends the whole process with status 1 instead of reporting through gtest, so a failure inside a
// forked child shows up as a wrong exit code, and the printed condition is left on stderr where
// EXPECT_EXIT can match it.
#define KCHECK(cond)                                                                \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "CHECK FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                                \
        }                                                                           \
    } while (0)

// Each operand is evaluated once into kA and kB, so arguments with side effects run a single time,
// and mixed signed and unsigned operands are compared as long long values.
#define KCHECK_EQ(a, b)                                                                                           \
    do {                                                                                                          \
        long long kA = static_cast<long long>(a);                                                                 \
        long long kB = static_cast<long long>(b);                                                                 \
        if (kA != kB) {                                                                                           \
            fprintf(stderr, "CHECK FAILED %s:%d: %s == %s (%lld vs %lld)\n", __FILE__, __LINE__, #a, #b, kA, kB); \
            exit(1);                                                                                              \
        }                                                                                                         \
    } while (0)

// Runs body in a forked child, so process-wide state starts fresh.
inline void RunInChild(const std::function<void()> &body, const char *stderrPattern = "")
{
    // EXPECT_EXIT forks. The child runs body and then exits 0, so the check passes only when body
    // returns normally and stderr matches stderrPattern; an empty pattern matches any output. A
    // KCHECK failure exits 1 and a crash ends by signal, and both fail the check.
    EXPECT_EXIT(
        {
            body();
            exit(0);
        },
        ::testing::ExitedWithCode(0), stderrPattern);
}
// The variadic form lets the body contain commas. The lambda captures by reference, and the child
// runs it before RunInChild returns.
#define KE_IN_CHILD(...) ::ryx::test::ke::RunInChild([&] { __VA_ARGS__; })

// A semaphore key of its own per test process and slot.
inline uint32_t SemKeyFor(uint32_t slot)
{
    // Leaves the top 64 keys of the range unused. KE_SEM_KEY_MAX must exceed KE_SEM_KEY_MIN by
    // more than 64, or the unsigned subtraction wraps.
    uint32_t span = KE_SEM_KEY_MAX - KE_SEM_KEY_MIN - 64;
    // Each pid owns eight consecutive slots before the modulo. For example, pid 1000 and slot 2
    // give (8000 + 2) % span as the offset from KE_SEM_KEY_MIN, so slots 0 to 7 of one process
    // stay apart.
    return KE_SEM_KEY_MIN + (static_cast<uint32_t>(getpid()) * 8u + slot) % span;
}

inline KeInitConfig MakeConfig(const std::string &primary, const std::string &standby, uint32_t semKey,
                               int32_t domains = 4, uint32_t role = 1, int32_t rootIter = 100)
{
    KeInitConfig c;
    // Zeroing first leaves every field not set below at zero, including the tails of both path
    // buffers.
    memset(&c, 0, sizeof(c));
    // snprintf truncates a path longer than the buffer and always null-terminates it.
    snprintf(c.primaryKeyStoreFile, sizeof(c.primaryKeyStoreFile), "%s", primary.c_str());
    snprintf(c.standbyKeyStoreFile, sizeof(c.standbyKeyStoreFile), "%s", standby.c_str());
    c.domainCount = domains;
    c.role = role;
    c.procLockPerm = 0660;
    c.qndAlgId = 9;
    c.hmacAlgId = 2054;
    c.semKey = semKey;
    c.rootKeyIter = rootIter;
    c.version = 0;
    return c;
}

// Lines of the process-wide log callback.
struct GlobalLog {
    // Function-local statics are built on first use, so the mutex and the line list exist before
    // the first callback, whatever the order of static initialization.
    static std::mutex &Mu()
    {
        static std::mutex mu;
        return mu;
    }
    static std::vector<std::pair<int, std::string>> &Lines()
    {
        static std::vector<std::pair<int, std::string>> lines;
        return lines;
    }
    // text is copied into a std::string, so it must be non-null and only has to live for the
    // duration of the call.
    static void Callback(int level, const char *text)
    {
        std::lock_guard<std::mutex> g(Mu());
        Lines().emplace_back(level, text);
    }
    // Has matches whole lines exactly; Contains below matches any substring of a line.
    static bool Has(const std::string &text)
    {
        std::lock_guard<std::mutex> g(Mu());
        for (auto &l : Lines()) {
            if (l.second == text) {
                return true;
            }
        }
        return false;
    }
    static bool Contains(const std::string &part)
    {
        std::lock_guard<std::mutex> g(Mu());
        for (auto &l : Lines()) {
            if (l.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Empties the one list shared by everything in the process.
    static void Clear()
    {
        std::lock_guard<std::mutex> g(Mu());
        Lines().clear();
    }
};

// What one caller-held context's callbacks received (reached through the
// KeCbParam pointers, so one process-wide callback serves every context).
struct Recorder {
    std::mutex mu;
    // Each entry keeps the level and the text; Logs() copies out the texts alone while holding mu.
    std::vector<std::pair<int, std::string>> logs;
    std::vector<std::string> updated;
    std::vector<KeMkInfo> changed;
    std::vector<std::string> Logs()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        for (auto &l : logs) {
            out.push_back(l.second);
        }
        return out;
    }
};

// param is the pointer the library hands back with each call. A null param drops the entry instead
// of dereferencing it.
inline void RecordLogEx(void *param, int level, const char *text)
{
    auto *r = static_cast<Recorder *>(param);
    if (r != nullptr) {
        std::lock_guard<std::mutex> g(r->mu);
        r->logs.emplace_back(level, text);
    }
}

inline void RecordUpdateEx(void *param, const char *name)
{
    auto *r = static_cast<Recorder *>(param);
    if (r != nullptr) {
        std::lock_guard<std::mutex> g(r->mu);
        r->updated.emplace_back(name);
    }
}

// *info is copied, so it only has to live for the call. The marker appended to logs lets Logs()
// show where the change fell among the log lines.
inline void RecordMkEx(void *param, const KeMkInfo *info)
{
    auto *r = static_cast<Recorder *>(param);
    if (r != nullptr) {
        std::lock_guard<std::mutex> g(r->mu);
        r->changed.push_back(*info);
        r->logs.emplace_back(0, "<mk changed callback>");
    }
}

// Installs the Ex callbacks once per process.
inline void InstallExCallbacks()
{
    // These setters take process-wide functions. Which Recorder an entry reaches depends only on
    // the param the library passes back.
    KeSetLoggerCallbackEx(RecordLogEx);
    KeSetUpdateKsfCallbackEx(RecordUpdateEx);
    KeSetMkHasChangedCallbackEx(RecordMkEx);
}

// Decrypts through the Ex API, or the process-wide one for a null context.
inline uint32_t DecryptText(KeContext *ctx, uint32_t domain, const std::string &cipher, std::string *plain)
{
    // On a nonzero rc, *plain keeps its old value and out is not touched here.
    uint8_t *out = nullptr;
    int32_t len = 0;
    uint32_t rc =
        ctx != nullptr
            ? KeDecryptByDomainEx(ctx, domain, cipher.c_str(), static_cast<int32_t>(cipher.size()), &out, &len)
            : KeDecryptByDomain(domain, cipher.c_str(), static_cast<int32_t>(cipher.size()), &out, &len);
    if (rc == 0) {
        // The library's buffer is copied, wiped with OPENSSL_cleanse and then released with free,
        // so it has to be a malloc-family allocation.
        plain->assign(reinterpret_cast<char *>(out), static_cast<size_t>(len));
        OPENSSL_cleanse(out, static_cast<size_t>(len));
        free(out);
    }
    return rc;
}

inline std::string ToString(const uint8_t *p, int32_t n)
{
    // n is taken as a byte count, so embedded zero bytes are kept.
    return std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
}

}  // namespace ryx::test::ke
