// The UCX environment written from the transport settings. Every row runs
// in a process of its own (one test per row) that starts without UCX_
// variables unless the row presets one.
#include "common/rpc/rpc_setter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/log_capture.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

// The process environment, copied whole into the environment of the re-launched child in the
// network namespace test.
extern char **environ;

namespace ryx::common {
namespace {

// These are the four variables the checks read. They are unset before each check so that an
// inherited value cannot pass for one the setter wrote.
const char *const UCX_VARIABLES[] = {"UCX_TLS", "UCX_NET_DEVICES", "UCX_TCP_PORT_RANGE", "UCX_TCP_KEEPINTVL"};
// Env returns this for an unset variable, so an expectation can demand absence, which is not the
// same as a variable set to empty text.
const std::string ABSENT = "<absent>";

// One case of the parameterised test: configuration keys, environment preset, expected variables
// and expected log text.
struct SetterRow {
    std::string name;
    std::map<std::string, std::string> conf;    // "<tree>" stands for the temp device tree
    std::map<std::string, std::string> preset;  // environment before the call
    std::map<std::string, std::string> expect;  // variables checked afterwards
    // Each entry is matched as a substring. Each must be found in a captured line after the line
    // that matched the entry before it.
    std::vector<std::string> lines;             // log lines, in this order
    // Each substring is checked against every captured line, whatever its position.
    std::vector<std::string> absentLines;       // lines that must not appear
};

// Lets gtest print a failing parameter by its name alone instead of dumping the struct's bytes.
void PrintTo(const SetterRow &row, std::ostream *os)
{
    *os << row.name;
}

// Reads a variable as text, mapping an unset one to ABSENT.
std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value == nullptr ? ABSENT : value;
}

// Replaces only the first "<tree>", whose length is 6. With tree "/tmp/t", "<tree>/none/" becomes
// "/tmp/t/none/". Text without the marker comes back unchanged.
std::string Substitute(std::string text, const std::string &tree)
{
    size_t at = text.find("<tree>");
    if (at != std::string::npos) {
        text.replace(at, 6, tree);
    }
    return text;
}

// The table is built once, on the first call. Its names become test names through the
// instantiation below, so each must be a distinct gtest identifier.
const std::vector<SetterRow> &Rows()
{
    // DevicesPathWithoutFinalSlash expects the path to be joined to the device name with no
    // separator, so "<tree>mlx5_0/device/net" fails to open. OverlongFilterIsIgnored builds a
    // filter of 12 + 1013 = 1025 characters; it must resolve nothing and log no "No interfaces"
    // line. TcpOnLoopback shows the TCP defaults 60000-61000 and 60s. RcWritesNoTcpSettings shows
    // that rc writes neither, even when both keys are set.
    static const std::vector<SetterRow> rows = {
        {"ExplicitDevices",
         {{"ryx.quarn.rpc.transport.devices", "mlx5_0:1,mlx5_1:1"},
          {"ryx.quarn.rpc.transport.ipfilter", "127.0.0.1/8"},
          {"ryx.quarn.rpc.transport.protocol", "tcp"}},
         {},
         {{"UCX_NET_DEVICES", "mlx5_0:1,mlx5_1:1"}, {"UCX_TLS", "tcp"}},
         {"rpcNetDevices is mlx5_0:1,mlx5_1:1"},
         {}},
        {"NothingToResolveKeepsPresetDevices",
         {{"ryx.quarn.rpc.transport.protocol", "rc"}},
         {{"UCX_NET_DEVICES", "preset0"}},
         {{"UCX_TLS", "rc"},
          {"UCX_NET_DEVICES", "preset0"},
          {"UCX_TCP_PORT_RANGE", ABSENT},
          {"UCX_TCP_KEEPINTVL", ABSENT}},
         {"rpcNetDevices is empty."},
         {"entry  is not set"}},
        {"TcpOnLoopback",
         {{"ryx.quarn.rpc.transport.protocol", "tcp"}, {"ryx.quarn.rpc.transport.ipfilter", "127.0.0.1/8"}},
         {},
         {{"UCX_TLS", "tcp"},
          {"UCX_NET_DEVICES", "lo"},
          {"UCX_TCP_PORT_RANGE", "60000-61000"},
          {"UCX_TCP_KEEPINTVL", "60s"}},
         {"rpcNetDevices is lo"},
         {}},
        {"TcpEmptyKeepAliveNotWritten",
         {{"ryx.quarn.rpc.transport.protocol", "tcp"}, {"ryx.ucx.tcp.keepintvl", ""}},
         {},
         {{"UCX_TCP_PORT_RANGE", "60000-61000"}, {"UCX_TCP_KEEPINTVL", ABSENT}},
         {"rpcNetDevices is empty."},
         {}},
        {"RcWritesNoTcpSettings",
         {{"ryx.quarn.rpc.transport.protocol", "rc"},
          {"ryx.quarn.rpc.transport.tcp.port.range", "41000-41100"},
          {"ryx.ucx.tcp.keepintvl", "30s"}},
         {},
         {{"UCX_TCP_PORT_RANGE", ABSENT}, {"UCX_TCP_KEEPINTVL", ABSENT}},
         {},
         {}},
        {"RcSelectsTheDeviceOwningTheInterface",
         {{"ryx.quarn.rpc.transport.protocol", "rc"},
          {"ryx.quarn.rpc.transport.ipfilter", "127.0.0.1/8"},
          {"ryx.quarn.rpc.transport.devices.path", "<tree>/"}},
         {},
         {{"UCX_NET_DEVICES", "mlx5_1:1"}},
         {"rpcNetDevices is mlx5_1:1"},
         {}},
        {"DevicesPathWithoutFinalSlash",
         {{"ryx.quarn.rpc.transport.protocol", "rc"},
          {"ryx.quarn.rpc.transport.ipfilter", "127.0.0.1/8"},
          {"ryx.quarn.rpc.transport.devices.path", "<tree>"}},
         {},
         {{"UCX_NET_DEVICES", ABSENT}},
         {"Failed to open :  <tree>mlx5_0/device/net", "rpcNetDevices is empty."},
         {}},
        {"DevicesPathMissing",
         {{"ryx.quarn.rpc.transport.protocol", "rc"},
          {"ryx.quarn.rpc.transport.ipfilter", "127.0.0.1/8"},
          {"ryx.quarn.rpc.transport.devices.path", "<tree>/none/"}},
         {},
         {{"UCX_NET_DEVICES", ABSENT}},
         {"The specified path <tree>/none/ does not exist",
          "failed to open path <tree>/none/ Please check  read permission or existence.", "rpcNetDevices is empty."},
         {}},
        {"OverlongFilterIsIgnored",
         {{"ryx.quarn.rpc.transport.protocol", "tcp"},
          {"ryx.quarn.rpc.transport.ipfilter", "127.0.0.1/8," + std::string(1025 - 12, '1')}},
         {},
         {{"UCX_NET_DEVICES", ABSENT}},
         {"rpcNetDevices is empty."},
         {"No interfaces"}},
        {"FilterWithoutInterfaceTcp",
         {{"ryx.quarn.rpc.transport.protocol", "tcp"}, {"ryx.quarn.rpc.transport.ipfilter", "10.255.255.0/24"}},
         {},
         {{"UCX_NET_DEVICES", ABSENT}},
         {"No interfaces  found for config: ryx.quarn.rpc.transport.ipfilter: 10.255.255.0/24",
          "rpcNetDevices is empty."},
         {}},
        {"FilterWithoutInterfaceRc",
         {{"ryx.quarn.rpc.transport.protocol", "rc"},
          {"ryx.quarn.rpc.transport.ipfilter", "10.255.255.0/24"},
          {"ryx.quarn.rpc.transport.devices.path", "<tree>/"}},
         {},
         {{"UCX_NET_DEVICES", ABSENT}},
         {"No interfaces  found for config: ryx.quarn.rpc.transport.ipfilter: 10.255.255.0/24",
          "rpcNetDevices is empty."},
         {}},
        {"PresetTransportsReplaced",
         {{"ryx.quarn.rpc.transport.protocol", "tcp"}},
         {{"UCX_TLS", "sm"}},
         {{"UCX_TLS", "tcp"}},
         {},
         {}},
    };
    return rows;
}

// The fixture gives each row a fresh temporary device tree and an environment without the four
// variables.
class RpcSetterTest : public ::testing::TestWithParam<SetterRow> {
protected:
    void SetUp() override
    {
        // Clearing first means the preset step and the expectations see only what the row and the
        // setter wrote.
        for (const char *name : UCX_VARIABLES) {
            unsetenv(name);
        }
        namespace fs = std::filesystem;
        // mlx5_0 owns eth7, mlx5_1 owns lo.
        fs::create_directories(mTree.Path() + "/mlx5_0/device/net/eth7");
        fs::create_directories(mTree.Path() + "/mlx5_1/device/net/lo");
    }

