// The mf.conf reader: every key, bounds, line syntax, addresses, the swap
// path list, reviews and principals. Each load runs in its own process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "mf_config_test_util.h"

namespace {

using ryx::test::BaseMfConf;
using ryx::test::DropKey;
using ryx::test::LogCapture;
using ryx::test::MfHome;
using ryx::test::Want;
using ryx::test::WantLines;

// Loads base + extra (with the base's lines of dropKey removed) and checks
// the result and the log.
struct LoadRow {
    // Text appended after the base file. It may hold several lines, and a later line for a key
    // wins over an earlier one (see LineSyntax).
    std::string extra;
    // Only success versus failure is compared: any nonzero return from MfConfigInit counts as a
    // failed load.
    bool ok;
    std::vector<std::string> lines;  // endings of expected log lines
    // Optional check run after the load in the same child process; it returns mismatch text, or
    // empty when everything matches.
    std::function<std::string()> check = nullptr;
    // When set, that key's lines are removed from the base file first, so a required key can be
    // tested as absent.
    std::string dropKey = "";
};

// Runs inside the child process. It writes the file under a fresh home, captures the log across
// MfConfigInit, and prefixes any mismatch with the row's extra text, so the failing row can be
// found among many.
std::string RunLoadRow(const LoadRow &row)
{
    std::string conf = BaseMfConf();
    if (!row.dropKey.empty()) {
        conf = DropKey(conf, row.dropKey);
    }
    MfHome home(conf + row.extra + "\n");
    LogCapture log;
    int ret = MfConfigInit(home.Path().c_str());
    std::string why;
    if ((ret == 0) != row.ok) {
        why += "load gave " + std::to_string(ret) + "\n";
    }
    why += WantLines(log, row.lines);
    if (row.check) {
        why += row.check();
    }
    return why.empty() ? "" : "[" + row.extra + "] " + why;
}

// Builds a deferred check, so the getter runs after the load inside the child and not when the row
// is built in the parent.
template <typename T>
std::function<std::string()> Getter(const char *what, std::function<T()> get, T want)
{
    return [=] {
        std::string why;
        Want(why, what, get(), want);
        return why;
    };
}

// Every row gets its own process, because the loaded settings last for the whole process.
void RunRows(const std::vector<LoadRow> &rows)
{
    for (const auto &row : rows) {
        RYX_EXPECT_IN_FRESH_PROCESS([&row] { return RunLoadRow(row); });
    }
}

TEST(MfConfigTest, EveryKeyAtANonDefaultValueReachesItsGetter)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // Every key set to a non-default value in one file; the principals below combine these
        // names with the host name nodeA.
        std::string conf =
            "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\n"
            "ryx.mf.ip = 127.0.0.2\n"
            "ryx.mf.port = 5000\n"
            "ryx.mf.protocol = rc\n"
            "ryx.mf.mem_size = 60000000000\n"
            "ryx.mf.water_mark_timer = 60\n"
            "ryx.mf.rpc.timeout = 70000\n"
            "ryx.mf.ipc.thread.num = 7\n"
            "ryx.mf.rpc.thread.num = 9\n"
            "ryx.mf.capacity.report.period = 2000\n"
            "ryx.quarn.rpc.enableTLS = true\n"
            "ryx.quarn.server.isIsolated = false\n"
            "ryx.quarn.rpc.client.auth.timeout = 20000\n"
            "ryx.quarn.rpc.enableAuthentication = true\n"
            "ryx.quarn.rpc.enableAuthorization = true\n"
            "ryx.quarn.rpc.tls.sdk.ca.cert.path = /p/sdkca\n"
            "ryx.quarn.rpc.tls.sdk.crl.path = /p/sdkcrl\n"
            "ryx.quarn.rpc.tls.ca.cert.path = /p/ca\n"
            "ryx.quarn.rpc.tls.crl.path = /p/crl\n"
            "ryx.quarn.rpc.tls.cert.path = /p/cert\n"
            "ryx.quarn.rpc.tls.key.path = /p/key\n"
            "ryx.quarn.rpc.tls.key.pass.path = /p/pass\n"
            "ryx.quarn.rpc.tls.key.encrypted = true\n"
            "ryx.quarn.rpc.auth.type = kerberos\n"
            "ryx.quarn.rpc.auth.kerb.client.keytab = /p/ckt\n"
            "ryx.quarn.rpc.auth.kerb.server.keytab = /p/skt\n"
            "ryx.quarn.rpc.auth.kerb.keytab.encrypted = false\n"
            "ryx.quarn.rpc.auth.domain = EX.ORG\n"
            "ryx.quarn.rpc.auth.client.principle.name = cli\n"
            "ryx.quarn.rpc.auth.server.principle.name = srv\n"
            "ryx.quarn.rpc.author.type = whitelist\n"
            "ryx.quarn.rpc.author.file.path = /p/wl\n"
            "ryx.quarn.rpc.author.file.encrypted = false\n"
            "ryx.quarn.vyq.ksf.primary.path = /p/k1\n"
            "ryx.quarn.vyq.ksf.standby.path = /p/k2\n"
            "ryx.quarn.vyq.ksf.backup.path = /p/k3\n"
            "ryx.quarn.sdk.vyq.ksf.primary.path = /p/s1\n"
            "ryx.quarn.sdk.vyq.ksf.standby.path = /p/s2\n"
            "ryx.quarn.sdk.vyq.ksf.backup.path = /p/s3\n"
            "ryx.quarn.worker.thread.groups = 2\n"
            "ryx.quarn.sdk.thread.groups = 3\n"
            "ryx.tierswap.path = /s1,/s2,/s3\n"
            "ryx.tierswap.queue.cap.per.path = 70000\n"
            "ryx.tierswap.task.pool.size = 2048\n"
            "ryx.tierswap.max.aio.count.per.thread = 80000\n"
            "ryx.tierswap.media.type = FILE\n";
        MfHome home(conf);
        int ret = MfConfigInit(home.Path().c_str());
        std::string why;
        Want(why, "load", ret, 0);
        Want(why, "home", std::string(MfConfigRyxPath()), home.Path());
        Want(why, "ip", std::string(MfConfigIpv4AddrStr()), "127.0.0.1");
        Want(why, "ip number", MfConfigLocalIpv4Addr(), 2130706433U);
        Want(why, "inner ip", std::string(MfConfigIpv4AddrStrLoop()), "127.0.0.2");
        Want(why, "port", MfConfigLocalPort(), 5000U);
        // The text rc maps to protocol value 1, and FILE below maps to media value 0.
        Want(why, "protocol", MfConfigRpcProtocol(), 1U);
        Want(why, "mem", MfConfigFileSize(), 60000000000ULL);
        Want(why, "water", MfConfigWaterMarkTimer(), 60ULL);
        Want(why, "timeout", MfConfigTimeOut(), 70000ULL);
        Want(why, "ipc", MfConfigIpcThreadNum(), 7ULL);
        Want(why, "rpc", MfConfigRpcThreadNum(), 9ULL);
        Want(why, "period", MfConfigCapacityReportPeriod(), 2000ULL);
        Want(why, "tls", MfConfigSecuredSwitch(), 1);
        // isIsolated = false turns the multi-user switch off; without the key it reads 1 (see
        // ReviewsAndSwitches).
        Want(why, "isolated", MfConfigMuiltUserSwitch(), 0);
        Want(why, "server principal", std::string(MfConfigLocalPrinciple()), "srv/nodeA@EX.ORG");
        Want(why, "zk", std::string(MfConfigZkServerList()), "");
        Want(why, "swap", std::string(MfConfigGetTierswapPath()), "/s1,/s2,/s3");
        Want(why, "queue cap", MfConfigGetTierswapQueueCap(), 70000U);
        Want(why, "pool size", MfConfigGetTierswapTaskPoolSize(), 2048U);
        Want(why, "aio", MfConfigGetTierswapMaxAioCount(), 80000U);
        Want(why, "media", MfConfigGetTierswapMediaType(), 0U);
        Want(why, "groups", MfConfigMultiGroupsSwitch(), 0);  // rc: no worker groups
        const MfConfigSettings *s = MfConfigSettingsForTest();
        Want(why, "auth", s->authentication, 1);
        Want(why, "author", s->authorization, 1);
        Want(why, "client timeout", std::string(s->clientAuthTimeout), "20000");
        // Text settings are kept as written, including the words true and false, and are compared
        // as strings.
        const std::vector<std::pair<const char *, const char *>> texts = {
            {s->sdkCaCertPath, "/p/sdkca"},  {s->sdkCrlPath, "/p/sdkcrl"},    {s->caCertPath, "/p/ca"},
            {s->crlPath, "/p/crl"},          {s->certPath, "/p/cert"},        {s->keyPath, "/p/key"},
            {s->keyPassPath, "/p/pass"},     {s->keyEncrypted, "true"},       {s->authType, "kerberos"},
            {s->clientKeytab, "/p/ckt"},     {s->serverKeytab, "/p/skt"},     {s->keytabEncrypted, "false"},
            {s->authDomain, "EX.ORG"},       {s->clientPrincipleName, "cli"}, {s->serverPrincipleName, "srv"},
            {s->authorType, "whitelist"},    {s->authorFilePath, "/p/wl"},    {s->authorFileEncrypted, "false"},
            {s->ksfPrimaryPath, "/p/k1"},    {s->ksfStandbyPath, "/p/k2"},    {s->ksfBackupPath, "/p/k3"},
            {s->sdkKsfPrimaryPath, "/p/s1"}, {s->sdkKsfStandbyPath, "/p/s2"}, {s->sdkKsfBackupPath, "/p/s3"},
            {s->workerThreadGroups, "2"},    {s->sdkThreadGroups, "3"},       {s->clientPrinciple, "cli/nodeA@EX.ORG"},
        };
        for (const auto &t : texts) {
            Want(why, "text", std::string(t.first), t.second);
        }
        return why;
    });
}

