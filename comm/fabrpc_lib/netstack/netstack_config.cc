/*
 * Turns a text option map into NetStackConfig, using helpers that split text and convert each
 * piece to a long, rejecting any piece that is not wholly a number. Load reads the keys in a fixed
 * order: worker group sizes, then the worker CPU range checked against their total, then the
 * event-manager thread count and its CPU range, then the peer group index and the receive
 * threshold. A value outside its range leaves the default or a fallback in place.
 */
#include "comm/fabrpc_lib/netstack/netstack_config.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/util/log_line.h"

namespace ryx::rpc {

const std::string NetStackConfig::WRK_THR_GRP = "worker.thread.groups";
const std::string NetStackConfig::WRK_CPU_SET = "worker.thread.cpuset";
const std::string NetStackConfig::EVT_MGR_THR_CNT = "event.manager.thread.count";
const std::string NetStackConfig::EVT_MGR_CPU_SET = "event.manager.thread.cpuset";
const std::string NetStackConfig::PEER_WRK_GRP_IDX = "peer.worker.group.index";
const std::string NetStackConfig::RECV_MODE_THRESHOLD = "conn.recv_mode_threshold";
const std::string NetStackConfig::SEP_WRK_THR_GRP = ",";
const std::string NetStackConfig::SEP_CPU_SET = "-";

namespace {
// Worker limits are at most 16 groups and 1..128 threads in total; an event-manager count must be
// 1..127 and a peer group index 0..15.
constexpr size_t MAX_GROUPS = 16;
constexpr uint32_t MAX_WORKERS = 128;
constexpr long MAX_EVT_THREADS = 127;
constexpr unsigned long MAX_PEER_GROUP = 15;

// The largest CPU number a cpu_set_t holds.
constexpr long MAX_CPU = CPU_SETSIZE - 1;

// Fills cpus with a..b when the range names exactly count CPUs, else count unbound entries.
void FillCpuSet(const OptionMap &options, const std::string &key, uint64_t count, std::vector<long> &scratch,
                std::vector<uint16_t> &cpus)
{
    // ConfigGetLongVector appends to its output, so the scratch vector shared between calls must
    // start empty.
    scratch.clear();
    // Bounded first: a range past any CPU would overflow its count and its walk.
    if (ConfigGetLongVector(options, key, NetStackConfig::SEP_CPU_SET, scratch) && scratch.size() == 2 &&
        scratch[0] >= 0 && scratch[1] <= MAX_CPU &&
        static_cast<int64_t>(scratch[1]) - static_cast<int64_t>(scratch[0]) + 1 == static_cast<int64_t>(count)) {
        // Example: count 4 with "8-11" pushes 8, 9, 10, 11; "8-12" or "11-8" fails the count test
        // and ends below with four UNBOUND_CPU entries.
        for (long cpu = scratch[0]; cpu <= scratch[1]; ++cpu) {
            cpus.push_back(static_cast<uint16_t>(cpu));
        }
        return;
    }
    // Reached for a missing key, a single number or any range that fails a test; assign replaces
    // whatever cpus held.
    cpus.assign(count, NetStackConfig::UNBOUND_CPU);
}
}  // namespace

void SplitString(const std::string &text, const std::string &sep, std::vector<std::string> &out)
{
    if (text.empty()) {
        return;
    }
    // An empty separator would match at every position and never advance, so the whole text
    // becomes one piece.
    if (sep.empty()) {
        out.push_back(text);
        return;
    }
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            // A trailing separator adds no empty last piece, but leading or doubled separators do:
            // "1,,2," gives "1", "", "2".
            if (start < text.size()) {
                out.push_back(text.substr(start));
            }
            return;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
}

bool HandleConverseRes(const char *end, const std::string &text, const long &value)
{
    errno = 0;
    // The whole text must be consumed: "12x" fails because end stops at the x.
    if (end == nullptr || end != text.c_str() + text.size()) {
        return false;
    }
    if (value != 0) {
        return true;
    }
    // strtol also returns 0 when nothing converts, and for "" end is both the start and the end,
    // so a zero counts only for exactly "0"; "00" and "+0" fail too.
    return text == "0";
}

bool StringToLong(const std::string &text, long &out)
{
    char *end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    return HandleConverseRes(end, text, out);
}

bool ConfigGetLong(const OptionMap &options, const std::string &key, long &out)
{
    auto it = options.find(key);
    if (it == options.end()) {
        return false;
    }
    return StringToLong(it->second, out);
}

bool ConfigGetLongVector(const OptionMap &options, const std::string &key, const std::string &sep,
                         std::vector<long> &out)
{
    auto it = options.find(key);
    if (it == options.end()) {
        return false;
    }
    std::vector<std::string> parts;
    SplitString(it->second, sep, parts);
    // An empty value splits into nothing; that counts as success only while out is still empty.
    if (parts.empty()) {
        return out.empty();
    }
    // On a bad piece, the values pushed before it stay in out.
    for (const auto &part : parts) {
        long value = 0;
        if (!StringToLong(part, value)) {
            return false;
        }
        out.push_back(value);
    }
    return true;
}

bool NetStackConfig::Load(OptionMap &options)
{
    std::vector<long> scratch;
    // The worker CPU range is checked against the thread total, and later the event-manager range
    // against the count read just before it, so this order must hold.
    HandleWorkerThreadCount(options, scratch);
    HandleWorkerCpuSet(options, scratch);
    long value = 0;
    if (ConfigGetLong(options, EVT_MGR_THR_CNT, value) && value >= 1 && value <= MAX_EVT_THREADS) {
        mEventMgrThreadNum = static_cast<int32_t>(value);
    }
    HandleEventMgrCpuSet(options, scratch);
    // A negative value becomes a huge unsigned one in the cast, so it fails the bound as well.
    if (ConfigGetLong(options, PEER_WRK_GRP_IDX, value) && static_cast<unsigned long>(value) <= MAX_PEER_GROUP) {
        mPeerWorkerGroupIndex = static_cast<uint16_t>(value);
    }
    if (ConfigGetLong(options, RECV_MODE_THRESHOLD, value) && value >= 0) {
        mRecvModeThreshold = static_cast<uint64_t>(value);
    }
    DumpAndClean(options);
    return true;
}

void NetStackConfig::HandleWorkerThreadCount(const OptionMap &options, std::vector<long> &scratch)
{
    scratch.clear();
    if (ConfigGetLongVector(options, WRK_THR_GRP, SEP_WRK_THR_GRP, scratch) && !scratch.empty() &&
        scratch.size() <= MAX_GROUPS) {
        bool valid = true;
        for (long count : scratch) {
            if (count < 1) {
                mWorkerThreadNum = 0;
                RYX_LOG_WARN("Invalid config in worker.thread.groups, the number less 1 is not allowed");
                valid = false;
                break;
            }
            // The total grows from the current value of mWorkerThreadNum, which is 0 in a fresh
            // config.
            mWorkerThreadNum += static_cast<uint32_t>(count);
            mWorkerGroups.push_back(static_cast<uint16_t>(count));
        }
        // A huge group may wrap the 32-bit total back into range; refuse it too.
        bool fits = true;
        for (long count : scratch) {
            fits = fits && count <= static_cast<long>(MAX_WORKERS);
        }
        // Unsigned arithmetic makes a total of 0 wrap to the maximum, so only totals 1..128 pass.
        // Example: "4,4" gives 8 threads in groups {4,4}; "100,100" totals 200 and falls back.
        if (valid && fits && mWorkerThreadNum - 1 < MAX_WORKERS) {
            return;
        }
    }
    // Fallback for a missing, empty, over-long or invalid list: one worker in one group; assign
    // also discards group sizes pushed before a bad entry.
    mWorkerThreadNum = 1;
    mWorkerGroups.assign(1, 1);
}

void NetStackConfig::HandleWorkerCpuSet(const OptionMap &options, std::vector<long> &scratch)
{
    FillCpuSet(options, WRK_CPU_SET, mWorkerThreadNum, scratch, mWorkerCpuSet);
}

void NetStackConfig::HandleEventMgrCpuSet(const OptionMap &options, std::vector<long> &scratch)
{
    FillCpuSet(options, EVT_MGR_CPU_SET, static_cast<uint64_t>(mEventMgrThreadNum), scratch, mEventMgrCpuSet);
}

void NetStackConfig::DumpAndClean(OptionMap &options)
{
    std::ostringstream dump;
    for (const auto &entry : options) {
        dump << entry.first << "=" << entry.second << "; ";
    }
    RYX_LOG_INFO("NetStack config: " << dump.str());
    // The log above shows every entry, including keys this class does not read; only the six keys
    // it reads are erased here.
    for (const auto *key :
         {&WRK_THR_GRP, &EVT_MGR_THR_CNT, &WRK_CPU_SET, &EVT_MGR_CPU_SET, &PEER_WRK_GRP_IDX, &RECV_MODE_THRESHOLD}) {
        options.erase(*key);
    }
}

}  // namespace ryx::rpc
