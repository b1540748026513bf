/*
 * Tests the typed configuration registry: loading a file through FromFile, strict conversion of
 * each value type, typed getters, Validate's groups, the two dump formats, the GetInstance
 * singleton and MergeConfig. The ALL_KEYS table gives every key in the defaults dump a valid
 * non-default value. It drives the load-everything test and the key-set check, so each newly
 * registered key needs a row. Configuration::gInstance is the state shared between tests. The
 * fixture clears it before and after each test, and the singleton tests rely on starting with
 * none.
 */
#include "common/util/configuration.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/temp_dir.h"
#include "conf_test_util.h"
#include "support/fresh_process.h"

using ryx::common::Configuration;
using ryx::common::Ref;
using ryx::test::ScopedEnv;
using ryx::test::WriteFile;

namespace {

// Every key with a valid value that differs from its default. Type letters
// as in the dump: i int, l long, s string, b bool.
struct KeyRow {
    const char *key;
    // Selects the getter in ValueOf: i for int, l for long, b for bool, anything else for string.
    char type;
    const char *text;      // as written in the file
    const char *expected;  // "${RYX_HOME}" stands for the test's home
};

// The key set must match the defaults dump exactly, and each expected value must differ from its
// default; both are checked below. Bool rows write "false" and expect "0" because ValueOf renders
// bools as 1 or 0, and these keys default to true.
const KeyRow ALL_KEYS[] = {
    {"ryx.log.dir", 's', "${RYX_HOME}/mylogs/", "${RYX_HOME}/mylogs/"},
    {"ryx.workers.dir", 's', "${RYX_HOME}/conf/workers", "${RYX_HOME}/conf/workers"},
    {"ryx.log.level", 's', "DEBUG", "DEBUG"},
    {"ryx.log.fileSize", 'i', "15", "15"},
    {"ryx.log.rotation.file.num", 'i', "12", "12"},
    {"ryx.kv.levelDB.path", 's', "${RYX_HOME}/db", "${RYX_HOME}/db"},
    {"ryx.kv.levelDB.write_buffer_size", 'i', "8388608", "8388608"},
    {"ryx.kv.levelDB.max_file_size", 'i', "4194304", "4194304"},
    {"ryx.zookeeper.server.url", 's', "127.0.0.1:2181", "127.0.0.1:2181"},
    {"ryx.zookeeper.connect.timeout", 'i', "45", "45"},
    {"ryx.zookeeper.session.timeout", 'i', "40000", "40000"},
    {"ryx.ucx.tcp.keepintvl", 's', "30s", "30s"},
    {"ryx.quarn.enabled", 'b', "false", "0"},
    {"ryx.quarn.rpc.shuffle_server.port", 'i', "4891", "4891"},
    {"ryx.quarn.rpc.shuffle_meta.port", 'i', "4892", "4892"},
    {"ryx.quarn.rpc.manager.port", 'i', "4899", "4899"},
    {"ryx.quarn.server.max_local_blob_capacity", 'l', "34359738368", "34359738368"},
    {"ryx.quarn.meta.node_lists", 's', "10.0.0.1,10.0.0.2", "10.0.0.1,10.0.0.2"},
    {"ryx.quarn.server.aggregator.core.thread.num", 'i', "8", "8"},
    {"ryx.quarn.server.swap.threshold.higher_watermark", 'i', "70", "70"},
    {"ryx.quarn.server.swap.threshold.lower_watermark", 'i', "30", "30"},
    {"ryx.quarn.server.swap.path", 's', "${RYX_HOME}/swap", "${RYX_HOME}/swap"},
    {"ryx.quarn.server.swap.threshold.free_water_mater", 'i', "90", "90"},
    {"ryx.quarn.rpc.transport.protocol", 's', "tcp", "tcp"},
    {"ryx.quarn.rpc.transport.devices", 's', "mlx5_0:1", "mlx5_0:1"},
    {"ryx.quarn.rpc.transport.devices.path", 's', "/sys/class/net/", "/sys/class/net/"},
    {"ryx.quarn.rpc.transport.tcp.port.range", 's', "50000-51000", "50000-51000"},
    {"ryx.quarn.rpc.transport.ipfilter", 's', "10.9.8.0/24", "10.9.8.0/24"},
    {"ryx.quarn.shuffle.profile.level", 'i', "2", "2"},
    {"ryx.quarn.rpc.shuffle_meta.worker.thread.group", 's', "2,4,4", "2,4,4"},
    {"ryx.quarn.rpc.shuffle_meta.worker.thread.cpuset", 's', "0-7", "0-7"},
    {"ryx.quarn.rpc.shuffle_meta.eventMgr.thread.cpuset", 's', "8-9", "8-9"},
    {"ryx.quarn.rpc.shuffle_server.timeout", 'l', "300001", "300001"},
    {"ryx.quarn.rpc.shuffle_meta.timeout", 'l', "240001", "240001"},
    {"ryx.quarn.rpc.client.auth.timeout", 'l', "90000", "90000"},
    {"ryx.quarn.rpc.local_blob.get.timeout", 'l', "150001", "150001"},
    {"ryx.quarn.rpc.local_blob.commit.timeout", 'l', "150002", "150002"},
    {"ryx.quarn.rpc.enableAuthentication", 'b', "false", "0"},
    {"ryx.quarn.rpc.enableAuthorization", 'b', "false", "0"},
    {"ryx.quarn.rpc.enableTLS", 'b', "false", "0"},
    {"ryx.zookeeper.security.enable", 'b', "false", "0"},
    {"ryx.zookeeper.security.isKeytabEncrypt", 'b', "false", "0"},
    {"ryx.quarn.rpc.openssl.path", 's', "/usr/lib/libssl.so.3", "/usr/lib/libssl.so.3"},
    {"ryx.quarn.rpc.crypto.path", 's', "/usr/lib/libcrypto.so.3", "/usr/lib/libcrypto.so.3"},
    {"ryx.zookeeper.security.certs", 's', "${RYX_HOME}/zk/certs", "${RYX_HOME}/zk/certs"},
    {"ryx.zookeeper.sdk.security.certs", 's', "${RYX_HOME}/zk/sdkcerts", "${RYX_HOME}/zk/sdkcerts"},
    {"ryx.quarn.rpc.tls.key.encrypted", 's', "true", "true"},
    {"ryx.quarn.rpc.tls.ca.cert.path", 's', "/p/ca.pem", "/p/ca.pem"},
    {"ryx.quarn.rpc.tls.sdk.ca.cert.path", 's', "/p/sdkca.pem", "/p/sdkca.pem"},
    {"ryx.quarn.rpc.tls.cert.path", 's', "/p/cert.pem", "/p/cert.pem"},
    {"ryx.quarn.rpc.tls.key.path", 's', "/p/key.pem", "/p/key.pem"},
    {"ryx.quarn.rpc.tls.key.pass.path", 's', "/p/pass", "/p/pass"},
    {"ryx.quarn.rpc.tls.crl.path", 's', "/p/crl.pem", "/p/crl.pem"},
    {"ryx.quarn.rpc.tls.sdk.crl.path", 's', "/p/sdkcrl.pem", "/p/sdkcrl.pem"},
    {"ryx.daemon.certWatch.period", 'i', "3600", "3600"},
    {"ryx.daemon.certWatch.lead", 'i', "30", "30"},
    {"ryx.quarn.vyq.ksf.primary.path", 's', "/k/p", "/k/p"},
    {"ryx.quarn.vyq.ksf.standby.path", 's', "/k/s", "/k/s"},
    {"ryx.quarn.vyq.ksf.backup.path", 's', "/k/b", "/k/b"},
    {"ryx.quarn.sdk.vyq.ksf.primary.path", 's', "/k/sp", "/k/sp"},
    {"ryx.quarn.sdk.vyq.ksf.standby.path", 's', "/k/ss", "/k/ss"},
    {"ryx.quarn.sdk.vyq.ksf.backup.path", 's', "/k/sb", "/k/sb"},
    {"ryx.quarn.rpc.auth.type", 's', "kerberos", "kerberos"},
    {"ryx.quarn.rpc.auth.kerb.server.keytab", 's', "/k/server.keytab", "/k/server.keytab"},
    {"ryx.quarn.rpc.auth.kerb.client.keytab", 's', "/k/client.keytab", "/k/client.keytab"},
    {"ryx.quarn.rpc.auth.kerb.keytab.encrypted", 's', "false", "false"},
    {"ryx.quarn.rpc.auth.domain", 's', "EXAMPLE.ORG", "EXAMPLE.ORG"},
    {"ryx.quarn.rpc.auth.server.principle.name", 's', "ryxd", "ryxd"},
    {"ryx.quarn.rpc.auth.client.principle.name", 's', "client", "client"},
    {"ryx.quarn.rpc.auth.meta.principle.mapping", 's', "10.0.0.1:hostA", "10.0.0.1:hostA"},
    {"ryx.quarn.rpc.author.file.path", 's', "/k/whitelist", "/k/whitelist"},
    {"ryx.quarn.rpc.author.type", 's', "whitelist", "whitelist"},
    {"ryx.quarn.rpc.author.file.encrypted", 's', "false", "false"},
    {"ryx.zookeeper.security.principle.name", 's', "zookeeper", "zookeeper"},
    {"ryx.zookeeper.security.principle.hostname", 's', "zkhost", "zkhost"},
    {"ryx.zookeeper.security.strategy", 's', "GSSAPI", "GSSAPI"},
    {"ryx.zookeeper.sdk.security.client.principle", 's', "sdkzk", "sdkzk"},
    {"ryx.zookeeper.sdk.security.client.keytab", 's', "/k/sdkzk.keytab", "/k/sdkzk.keytab"},
    {"ryx.zookeeper.security.client.principle", 's', "zkclient", "zkclient"},
    {"ryx.zookeeper.security.client.keytab", 's', "/k/zk.keytab", "/k/zk.keytab"},
    {"ryx.quarn.server.data.isolation", 'b', "false", "0"},
    {"ryx.quarn.broadcast.bt.percent", 'i', "25", "25"},
    {"ryx.quarn.broadcast.variable.create.timeout", 'l', "-1", "-1"},
    {"ryx.quarn.broadcast.variable.fetch.timeout", 'l', "700000", "700000"},
    {"ryx.tuning.enabled", 'b', "false", "0"},
    {"ryx.tuning.history.persist.type", 's', "kv", "kv"},
    {"ryx.tuning.history.persist.path", 's', "${RYX_HOME}/hist", "${RYX_HOME}/hist"},
    {"ryx.tuning.history.file.max.number", 'i', "3", "3"},
    {"ryx.tuning.history.file.read.number", 'i', "1", "1"},
    {"ryx.tuning.rpc.server.port", 'i', "3999", "3999"},
    {"ryx.tuning.rpc.timeout", 'l', "7000", "7000"},
};

// Replaces only the first occurrence, which is enough because each ${RYX_HOME} row has one. Text
// without the pattern comes back unchanged.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    size_t pos = text.find(from);
    return pos == std::string::npos ? text : text.replace(pos, from.size(), to);
}

