// Free helpers every carrier of the common code uses: trimming and splitting
// of configuration texts, fields of names, checks of caller-supplied strings
// at the exported C interfaces, the node's host name and addresses, UCX
// device selection, random visiting orders and the audit record.
//
// Stateless; any thread may call them. Text functions never fail. Checking
// functions return 0 for a good input, else 1 after recording the thread's
// last error with code 1 (which also logs it at ERROR), or a result word.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ryx::common {

// Identifiers of the C interfaces: 1 to 1024 characters of these sets.
// Kept as texts for reference; the checks scan characters, because a
// backtracking matcher recurses once per character and overflows the small
// stacks of JVM threads on long inputs.
inline constexpr const char *INPUT_PATTERN_WITH_SEPARATORS = "([A-Za-z0-9_-]|[;]|[.]){1,1024}";
inline constexpr const char *INPUT_PATTERN_PLAIN = "([A-Za-z0-9_-]){1,1024}";
inline constexpr size_t INPUT_MAX_LENGTH = 1024;

// --- Text -------------------------------------------------------------------

// Removes leading and trailing spaces (0x20 only; tabs and CR stay).
void RyxTrimString(std::string &text);

// The part before the first sep; "" when sep does not occur.
std::string GetStrPrefix(const std::string &text, char sep);
// The part before the count-th sep (from 1); "" when there are fewer or
// count <= 0.
std::string GetStrPrefix(const std::string &text, char sep, int32_t count);
// (before the last sep, after it); both "" when sep does not occur.
std::pair<std::string, std::string> GetStrPostfix(const std::string &text, char sep);
// count fields starting after the index-th sep (index 0: at the start), up to
// the (index + count)-th sep or the end. count 0 gives "" for index 0 and the
// whole rest after the index-th sep otherwise; "" when there are fewer than
// index separators.
std::string ParseStr(const std::string &text, char sep, uint32_t index, uint32_t count);

// Appends the pieces between occurrences of delim (not empty): leading and
// inner empty pieces are kept, a trailing empty piece is not. No trimming.
void SplitStr(const std::string &text, const std::string &delim, std::vector<std::string> &pieces);
// As above, each piece trimmed before insertion; duplicates collapse.
void SplitStr(const std::string &text, const std::string &delim, std::set<std::string> &pieces);
// Pieces up to each sep as a line reader reads them, each trimmed; nothing
// after a final sep; "" gives no piece.
std::vector<std::string> SplitString(const std::string &text, char sep);

// Reads "address<sep>host,address<sep>host,...": finds the entry whose
// address is exactly key (at the start of the text or of an entry; a longer
// address such as key + "0" does not match), skips key and the separator
// after it and stores the host up to the next ',' in host. 0 found; 1 (host
// untouched) when no entry matches or nothing follows the key.
uint32_t GetMetaHostname(const std::string &mapping, const std::string &key, std::string &host);

// --- Input checks --------------------------------------------------------------

// 0 when input is not null, not empty and at most 1024 characters long.
uint32_t CheckInputWithNormalLength(const char *input);
uint32_t CheckInputWithNormalLength(const std::string &input);
// 0 when strlen(input) == length.
uint32_t CheckInputWithCharPtrLength(const char *input, uint64_t length);
// 0 when the whole text is 1 to 1024 characters of [A-Za-z0-9_-], plus ';'
// and '.' when withSeparators; 1 otherwise (null logged). Looks at no more
// than 1025 characters. No last-error record.
uint32_t InputRegularMatching(const char *input, bool withSeparators);
// Null: 2000057 (logged, not recorded). "": 0 when allowEmpty. Otherwise as
// InputRegularMatching, recording why a text was refused.
uint32_t CheckInputWithCharPtr(const char *input, bool allowEmpty, bool withSeparators);
uint32_t CheckInputWithCharPtr(const std::string &input, bool allowEmpty, bool withSeparators);
// As CheckInputWithCharPtr for secrets (tokens): same results and message,
// with "******" in place of the refused text.
uint32_t CheckSecretWithCharPtr(const char *input, bool allowEmpty, bool withSeparators);

// --- Host, clock, version ---------------------------------------------------------

// uname's node name; "" when uname fails.
std::string RyxGetHostname();
// Milliseconds of the monotonic clock (the name is historical).
uint64_t RyxGetCurrentTimeMicros();
// True when the version is later than 7.3.0.
bool IsLowGccVersionLevel(int32_t major, int32_t minor, int32_t patch);

// --- Random orders ------------------------------------------------------------

// Overwrites the n elements with a shuffled 0..n-1 (minimal-standard LCG
// seeded from the wall clock).
void ShuffleIndex(std::vector<uint32_t> &indexes);
// Appends a permutation of 0..count-1 drawn with rand().
void RandomIndexes(uint32_t count, std::vector<uint32_t> &indexes);

// --- Addresses -------------------------------------------------------------------

// Inserts the text form of every IPv4 and IPv6 address of the node. 1 when
// the interface list cannot be read (logged).
uint32_t GetNodeIPSet(std::set<std::string> &ips);
// Parses "a.b.c.d/len,..." into network addresses (network byte order,
// address AND mask). Bad items are skipped silently. 1 when the list holds
// no item at all.
uint32_t GetSubnets(const std::string &list, std::set<uint32_t> &subnets);
// Appends the name of every IPv4 interface whose own address AND own netmask
// is in subnets, once per matching address.
void FilterDevice(std::vector<std::string> &devices, const std::set<uint32_t> &subnets);
// GetSubnets then FilterDevice; 1 (WARN) when no subnet could be read.
uint32_t ResolveIterfaces(std::vector<std::string> &devices, const std::string &list);
// Splits "ip:port" at the first ':'. No ':': 2000039, nothing touched.
// Otherwise ip is stored; an unreadable port gives 2000039, a port outside
// 1..65535 gives 2000013 (both logged); 0 with port stored.
uint32_t SplitIpAndPort(const std::string &text, std::string &ip, uint16_t &port);

// --- Broadcast variables ----------------------------------------------------------

// The variable key: appId, "-" and the broadcast id in decimal.
std::string GenBcVarName(const std::string &appId, uint32_t broadcastId);
// True when key is appName, "-" and at least one decimal digit, nothing
// after: app_10's keys are not app_1's.
bool IsBroadcastKeyOf(const std::string &key, const std::string &appName);

// --- Audit -------------------------------------------------------------------------

// Writes the audit record "[pid][operation][module][outcome]". Nothing is
// written when an argument is null or the record would exceed 4095
// characters; texts longer than 4095 together are reported on the run log.
void AuditGlog(const char *pid, const char *operation, const char *module, const char *outcome);

}  // namespace ryx::common
