// Prints what a cluster's ZooKeeper holds about it, each record with what it
// means: the metadata leader, the meta nodes' status records, and each
// memory-fabric node with its address and capacity record.
//
//   ryx_cluster_view <hosts> [--wait <seconds> [--fabrics <count>]]
//
// With --wait it first waits until a leader is recorded and <count> fabric
// nodes (default 1) have registered; exit status 1 when that does not happen
// in time, 2 when ZooKeeper cannot be reached.
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cluster/meta_node_info.h"
#include "memfabric/control/cluster/cluster_records.h"

namespace {

// Passed to zookeeper_init as the session timeout; the wait for a connected session below has its
// own deadline.
constexpr int SESSION_TIMEOUT_MS = 10000;
constexpr int RECORD_MAX = 4096;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

// Reads one znode's data without setting a watch; false on any ZooKeeper error, a missing node
// included, and out is then left as it was.
bool Read(zhandle_t *zh, const std::string &path, std::string &out)
{
    std::vector<char> buffer(RECORD_MAX);
    int length = static_cast<int>(buffer.size());
    if (zoo_get(zh, path.c_str(), 0, buffer.data(), &length, nullptr) != ZOK) {
        return false;
    }
    // zoo_get reports a length of -1 for a node that holds no data, which becomes an empty string
    // here rather than a negative size.
    out.assign(buffer.data(), length > 0 ? static_cast<size_t>(length) : 0);
    return true;
}

// An error, a missing path included, gives an empty list, so callers cannot tell it from a node
// with no children.
std::vector<std::string> Children(zhandle_t *zh, const std::string &path)
{
    String_vector names{};
    std::vector<std::string> out;
    if (zoo_get_children(zh, path.c_str(), 0, &names) == ZOK) {
        for (int i = 0; i < names.count; ++i) {
            out.emplace_back(names.data[i]);
        }
        deallocate_String_vector(&names);
    }
    return out;
}

// Fixed-width text fields are NUL-terminated only when shorter than the field.
std::string Field(const char *text, size_t width)
{
    // strnlen stops at width, so a field that fills its whole width with no NUL is still read no
    // further than the field.
    return std::string(text, strnlen(text, width));
}

// A meta node's status record is its MetaNodeStatus as decimal text.
const char *StatusMeaning(const std::string &record)
{
    // atoi yields 0 for empty or non-numeric text, such as the empty record Print passes when a
    // status node cannot be read.
    int value = std::atoi(record.c_str());
    switch (value) {
        case ryx::common::STARTING:
            return "starting: listed as a meta node, its metadata service not yet serving";
        case ryx::common::RUNNING:
            return "running: its metadata service has started and it takes part in the election";
        case ryx::common::BROKEN:
            return "broken: it failed or lost its ZooKeeper session; the leader does not count on it";
        default:
            return "no status recorded";
    }
}

// True once a non-empty leader record exists and at least fabrics children sit under /mf/node;
// with fabrics 0 only the leader is needed.
bool Ready(zhandle_t *zh, size_t fabrics)
{
    std::string leader;
    return Read(zh, "/meta/election/leader_info", leader) && !leader.empty() &&
           Children(zh, "/mf/node").size() >= fabrics;
}

void Print(zhandle_t *zh)
{
    std::string leader;
    if (Read(zh, "/meta/election/leader_info", leader)) {
        std::printf("leader: %s (the meta node elected to serve the cluster's metadata)\n", leader.c_str());
    } else {
        std::printf("leader: (none: no meta node has won the election, so no metadata is served)\n");
    }
    for (const auto &name : Children(zh, "/meta/status")) {
        std::string record;
        // A failed read leaves record empty, so the meta node is still listed with whatever
        // StatusMeaning makes of empty text.
        Read(zh, "/meta/status/" + name, record);
        std::printf("meta node %s: %s\n", name.c_str(), StatusMeaning(record));
    }
    auto nodes = Children(zh, "/mf/node");
    if (nodes.empty()) {
        std::printf("fabric nodes: (none: no worker's memory fabric has registered)\n");
    }
    for (const auto &id : nodes) {
        std::string raw;
        MfNodeRecord node{};
        // Only a record of exactly sizeof(MfNodeRecord) bytes is copied in; a shorter or longer
        // one is shown as no record.
        if (Read(zh, "/mf/node/" + id, raw) && raw.size() == sizeof(node)) {
            std::memcpy(&node, raw.data(), sizeof(node));
            std::printf("fabric node %s: %s:%u host %s (a worker's memory fabric; its peers call it there)\n",
                        id.c_str(), Field(node.ip, sizeof(node.ip)).c_str(), node.port,
                        Field(node.hostName, sizeof(node.hostName)).c_str());
        } else {
            std::printf("fabric node %s: (no node record: its address is not known yet)\n", id.c_str());
        }
        MfCapacityRecord capacity{};
        if (Read(zh, "/mf/capacity/" + id, raw) && raw.size() == sizeof(capacity)) {
            std::memcpy(&capacity, raw.data(), sizeof(capacity));
            // Clamped at zero: a report with total 8 GiB and used 9 GiB prints free 0.000 rather
            // than a wrapped unsigned value.
            uint64_t free = capacity.total > capacity.used ? capacity.total - capacity.used : 0;
            std::printf(
                "  capacity: %.1f GiB, used %.3f GiB, free %.3f GiB (its pool, as the fabric last reported it)\n",
                static_cast<double>(capacity.total) / GIB, static_cast<double>(capacity.used) / GIB,
                static_cast<double>(free) / GIB);
        } else {
            std::printf("  capacity: (not reported yet: the fabric has not measured its pool)\n");
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Accepted forms are two arguments, four with --wait, or six with --wait then --fabrics; any
    // other count or order prints usage and exits 2.
    bool waits = argc >= 4 && std::strcmp(argv[2], "--wait") == 0;
    bool counted = argc == 6 && waits && std::strcmp(argv[4], "--fabrics") == 0;
    if (argc != 2 && !(argc == 4 && waits) && !counted) {
        std::fprintf(stderr, "usage: ryx_cluster_view <hosts> [--wait <seconds> [--fabrics <count>]]\n");
        return 2;
    }
    // strtoul turns a non-numeric count into 0, which then asks only for a leader.
    size_t fabrics = counted ? std::strtoul(argv[5], nullptr, 10) : 1;
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    // zookeeper_init returns at once and connects in the background, so a non-null handle is not
    // yet a session.
    zhandle_t *zh = zookeeper_init(argv[1], nullptr, SESSION_TIMEOUT_MS, nullptr, nullptr, 0);
    if (zh == nullptr) {
        std::fprintf(stderr, "ryx_cluster_view: cannot reach ZooKeeper at %s\n", argv[1]);
        return 2;
    }
    // One deadline covers both the connect wait and the readiness wait, so --wait 30 gives 30
    // seconds in all; without --wait connecting alone gets 10.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waits ? std::atoi(argv[3]) : 10);
    while (zoo_state(zh) != ZOO_CONNECTED_STATE && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (zoo_state(zh) != ZOO_CONNECTED_STATE) {
        std::fprintf(stderr, "ryx_cluster_view: no session with ZooKeeper at %s\n", argv[1]);
        zookeeper_close(zh);
        return 2;
    }
    int status = 0;
    if (waits) {
        while (!Ready(zh, fabrics) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Ready is asked once more after the loop, so a cluster that becomes ready just as the
        // deadline passes still exits 0.
        status = Ready(zh, fabrics) ? 0 : 1;
    }
    // The records print whether or not the wait succeeded, so a timeout still shows what was
    // there.
    Print(zh);
    zookeeper_close(zh);
    return status;
}