    // Its Path() replaces "<tree>" in both the configuration values and the expected log lines.
    ryx::test::TempDir mTree;
};

TEST_P(RpcSetterTest, WritesTheEnvironment)
{
    const SetterRow &row = GetParam();
    // The preset goes in before the call so rows can check what the setter keeps or overwrites;
    // PresetTransportsReplaced does this with UCX_TLS.
    for (const auto &[name, value] : row.preset) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    Ref<Configuration> conf(new Configuration());
    for (const auto &[key, value] : row.conf) {
        conf->Set(key, Substitute(value, mTree.Path()));
    }
    // Created before the call so that every line the setter logs is captured.
    ryx::test::LogCapture log;
    RpcSetter::DefaultSetting(conf);
    for (const auto &[name, value] : row.expect) {
        EXPECT_EQ(Env(name.c_str()), value) << name;
    }
    auto texts = log.Texts();
    // Index in texts where the search for the next expected line starts. With lines {A, B},
    // finding A at 3 sets next to 4, so B must be at 4 or later.
    size_t next = 0;
    for (const auto &line : row.lines) {
        std::string wanted = Substitute(line, mTree.Path());
        // The cast turns the unsigned index into a signed offset for iterator arithmetic.
        auto found = std::find_if(texts.begin() + static_cast<long>(next), texts.end(),
                                  [&](const std::string &t) { return t.find(wanted) != std::string::npos; });
        // ASSERT ends the row at the first missing line, because the later searches would start
        // from the wrong place.
        ASSERT_NE(found, texts.end()) << wanted;
        next = static_cast<size_t>(found - texts.begin()) + 1;
    }
    // Absent lines are checked against the whole capture, not just after the last ordered match.
    for (const auto &line : row.absentLines) {
        for (const auto &text : texts) {
            EXPECT_EQ(text.find(line), std::string::npos) << text;
        }
    }
}

// The name generator reuses each row's name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(Rows, RpcSetterTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<SetterRow> &info) { return info.param.name; });

// "rpcNetDevices is empty." warns only when a filter was set and chose no
// device: with neither key, UCX keeps the environment's devices or chooses.
TEST(RpcSetterFreeTest, EmptyDevicesWarnOnlyWhenAFilterChoseNone)
{
    // Without a filter the empty-devices line is logged at INFO. With a filter that matches no
    // interface it is logged at WARN.
    const struct {
        std::string filter;
        int level;
    } rows[] = {{"", SPDLOG_LEVEL_INFO}, {"10.255.255.0/24", SPDLOG_LEVEL_WARN}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.filter);
        Ref<Configuration> conf(new Configuration());
        conf->Set("ryx.quarn.rpc.transport.protocol", std::string("tcp"));
        // The row with an empty filter leaves the key unset rather than setting it to empty text.
        if (!row.filter.empty()) {
            conf->Set("ryx.quarn.rpc.transport.ipfilter", row.filter);
        }
        ryx::test::LogCapture log;
        RpcSetter::DefaultSetting(conf);
        // Keeps the level of the last matching line. -1 means the line never appeared, which fails
        // both rows.
        int level = -1;
        for (const auto &[lineLevel, text] : log.Lines()) {
            if (text.find("rpcNetDevices is empty.") != std::string::npos) {
                level = lineLevel;
            }
        }
        EXPECT_EQ(level, row.level);
    }
}

