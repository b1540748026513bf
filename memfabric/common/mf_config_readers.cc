// Readers of the "mf.conf" rows and the reviews that run after the file.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "chkmem.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_internal.h"
#include "memfabric/common/mf_log.h"

namespace {

// The exclusive bound for one address part, and also the base used to pack the four parts into one
// number.
constexpr uint32_t IP_PART_LIMIT = 256;
constexpr uint32_t IP_DOTS = 3;
// Leaves room for variable names of up to 511 characters plus the terminator.
constexpr size_t ENV_NAME_SIZE = 512;

// Digits only, as an unsigned 64-bit number; a text too large for 64 bits
// saturates, so it lands outside every range instead of wrapping into one.
bool ParseDecimal(const char *value, uint64_t *out)
{
    // An empty text parses as 0 and succeeds, so only the range checks reject it. Signs, spaces
    // and any other non-digit fail. Example: "18446744073709551616" saturates to UINT64_MAX.
    uint64_t number = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // The test comes before multiplying, so the number never wraps. Once it is saturated,
        // every later digit keeps it at UINT64_MAX.
        number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    }
    *out = number;
    return true;
}

// Rows whose messages print the value with %d and the range with %d.
int ReadIntRange(const char *key, const char *value, uint64_t low, uint64_t high, const char *parseMsg,
                 const char *rangeMsg, int printLow, int printHigh, uint64_t *out)
{
    // Both bounds are inclusive. printLow and printHigh appear only in the message and play no
    // part in the check.
    uint64_t number = 0;
    if (!ParseDecimal(value, &number)) {
        MF_LOG_ERR(parseMsg, key, value);
        return -1;
    }
    if (number < low || number > high) {
        MF_LOG_ERR(rangeMsg, static_cast<int>(number), printLow, printHigh, key, value);
        return -1;
    }
    *out = number;
    return 0;
}

int ReadTierswapNumber(const char *key, const char *value, uint32_t low, uint32_t high, const char *rangeMsg,
                       uint32_t *out)
{
    // Both bounds are inclusive. Since high is itself a uint32_t, an accepted number always fits
    // the 32-bit field.
    uint64_t number = 0;
    if (!ParseDecimal(value, &number)) {
        MF_LOG_ERR("Config read failed, key:%s, value:%s.", key, value);
        return -1;
    }
    if (number < low || number > high) {
        MF_LOG_ERR(rangeMsg, static_cast<unsigned long long>(number), low, high, key, value);
        return -1;
    }
    *out = static_cast<uint32_t>(number);
    return 0;
}

// Exactly "true" or "false"; any other text fails the load, so a typo never
// turns a security switch off unnoticed.
int ReadSwitch(const char *value, int32_t *out)
{
    // The match is case-sensitive ("True" fails). On failure *out keeps its previous value.
    if (strcmp(value, "true") == 0) {
        *out = 1;
        return 0;
    }
    if (strcmp(value, "false") == 0) {
        *out = 0;
        return 0;
    }
    return -1;
}

int ScanLocalAddress(uint32_t start, uint32_t end)
{
    // Takes the first IPv4 interface address inside the inclusive range [start, end] and stores
    // both its number and its text. If start is greater than end, nothing can match.
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    int ret = -1;
    for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        auto *in = reinterpret_cast<struct sockaddr_in *>(ifa->ifa_addr);
        // Converted to host order so that it compares directly with the numbers from
        // ConfigIpInetToAddr.
        uint32_t addr = ntohl(in->sin_addr.s_addr);
        if (addr < start || addr > end) {
            continue;
        }
        if (inet_ntop(AF_INET, &in->sin_addr, gMfSettings.localIpStr, sizeof(gMfSettings.localIpStr)) != nullptr) {
            gMfSettings.localIp = addr;
            ret = 0;
        }
        // The scan stops at the first match even when inet_ntop fails, and then returns -1; a
        // later interface is not tried.
        break;
    }
    freeifaddrs(list);
    return ret;
}

// Appends one converted element of the swap path list; false when it does
// not fit.
bool AppendSwapPath(char *list, size_t size, const char *element)
{
    // A comma goes only between elements. strcat_s returns nonzero when the result would not fit
    // in size.
    if (list[0] != '\0' && strcat_s(list, size, ",") != 0) {
        return false;
    }
    return strcat_s(list, size, element) == 0;
}