std::string ValueOf(Configuration &conf, const KeyRow &row)
{
    switch (row.type) {
        case 'i':
            return std::to_string(conf.GetInt(row.key, -99));
        case 'l':
            return std::to_string(conf.GetLong(row.key, -99));
        case 'b':
            return conf.GetBool(row.key, true) ? "1" : "0";
        default:
            return conf.GetString(row.key, "<none>");
    }
}

// Splits on newlines. A final line without a newline is kept, and a trailing newline adds no empty
// line.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

class ConfigurationTest : public testing::Test {
protected:
    // Clearing the singleton here and in TearDown keeps one test's loaded instance from reaching
    // another.
    void SetUp() override { Configuration::gInstance = Ref<Configuration>(); }
    void TearDown() override { Configuration::gInstance = Ref<Configuration>(); }

    // Loads content through FromFile; returns the registry and what was
    // printed.
    Ref<Configuration> Load(const std::string &content, std::string *out = nullptr)
    {
        // Every call overwrites the same file.
        std::string path = mDir / "ryx.conf";
        WriteFile(path, content);
        // FromFile reports load errors on standard output, so output is captured for comparison.
        testing::internal::CaptureStdout();
        Ref<Configuration> conf = Configuration::FromFile(path);
        std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = printed;
        }
        return conf;
    }

    ryx::test::TempDir mDir;
};

