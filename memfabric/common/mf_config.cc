// Load of "mf.conf": the key table, line matching and the reviews; getters.
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "chkmem.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_internal.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/utils/algs/mf_file.h"

// Values before any load; the security switches start on, so a file that
// leaves them out gets the checked transport.
MfConfigSettings gMfSettings = [] {
    // These values hold until a key overrides them. timeOut starts at 90000, and the getter turns
    // a 0 into 600000.
    MfConfigSettings s{};
    s.waterMarkTimer = 50;
    s.timeOut = 90000;
    s.ipcThreadNum = 128;
    s.rpcThreadNum = 128;
    s.capacityReportPeriod = 30000;
    s.tls = 1;
    s.authentication = 1;
    s.authorization = 1;
    s.isolated = 1;
    // Copies the terminating NUL too, since the auth time-out is kept as text.
    memcpy(s.clientAuthTimeout, "30000", sizeof("30000"));
    return s;
}();

namespace {

// fgets returns at most 4096 characters plus the NUL, so a longer line is split and its remainder
// is matched as a line of its own.
constexpr size_t LINE_BUF_SIZE = 4097;
// Returned by MfConfigTimeOut when the loaded time-out is 0.
constexpr uint64_t DEFAULT_TIMEOUT_MS = 600000;
constexpr uint64_t DEFAULT_CAPACITY_PERIOD_MS = 15000;
// Queue capacity, task pool size and the AIO count all share this default, and it is set again at
// each load.
constexpr uint32_t DEFAULT_TIERSWAP_NUMBER = 65535;
constexpr const char *DEFAULT_TIERSWAP_PATH = "/tierswap1,/tierswap2";

// Row columns are key, reader, required, seen, review and the settings field. A text row hands the
// reader the field to write into.
#define MF_TEXT_ROW(key, field)                                 \
    {                                                           \
        key, MfConfigReadText, 0, 0, nullptr, gMfSettings.field \
    }
// Like a text row, but read with MfConfigReadAuthText.
#define MF_AUTH_ROW(key, field)                                     \
    {                                                               \
        key, MfConfigReadAuthText, 0, 0, nullptr, gMfSettings.field \
    }

// Only the first five rows are required. Because a match needs "=" right after the key, a key that
// is a prefix of another cannot catch its line; for example, "ryx.mf.ip" does not match
// "ryx.mf.ip_mask=..." because character 9 there is "_".
MfConfigItem gItems[] = {
    {"ryx.mf.ip_mask", MfConfigReadIpMask, 1, 0, nullptr, nullptr},
    {"ryx.mf.ip", MfConfigReadLoopIp, 1, 0, nullptr, nullptr},
    {"ryx.mf.port", MfConfigReadPort, 1, 0, nullptr, nullptr},
    {"ryx.mf.protocol", MfConfigReadProtocol, 1, 0, nullptr, nullptr},
    {"ryx.mf.mem_size", MfConfigReadFileSize, 1, 0, nullptr, nullptr},
    {"ryx.mf.water_mark_timer", MfConfigReadWaterMarkTimer, 0, 0, nullptr, nullptr},
    {"ryx.mf.rpc.timeout", MfConfigReadTimeOut, 0, 0, nullptr, nullptr},
    {"ryx.mf.ipc.thread.num", MfConfigReadIpcThreadNum, 0, 0, nullptr, nullptr},
    {"ryx.mf.rpc.thread.num", MfConfigReadRpcThreadNum, 0, 0, nullptr, nullptr},
    {"ryx.mf.capacity.report.period", MfConfigReadCapacityPeriod, 0, 0, nullptr, nullptr},
    {"ryx.quarn.rpc.enableTLS", MfConfigReadTls, 0, 0, MfConfigReviewTls, nullptr},
    {"ryx.quarn.server.isIsolated", MfConfigReadIsolated, 0, 0, nullptr, nullptr},
    {"ryx.quarn.rpc.client.auth.timeout", MfConfigReadClientAuthTimeout, 0, 0, nullptr, nullptr},
    {"ryx.quarn.rpc.enableAuthentication", MfConfigReadAuthentication, 0, 0, MfConfigReviewAuthentication, nullptr},
    {"ryx.quarn.rpc.enableAuthorization", MfConfigReadAuthorization, 0, 0, MfConfigReviewAuthorization, nullptr},
    MF_TEXT_ROW("ryx.quarn.rpc.tls.sdk.ca.cert.path", sdkCaCertPath),
    MF_TEXT_ROW("ryx.quarn.rpc.tls.sdk.crl.path", sdkCrlPath),
    MF_TEXT_ROW("ryx.quarn.rpc.tls.ca.cert.path", caCertPath),
    MF_TEXT_ROW("ryx.quarn.rpc.tls.crl.path", crlPath),
    MF_TEXT_ROW("ryx.quarn.rpc.tls.cert.path", certPath),
    MF_TEXT_ROW("ryx.quarn.rpc.tls.key.path", keyPath),
    MF_TEXT_ROW("ryx.quarn.rpc.tls.key.pass.path", keyPassPath),
    MF_TEXT_ROW("ryx.quarn.rpc.tls.key.encrypted", keyEncrypted),
    MF_TEXT_ROW("ryx.quarn.rpc.auth.type", authType),
    MF_TEXT_ROW("ryx.quarn.rpc.auth.kerb.client.keytab", clientKeytab),
    MF_TEXT_ROW("ryx.quarn.rpc.auth.kerb.server.keytab", serverKeytab),
    MF_TEXT_ROW("ryx.quarn.rpc.auth.kerb.keytab.encrypted", keytabEncrypted),
    MF_AUTH_ROW("ryx.quarn.rpc.auth.domain", authDomain),
    MF_AUTH_ROW("ryx.quarn.rpc.auth.client.principle.name", clientPrincipleName),
    MF_AUTH_ROW("ryx.quarn.rpc.auth.server.principle.name", serverPrincipleName),
    MF_TEXT_ROW("ryx.quarn.rpc.author.type", authorType),
    MF_TEXT_ROW("ryx.quarn.rpc.author.file.path", authorFilePath),
    MF_TEXT_ROW("ryx.quarn.rpc.author.file.encrypted", authorFileEncrypted),
    MF_TEXT_ROW("ryx.quarn.vyq.ksf.primary.path", ksfPrimaryPath),
    MF_TEXT_ROW("ryx.quarn.vyq.ksf.standby.path", ksfStandbyPath),
    MF_TEXT_ROW("ryx.quarn.vyq.ksf.backup.path", ksfBackupPath),
    MF_TEXT_ROW("ryx.quarn.sdk.vyq.ksf.primary.path", sdkKsfPrimaryPath),
    MF_TEXT_ROW("ryx.quarn.sdk.vyq.ksf.standby.path", sdkKsfStandbyPath),
    MF_TEXT_ROW("ryx.quarn.sdk.vyq.ksf.backup.path", sdkKsfBackupPath),
    MF_TEXT_ROW("ryx.quarn.worker.thread.groups", workerThreadGroups),
    MF_TEXT_ROW("ryx.quarn.sdk.thread.groups", sdkThreadGroups),
    {"ryx.tierswap.path", MfConfigReadTierswapPath, 0, 0, nullptr, nullptr},
    {"ryx.tierswap.queue.cap.per.path", MfConfigReadTierswapQueueCap, 0, 0, nullptr, nullptr},
    {"ryx.tierswap.task.pool.size", MfConfigReadTierswapTaskPoolSize, 0, 0, nullptr, nullptr},
    {"ryx.tierswap.max.aio.count.per.thread", MfConfigReadTierswapMaxAio, 0, 0, nullptr, nullptr},
    {"ryx.tierswap.media.type", MfConfigReadTierswapMediaType, 0, 0, nullptr, nullptr},
};
// MfConfigKeyAt indexes rows by position, so adding or removing a key means updating this count.
static_assert(std::size(gItems) == 46, "mf.conf has 46 keys");

// With a home directory the path is home/conf/mf.conf and home is saved; without one it is
// ./mf.conf and the saved home is emptied. Either sprintf_s failing (such as a path that does not
// fit) gives -1.
int BuildConfigPath(const char *home, char *path, size_t size)
{
    int ret;
    if (home != nullptr) {
        ret = sprintf_s(path, size, "%s/%s/%s", home, "conf", "mf.conf");
        if (ret < 0) {
            MF_LOG_ERR("sprintf_s failed(%d).", ret);
            return -1;
        }
        // Fails when home does not fit the saved home field, even though the path was already
        // built.
        ret = strcpy_s(gMfSettings.home, sizeof(gMfSettings.home), home);
        if (ret != 0) {
            MF_LOG_ERR("strcpy_s save ryx path failed(%d).", ret);
            return -1;
        }
        return 0;
    }
    ret = sprintf_s(path, size, "%s%s", "./", "mf.conf");
    if (ret < 0) {
        MF_LOG_ERR("sprintf_s failed(%d).", ret);
        return -1;
    }
    gMfSettings.home[0] = '\0';
    return 0;
}

// Drops every blank, tab, CR and LF, also inside the value.
void StripBlanks(char *line)
{
    // Blanks inside a value are dropped as well, so "a b" reads as "ab". A line of blanks only
    // becomes empty and is skipped.
    char *out = line;
    for (const char *in = line; *in != '\0'; ++in) {
        if (*in != ' ' && *in != '\t' && *in != '\r' && *in != '\n') {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// The first row whose key, a run of "=" and at least one more character
// start the line; *value points behind the run.
MfConfigItem *MatchLine(const char *line, const char **value)
{
    // For example, "ryx.mf.port==8080" yields the value "8080". "ryx.mf.port=" has nothing after
    // the run, so no row matches and the caller fails the load.
    for (auto &item : gItems) {
        size_t keyLen = strlen(item.key);
        if (strncmp(line, item.key, keyLen) != 0 || line[keyLen] != '=') {
            continue;
        }
        const char *rest = line + keyLen;
        while (*rest == '=') {
            ++rest;
        }
        if (*rest != '\0') {
            *value = rest;
            return &item;
        }
    }
    return nullptr;
}

int ReadConfigLines(FILE *file, const char *path)
{
    char line[LINE_BUF_SIZE];
    while (fgets(line, sizeof(line), file) != nullptr) {
        StripBlanks(line);
        if (line[0] == '\0') {
            continue;
        }
        const char *value = nullptr;
        MfConfigItem *item = MatchLine(line, &value);
        int ret = -1;
        // A line that matches no key stops the whole load with -1.
        if (item == nullptr) {
            MF_LOG_ERR("Read config failed, str(%s).", line);
        } else {
            // The key is marked seen before its reader runs. A key given twice runs its reader
            // once per line.
            item->seen = 1;
            ret = item->reader(item->key, value, item);
        }
        if (ret != 0) {
            MF_LOG_ERR("Analyze config failed(%s), str(%s).", path, line);
            MF_LOG_ERR("Read mf config failed, ret(%d).", ret);
            return ret;
        }
    }
    // Tells a read error apart from the end of the file, since fgets returns null for both.
    if (ferror(file) != 0) {
        MF_LOG_ERR("Config read failed.");
        return -1;
    }
    return 0;
}

int ReviewItems()
{
    // Rows are checked in table order and the first failure ends the review. A required key that
    // was missing is reported without running that row's review, and the other reviews run whether
    // or not their key appeared.
    for (auto &item : gItems) {
        bool failed = false;
        if (item.required != 0 && item.seen == 0) {
            MF_LOG_ERR("Read config key:%s, failed.", item.key);
            failed = true;
        } else if (item.review != nullptr && item.review() != 0) {
            MF_LOG_ERR("Check config key:%s, reply lack, failed.", item.key);
            failed = true;
        }
        if (failed) {
            MF_LOG_ERR("review mf config options failed, ret(%d).", -1);
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" int MfConfigInit(const char *home)
{
    char path[MF_PATH_SIZE + 1];
    if (BuildConfigPath(home, path, sizeof(path)) != 0) {
        MF_LOG_ERR("Get mf config path failed, ret(%d).", -1);
        return -1;
    }
    (void)strcpy_s(gMfSettings.tierswapPath, sizeof(gMfSettings.tierswapPath), DEFAULT_TIERSWAP_PATH);
    // Only the tierswap values and the seen flags are reset before a load; every other setting
    // keeps what an earlier load or the initial values left.
    gMfSettings.tierswapQueueCap = DEFAULT_TIERSWAP_NUMBER;
    gMfSettings.tierswapTaskPoolSize = DEFAULT_TIERSWAP_NUMBER;
    gMfSettings.tierswapMaxAioCount = DEFAULT_TIERSWAP_NUMBER;
    for (auto &item : gItems) {
        item.seen = 0;  // a key seen by an earlier load is not seen by this one
    }

    FILE *file = CheckAndOpenFileUseFileApi(path, "r");
    if (file == nullptr) {
        MF_LOG_ERR("Open config file: %s.", path);
        return -1;
    }
    // The file is closed whatever the read returned.
    int ret = ReadConfigLines(file, path);
    (void)fclose(file);
    if (ret != 0) {
        return ret;
    }
    // Reviews run only after every line was read without error.
    return ReviewItems();
}

extern "C" const char *MfConfigKeyAt(uint32_t row, int32_t *required)
{
    // An out-of-range row returns null and leaves *required untouched; required may be null.
    if (row >= std::size(gItems)) {
        return nullptr;
    }
    if (required != nullptr) {
        *required = gItems[row].required;
    }
    return gItems[row].key;
}

extern "C" MfConfigSettings *MfConfigSettingsForTest(void)
{
    return &gMfSettings;
}

extern "C" const char *MfConfigRyxPath(void)
{
    return gMfSettings.home;
}

extern "C" uint32_t MfConfigLocalIpv4Addr(void)
{
    return gMfSettings.localIp;
}

extern "C" const char *MfConfigIpv4AddrStr(void)
{
    return gMfSettings.localIpStr;
}

extern "C" const char *MfConfigIpv4AddrStrLoop(void)
{
    return gMfSettings.loopIpStr;
}

extern "C" uint32_t MfConfigLocalPort(void)
{
    return gMfSettings.port;
}

extern "C" uint32_t MfConfigRpcProtocol(void)
{
    return gMfSettings.protocol;
}

extern "C" uint64_t MfConfigFileSize(void)
{
    return gMfSettings.fileSize;
}

extern "C" uint64_t MfConfigWaterMarkTimer(void)
{
    return gMfSettings.waterMarkTimer;
}

extern "C" uint64_t MfConfigTimeOut(void)
{
    // A time-out of 0 means 600000 ms.
    return gMfSettings.timeOut != 0 ? gMfSettings.timeOut : DEFAULT_TIMEOUT_MS;
}

extern "C" uint64_t MfConfigIpcThreadNum(void)
{
    return gMfSettings.ipcThreadNum;
}

extern "C" uint64_t MfConfigRpcThreadNum(void)
{
    return gMfSettings.rpcThreadNum;
}

extern "C" uint64_t MfConfigCapacityReportPeriod(void)
{
    // A period of 0 means 15000 ms.
    return gMfSettings.capacityReportPeriod != 0 ? gMfSettings.capacityReportPeriod : DEFAULT_CAPACITY_PERIOD_MS;
}

extern "C" int32_t MfConfigSecuredSwitch(void)
{
    return gMfSettings.tls;
}

extern "C" int32_t MfConfigMuiltUserSwitch(void)
{
    return gMfSettings.isolated;
}

extern "C" const char *MfConfigLocalPrinciple(void)
{
    return gMfSettings.serverPrinciple;
}

extern "C" const char *MfConfigZkServerList(void)
{
    return gMfSettings.zkServerList;
}

extern "C" const char *MfConfigGetTierswapPath(void)
{
    return gMfSettings.tierswapPath;
}

extern "C" uint32_t MfConfigGetTierswapQueueCap(void)
{
    return gMfSettings.tierswapQueueCap;
}

extern "C" uint32_t MfConfigGetTierswapTaskPoolSize(void)
{
    return gMfSettings.tierswapTaskPoolSize;
}

extern "C" uint32_t MfConfigGetTierswapMaxAioCount(void)
{
    return gMfSettings.tierswapMaxAioCount;
}

extern "C" uint32_t MfConfigGetTierswapMediaType(void)
{
    return gMfSettings.tierswapMediaType;
}

extern "C" int32_t MfConfigMultiGroupsSwitch(void)
{
    // Computed once, at the first call; later loads do not change it, so the first call must come
    // after MfConfigInit. It is 1 only for TCP with a non-empty worker thread groups value.
    static const int32_t multiGroups =
        gMfSettings.protocol == MF_PROTOCOL_TCP && gMfSettings.workerThreadGroups[0] != '\0' ? 1 : 0;
    return multiGroups;
}