// One element of the swap path list: 1 converted into out, 0 dropped, -1 the
// list fails.
int ConvertSwapElement(const char *element, char *out, size_t outSize)
{
    // An absolute path is copied unchanged.
    if (element[0] == '/') {
        if (strcpy_s(out, outSize, element) != 0) {
            MF_LOG_ERR("Str copy path(%s) failed.", element);
            return -1;
        }
        return 1;
    }
    char name[ENV_NAME_SIZE] = {0};
    const char *rest = nullptr;
    const char *close = strchr(element, '}');
    // The accepted form is "${NAME}rest", with the name shorter than 512 characters. Example:
    // "${SWAP_DIR}tier1" with SWAP_DIR=/data becomes "/data/tier1".
    bool named =
        strncmp(element, "${", 2) == 0 && close != nullptr && static_cast<size_t>(close - element - 2) < sizeof(name);
    if (named) {
        (void)memcpy_s(name, sizeof(name), element + 2, static_cast<size_t>(close - element - 2));
        rest = close + 1;
    } else {
        // Any other text is logged and the environment lookup is skipped, so the element is
        // dropped with 0 rather than failing the list.
        MF_LOG_ERR("config path(%s) is invalid.", element);
    }
    const char *env = named ? getenv(name) : nullptr;
    if (env == nullptr) {
        MF_LOG_ERR("Get env(%s) failed, config path(%s).", named ? name : element, element);
        return 0;
    }
    // A negative result means the expansion does not fit in out, and the whole list then fails.
    int ret = sprintf_s(out, outSize, "%s/%s", env, rest);
    if (ret < 0) {
        MF_LOG_ERR("sprintf_s failed(%d).", ret);
        return -1;
    }
    return 1;
}

}  // namespace

int ConfigIpInetToAddr(const char *text, uint32_t *addr)
{
    uint32_t value = 0;
    uint32_t dots = 0;
    const char *p = text;
    for (;;) {
        // Every part has to start with a digit, which rejects empty parts, a leading or trailing
        // dot, and signs.
        if (*p < '0' || *p > '9') {
            MF_LOG_ERR("Ip str(%s) to int failed.", text);
            return -1;
        }
        uint32_t part = 0;
        while (*p >= '0' && *p <= '9') {
            // The part stops growing once it reaches 256, so a long run of digits cannot overflow
            // before it is rejected.
            part = part >= IP_PART_LIMIT ? part : part * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        if (part >= IP_PART_LIMIT) {
            MF_LOG_ERR("Ip str(%s) to int failed, consume(%u).", text, part);
            return -1;
        }
        // With more than four parts, value can wrap, but the dot count below then rejects the
        // text.
        value = value * IP_PART_LIMIT + part;
        if (*p != '.') {
            break;
        }
        ++dots;
        ++p;
    }
    // A character after the last part that is neither a digit nor a dot, such as a space, fails
    // here.
    if (*p != '\0') {
        MF_LOG_ERR("Ip str(%s) to int failed.", text);
        return -1;
    }
    if (dots != IP_DOTS) {
        MF_LOG_ERR("Ip str(%s) to int failed, dot cnt(%u).", text, dots);
        return -1;
    }
    *addr = value;
    return 0;
}

int MfConfigReadIpMask(const char *key, const char *value, MfConfigItem *item)
{
    char text[MF_TEXT_SIZE] = {0};
    if (strcpy_s(text, sizeof(text), value) != 0) {
        MF_LOG_ERR("Read config ip mask end failed.");
        return -1;
    }
    char *dash = strchr(text, '-');
    const char *endText = text;
    if (dash != nullptr) {
        *dash = '\0';
        endText = dash + 1;
    }
    uint32_t start = 0;
    uint32_t end = 0;
    // The end is parsed first. With no dash the whole text is taken as the end, then rejected
    // below as a missing start.
    if (ConfigIpInetToAddr(endText, &end) != 0) {
        MF_LOG_ERR("Read config ip mask end failed.");
        return -1;
    }
    if (dash == nullptr || ConfigIpInetToAddr(text, &start) != 0) {
        MF_LOG_ERR("Read config ip mask start failed.");
        return -1;
    }
    // On success, the matching address's number and text are now in gMfSettings.localIp and
    // localIpStr.
    int ret = ScanLocalAddress(start, end);
    if (ret != 0) {
        MF_LOG_ERR("Scan ip failed, ret(%d).", ret);
        return -1;
    }
    return 0;
}

extern "C" int MfConfigisVaildIp(const char *text)
{
    // Null or empty gives 0. The length must be below MF_IP_TEXT_SIZE, and the first and last
    // characters must be digits.
    size_t len = text != nullptr ? strlen(text) : 0;
    if (len == 0 || len >= MF_IP_TEXT_SIZE || text[0] < '0' || text[0] > '9' || text[len - 1] < '0' ||
        text[len - 1] > '9') {
        return 0;
    }
    uint32_t dots = 0;
    uint32_t run = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '.') {
            ++dots;
            run = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            run = run * 10 + static_cast<uint32_t>(text[i] - '0');
            if (run >= IP_PART_LIMIT) {
                return 0;
            }
        } else {
            return 0;
        }
    }
    return dots == IP_DOTS ? 1 : 0;
}

