/*
 * Collects the string, input and network helpers the daemon shares. The string functions find the
 * n-th separator through NthSeparator and cut pieces from that position. The input checks reduce
 * each input to a length and a byte range, record refusals through RyxSetErrorInfo and return what
 * it returns. ResolveIterfaces chains the network part: GetSubnets splits a comma list with
 * SplitString, ParseSubnet turns each "a.b.c.d/len" into a network address in network byte order,
 * and FilterDevice masks each IPv4 interface address and keeps the names whose network is in that
 * set.
 */
#include "common/util/functions.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <random>
#include <sstream>

#include "chkmem.h"
#include "common/util/error_info.h"
#include "common/util/log_line.h"
#include "common/util/result.h"
#include "ylog.h"

namespace ryx::common {
namespace {

constexpr char BLANK = ' ';
constexpr uint32_t MAX_PREFIX_LENGTH = 32;
constexpr size_t AUDIT_BUF_LEN = 4096;
constexpr int64_t MAX_PORT = 65535;

// Position of the n-th (from 1) occurrence of sep, or npos.
size_t NthSeparator(const std::string &text, char sep, uint64_t n)
{
    // An n of 0 returns npos; "a.b.c" with '.' and n 2 gives position 3.
    size_t pos = std::string::npos;
    size_t from = 0;
    for (uint64_t i = 0; i < n; ++i) {
        pos = text.find(sep, from);
        if (pos == std::string::npos) {
            return pos;
        }
        from = pos + 1;
    }
    return pos;
}

bool IsIdentifierChar(unsigned char c, bool withSeparators)
{
    // Explicit ASCII ranges, so the locale never widens the accepted set.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
        return true;
    }
    return withSeparators && (c == ';' || c == '.');
}

// Not empty, no leading '-' or '0', digits only.
bool IsPositiveInteger(const std::string &text)
{
    // The leading '0' refusal means "0" and "08" both fail.
    if (text.empty() || text[0] == '-' || text[0] == '0') {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// "a.b.c.d/len" with len 1..32 → network address; false when malformed.
bool ParseSubnet(const std::string &item, uint32_t &subnet)
{
    std::vector<std::string> parts = SplitString(item, '/');
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
        return false;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, parts[0].c_str(), &addr) != 1) {
        return false;
    }
    // At most two digits can be 1..32; longer runs are refused before any
    // conversion could overflow.
    if (!IsPositiveInteger(parts[1]) || parts[1].size() > 2) {
        return false;
    }
    // At most two non-zero-led digits reach here, so stoul cannot throw.
    uint32_t length = static_cast<uint32_t>(std::stoul(parts[1]));
    if (length > MAX_PREFIX_LENGTH) {
        return false;
    }
    uint32_t mask = length == MAX_PREFIX_LENGTH ? 0xffffffffu : ~(0xffffffffu >> length);
    subnet = addr.s_addr & htonl(mask);
    return true;
}

// Strict signed decimal: all consumed, "0" only as itself, no overflow.
bool ParsePort(const std::string &text, int64_t &value)
{
    // errno is cleared so that ERANGE can only come from this strtoll.
    errno = 0;
    char *end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || errno == ERANGE) {
        return false;
    }
    // strtoll accepts leading spaces and a sign, so " 80" and "+80" pass. An empty text ends at
    // its first byte with value 0 and is refused here, along with "00".
    return value != 0 || text == "0";
}

}  // namespace

void RyxTrimString(std::string &text)
{
    if (text.empty()) {
        return;
    }
    // Only the space character is trimmed; tabs and newlines stay.
    size_t first = text.find_first_not_of(BLANK);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(BLANK);
    text = text.substr(first, last - first + 1);
}

std::string GetStrPrefix(const std::string &text, char sep)
{
    size_t pos = text.find(sep);
    // Empty both when sep is absent and when the text starts with it.
    return pos == std::string::npos ? std::string() : text.substr(0, pos);
}

std::string GetStrPrefix(const std::string &text, char sep, int32_t count)
{
    if (count <= 0) {
        return std::string();
    }
    // Returns the text before the count-th separator: "a.b.c" with '.' and 2 gives "a.b". Fewer
    // separators give an empty string.
    size_t pos = NthSeparator(text, sep, static_cast<uint64_t>(count));
    return pos == std::string::npos ? std::string() : text.substr(0, pos);
}