// Port failures share one message shape, with the value printed twice.
std::string PortMsg(const std::string &v)
{
    return "Config port(" + v + ") invalid, range(1024-65535), key:ryx.mf.port, value:" + v + ".";
}

// std::enable_if_t<true, T> is just T, but written this way want takes no part in deducing T. T
// comes from the getter's return type alone and want is converted to it, e.g. 1025U for an
// unsigned getter.
template <typename T>
LoadRow Ok(const std::string &line, const char *what, T (*get)(), std::enable_if_t<true, T> want)
{
    return LoadRow{line, true, {}, Getter<T>(what, get, want)};
}

// The message has to match only the end of a log line, so callers may pass a suffix.
LoadRow Bad(const std::string &line, const std::string &message)
{
    return LoadRow{line, false, {message}};
}

// E.g. Range(wm, "waterMarkTimer", "10-5000", "9") expects the line "ryx.mf.water_mark_timer = 9"
// to fail with "Config waterMarkTimer(9) invalid, range(10-5000), key:ryx.mf.water_mark_timer,
// value:9.".
LoadRow Range(const char *key, const char *name, const char *bounds, const std::string &v)
{
    return Bad(std::string(key) + " = " + v, std::string("Config ") + name + "(" + v + ") invalid, range(" + bounds +
                                                 "), key:" + key + ", value:" + v + ".");
}

