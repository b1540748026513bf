// What the throw-away KDC (scripts/services/kdc.sh) exports, and small file
// helpers for the Kerberos tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ryx::test {

// An unset variable gives the fallback; a variable set to the empty string gives the empty string.
inline std::string EnvOr(const char *name, const std::string &fallback = "")
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// Reads the whole file as binary; a file that cannot be opened yields an empty vector.
inline std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct KdcPrincipal {
    std::string principal;
    std::string keytabPath;
    // The keytab is read from disk on each call, not cached.
    std::vector<uint8_t> Keytab() const { return ReadBytes(keytabPath); }
};

// Each principal and keytab path is read from the environment when a Kdc is built; unset variables
// leave them empty.
struct Kdc {
    KdcPrincipal server{EnvOr("RYX_KRB5_SERVER_PRINCIPAL"), EnvOr("RYX_KRB5_SERVER_KEYTAB")};
    KdcPrincipal client{EnvOr("RYX_KRB5_CLIENT_PRINCIPAL"), EnvOr("RYX_KRB5_CLIENT_KEYTAB")};
    KdcPrincipal third{EnvOr("RYX_KRB5_THIRD_PRINCIPAL"), EnvOr("RYX_KRB5_THIRD_KEYTAB")};
    KdcPrincipal shortLived{EnvOr("RYX_KRB5_SHORT_PRINCIPAL"), EnvOr("RYX_KRB5_SHORT_KEYTAB")};
    // The ZooKeeper service principal "zookeeper/<node>".
    KdcPrincipal zookeeper{EnvOr("RYX_KRB5_ZK_PRINCIPAL"), EnvOr("RYX_KRB5_ZK_KEYTAB")};

    // All nine listed variables must be set; the ZK pair is not among them, so zookeeper may be
    // empty even when this returns true.
    static bool Available()
    {
        for (const char *name : {"KRB5_CONFIG", "RYX_KRB5_SERVER_PRINCIPAL", "RYX_KRB5_SERVER_KEYTAB",
                                 "RYX_KRB5_CLIENT_PRINCIPAL", "RYX_KRB5_CLIENT_KEYTAB", "RYX_KRB5_THIRD_PRINCIPAL",
                                 "RYX_KRB5_THIRD_KEYTAB", "RYX_KRB5_SHORT_PRINCIPAL", "RYX_KRB5_SHORT_KEYTAB"}) {
            if (std::getenv(name) == nullptr) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace ryx::test

// Skips a Kerberos case when the KDC's variables are absent (a plain ctest
// run); scripts/test.sh starts the KDC, so there it always runs.
#define RYX_REQUIRE_KDC()                                                                           \
    do {                                                                                            \
        if (!ryx::test::Kdc::Available()) {                                                         \
            GTEST_SKIP() << "no test KDC: start scripts/services/kdc.sh and export what it prints " \
                            "(scripts/test.sh does)";                                               \
        }                                                                                           \
    } while (0)