std::pair<std::string, std::string> GetStrPostfix(const std::string &text, char sep)
{
    size_t pos = text.rfind(sep);
    if (pos == std::string::npos) {
        // Both halves are empty when sep is absent; "a.b.c" splits into "a.b" and "c".
        return {};
    }
    return {text.substr(0, pos), text.substr(pos + 1)};
}

std::string ParseStr(const std::string &text, char sep, uint32_t index, uint32_t count)
{
    // Takes count fields starting at the index-th, counting from 0. "a.b.c.d" with '.', index 1
    // and count 2 starts after the first '.' at 2, ends at the third '.' at 5 and gives "b.c". Too
    // few separators for the start give an empty string, and too few for the end give the rest of
    // the text.
    size_t begin = 0;
    if (index > 0) {
        size_t pos = NthSeparator(text, sep, index);
        if (pos == std::string::npos) {
            return std::string();
        }
        begin = pos + 1;
    }
    if (count == 0) {
        // A count of 0 gives the rest of the text after the start, except at index 0, where it
        // gives an empty string.
        return index == 0 ? std::string() : text.substr(begin);
    }
    size_t end = NthSeparator(text, sep, static_cast<uint64_t>(index) + count);
    return end == std::string::npos ? text.substr(begin) : text.substr(begin, end - begin);
}

namespace {

// Pieces between delimiters are passed on even when empty, but a trailing empty piece is not, and
// neither is an empty text: "a,,b," with "," gives "a", "", "b".
template <typename Add>
void SplitByDelimiter(const std::string &text, const std::string &delim, Add add)
{
    size_t pos = text.find(delim);
    if (pos == std::string::npos) {
        if (!text.empty()) {
            add(text);
        }
        return;
    }
    size_t from = 0;
    while (pos != std::string::npos) {
        add(text.substr(from, pos - from));
        // Advancing by delim.size() skips a multi-character delimiter whole, so matches never
        // overlap.
        from = pos + delim.size();
        pos = text.find(delim, from);
    }
    if (from < text.size()) {
        add(text.substr(from));
    }
}

}  // namespace

void SplitStr(const std::string &text, const std::string &delim, std::vector<std::string> &pieces)
{
    // An empty delimiter matches at every position and the loop would never advance, so nothing is
    // split.
    if (delim.empty()) {
        return;
    }
    SplitByDelimiter(text, delim, [&pieces](std::string piece) { pieces.push_back(std::move(piece)); });
}

void SplitStr(const std::string &text, const std::string &delim, std::set<std::string> &pieces)
{
    if (delim.empty()) {
        return;
    }
    SplitByDelimiter(text, delim, [&pieces](std::string piece) {
        // Duplicates are dropped after trimming, so "a, a" with "," yields one "a".
        RyxTrimString(piece);
        pieces.insert(std::move(piece));
    });
}

std::vector<std::string> SplitString(const std::string &text, char sep)
{
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    // getline drops a trailing empty piece and yields nothing for an empty text, so "a,,b," gives
    // "a", "", "b" and "" gives an empty vector.
    while (std::getline(stream, piece, sep)) {
        RyxTrimString(piece);
        pieces.push_back(piece);
    }
    return pieces;
}

uint32_t GetMetaHostname(const std::string &mapping, const std::string &key, std::string &host)
{
    if (key.empty()) {
        return 1;
    }
    size_t entry = 0;
    while (entry < mapping.size()) {
        size_t start = mapping.find_first_not_of(BLANK, entry);
        if (start == std::string::npos) {
            return 1;
        }
        size_t after = start + key.size();
        // compare clamps the length at the end of mapping, so a key longer than the rest simply
        // does not match.
        bool keyHere = mapping.compare(start, key.size(), key) == 0;
        // "10.0.0.1" must not match the entry of "10.0.0.10" or "10.0.0.1.5".
        bool whole = after >= mapping.size() ||
                     !(std::isdigit(static_cast<unsigned char>(mapping[after])) || mapping[after] == '.');
        if (keyHere && whole) {
            size_t value = after + 1;  // skip the separator after the address
            if (value >= mapping.size()) {
                return 1;
            }
            size_t comma = mapping.find(',', value);
            // The host runs to the next comma or the end, trailing blanks included.
            host = mapping.substr(value, comma == std::string::npos ? std::string::npos : comma - value);
            return 0;
        }
        size_t comma = mapping.find(',', start);
        // With no further comma, the key is not in mapping.
        if (comma == std::string::npos) {
            return 1;
        }
        entry = comma + 1;
    }
    return 1;
}