TEST(MfConfigTest, NumbersAreCheckedAgainstInclusiveBounds)
{
    const char *wm = "ryx.mf.water_mark_timer";
    const char *to = "ryx.mf.rpc.timeout";
    const char *ipc = "ryx.mf.ipc.thread.num";
    const char *rpc = "ryx.mf.rpc.thread.num";
    const char *cap = "ryx.mf.capacity.report.period";
    const char *cat = "ryx.quarn.rpc.client.auth.timeout";
    const char *qc = "ryx.tierswap.queue.cap.per.path";
    const char *tp = "ryx.tierswap.task.pool.size";
    const char *aio = "ryx.tierswap.max.aio.count.per.thread";
    // 21 digits is more than the largest 64-bit unsigned value (20 digits). Only the key and value
    // tail of its message is matched.
    std::string big = "123456789012345678901";
    // The port range excludes both printed ends: 1024 and 65535 fail, 1025 and 65534 load. The
    // memory floor 53687091200 is 50 × 2^30, so one byte less fails. 4294967295 is the 32-bit
    // maximum, so 4294967296 is out of range. The other bounds are inclusive at both ends.
    // Protocol and media values must match their lowercase or exact spelling: RC and nvme fail.
    RunRows({
        Bad("ryx.mf.port = 1024", PortMsg("1024")),
        Bad("ryx.mf.port = 65535", PortMsg("65535")),
        Ok("ryx.mf.port = 1025", "port", MfConfigLocalPort, 1025U),
        Ok("ryx.mf.port = 65534", "port", MfConfigLocalPort, 65534U),
        Bad("ryx.mf.port = 40a", "Config port read failed, key:ryx.mf.port, value:40a."),
        Bad("ryx.mf.mem_size = 53687091199",
            "Config fileSize(53687091199) invalid, min(53687091200) key:ryx.mf.mem_size, value:53687091199."),
        Bad("ryx.mf.mem_size = " + big, "key:ryx.mf.mem_size, value:" + big + "."),
        Bad("ryx.mf.port = " + big, "key:ryx.mf.port, value:" + big + "."),
        Range(wm, "waterMarkTimer", "10-5000", "9"),
        Range(wm, "waterMarkTimer", "10-5000", "5001"),
        Ok("ryx.mf.water_mark_timer = 10", "water", MfConfigWaterMarkTimer, 10ULL),
        Ok("ryx.mf.water_mark_timer = 5000", "water", MfConfigWaterMarkTimer, 5000ULL),
        Range(to, "timeOut", "5000-1800000", "4999"),
        Range(to, "timeOut", "5000-1800000", "1800001"),
        Ok("ryx.mf.rpc.timeout = 5000", "timeout", MfConfigTimeOut, 5000ULL),
        Ok("ryx.mf.rpc.timeout = 1800000", "timeout", MfConfigTimeOut, 1800000ULL),
        Range(ipc, "ipcThreadNum", "1-128", "0"),
        Range(ipc, "ipcThreadNum", "1-128", "129"),
        Ok("ryx.mf.ipc.thread.num = 1", "ipc", MfConfigIpcThreadNum, 1ULL),
        Range(rpc, "ipcThreadNum", "1-128", "129"),
        Ok("ryx.mf.rpc.thread.num = 128", "rpc", MfConfigRpcThreadNum, 128ULL),
        Range(cap, "period", "100-180000", "99"),
        Range(cap, "period", "100-180000", "180001"),
        Ok("ryx.mf.capacity.report.period = 100", "period", MfConfigCapacityReportPeriod, 100ULL),
        Ok("ryx.mf.capacity.report.period = 180000", "period", MfConfigCapacityReportPeriod, 180000ULL),
        Range(cat, "timeout", "15000-180000", "14999"),
        Range(cat, "timeout", "15000-180000", "180001"),
        LoadRow{std::string(cat) + " = 15000", true, {}},
        Range(qc, "tierswap queue cap", "65535-4294967295", "65534"),
        Range(qc, "tierswap queue cap", "65535-4294967295", "4294967296"),
        Ok(std::string(qc) + " = 4294967295", "cap", MfConfigGetTierswapQueueCap, 4294967295U),
        Range(tp, "tierswap task pool size", "1024-65536", "1023"),
        Range(tp, "tierswap task pool size", "1024-65536", "65537"),
        Ok(std::string(tp) + " = 65536", "pool", MfConfigGetTierswapTaskPoolSize, 65536U),
        Ok(std::string(tp) + " = 1024", "pool", MfConfigGetTierswapTaskPoolSize, 1024U),
        Range(aio, "tierswap max aio count per thread", "65535-4294967295", "65534"),
        Range(aio, "tierswap max aio count per thread", "65535-4294967295", "4294967296"),
        Ok(std::string(aio) + " = 65535", "aio", MfConfigGetTierswapMaxAioCount, 65535U),
        Bad("ryx.tierswap.queue.cap.per.path = 7x", "Config read failed, key:" + std::string(qc) + ", value:7x."),
        Bad("ryx.mf.protocol = RC", "str(ryx.mf.protocol=RC)."),
        Ok("ryx.tierswap.media.type = FILE", "media", MfConfigGetTierswapMediaType, 0U),
        Bad("ryx.tierswap.media.type = nvme", "str(ryx.tierswap.media.type=nvme)."),
    });
}

