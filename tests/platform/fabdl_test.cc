/*
 * Checks SetOpensslDLopenLibPath with the system's libssl and libcrypto: it returns 1 and stores
 * both paths when each file is a loadable library, and returns 0 while keeping the stored paths
 * when a path is missing, null or not a library. The getters read the stored paths back.
 */
#include "fabdl.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

namespace {

// Debian's OpenSSL 3 libraries, wherever the multiarch directory is.
std::string FindLib(const char *name)
{
    // The first directory in this order that holds the file wins; an empty result makes the test's
    // ASSERT stop it.
    for (const char *dir :
         {"/usr/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/", "/lib/x86_64-linux-gnu/", "/usr/lib/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    return "";
}

TEST(FabdlTest, AcceptsLoadableLibrariesAndKeepsThem)
{
    std::string ssl = FindLib("libssl.so.3");
    std::string crypto = FindLib("libcrypto.so.3");
    ASSERT_FALSE(ssl.empty());
    ASSERT_FALSE(crypto.empty());
    EXPECT_EQ(SetOpensslDLopenLibPath(ssl.c_str(), crypto.c_str()), 1);
    EXPECT_EQ(std::string(FabdlGetSslPath()), ssl);
    EXPECT_EQ(std::string(FabdlGetCryptoPath()), crypto);

    // Failures keep what the last success set.
    EXPECT_EQ(SetOpensslDLopenLibPath("/nonexistent/libssl.so.3", crypto.c_str()), 0);
    EXPECT_EQ(SetOpensslDLopenLibPath(ssl.c_str(), nullptr), 0);
    // The file exists, so this shows that existence alone is not enough; the library must also
    // load.
    EXPECT_EQ(SetOpensslDLopenLibPath(ssl.c_str(), "/etc/hostname"), 0);  // exists, not a library
    EXPECT_EQ(std::string(FabdlGetSslPath()), ssl);
}

}  // namespace
