// The mf.conf rows of the operations page held to the fabric's reader: each
// default is what a file leaving the key out gives, and each bound of a
// numeric row is taken while the value one beyond it is refused. (The
// ryx.conf table is read from the registry itself, so it needs no such check.)
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "memfabric/common/mf_config_test_util.h"
#include "tools/config_doc/config_doc.h"

namespace {

using ryx::test::BaseMfConf;
using ryx::test::DropKey;
using ryx::test::MfHome;
using ryx::tools::MfConfRows;
using ryx::tools::MfRow;

std::string Unquoted(const std::string &text)
{
    return text.size() >= 2 && text.front() == '`' && text.back() == '`' ? text.substr(1, text.size() - 2) : text;
}

std::string Word(int32_t on)
{
    return on == 1 ? "true" : on == 0 ? "false" : std::to_string(on);
}

// What the reader holds for each row that has a default other than empty
// text; a row missing here fails the case, so a new row gets a check.
const std::map<std::string, std::function<std::string()>> &Held()
{
    static const std::map<std::string, std::function<std::string()>> held = {
        {"ryx.mf.water_mark_timer", [] { return std::to_string(MfConfigWaterMarkTimer()); }},
        {"ryx.mf.rpc.timeout", [] { return std::to_string(MfConfigTimeOut()); }},
        {"ryx.mf.ipc.thread.num", [] { return std::to_string(MfConfigIpcThreadNum()); }},
        {"ryx.mf.rpc.thread.num", [] { return std::to_string(MfConfigRpcThreadNum()); }},
        {"ryx.mf.capacity.report.period", [] { return std::to_string(MfConfigCapacityReportPeriod()); }},
        {"ryx.quarn.rpc.enableTLS", [] { return Word(MfConfigSecuredSwitch()); }},
        {"ryx.quarn.server.isIsolated", [] { return Word(MfConfigMuiltUserSwitch()); }},
        {"ryx.quarn.rpc.client.auth.timeout", [] { return std::string(MfConfigSettingsForTest()->clientAuthTimeout); }},
        {"ryx.quarn.rpc.enableAuthentication", [] { return Word(MfConfigSettingsForTest()->authentication); }},
        {"ryx.quarn.rpc.enableAuthorization", [] { return Word(MfConfigSettingsForTest()->authorization); }},
        {"ryx.tierswap.path", [] { return std::string(MfConfigGetTierswapPath()); }},
        {"ryx.tierswap.queue.cap.per.path", [] { return std::to_string(MfConfigGetTierswapQueueCap()); }},
        {"ryx.tierswap.task.pool.size", [] { return std::to_string(MfConfigGetTierswapTaskPoolSize()); }},
        {"ryx.tierswap.max.aio.count.per.thread", [] { return std::to_string(MfConfigGetTierswapMaxAioCount()); }},
        {"ryx.tierswap.media.type", [] { return MfConfigGetTierswapMediaType() == 0 ? "file" : "?"; }},
    };
    return held;
}

// The five required keys, and every setting the three switches need, so
// the switches can stay at their defaults.
std::string RequiredAndSecured()
{
    std::string conf =
        DropKey(DropKey(DropKey(BaseMfConf(), "ryx.quarn.rpc.enableTLS"), "ryx.quarn.rpc.enableAuthentication"),
                "ryx.quarn.rpc.enableAuthorization");
    for (const MfRow &row : MfConfRows()) {
        std::string key = row.key;
        bool secured = key.find(".tls.") != std::string::npos || key.find(".auth.") != std::string::npos ||
                       key.find(".author.") != std::string::npos;
        if (secured && row.low == 0) {
            conf += key + " = x\n";
        }
    }
    return conf;
}

std::string CheckDefaults()
{
    MfHome home(RequiredAndSecured());
    int ret = MfConfigInit(home.Path().c_str());
    if (ret != 0) {
        return "the load without optional rows gave " + std::to_string(ret);
    }
    std::string why;
    for (const MfRow &row : MfConfRows()) {
        std::string want = Unquoted(row.defaultText);
        if (want.empty() || want == "(empty)") {
            continue;  // required, or text that starts empty
        }
        auto held = Held().find(row.key);
        if (held == Held().end()) {
            why += std::string(row.key) + ": no check of its default here\n";
        } else if (held->second() != want) {
            why += std::string(row.key) + ": the page says " + want + ", the reader holds " + held->second() + "\n";
        }
    }
    return why;
}

std::string CheckBounds()
{
    std::string why;
    auto load = [&why](const MfRow &row, uint64_t value, bool taken) {
        MfHome home(BaseMfConf() + row.key + " = " + std::to_string(value) + "\n");
        if ((MfConfigInit(home.Path().c_str()) == 0) != taken) {
            why += std::string(row.key) + " = " + std::to_string(value) + (taken ? " refused\n" : " taken\n");
        }
    };
    for (const MfRow &row : MfConfRows()) {
        if (row.low == 0 && row.high == 0) {
            continue;
        }
        load(row, row.low, true);
        load(row, row.low - 1, false);
        if (row.high != 0) {
            load(row, row.high, true);
            load(row, row.high + 1, false);
        }
    }
    return why;
}

TEST(ConfigDocTest, MfRowDefaultsAreWhatTheReaderHolds)
{
    RYX_EXPECT_IN_FRESH_PROCESS(CheckDefaults);
}

TEST(ConfigDocTest, MfRowBoundsAreTakenAndTheValuesBeyondRefused)
{
    RYX_EXPECT_IN_FRESH_PROCESS(CheckBounds);
}

}  // namespace