TEST_F(ConfigurationTest, EmptyOrCommentOnlyFileGivesTheDefaults)
{
    Configuration defaults;
    const std::string expected = defaults.DumpStr();
    // An empty file and a comment-only file, with blank lines and indented comments, must both
    // load as the defaults.
    for (const std::string content : {"", "# nothing here\n   # indented\n\n"}) {
        Ref<Configuration> conf = Load(content);
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf->DumpStr(), expected);
    }
    std::vector<std::string> lines = Lines(expected);
    // One header line plus one line per registered key.
    ASSERT_EQ(lines.size(), 92u);
    EXPECT_EQ(lines[0], "Configuration Dump:");
    std::set<std::string> keys;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Skips the "x] " type prefix and cuts at " = ", so "i] ryx.log.fileSize = 10" gives
        // "ryx.log.fileSize".
        keys.insert(lines[i].substr(3, lines[i].find(" = ") - 3));
    }
    std::set<std::string> tableKeys;
    for (const auto &row : ALL_KEYS) {
        tableKeys.insert(row.key);
    }
    EXPECT_EQ(keys, tableKeys);
    const std::set<std::string> lineSet(lines.begin(), lines.end());
    // DumpStr shows bools as 1 and an empty string as nothing after "= ".
    for (const char *line :
         {"b] ryx.quarn.enabled = 1", "l] ryx.tuning.rpc.timeout = 5000", "i] ryx.quarn.rpc.shuffle_server.port = 3891",
          "s] ryx.log.dir = ${RYX_HOME}/logs/", "l] ryx.quarn.server.max_local_blob_capacity = 25769803776",
          "s] ryx.zookeeper.server.url = "}) {
        EXPECT_EQ(lineSet.count(line), 1u) << line;
    }

    testing::internal::CaptureStdout();
    // Dump prints to standard output and shows bools as true, unlike DumpStr. It keeps the same
    // order and line count.
    defaults.Dump();
    std::string dumped = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dumped.rfind("Configuration Dump:\ni] ", 0), 0u);
    EXPECT_NE(dumped.find("\nb] ryx.quarn.enabled = true\n"), std::string::npos);
    // Pins the order: isKeytabEncrypt is followed by a long key.
    EXPECT_NE(dumped.find("\nb] ryx.zookeeper.security.isKeytabEncrypt = true\nl] "), std::string::npos);
    EXPECT_EQ(Lines(dumped).size(), 92u);
}

