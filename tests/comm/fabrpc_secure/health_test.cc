// The health monitor against the scripted verbs library (see
// support/fake_ibverbs.c), first on LD_LIBRARY_PATH for this binary.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "comm/fabrpc_lib/netstack/health/health.h"
#include "support/log_capture.h"

namespace ryx::rpc {
namespace {

class Env {
public:
    // Saves the variable's current value, then sets it, or removes it when value is null. The
    // destructor puts the old state back.
    Env(const char *name, const char *value) : mName(name)
    {
        const char *old = getenv(name);
        mHad = old != nullptr;
        if (mHad) {
            mOld = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Env()
    {
        if (mHad) {
            setenv(mName.c_str(), mOld.c_str(), 1);
        } else {
            unsetenv(mName.c_str());
        }
    }

private:
    std::string mName;
    std::string mOld;
    bool mHad = false;
};

// The fake's controls, reached through the copy the monitor loaded.
struct FakeVerbs {
    FakeVerbs() : mHandle(dlopen("libibverbs.so", RTLD_NOW))
    {
        if (mHandle != nullptr) {
            mOpenCount = reinterpret_cast<int (*)(const char *)>(dlsym(mHandle, "fake_ibv_open_count"));
            mPush = reinterpret_cast<int (*)(const char *, int, int)>(dlsym(mHandle, "fake_ibv_push_event"));
            mSetGids = reinterpret_cast<void (*)(const char *, int)>(dlsym(mHandle, "fake_ibv_set_valid_gids"));
        }
    }
    ~FakeVerbs()
    {
        if (mHandle != nullptr) {
            dlclose(mHandle);
        }
    }
    // False when any control symbol is missing, for example when the real verbs library was loaded
    // instead of the fake.
    bool Ok() const { return mOpenCount != nullptr && mPush != nullptr && mSetGids != nullptr; }

    void *mHandle;
    int (*mOpenCount)(const char *) = nullptr;
    int (*mPush)(const char *, int, int) = nullptr;
    void (*mSetGids)(const char *, int) = nullptr;
};

template <typename F>
bool WaitFor(F cond)
{
    // Polls every 10 ms for up to 300 rounds (about 3 seconds) and returns true at the first
    // success.
    for (int i = 0; i < 300; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Event types passed to the fake's push control.
constexpr int DEVICE_FATAL = 8;
constexpr int PORT_ACTIVE = 9;
constexpr int PORT_ERROR = 10;
constexpr int GID_CHANGE = 18;

TEST(HealthMonitor, TcpOnlyDisablesTheCheck)
{
    Env tls("UCX_TLS", "tcp");
    test::LogCapture capture;
    Health health;
    // With UCX_TLS set to tcp only, Start returns false, but the net still reads as active with
    // version 0.
    EXPECT_FALSE(health.Start());
    EXPECT_TRUE(health.GetIBCheck().NetActive());
    EXPECT_EQ(health.GetIBCheck().GetVersion(), 0u);
    EXPECT_TRUE(capture.HasLineEndingWith("UCX_TLS don't enable RC transport"));
    // A failed start is not retried.
    EXPECT_FALSE(health.Start());
}

TEST(HealthMonitor, KeepsOnlyDevicesWithThreeValidGids)
{
    FakeVerbs fake;
    ASSERT_TRUE(fake.Ok()) << "fake verbs library not first on LD_LIBRARY_PATH";
    // Both variables are removed so that every device is considered.
    Env tls("UCX_TLS", nullptr);
    Env devices("UCX_NET_DEVICES", nullptr);
    test::LogCapture capture;
    Health health;
    // A second Start after a successful one also returns true.
    ASSERT_TRUE(health.Start());
    EXPECT_TRUE(health.Start());
    // fake0 is reported unavailable while fake1 is not, and the net stays active.
    EXPECT_TRUE(
        capture.HasLineEndingWith("RDMA Network device fake0 not available, please check show_gids or ibstat."));
    EXPECT_FALSE(
        capture.HasLineEndingWith("RDMA Network device fake1 not available, please check show_gids or ibstat."));
    EXPECT_TRUE(health.GetIBCheck().NetActive());
    health.Stop();
}

TEST(HealthMonitor, NamedDeviceIsTheOnlyOneOpened)
{
    FakeVerbs fake;
    ASSERT_TRUE(fake.Ok());
    Env tls("UCX_TLS", "rc,tcp");
    // Counts are compared with the values from before, because earlier tests opened devices too.
    int before0 = fake.mOpenCount("fake0");
    int before1 = fake.mOpenCount("fake1");
    {
        // Scoped so the device list is restored once the monitor is stopped.
        Env devices("UCX_NET_DEVICES", "fake1:1");
        Health health;
        ASSERT_TRUE(health.Start());
        health.Stop();
    }
    EXPECT_EQ(fake.mOpenCount("fake0"), before0);
    EXPECT_EQ(fake.mOpenCount("fake1"), before1 + 1);
}

TEST(HealthMonitor, EventsMoveFlagsAndVersion)
{
    FakeVerbs fake;
    ASSERT_TRUE(fake.Ok());
    Env tls("UCX_TLS", nullptr);
    Env devices("UCX_NET_DEVICES", "fake1:1");
    Health health;
    ASSERT_TRUE(health.Start());
    IBCheck &check = health.GetIBCheck();
    // Expected trace: port error makes the net inactive; port active makes it active at version 1;
    // device fatal makes it inactive; port active alone brings version 2 but stays inactive. Two
    // valid GIDs give version 3, still inactive; three give version 4 and active.
    ASSERT_EQ(fake.mPush("fake1", PORT_ERROR, 1), 0);
    EXPECT_TRUE(WaitFor([&]() { return !check.NetActive(); }));
    ASSERT_EQ(fake.mPush("fake1", PORT_ACTIVE, 1), 0);
    EXPECT_TRUE(WaitFor([&]() { return check.NetActive(); }));
    EXPECT_EQ(check.GetVersion(), 1u);
    ASSERT_EQ(fake.mPush("fake1", DEVICE_FATAL, 1), 0);
    EXPECT_TRUE(WaitFor([&]() { return !check.NetActive(); }));
    // Back only when both the link and a usable GID table are reported.
    ASSERT_EQ(fake.mPush("fake1", PORT_ACTIVE, 1), 0);
    EXPECT_TRUE(WaitFor([&]() { return check.GetVersion() == 2u; }));
    EXPECT_FALSE(check.NetActive());
    fake.mSetGids("fake1", 2);
    ASSERT_EQ(fake.mPush("fake1", GID_CHANGE, 1), 0);
    EXPECT_TRUE(WaitFor([&]() { return check.GetVersion() == 3u; }));
    EXPECT_FALSE(check.NetActive());
    fake.mSetGids("fake1", 3);
    ASSERT_EQ(fake.mPush("fake1", GID_CHANGE, 1), 0);
    EXPECT_TRUE(WaitFor([&]() { return check.NetActive(); }));
    EXPECT_EQ(check.GetVersion(), 4u);
    health.Stop();
    // The flags and the version outlive Stop; the daemon's add is seen as is.
    check.mVersion.fetch_add(1);
    EXPECT_EQ(check.GetVersion(), 5u);
}

}  // namespace
}  // namespace ryx::rpc