uint32_t CheckInputWithNormalLength(const char *input)
{
    // strnlen is bounded at INPUT_MAX_LENGTH + 1, so an overlong input is found without scanning
    // all of it.
    if (input == nullptr || input[0] == '\0' || strnlen(input, INPUT_MAX_LENGTH + 1) > INPUT_MAX_LENGTH) {
        return RyxSetErrorInfo(1, "Invalid input params which is nullptr or length is 0");
    }
    return 0;
}

uint32_t CheckInputWithNormalLength(const std::string &input)
{
    // c_str stops at the first NUL, so an embedded NUL shortens what is checked.
    return CheckInputWithNormalLength(input.c_str());
}

uint32_t CheckInputWithCharPtrLength(const char *input, uint64_t length)
{
    if (input == nullptr) {
        return RyxSetErrorInfo(1, "Invalid input params is nullptr");
    }
    // strlen is unbounded, so input must be NUL-terminated, and its length must match exactly.
    size_t actual = strlen(input);
    if (actual != length) {
        return RyxSetErrorInfo(1, "Invalid input param " + std::string(input) + " with length " +
                                      std::to_string(actual) + " whose length is not equal to " +
                                      std::to_string(length));
    }
    return 0;
}

namespace {

// The whole of text[0, length) is an identifier.
bool IsIdentifier(const char *text, size_t length, bool withSeparators)
{
    if (length == 0 || length > INPUT_MAX_LENGTH) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!IsIdentifierChar(static_cast<unsigned char>(text[i]), withSeparators)) {
            return false;
        }
    }
    return true;
}

// length: the characters to check (more than 1024 means refused); the
// refusal quotes the whole text.
uint32_t CheckIdentifier(const char *input, size_t length, bool allowEmpty, bool withSeparators,
                         const std::string &shown)
{
    // Empty input passes only with allowEmpty. A length of INPUT_MAX_LENGTH + 1, as the capped
    // callers pass for overlong text, fails IsIdentifier and is refused.
    if (length == 0) {
        return allowEmpty ? 0 : RyxSetErrorInfo(1, "Invalid input params whose length is 0");
    }
    if (IsIdentifier(input, length, withSeparators)) {
        return 0;
    }
    return RyxSetErrorInfo(1,
                           "The length of input should be less than 1024, and it should only contain uppercase and "
                           "lowercase letters, numbers, underscores and horizontal lines. input is : " +
                               shown);
}

}  // namespace

uint32_t InputRegularMatching(const char *input, bool withSeparators)
{
    if (input == nullptr) {
        RYX_LOG_ERROR("Invalid params of context");
        return 1;
    }
    // Overlong input arrives as INPUT_MAX_LENGTH + 1 and is refused; unlike the Check functions,
    // this sets no error info.
    return IsIdentifier(input, strnlen(input, INPUT_MAX_LENGTH + 1), withSeparators) ? 0 : 1;
}

uint32_t CheckInputWithCharPtr(const char *input, bool allowEmpty, bool withSeparators)
{
    if (input == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value input");
        return RYX_ERR_NULLPTR;
    }
    size_t length = strnlen(input, INPUT_MAX_LENGTH + 1);
    return CheckIdentifier(input, length, allowEmpty, withSeparators, length == 0 ? std::string() : input);
}

uint32_t CheckSecretWithCharPtr(const char *input, bool allowEmpty, bool withSeparators)
{
    if (input == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value input");
        return RYX_ERR_NULLPTR;
    }
    // The refusal message shows a mask instead of the secret.
    return CheckIdentifier(input, strnlen(input, INPUT_MAX_LENGTH + 1), allowEmpty, withSeparators, "******");
}