TEST_F(ConfigurationTest, EveryKeyTakesTheFileValue)
{
    std::string home = mDir.Path();
    // Sets RYX_HOME for this test and restores it afterwards. Where the file wrote ${RYX_HOME},
    // the loaded values must carry the home path.
    ScopedEnv env("RYX_HOME", home);
    std::string content;
    for (const auto &row : ALL_KEYS) {
        content += std::string(row.key) + " = " + row.text + "\n";
    }
    std::string printed;
    Ref<Configuration> conf = Load(content, &printed);
    ASSERT_NE(conf, nullptr) << printed;
    // A fully valid file prints nothing.
    EXPECT_EQ(printed, "");
    Configuration defaults;
    for (const auto &row : ALL_KEYS) {
        std::string expected = Replace(row.expected, "${RYX_HOME}", home);
        EXPECT_EQ(ValueOf(*conf, row), expected) << row.key;
        // Guards the table: a value equal to its default would pass even if the load ignored that
        // key.
        EXPECT_NE(ValueOf(defaults, row), expected) << row.key << " has its default in the table";
    }
    EXPECT_EQ(Lines(conf->DumpStr()).size(), 92u);
    // With every group on, the full table passes validation.
    EXPECT_EQ(conf->Validate(true, true, true, true), std::vector<std::string>());
}