TEST(MfConfigTest, LineSyntax)
{
    // A 511-character value is stored whole, while 512 characters fail the load with ret(34).
    std::string text511(511, 't');
    // Spaces around key and value are trimmed, a doubled = still parses, and a later line for the
    // same key wins. A line starting with # is read as a failure, not a comment, and so is an
    // empty value. With mem_size removed, the review step reports the missing key.
    RunRows({
        Ok(" ryx.mf.port = 4001 ", "port", MfConfigLocalPort, 4001U),
        Ok("ryx.mf.port==4002", "port", MfConfigLocalPort, 4002U),
        Ok("ryx.mf.port=4003\nryx.mf.port=4004", "port", MfConfigLocalPort, 4004U),
        Bad("#ryx.mf.port=4000", "Read config failed, str(#ryx.mf.port=4000)."),
        Bad("ryx.mf.port=", "Read config failed, str(ryx.mf.port=)."),
        LoadRow{"ryx.quarn.rpc.auth.type = " + text511,
                true,
                {},
                [text511] {
                    return std::string(MfConfigSettingsForTest()->authType) == text511 ? "" : "text not stored\n";
                }},
        Bad("ryx.quarn.rpc.auth.type = " + text511 + "t", "Read mf config failed, ret(34)."),
        LoadRow{"",
                false,
                {"Read config key:ryx.mf.mem_size, failed.", "review mf config options failed, ret(-1)."},
                nullptr,
                "ryx.mf.mem_size"},
    });
}