TEST(RpcSetterFreeTest, NullConfigurationWritesNothing)
{
    // Unsetting first means ABSENT afterwards shows the setter wrote nothing, not that the
    // variables were never there.
    for (const char *name : UCX_VARIABLES) {
        unsetenv(name);
    }
    ryx::test::LogCapture log;
    // A default Ref holds no Configuration.
    RpcSetter::DefaultSetting(Ref<Configuration>());
    EXPECT_TRUE(log.HasLineEndingWith("Param mConf is nullptr."));
    for (const char *name : UCX_VARIABLES) {
        EXPECT_EQ(Env(name), ABSENT) << name;
    }
}

TEST(RpcSetterFreeTest, WithoutJvmTheSignalHandlersStay)
{
    // Zero-initialised so that the two records compare only what sigaction filled in.
    struct sigaction before {};
    struct sigaction after {};
    // With a null new action, sigaction only reads the current SIGSEGV handler.
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);
    Ref<Configuration> conf(new Configuration());
    conf->Set("ryx.quarn.rpc.transport.protocol", std::string("tcp"));
    RpcSetter::DefaultSetting(conf);
    // No JVM is loaded in this process, so ReleaseJvmSignals must return 0 and leave the handler
    // recorded before the call in place.
    EXPECT_EQ(RpcSetter::ReleaseJvmSignals(), 0);
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
    // Compared as void pointers because the handler field is a function pointer.
    EXPECT_EQ(reinterpret_cast<void *>(before.sa_sigaction), reinterpret_cast<void *>(after.sa_sigaction));
}