int MfConfigReadLoopIp(const char *key, const char *value, MfConfigItem *item)
{
    // loopIpStr is written only after the text passes the check.
    if (MfConfigisVaildIp(value) == 0 || strcpy_s(gMfSettings.loopIpStr, sizeof(gMfSettings.loopIpStr), value) != 0) {
        MF_LOG_ERR("Config ryx.mf.ip key is invalid, value(%s).", value);
        return -1;
    }
    return 0;
}

int MfConfigReadPort(const char *key, const char *value, MfConfigItem *item)
{
    uint64_t port = 0;
    // The accepted port range is 1025 to 65534 inclusive.
    int ret = ReadIntRange(key, value, 1025, 65534, "Config port read failed, key:%s, value:%s.",
                           "Config port(%d) invalid, range(%d-%d), key:%s, value:%s.", 1024, 65535, &port);
    if (ret == 0) {
        gMfSettings.port = static_cast<uint32_t>(port);
    }
    return ret;
}

int MfConfigReadProtocol(const char *key, const char *value, MfConfigItem *item)
{
    // Only the exact lowercase words are accepted. Anything else returns -1 without a log and
    // leaves the protocol unchanged.
    if (strcmp(value, "rc") == 0) {
        gMfSettings.protocol = MF_PROTOCOL_RC;
        return 0;
    }
    if (strcmp(value, "tcp") == 0) {
        gMfSettings.protocol = MF_PROTOCOL_TCP;
        return 0;
    }
    return -1;
}

int MfConfigReadFileSize(const char *key, const char *value, MfConfigItem *item)
{
    constexpr uint64_t minSize = 53687091200ULL;  // 50 GiB
    uint64_t size = 0;
    if (!ParseDecimal(value, &size)) {
        MF_LOG_ERR("Config fileSize read failed, key:%s, value:%s.", key, value);
        return -1;
    }
    // Rejecting UINT64_MAX stops an overlong, saturated text from passing as a huge size.
    if (size < minSize || size == UINT64_MAX) {
        MF_LOG_ERR("Config fileSize(%llu) invalid, min(%lld) key:%s, value:%s.", static_cast<unsigned long long>(size),
                   static_cast<long long>(minSize), key, value);
        return -1;
    }
    gMfSettings.fileSize = size;
    return 0;
}

int MfConfigReadWaterMarkTimer(const char *key, const char *value, MfConfigItem *item)
{
    // The value is written directly into the 64-bit field; the range is 10 to 5000.
    return ReadIntRange(key, value, 10, 5000, "Config waterMarkTimer read failed, key:%s, value:%s.",
                        "Config waterMarkTimer(%d) invalid, range(%d-%d), key:%s, value:%s.", 10, 5000,
                        &gMfSettings.waterMarkTimer);
}

int MfConfigReadTimeOut(const char *key, const char *value, MfConfigItem *item)
{
    // The range is 5000 to 1800000 inclusive.
    return ReadIntRange(key, value, 5000, 1800000, "Config timeOut read failed, key:%s, value:%s.",
                        "Config timeOut(%d) invalid, range(%d-%d), key:%s, value:%s.", 5000, 1800000,
                        &gMfSettings.timeOut);
}

int MfConfigReadIpcThreadNum(const char *key, const char *value, MfConfigItem *item)
{
    // The range is 1 to 128, the same as for the RPC thread count.
    return ReadIntRange(key, value, 1, 128, "Config timeOut read failed, key:%s, value:%s.",
                        "Config ipcThreadNum(%d) invalid, range(%d-%d), key:%s, value:%s.", 1, 128,
                        &gMfSettings.ipcThreadNum);
}

int MfConfigReadRpcThreadNum(const char *key, const char *value, MfConfigItem *item)
{
    return ReadIntRange(key, value, 1, 128, "Config timeOut read failed, key:%s, value:%s.",
                        "Config ipcThreadNum(%d) invalid, range(%d-%d), key:%s, value:%s.", 1, 128,
                        &gMfSettings.rpcThreadNum);
}