TEST(MfConfigTest, HostAddressAndInnerAddress)
{
    RunRows({
        LoadRow{"",
                true,
                {},
                [] {
                    std::string why;
                    Want(why, "ip", std::string(MfConfigIpv4AddrStr()), "127.0.0.1");
                    Want(why, "ip number", MfConfigLocalIpv4Addr(), 2130706433U);
                    return why;
                }},
        Bad("ryx.mf.ip_mask = 127.0.0.1", "Read config ip mask start failed."),
        LoadRow{"ryx.mf.ip_mask = 1.2.3-1.2.3.4",
                false,
                {"Ip str(1.2.3) to int failed, dot cnt(2).", "Read config ip mask start failed."}},
        LoadRow{"ryx.mf.ip_mask = 1.2.3.4-1.2.3.256",
                false,
                {"Ip str(1.2.3.256) to int failed, consume(256).", "Read config ip mask end failed."}},
        Bad("ryx.mf.ip_mask = 1.2.3.4-1..3.4", "Ip str(1..3.4) to int failed."),
        Bad("ryx.mf.ip_mask = 192.0.2.1-192.0.2.1", "Scan ip failed, ret(-1)."),
        Bad("ryx.mf.ip = 1.2.3.256", "Config ryx.mf.ip key is invalid, value(1.2.3.256)."),
        Bad("ryx.mf.ip = 1.2.3", "Config ryx.mf.ip key is invalid, value(1.2.3)."),
        Bad("ryx.mf.ip = 1.2.3.4.", "Config ryx.mf.ip key is invalid, value(1.2.3.4.)."),
        Ok(
            "ryx.mf.ip = 10..3.4", "inner", +[] { return std::string(MfConfigIpv4AddrStrLoop()); },
            std::string("10..3.4")),
    });
}

// Returns std::string instead of the const char * getter, so Ok deduces T as std::string and
// compares contents, not pointers.
std::string SwapPath()
{
    return MfConfigGetTierswapPath();
}