// The whole string is checked, so an embedded NUL is refused rather than
// ending the text early.
uint32_t CheckInputWithCharPtr(const std::string &input, bool allowEmpty, bool withSeparators)
{
    return CheckIdentifier(input.data(), input.size(), allowEmpty, withSeparators, input);
}

std::string RyxGetHostname()
{
    struct utsname name {};
    if (uname(&name) != 0) {
        return std::string();
    }
    // An empty string signals that uname failed.
    return name.nodename;
}

uint64_t RyxGetCurrentTimeMicros()
{
    struct timespec now {};
    // CLOCK_MONOTONIC is unaffected by changes of wall time, so differences between calls never go
    // negative.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

bool IsLowGccVersionLevel(int32_t major, int32_t minor, int32_t patch)
{
    constexpr int32_t baseMajor = 7;
    constexpr int32_t baseMinor = 3;
    // True for any version above 7.3.0: 8.0.0 and 7.4.0 by major or minor, 7.3.1 by patch. 7.3.0
    // and older give false.
    if (major != baseMajor) {
        return major > baseMajor;
    }
    if (minor != baseMinor) {
        return minor > baseMinor;
    }
    return patch > 0;
}

void ShuffleIndex(std::vector<uint32_t> &indexes)
{
    // The vector keeps its size; its contents are overwritten with 0..n-1 before shuffling.
    std::iota(indexes.begin(), indexes.end(), 0u);
    auto nanos = std::chrono::system_clock::now().time_since_epoch();
    uint32_t low = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(nanos).count());
    // The low 32 bits of the nanosecond clock are reduced below the engine modulus 2147483647, and
    // 0 becomes 1, so the seed stays in 1..2147483646.
    uint32_t seed = low % 2147483647u;
    std::minstd_rand0 generator(seed == 0 ? 1u : seed);
    std::shuffle(indexes.begin(), indexes.end(), generator);
}

void RandomIndexes(uint32_t count, std::vector<uint32_t> &indexes)
{
    std::vector<uint32_t> pool(count);
    std::iota(pool.begin(), pool.end(), 0u);
    indexes.reserve(indexes.size() + count);
    while (!pool.empty()) {
        // Each draw removes the chosen value from pool, so every value 0..count-1 is appended
        // exactly once after what indexes already held.
        size_t at = static_cast<size_t>(rand()) % pool.size();
        indexes.push_back(pool[at]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

uint32_t GetNodeIPSet(std::set<std::string> &ips)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        RYX_LOG_ERROR("Failed to get the list of ip address in the node, errno is " << errno);
        return 1;
    }
    // Entries without an address are skipped; ips is added to, not cleared.
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) {
            continue;
        }
        // INET6_ADDRSTRLEN fits the text of both families.
        char text[INET6_ADDRSTRLEN] = {0};
        const void *addr = nullptr;
        int family = it->ifa_addr->sa_family;
        if (family == AF_INET) {
            addr = &reinterpret_cast<const sockaddr_in *>(it->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            addr = &reinterpret_cast<const sockaddr_in6 *>(it->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        if (inet_ntop(family, addr, text, sizeof(text)) != nullptr) {
            ips.insert(text);
        }
    }
    freeifaddrs(list);
    return 0;
}

uint32_t GetSubnets(const std::string &list, std::set<uint32_t> &subnets)
{
    std::vector<std::string> items = SplitString(list, ',');
    // An empty list gives no items and is refused. A blank list gives one empty item that
    // ParseSubnet drops, and malformed items are dropped silently too, so 0 can come with an empty
    // set.
    if (items.empty()) {
        return 1;
    }
    for (const auto &item : items) {
        uint32_t subnet = 0;
        if (ParseSubnet(item, subnet)) {
            subnets.insert(subnet);
        }
    }
    return 0;
}

void FilterDevice(std::vector<std::string> &devices, const std::set<uint32_t> &subnets)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        RYX_LOG_ERROR("Failed to get the list of ip address in the node, errno is " << errno);
        return;
    }
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        // Only IPv4 addresses with a netmask are compared, since the subnets hold IPv4 networks.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_netmask == nullptr) {
            continue;
        }
        char host[NI_MAXHOST] = {0};
        if (getnameinfo(it->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
            RYX_LOG_WARN("getnameinfo() failed.");
            continue;
        }
        // Both values stay in network byte order, the form ParseSubnet stores, so the set lookup
        // needs no conversion.
        uint32_t addr = reinterpret_cast<const sockaddr_in *>(it->ifa_addr)->sin_addr.s_addr;
        uint32_t mask = reinterpret_cast<const sockaddr_in *>(it->ifa_netmask)->sin_addr.s_addr;
        if (subnets.count(addr & mask) != 0) {
            // An interface is appended once per matching address, so its name can appear more than
            // once; devices is not cleared.
            devices.emplace_back(it->ifa_name);
        }
    }
    freeifaddrs(list);
}