TEST(RpcSetterFreeTest, JoinVectorsAndSelectDevices)
{
    std::string text;
    // JoinVectors appends, putting the separator between items and between the existing text and
    // new items: "a,b" then "c" gives "a,b,c".
    RpcSetter::JoinVectors(text, {"a", "b"}, ",");
    RpcSetter::JoinVectors(text, {"c"}, ",");
    EXPECT_EQ(text, "a,b,c");
    std::vector<std::string> selected;
    // SelectDevices appends "<device>:1" when the interface is in the list. eth0 and eth1 both
    // match, so the duplicate is kept. "ETH0" differs in case and adds nothing.
    RpcSetter::SelectDevices("eth0", "mlx5_0", {"eth0", "eth1"}, selected);
    RpcSetter::SelectDevices("eth1", "mlx5_0", {"eth0", "eth1"}, selected);
    RpcSetter::SelectDevices("ETH0", "mlx5_0", {"eth0"}, selected);
    EXPECT_EQ(selected, (std::vector<std::string>{"mlx5_0:1", "mlx5_0:1"}));
}

// Runs in a private network namespace holding a veth pair whose ends carry
// 10.9.8.7/24 and 10.9.9.7/24, so the interfaces on the filter are known.
TEST(RpcSetterFreeTest, TwoInterfacesOnTheFilterInAPrivateNamespace)
{
    // The marker is unset in the parent run. The parent probes, re-launches this binary inside a
    // new network namespace and reports the child's result.
    if (getenv("RYX_NETNS_CHILD") == nullptr) {
        // If unshare -n cannot create a namespace here, the test is skipped instead of failing.
        if (ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
            GTEST_SKIP() << "network namespaces are refused here (unshare -n failed)";
        }
        // readlink writes no terminating NUL. The zeroed buffer and the size minus one keep the
        // path terminated.
        char self[4096] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        // The marker goes first, then the whole inherited environment, so the child takes the
        // other branch.
        std::vector<std::string> env{"RYX_NETNS_CHILD=1"};
        for (char **entry = environ; *entry != nullptr; ++entry) {
            env.emplace_back(*entry);
        }
        auto run =
            ryx::test::RunProcess({"/usr/bin/unshare", "-n", self,
                                   "--gtest_filter=RpcSetterFreeTest.TwoInterfacesOnTheFilterInAPrivateNamespace"},
                                  env);
        EXPECT_EQ(run.status, 0) << run.out;
        // Status 0 alone would also follow a filter matching nothing or a skipped child. The
        // PASSED line proves this test ran and passed.
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        return;
    }
    // Runs only in the child, inside its own namespace. PATH is set so ip is found, lo is brought
    // up, and each end of the veth pair gets its address.
    ASSERT_EQ(system("PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up && "
                     "ip link add ryxv0 type veth peer name ryxv1 && ip addr add 10.9.8.7/24 dev ryxv0 && "
                     "ip addr add 10.9.9.7/24 dev ryxv1 && ip link set ryxv0 up && ip link set ryxv1 up"),
              0);
    ryx::test::TempDir tree;
    // Both veth ends sit under the one device mlx5_0.
    std::filesystem::create_directories(tree.Path() + "/mlx5_0/device/net/ryxv0");
    std::filesystem::create_directories(tree.Path() + "/mlx5_0/device/net/ryxv1");
    Ref<Configuration> conf(new Configuration());
    conf->Set("ryx.quarn.rpc.transport.ipfilter", std::string("10.9.8.0/24,10.9.9.0/24"));
    conf->Set("ryx.quarn.rpc.transport.devices.path", tree.Path() + "/");

    // Both interfaces belong to one RDMA device: it is selected twice.
    conf->Set("ryx.quarn.rpc.transport.protocol", std::string("rc"));
    RpcSetter::DefaultSetting(conf);
    EXPECT_EQ(Env("UCX_NET_DEVICES"), "mlx5_0:1,mlx5_0:1");

    // The same configuration is reused with only the protocol changed; tcp writes interface names
    // instead of RDMA devices.
    conf->Set("ryx.quarn.rpc.transport.protocol", std::string("tcp"));
    RpcSetter::DefaultSetting(conf);
    std::vector<std::string> names;
    // Splits the comma list. The names are then sorted because the test does not fix their order.
    std::istringstream list(Env("UCX_NET_DEVICES"));
    for (std::string name; std::getline(list, name, ',');) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ryxv0", "ryxv1"}));
}

}  // namespace
}  // namespace ryx::common