TEST(MfConfigTest, SwapPathList)
{
    // Set for the span of the test so the rows' loads can expand them: MF_TEST_UNSET is removed
    // and MF_TEST_LONG is 3001 characters.
    ryx::test::ScopedEnv root("MF_TEST_SWAPROOT", std::string("/data"));
    ryx::test::ScopedEnv unset("MF_TEST_UNSET", std::nullopt);
    ryx::test::ScopedEnv longValue("MF_TEST_LONG", "/" + std::string(3000, 'a'));
    const char *key = "ryx.tierswap.path = ";
    // Each such row expects a successful load, the given joined list and, optionally, some log
    // lines.
    auto row = [key](const std::string &value, const std::string &want, std::vector<std::string> lines = {}) {
        LoadRow r = Ok(std::string(key) + value, "swap", SwapPath, want);
        r.lines = std::move(lines);
        return r;
    };
    // Without the key the list is /tierswap1,/tierswap2. ${NAME} expands to the value followed by
    // a slash, so ${MF_TEST_SWAPROOT}/swap gives /data//swap and ${MF_TEST_SWAPROOT}swap gives
    // /data/swap. An unset variable drops its element. Relative paths are each rejected, and when
    // none remain the default list applies.
    RunRows({
        LoadRow{"", true, {}, Getter<std::string>("swap", SwapPath, "/tierswap1,/tierswap2")},
        row("/a,/b", "/a,/b"),
        row("/only", "/only"),
        row("${MF_TEST_SWAPROOT}/swap", "/data//swap"),
        row("${MF_TEST_SWAPROOT}swap", "/data/swap"),
        row("${MF_TEST_SWAPROOT}", "/data/"),
        row("/a,${MF_TEST_UNSET}/x,/b", "/a,/b", {"Get env(MF_TEST_UNSET) failed, config path(${MF_TEST_UNSET}/x)."}),
        row("rel1,rel2", "/tierswap1,/tierswap2", {"config path(rel1) is invalid.", "config path(rel2) is invalid."}),
        // Each element fits, the joined list does not.
        Bad(std::string(key) + "${MF_TEST_LONG},${MF_TEST_LONG}",
            "Trans tierswap path failed, key:ryx.tierswap.path, value:${MF_TEST_LONG},${MF_TEST_LONG}."),
    });
}

TEST(MfConfigTest, ReviewsAndSwitches)
{
    const std::string required =
        DropKey(DropKey(DropKey(BaseMfConf(), "ryx.quarn.rpc.enableTLS"), "ryx.quarn.rpc.enableAuthentication"),
                "ryx.quarn.rpc.enableAuthorization");
    // Security switches default to on: a file without them must configure TLS.
    RYX_EXPECT_IN_FRESH_PROCESS([required] {
        MfHome home(required);
        LogCapture log;
        std::string why;
        // With TLS on and no CA path, the CA read fails first and the review then reports the TLS
        // switch.
        Want(why, "load", MfConfigInit(home.Path().c_str()), -1);
        return why + WantLines(log, {"Read config ca cert path failed.",
                                     "Check config key:ryx.quarn.rpc.enableTLS, reply lack, failed.",
                                     "review mf config options failed, ret(-1)."});
    });
    // Switch values must be lowercase true or false: TRUE, yes and off fail. Without isIsolated,
    // isolation is on. Each enabled switch needs its settings, and the first missing one is
    // logged: the certificate after the CA, the auth domain for authentication, the file encrypted
    // flag for authorization.
    RunRows({
        LoadRow{"", true, {}, Getter<int32_t>("isolation", MfConfigMuiltUserSwitch, 1)},
        Bad("ryx.quarn.rpc.enableTLS = TRUE", "), str(ryx.quarn.rpc.enableTLS=TRUE)."),
        Bad("ryx.quarn.server.isIsolated = yes", "), str(ryx.quarn.server.isIsolated=yes)."),
        Bad("ryx.quarn.rpc.enableAuthorization = off", "), str(ryx.quarn.rpc.enableAuthorization=off)."),
        Ok("ryx.quarn.server.isIsolated = false", "isolation", MfConfigMuiltUserSwitch, 0),
        // The client-side CA alone passes the CA step; the certificate is next.
        LoadRow{"ryx.quarn.rpc.enableTLS = true\nryx.quarn.rpc.tls.sdk.ca.cert.path = /ca",
                false,
                {"Read config cert path failed.", "Check config key:ryx.quarn.rpc.enableTLS, reply lack, failed."}},
        LoadRow{"ryx.quarn.rpc.enableAuthentication = true\nryx.quarn.rpc.auth.type = kerberos",
                false,
                {"Read config auth domain failed."}},
        LoadRow{"ryx.quarn.rpc.enableAuthorization = true\nryx.quarn.rpc.author.type = w\n"
                "ryx.quarn.rpc.author.file.path = /w",
                false,
                {"Read config author file encrypted failed."}},
    });
}