uint32_t ResolveIterfaces(std::vector<std::string> &devices, const std::string &list)
{
    std::set<uint32_t> subnets;
    GetSubnets(list, subnets);
    // Tests the set rather than GetSubnets' result, so a list made only of malformed items also
    // fails here.
    if (subnets.empty()) {
        RYX_LOG_WARN("Ip mask '" << list << "' is invalid, should be something like '192.168.2.1/24'");
        return 1;
    }
    FilterDevice(devices, subnets);
    return 0;
}

std::string GenBcVarName(const std::string &appId, uint32_t broadcastId)
{
    // Builds the form IsBroadcastKeyOf recognises: "app" and 12 give "app-12".
    return appId + "-" + std::to_string(broadcastId);
}

bool IsBroadcastKeyOf(const std::string &key, const std::string &appName)
{
    // Needs at least one character after the '-', all of them digits: "app-12" matches "app",
    // while "app-" and "app-1x" do not.
    if (key.size() < appName.size() + 2 || key.compare(0, appName.size(), appName) != 0 || key[appName.size()] != '-') {
        return false;
    }
    for (size_t i = appName.size() + 1; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') {
            return false;
        }
    }
    return true;
}

uint32_t SplitIpAndPort(const std::string &text, std::string &ip, uint16_t &port)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return RYX_ERR_INVALID_ADDRESS;
    }
    ip = text.substr(0, colon);
    int64_t value = 0;
    if (!ParsePort(text.substr(colon + 1), value)) {
        RYX_LOG_ERROR("Failed to parse port from <" << value << ">");
        return RYX_ERR_INVALID_ADDRESS;
    }
    // Parse failure and range get separate codes: "0" and "70000" parse but fail here with
    // RYX_ERR_INVALID_ARGUMENT.
    if (value < 1 || value > MAX_PORT) {
        RYX_LOG_ERROR("Invalid port <" << value << ">, it must be int16_t");
        return RYX_ERR_INVALID_ARGUMENT;
    }
    port = static_cast<uint16_t>(value);
    return 0;
}

void AuditGlog(const char *pid, const char *operation, const char *module, const char *outcome)
{
    if (pid == nullptr || operation == nullptr || module == nullptr || outcome == nullptr) {
        return;
    }
    size_t total = strlen(pid) + strlen(operation) + strlen(module) + strlen(outcome);
    // Inputs whose lengths sum above 4095 bytes are dropped, with only a notice in the normal log.
    if (total > AUDIT_BUF_LEN - 1) {
        YLOG_LogMessage(LOG_LEVEL_INFO, "", "audit strlen exceed LOG_BUF_LEN.");
        return;
    }
    // The record reads "[pid][operation][module][outcome]" and goes to the audit log at INFO
    // level.
    char record[AUDIT_BUF_LEN];
    if (memset_s(record, sizeof(record), 0, sizeof(record)) != 0) {
        return;
    }
    int written =
        snprintf_s(record, sizeof(record), sizeof(record) - 1, "[%s][%s][%s][%s]", pid, operation, module, outcome);
    if (written <= 0) {
        return;
    }
    YLOG_AuditLogMessage(LOG_LEVEL_INFO, "", record);
}

}  // namespace ryx::common