TEST_F(ConfigurationTest, GettersReadOnlyTheirOwnType)
{
    Configuration conf;
    // Getters are typed. ryx.log.level is a string, so GetInt returns the given default 7.
    EXPECT_EQ(conf.GetInt("ryx.log.level", 7), 7);
    EXPECT_EQ(conf.GetString("ryx.log.fileSize", "d"), "d");
    EXPECT_EQ(conf.GetLong("ryx.tuning.rpc.timeout", 1), 5000);
    // A long key is not read by GetInt either.
    EXPECT_EQ(conf.GetInt("ryx.tuning.rpc.timeout", 1), 1);
    // Set stores an unregistered key that GetString can read. The key still has no type, so
    // SetWithTypeAutoConvert refuses it and prints the message.
    conf.Set("not.registered", "v");
    EXPECT_EQ(conf.GetString("not.registered", ""), "v");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(conf.SetWithTypeAutoConvert("not.registered", "w"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<not.registered>, it was not validate configure type.\n");
}

TEST_F(ConfigurationTest, ValidateReportsGroupByGroup)
{
    Configuration conf;
    const std::vector<std::string> general = {
        "Invalid value for <ryx.quarn.meta.node_lists>, it should not be empty",
        "Invalid value for <ryx.quarn.server.swap.path>, it should not be empty",
        "Invalid value for <ryx.zookeeper.server.url>, it should not be empty",
    };
    // The general group is always checked, and the defaults fail it on three empty keys.
    EXPECT_EQ(conf.Validate(false, false, false, false), general);

    std::vector<std::string> all = conf.Validate(true, true, true, true);
    // 53 = 16 + 14 + 11 + 9 + 3, reported in that group order.
    ASSERT_EQ(all.size(), 53u);
    // authentication 16, TLS 14, authorization 11, ZooKeeper 9, general 3
    EXPECT_EQ(all[0], "Invalid value for <ryx.quarn.rpc.auth.client.principle.name>, it should not be empty");
    // Index 15 ends the authentication group and 16 starts TLS. Then 30 = 16 + 14 starts
    // authorization, and 41 = 30 + 11 starts ZooKeeper.
    EXPECT_EQ(all[15], "Invalid value for <ryx.quarn.vyq.ksf.standby.path>, it should not be empty");
    EXPECT_EQ(all[16], "Invalid value for <ryx.quarn.rpc.crypto.path>, it should not be empty");
    EXPECT_EQ(all[30], "Invalid value for <ryx.quarn.rpc.author.file.encrypted>, it should not be empty");
    EXPECT_EQ(all[41], "Invalid value for <ryx.zookeeper.sdk.security.certs>, it should not be empty");
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), general);
    // The first flag alone adds authentication: 16 + 3 = 19. The last flag alone adds ZooKeeper: 9
    // + 3 = 12.
    EXPECT_EQ(conf.Validate(true, false, false, false).size(), 19u);
    EXPECT_EQ(conf.Validate(false, false, false, true).size(), 12u);

    // A lead of 6 is below 7. Each of the first three groups reports it once, while the general
    // and ZooKeeper checks do not, so all three together report it three times.
    const std::string lead = "Invalid value for <ryx.daemon.certWatch.lead>, it should be between 7-180";
    conf.Set("ryx.daemon.certWatch.lead", 6);
    auto has = [](const std::vector<std::string> &list, const std::string &text) {
        return std::count(list.begin(), list.end(), text);
    };
    EXPECT_EQ(has(conf.Validate(false, false, false, false), lead), 0);
    EXPECT_EQ(has(conf.Validate(false, false, false, true), lead), 0);
    EXPECT_EQ(has(conf.Validate(true, false, false, false), lead), 1);
    EXPECT_EQ(has(conf.Validate(false, true, false, false), lead), 1);
    EXPECT_EQ(has(conf.Validate(false, false, true, false), lead), 1);
    EXPECT_EQ(has(conf.Validate(true, true, true, false), lead), 3);

    // Lower bounds on long keys. The blob capacity must be at least 25769803776 and the create
    // timeout at least -1, while ryx.tuning.rpc.timeout accepts -5.
    struct {
        const char *key;
        int64_t value;
        const char *error;  // "" when accepted
    } longs[] = {
        {"ryx.quarn.server.max_local_blob_capacity", 25769803775LL,
         "Invalid value for <ryx.quarn.server.max_local_blob_capacity>, it should be >= 25769803776"},
        {"ryx.quarn.broadcast.variable.create.timeout", -1, ""},
        {"ryx.quarn.broadcast.variable.create.timeout", -2,
         "Invalid value for <ryx.quarn.broadcast.variable.create.timeout>, it should be >= -1"},
        {"ryx.tuning.rpc.timeout", -5, ""},
    };
    for (const auto &c : longs) {
        Configuration fresh;
        fresh.Set(c.key, c.value);
        std::vector<std::string> errors = fresh.Validate(false, false, false, false);
        std::vector<std::string> expected = general;
        if (c.error[0] != '\0') {
            // Errors come in key order. The new error goes first when its key sorts before
            // "ryx.quarn.meta", otherwise after node_lists. For example, max_local_blob_capacity
            // lands at index 1, before server.swap.path.
            expected.insert(expected.begin() + (std::string(c.key) < "ryx.quarn.meta" ? 0 : 1), c.error);
        }
        EXPECT_EQ(errors, expected) << c.key << " " << c.value;
    }
}

