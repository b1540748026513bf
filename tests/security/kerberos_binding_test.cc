// The run-time binding, in a binary that does not link Kerberos itself, so
// what is loaded is what the binding loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/kerberos/kerberos_authentication_api.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

extern "C" {
// Entry points of two separate libraries, each carrying its own copy of the Kerberos binding.
int CarrierA_Initialize();
void CarrierA_Uninitialize();
int CarrierA_HoldCount();
int CarrierB_Initialize();
void CarrierB_Uninitialize();
int CarrierB_HoldCount();
}

namespace {

using ryx::security::KerberosAuthenticationAPI;

// RTLD_NOLOAD makes dlopen succeed only for a library already in the process and never loads one;
// the handle it returns is closed to give back the reference it took.
bool Loaded(const char *name)
{
    void *handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

bool BothLoaded()
{
    return Loaded(KerberosAuthenticationAPI::GSS_LIBRARY_NAME) && Loaded(KerberosAuthenticationAPI::KRB5_LIBRARY_NAME);
}

bool NoneLoaded()
{
    return !Loaded(KerberosAuthenticationAPI::GSS_LIBRARY_NAME) &&
           !Loaded(KerberosAuthenticationAPI::KRB5_LIBRARY_NAME);
}

// Runs the probe with LD_LIBRARY_PATH set to dir; the loader reads it once.
std::string RunProbe(const std::string &dir)
{
    // The child's environment is built from scratch: LD_LIBRARY_PATH, plus the sanitizer options
    // and PATH when they are set here.
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + dir};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
        if (const char *value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    // The probe must exit 0 even when it reports a failed load; the failure shows in its output
    // only.
    auto result = ryx::test::RunProcess({RYX_BINDING_PROBE}, env);
    EXPECT_EQ(result.status, 0) << result.out;
    return result.out;
}

// Each Initialize adds a hold; the libraries stay loaded until the last hold is released, an extra
// release leaves the count at 0, and a later Initialize loads them again.
TEST(KerberosBindingTest, HoldersShareOneLoadAndTheLastReleaseUnloads)
{
    ASSERT_TRUE(NoneLoaded());
    std::string text = "caller text";
    ASSERT_EQ(KerberosAuthenticationAPI::Initialize(text), 0);
    ASSERT_EQ(KerberosAuthenticationAPI::Initialize(text), 0);
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 2);
    EXPECT_TRUE(BothLoaded());
    EXPECT_NE(KerberosAuthenticationAPI::krb5CCCloseAPI, nullptr);
    EXPECT_NE(KerberosAuthenticationAPI::gssReleaseCredAPI, nullptr);

    KerberosAuthenticationAPI::Uninitialize();
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 1);
    EXPECT_TRUE(BothLoaded());
    KerberosAuthenticationAPI::Uninitialize();
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 0);
    EXPECT_TRUE(NoneLoaded());
    // An unmatched release must not push the count below zero.
    KerberosAuthenticationAPI::Uninitialize();
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 0);

    ASSERT_EQ(KerberosAuthenticationAPI::Initialize(text), 0);
    EXPECT_TRUE(BothLoaded());
    // A successful Initialize leaves the caller's text untouched.
    EXPECT_EQ(text, "caller text");
    KerberosAuthenticationAPI::Uninitialize();
    EXPECT_TRUE(NoneLoaded());
}

// Holds taken through either library land in one count, so the release through A leaves B's hold
// and the libraries in place.
TEST(KerberosBindingTest, TwoLibrariesCarryingTheBindingShareOneHoldCount)
{
    ASSERT_EQ(CarrierA_Initialize(), 0);
    ASSERT_EQ(CarrierB_Initialize(), 0);
    EXPECT_EQ(CarrierA_HoldCount(), 2);
    EXPECT_EQ(CarrierB_HoldCount(), 2);
    CarrierA_Uninitialize();
    EXPECT_EQ(CarrierB_HoldCount(), 1);
    EXPECT_TRUE(BothLoaded());
    CarrierB_Uninitialize();
    EXPECT_EQ(CarrierA_HoldCount(), 0);
    EXPECT_TRUE(NoneLoaded());
}

TEST(KerberosBindingTest, UnloadableKerberosLibraryFailsAndLeavesNothingLoaded)
{
    ryx::test::TempDir dir;
    // An empty file under the Kerberos library's name makes dlopen fail inside the probe.
    int fd = open((dir / KerberosAuthenticationAPI::KRB5_LIBRARY_NAME).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string line = "rc=-1 count=0 gss=0 text=dlopen krb5 failed\n";
    // Both lines must be identical, with the count and gss at 0, so the failed load leaves nothing
    // behind.
    EXPECT_EQ(RunProbe(dir.Path()), line + line);
}

TEST(KerberosBindingTest, MissingFunctionNamesItAndTheLoaderError)
{
    std::string out = RunProbe(RYX_STUB_KRB5_DIR);
    const std::string prefix = "rc=-1 count=0 gss=0 text=Failed to load function <krb5_kt_remove_entry> with error <";
    // rfind at 0 is a starts-with test: the message names the missing function and then carries
    // the loader's error text.
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    std::string first = out.substr(0, out.find('\n'));
    EXPECT_NE(first.find("undefined symbol: krb5_kt_remove_entry>"), std::string::npos) << first;
    // The same failure has to come out twice, unchanged.
    EXPECT_EQ(out, first + "\n" + first + "\n");
}

TEST(KerberosBindingTest, LibsafewireDoesNotLinkKerberos)
{
    // The dynamic section must list NEEDED entries, so an empty output cannot pass, yet none of
    // them may be a Kerberos or GSS library.
    auto result = ryx::test::RunProcess({"/usr/bin/readelf", "-d", RYX_LIBSAFEWIRE}, {});
    ASSERT_EQ(result.status, 0);
    ASSERT_NE(result.out.find("NEEDED"), std::string::npos);
    EXPECT_EQ(result.out.find("libkrb5"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libgssapi"), std::string::npos) << result.out;
    // Its copy of the binding is exported, so the first loaded copy serves all.
    auto symbols = ryx::test::RunProcess({"/usr/bin/nm", "-DC", "--defined-only", RYX_LIBSAFEWIRE}, {});
    EXPECT_NE(symbols.out.find("ryx::security::KerberosAuthenticationAPI::Initialize"), std::string::npos);
    EXPECT_NE(symbols.out.find("ryx::security::KerberosContext::KerberosInitCCache"), std::string::npos);
    EXPECT_EQ(symbols.out.find("ryx::security::KerberosServer::"), std::string::npos);
}

}  // namespace