int MfConfigReadCapacityPeriod(const char *key, const char *value, MfConfigItem *item)
{
    // The range is 100 to 180000 inclusive.
    return ReadIntRange(key, value, 100, 180000, "Config timeOut read failed, key:%s, value:%s.",
                        "Config period(%d) invalid, range(%d-%d), key:%s, value:%s.", 100, 180000,
                        &gMfSettings.capacityReportPeriod);
}

int MfConfigReadTls(const char *key, const char *value, MfConfigItem *item)
{
    // The four switch rows all go through ReadSwitch and store 1 or 0.
    return ReadSwitch(value, &gMfSettings.tls);
}

int MfConfigReadIsolated(const char *key, const char *value, MfConfigItem *item)
{
    return ReadSwitch(value, &gMfSettings.isolated);
}

int MfConfigReadAuthentication(const char *key, const char *value, MfConfigItem *item)
{
    return ReadSwitch(value, &gMfSettings.authentication);
}

int MfConfigReadAuthorization(const char *key, const char *value, MfConfigItem *item)
{
    return ReadSwitch(value, &gMfSettings.authorization);
}

int MfConfigReadClientAuthTimeout(const char *key, const char *value, MfConfigItem *item)
{
    uint64_t timeout = 0;
    if (!ParseDecimal(value, &timeout)) {
        MF_LOG_ERR("Config rpc client timeOut read failed, key:%s, value:%s.", key, value);
        return -1;
    }
    // The range is 15000 to 180000 inclusive.
    if (timeout < 15000 || timeout > 180000) {
        MF_LOG_ERR("Config timeout(%lu) invalid, range(%d-%d), key:%s, value:%s.", static_cast<unsigned long>(timeout),
                   15000, 180000, key, value);
        return -1;
    }
    // Kept as decimal text because the option lists pass only texts. Reformatting drops leading
    // zeros: "015000" is stored as "15000".
    int ret = sprintf_s(gMfSettings.clientAuthTimeout, sizeof(gMfSettings.clientAuthTimeout), "%lu",
                        static_cast<unsigned long>(timeout));
    if (ret < 0) {
        MF_LOG_ERR("Sprintf_s path failed(%d).", ret);
        return -1;
    }
    return 0;
}

int MfConfigReadText(const char *key, const char *value, MfConfigItem *item)
{
    // item->field must have at least MF_TEXT_SIZE bytes. A value that does not fit makes strcpy_s
    // return nonzero, which fails the row.
    return strcpy_s(item->field, MF_TEXT_SIZE, value);
}

int MfConfigReadAuthText(const char *key, const char *value, MfConfigItem *item)
{
    int ret = MfConfigReadText(key, value, item);
    // The principals are composed only after a successful copy, so each auth text row also reads
    // the host-name file.
    return ret != 0 ? ret : MfConfigReadAuthUpdatePrinciple();
}

int MfConfigReadTierswapPath(const char *key, const char *value, MfConfigItem *item)
{
    // The value is split on commas, each element is converted, and the results are joined with
    // commas.
    char list[MF_TIERSWAP_PATH_SIZE] = {0};
    char element[MF_TIERSWAP_PATH_SIZE];
    char converted[MF_TIERSWAP_PATH_SIZE];
    const char *start = value;
    for (;;) {
        const char *comma = strchr(start, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - start) : strlen(start);
        int ret = -1;
        // An element of MF_TIERSWAP_PATH_SIZE characters or more fails the whole list.
        if (len < sizeof(element)) {
            (void)memcpy_s(element, sizeof(element), start, len);
            element[len] = '\0';
            ret = ConvertSwapElement(element, converted, sizeof(converted));
        }
        // A dropped element (ret 0) leaves the list as it was. Example: "/a,${UNSET}x,/b" becomes
        // "/a,/b" when UNSET is not set.
        if (ret > 0 && !AppendSwapPath(list, sizeof(list), converted)) {
            MF_LOG_ERR("Str copy path(%s) failed.", converted);
            ret = -1;
        }
        if (ret < 0) {
            MF_LOG_ERR("Trans tierswap path failed, key:%s, value:%s.", key, value);
            return -1;
        }
        if (comma == nullptr) {
            break;
        }
        start = comma + 1;
    }
    // When every element was dropped, the previous tierswapPath stays in place and the row still
    // succeeds.
    if (list[0] != '\0') {
        (void)strcpy_s(gMfSettings.tierswapPath, sizeof(gMfSettings.tierswapPath), list);
    }
    return 0;
}