TEST_F(ConfigurationTest, BadValuesFailTheWholeLoadWithTheirText)
{
    const std::string port = "ryx.quarn.rpc.shuffle_server.port";
    // Each rejected value prints one line of this form and makes FromFile return null, even when
    // other lines are valid.
    const std::string intText = ">, it was empty or in wrong type, it should be a int number.\n";
    const std::string boolText = ">, it was empty or in wrong type, it should be true or false.\n";
    struct {
        std::string content;
        std::string printed;
    } cases[] = {
        {"ryx.log.dir = /x\nno.such.key = 1\n", "<no.such.key>, it was not validate configure type.\n"},
        {port + " = 3891x\n", "<" + port + intText},
        {port + " = 4294971189\n", "<" + port + intText},  // 2^32 + 3893
        {port + " = -2147483649\n", "<" + port + intText},
        {port + " = 00\n", "<" + port + intText},
        {port + " = +0\n", "<" + port + intText},
        {port + " = -0\n", "<" + port + intText},
        {port + " =\n", "<" + port + intText},
        {"ryx.log.fileSize = 30\r\n", "<ryx.log.fileSize" + intText},
        {"ryx.tuning.rpc.timeout = 12a\n",
         "<ryx.tuning.rpc.timeout>, it was empty or in wrong type, it should be a "
         "long number.\n"},
        {"ryx.quarn.rpc.enableTLS = True\n", "<ryx.quarn.rpc.enableTLS" + boolText},
        {"ryx.quarn.rpc.enableTLS = 1\n", "<ryx.quarn.rpc.enableTLS" + boolText},
        {"ryx.quarn.rpc.enableTLS = yes\n", "<ryx.quarn.rpc.enableTLS" + boolText},
        {"ryx.quarn.rpc.enableTLS =\n", "<ryx.quarn.rpc.enableTLS" + boolText},
    };
    // Refused int texts include trailing characters, values outside 32 bits, leading zeros, signed
    // zeros, an empty value and a trailing carriage return. An unknown key fails the load too.
    for (const auto &c : cases) {
        std::string printed;
        EXPECT_EQ(Load(c.content, &printed), nullptr) << c.content;
        EXPECT_EQ(printed, c.printed) << c.content;
    }

    struct {
        std::string content;
        std::string key;
        int32_t value;
    } accepted[] = {
        {port + " = 0\n", port, 0},
        {port + " = 2147483647\n", port, 2147483647},
        {"ryx.log.fileSize = -2147483648\n", "ryx.log.fileSize", INT32_MIN},
    };
    // The int limits 0, INT32_MAX and INT32_MIN load exactly.
    for (const auto &c : accepted) {
        Ref<Configuration> conf = Load(c.content);
        ASSERT_NE(conf, nullptr) << c.content;
        EXPECT_EQ(conf->GetInt(c.key, 1), c.value);
    }
    // Only "false" reads as false. " true" and "trueish" load and read as true, while True, 1, yes
    // and an empty value are refused above.
    for (const char *text : {"true", "false", " true", "trueish"}) {
        Ref<Configuration> conf = Load(std::string("ryx.quarn.rpc.enableTLS = ") + text + "\n");
        ASSERT_NE(conf, nullptr) << text;
        EXPECT_EQ(conf->GetBool("ryx.quarn.rpc.enableTLS", false), std::string(text) != "false") << text;
    }
}