TEST(MfConfigTest, PrincipalsComeFromTheHostNameFile)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string conf = DropKey(BaseMfConf(), "ryx.quarn.rpc.enableAuthentication") +
                           "ryx.quarn.rpc.auth.server.principle.name = srv\n"
                           "ryx.quarn.rpc.auth.domain = EX.ORG\n"
                           "ryx.quarn.rpc.enableAuthentication = true\n"
                           "ryx.quarn.rpc.auth.type = kerberos\n"
                           "ryx.quarn.rpc.auth.kerb.client.keytab = /c.kt\n"
                           "ryx.quarn.rpc.auth.kerb.server.keytab = /s.kt\n"
                           "ryx.quarn.rpc.auth.kerb.keytab.encrypted = false\n"
                           "ryx.quarn.rpc.auth.client.principle.name = cli\n";
        // The host name file holds "nodeA \r\n..."; only the first line is used, without its
        // trailing space and CR, which gives nodeA in the principals.
        MfHome home(conf, "nodeA \r\nsecond line\n");
        LogCapture log;
        std::string why;
        Want(why, "load", MfConfigInit(home.Path().c_str()), 0);
        Want(why, "server principal", std::string(MfConfigLocalPrinciple()), "srv/nodeA@EX.ORG");
        MfSecurityOptions options{};
        Want(why, "sdk list", MfSdkClientOptionKeyValue(&options), 0);
        std::string client;
        // The client principal is looked up by key, so its position in the list does not matter.
        for (uint64_t i = 0; i < options.optionCount; ++i) {
            if (std::string(options.options[i].key) == "auth.kerb.client.principal") {
                client = options.options[i].value;
            }
        }
        free(const_cast<MfOptionPair *>(options.options));
        Want(why, "client principal", client, "cli/nodeA@EX.ORG");
        char buffer[512] = {0};
        Want(why, "gen", GenRemoteServerPrinciple("nodeB", buffer, sizeof(buffer)), 0);
        Want(why, "remote", std::string(buffer), "srv/nodeB@EX.ORG");
        // A later call with nodeC returns 0 and leaves the buffer holding the nodeB principal.
        Want(why, "gen again", GenRemoteServerPrinciple("nodeC", buffer, sizeof(buffer)), 0);
        Want(why, "kept", std::string(buffer), "srv/nodeB@EX.ORG");
        char tiny[8] = {0};
        Want(why, "too small", GenRemoteServerPrinciple("nodeB", tiny, sizeof(tiny)), -1);
        return why + WantLines(log, {"Gen remote server principle, snprintf_s return -1."});
    });
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // An empty host name file with a domain set fails the load; the domain line is reported
        // after "host is null.".
        MfHome home(BaseMfConf() + "ryx.quarn.rpc.auth.domain = EX.ORG\n", "");
        LogCapture log;
        std::string why;
        Want(why, "load", MfConfigInit(home.Path().c_str()), -1);
        return why + WantLines(log, {"host is null.", "str(ryx.quarn.rpc.auth.domain=EX.ORG)."});
    });
}

TEST(MfConfigTest, MissingFileFailsAndTheDefaultsHold)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        ryx::test::TempDir empty;
        LogCapture log;
        std::string why;
        // With no conf/mf.conf under the home the load returns -1, but the built-in defaults stay
        // readable: 90000 timeout, 30000 period, TLS on.
        Want(why, "load", MfConfigInit(empty.Path().c_str()), -1);
        Want(why, "timeout", MfConfigTimeOut(), 90000ULL);
        Want(why, "period", MfConfigCapacityReportPeriod(), 30000ULL);
        Want(why, "tls", MfConfigSecuredSwitch(), 1);
        // A stored zero is never handed back: the getters substitute 600000 for the timeout and
        // 15000 for the period.
        MfConfigSettingsForTest()->timeOut = 0;
        MfConfigSettingsForTest()->capacityReportPeriod = 0;
        Want(why, "timeout 0", MfConfigTimeOut(), 600000ULL);
        Want(why, "period 0", MfConfigCapacityReportPeriod(), 15000ULL);
        return why + WantLines(log, {"Open config file: " + empty.Path() + "/conf/mf.conf."});
    });
}

}  // namespace