int MfConfigReadTierswapQueueCap(const char *key, const char *value, MfConfigItem *item)
{
    // The queue capacity range is 65535 to 4294967295 inclusive.
    return ReadTierswapNumber(key, value, 65535U, 4294967295U,
                              "Config tierswap queue cap(%llu) invalid, range(%u-%u), key:%s, value:%s.",
                              &gMfSettings.tierswapQueueCap);
}

int MfConfigReadTierswapTaskPoolSize(const char *key, const char *value, MfConfigItem *item)
{
    // The task pool size range is 1024 to 65536 inclusive.
    return ReadTierswapNumber(key, value, 1024U, 65536U,
                              "Config tierswap task pool size(%llu) invalid, range(%u-%u), key:%s, value:%s.",
                              &gMfSettings.tierswapTaskPoolSize);
}

int MfConfigReadTierswapMaxAio(const char *key, const char *value, MfConfigItem *item)
{
    // The range is the same as for the queue capacity.
    return ReadTierswapNumber(key, value, 65535U, 4294967295U,
                              "Config tierswap max aio count per thread(%llu) invalid, range(%u-%u), key:%s, value:%s.",
                              &gMfSettings.tierswapMaxAioCount);
}

int MfConfigReadTierswapMediaType(const char *key, const char *value, MfConfigItem *item)
{
    // Only these two spellings are accepted, both stored as media type 0; any other text returns
    // -1.
    if (strcmp(value, "file") == 0 || strcmp(value, "FILE") == 0) {
        gMfSettings.tierswapMediaType = 0;
        return 0;
    }
    return -1;
}

namespace {

// The first empty setting of a check, logged; -1, or 0 when all are set.
struct RequiredSetting {
    const char *value;
    const char *message;
};

template <size_t N>
int FirstMissing(const RequiredSetting (&settings)[N])
{
    // Settings are checked in array order, and only the first empty one is logged.
    for (const auto &setting : settings) {
        if (setting.value[0] == '\0') {
            MF_LOG_ERR("%s", setting.message);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int MfConfigReviewTls()
{
    // Runs after the whole file has been read, so the rows may appear in any order. It does
    // nothing unless tls is 1.
    if (gMfSettings.tls != 1) {
        return 0;
    }
    // One of the two CA paths is enough; the cert, key, key pass and key-encrypted texts are then
    // each required.
    if (gMfSettings.caCertPath[0] == '\0' && gMfSettings.sdkCaCertPath[0] == '\0') {
        MF_LOG_ERR("Read config ca cert path failed.");
        return -1;
    }
    const RequiredSetting settings[] = {
        {gMfSettings.certPath, "Read config cert path failed."},
        {gMfSettings.keyPath, "Read config key path failed."},
        {gMfSettings.keyPassPath, "Read config key pass path failed."},
        {gMfSettings.keyEncrypted, "Read config key encrypted failed."},
    };
    return FirstMissing(settings);
}

int MfConfigReviewAuthentication()
{
    // All nine texts are required. The two principals come either from the file or from
    // MfConfigReadAuthUpdatePrinciple, so an unreadable host-name file shows up here as a missing
    // principal.
    if (gMfSettings.authentication != 1) {
        return 0;
    }
    const RequiredSetting settings[] = {
        {gMfSettings.authType, "Read config auth type failed."},
        {gMfSettings.authDomain, "Read config auth domain failed."},
        {gMfSettings.clientPrincipleName, "Read config client principal name failed."},
        {gMfSettings.serverPrincipleName, "Read config server principal name failed."},
        {gMfSettings.clientKeytab, "Read config client keytab failed."},
        {gMfSettings.serverKeytab, "Read config server keytab failed."},
        {gMfSettings.keytabEncrypted, "Read config keytab encrypted failed."},
        {gMfSettings.clientPrinciple, "Read config client principal failed."},
        {gMfSettings.serverPrinciple, "Read config server principal failed."},
    };
    return FirstMissing(settings);
}

int MfConfigReviewAuthorization()
{
    // All three authorization texts are required once the switch is on.
    if (gMfSettings.authorization != 1) {
        return 0;
    }
    const RequiredSetting settings[] = {
        {gMfSettings.authorType, "Read config author type failed."},
        {gMfSettings.authorFilePath, "Read config author file path failed."},
        {gMfSettings.authorFileEncrypted, "Read config author file encrypted failed."},
    };
    return FirstMissing(settings);
}