TEST_F(ConfigurationTest, UnreadableFilesFailSilently)
{
    // A 4096-character name, a missing file and a missing directory each give null and print
    // nothing.
    for (const std::string &path : {std::string(4096, 'a'), mDir / "missing.conf", mDir / "no/such/dir.conf"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Configuration::FromFile(path), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// A directory, a device, a FIFO or an endless line is not a configuration:
// each fails the load with a line naming it, never loads as the defaults.
TEST_F(ConfigurationTest, OnlyARegularFileOfBoundedLinesLoads)
{
    std::string fifo = mDir / "fifo.conf";
    // The FIFO must be refused as not regular; reading it would wait for a writer that never
    // comes.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string longLine = mDir / "long.conf";
    // "# " plus 65535 characters makes a 65537-byte line, one over the limit. The load fails even
    // though its first line is valid.
    WriteFile(longLine, "ryx.log.rotation.file.num = 1\n# " + std::string(65535, 'x') + "\n");
    std::string atLimit = mDir / "limit.conf";
    // "# " plus 65534 characters makes exactly 65536 bytes, which is accepted. The final line has
    // no newline and must still set 7.
    WriteFile(atLimit, "# " + std::string(65534, 'x') + "\nryx.log.rotation.file.num = 7");
    struct {
        std::string path;
        std::string line;  // empty: the load succeeds
    } cases[] = {
        {mDir.Path(), "> is not a regular file\n"},
        {"/dev/zero", "File </dev/zero> is not a regular file\n"},
        {fifo, "> is not a regular file\n"},
        {"/proc/self/mem", "> read failed: Input/output error\n"},  // a read error, not the end of the file
        {longLine, "> has a line over 65536 bytes\n"},
        {atLimit, ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        Ref<Configuration> conf = Configuration::FromFile(c.path);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.line.empty()) {
            ASSERT_NE(conf, nullptr) << c.path;
            EXPECT_EQ(conf->GetInt("ryx.log.rotation.file.num", 0), 7);
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(conf, nullptr) << c.path;
        // Each failure line starts with "File <" and ends with its case's text. The path between
        // them is checked exactly only for /dev/zero.
        EXPECT_EQ(out.rfind("File <", 0), 0u) << out;
        EXPECT_GE(out.size(), c.line.size());
        // min keeps substr in range when the output is shorter than the expected ending.
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.line.size())), c.line) << out;
    }
}

TEST_F(ConfigurationTest, FloatTextsConvertStrictly)
{
    Configuration conf;
    // Registers a float key with default 1.5 and no validator.
    conf.AddFltConf({"test.float", 1.5f}, Ref<ryx::common::Validator>(), 0);
    struct {
        const char *text;
        bool ok;
        float value;
    } cases[] = {
        {"0.0", true, 0.0f}, {"2.25", true, 2.25f}, {"-3.5", true, -3.5f}, {"0", false, 0},     {"0.00", false, 0},
        {"1e-7", false, 0},  {"1.5x", false, 0},    {"1e50", false, 0},    {"-1e50", false, 0}, {"", false, 0},
    };
    // Tracks the last accepted value, because a refused text must leave the stored value
    // unchanged.
    float current = 1.5f;
    // "0.0", "2.25" and "-3.5" are accepted. "0", "0.00", exponents, a trailing x, values beyond
    // float range and empty text are refused.
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(conf.SetWithTypeAutoConvert("test.float", c.text), c.ok) << c.text;
        std::string printed = testing::internal::GetCapturedStdout();
        if (c.ok) {
            current = c.value;
            EXPECT_EQ(printed, "") << c.text;
        } else {
            EXPECT_EQ(printed, "<test.float>, it was empty or in wrong type, it should be a float number.\n") << c.text;
        }
        EXPECT_EQ(conf.GetFloat("test.float", 9.0f), current) << c.text;
    }
    // The last accepted value, -3.5, appears in the dump under type letter f.
    EXPECT_NE(conf.DumpStr().find("\nf] test.float = -3.5\n"), std::string::npos);
}

TEST_F(ConfigurationTest, SingletonLoadsOnceAndRetriesAfterAFailure)
{
    // Checked in a fresh process, because the fixture's reset would make an in-process check prove
    // nothing. The lambda returns empty text on success.
    RYX_EXPECT_IN_FRESH_PROCESS([] { return Configuration::GetInstance() == nullptr ? "" : "not empty at start"; });

    std::string good = mDir / "good.conf";
    std::string other = mDir / "other.conf";
    std::string bad = mDir / "bad.conf";
    WriteFile(good, "ryx.log.level = WARN\n");
    WriteFile(other, "ryx.log.level = ERROR\n");
    WriteFile(bad, "ryx.log.fileSize = x\n");
    testing::internal::CaptureStdout();
    // A failed load stores nothing, so the plain call still finds no instance and a later path can
    // still load.
    EXPECT_EQ(Configuration::GetInstance(bad), nullptr);
    EXPECT_EQ(Configuration::GetInstance(), nullptr);
    Ref<Configuration> first = Configuration::GetInstance(good);
    ASSERT_NE(first, nullptr);
    // Once loaded, the singleton ignores later paths, even one that would fail.
    EXPECT_EQ(Configuration::GetInstance(other).Get(), first.Get());
    EXPECT_EQ(Configuration::GetInstance(bad).Get(), first.Get());
    // Discards the captured failure output.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(first->GetString("ryx.log.level", ""), "WARN");
}

TEST_F(ConfigurationTest, MergeAppliesWhatConvertsAndKeepsRefusedValues)
{
    std::string base = mDir / "base.conf";
    std::string merge = mDir / "merge.conf";
    WriteFile(base, "ryx.log.level = WARN\nryx.tuning.rpc.timeout = 6000\n");
    WriteFile(merge,
              "ryx.log.level = ERROR\nno.such.key = 1\nryx.tuning.rpc.timeout = 77x\nryx.log.fileSize = 5\n"
              "ryx.quarn.rpc.enableTLS = maybe\n");
    Configuration unrelated;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(unrelated.MergeConfig(base));  // loads the empty singleton
    Ref<Configuration> conf = Configuration::GetInstance();
    ASSERT_NE(conf, nullptr);
    // Merging applies each line that converts and prints one line for each refused one, yet still
    // returns true. A missing file returns false.
    EXPECT_TRUE(unrelated.MergeConfig(merge));
    EXPECT_FALSE(unrelated.MergeConfig(mDir / "missing.conf"));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed,
              "<no.such.key>, it was not validate configure type.\n"
              "<ryx.tuning.rpc.timeout>, it was empty or in wrong type, it should be a long number.\n"
              "<ryx.quarn.rpc.enableTLS>, it was empty or in wrong type, it should be true or false.\n");
    EXPECT_EQ(conf->GetString("ryx.log.level", ""), "ERROR");
    // The refused 77x leaves the base file's 6000 in place.
    EXPECT_EQ(conf->GetLong("ryx.tuning.rpc.timeout", 0), 6000);
    EXPECT_EQ(conf->GetInt("ryx.log.fileSize", 0), 5);
    // The refused "maybe" leaves the default true in place.
    EXPECT_TRUE(conf->GetBool("ryx.quarn.rpc.enableTLS", false));
    // The instance MergeConfig was called on keeps its own default; only the singleton changes.
    EXPECT_EQ(unrelated.GetString("ryx.log.level", ""), "INFO");
}

}  // namespace
