// State and helpers shared by the adapter's units; not part of its interface.
#pragma once

#include "zookeeper/zkglue.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "common/util/log_line.h"

namespace ryx::cluster {

// ZooKeeper result codes met by the adapter.
constexpr int ZK_OK = 0;
constexpr int ZK_SSL_CONNECTION_ERROR = -15;
constexpr int ZK_INVALID_STATE = -9;
constexpr int ZK_BAD_ARGUMENTS = -8;
constexpr int ZK_OPERATION_TIMEOUT = -7;
constexpr int ZK_CONNECTION_LOSS = -4;
constexpr int ZK_NO_NODE = -101;
constexpr int ZK_NODE_EXISTS = -110;
constexpr int ZK_NOT_EMPTY = -111;
constexpr int32_t MAX_CHILDREN_COUNT = 100000;
// Room for any address, IPv6 included; a longer leader record is refused
// whole rather than cut into a wrong address.
constexpr int LEADER_RECORD_MAX = 255;

// The image's copy of the process session; guarded by mZKHandleLock.
extern zhandle_t *g_ZKHandler;
// Consecutive unclear results of the leader create; guarded by mZKHandleLock.
extern int32_t g_ZKRetryCount;
// Whether the held session was opened with ZooKeeper security on.
extern std::atomic<bool> g_ZKSecured;

// The access list for the nodes created on the current session.
const ACL_vector *CurrentAcl();
// The audit record [pid][operation][zookeeper][SUCCESS|FAILED].
void AuditZk(const char *operation, bool success);
// Reads the leader record without a watch: the client's code, and on
// success (0) the whole address in leader, or tooLong set when the record
// exceeds LEADER_RECORD_MAX bytes.
int ReadLeaderRecord(std::string &leader, bool &tooLong);
// The client's latest log line.
std::string ZkLastMessage();
// Signed decimal 32-bit number at the start of text (blanks skipped, stops at
// the first non-digit); false when no digit or out of range. Never throws.
bool ParseStatusNumber(const std::string &text, int32_t &value);

}  // namespace ryx::cluster

// Every operation on the session starts with these (log line and 2000057).
#define ZK_HANDLE_CHECK_RET()                         \
    do {                                              \
        if (g_ZKHandler == nullptr) {                 \
            RYX_LOG_ERROR("Unexpected nullptr value " \
                          << "g_ZKHandler");          \
            return common::RYX_ERR_NULLPTR;           \
        }                                             \
    } while (0)

#define META_NODE_CHECK_RET(ref)                      \
    do {                                              \
        if ((ref) == nullptr) {                       \
            RYX_LOG_ERROR("Unexpected nullptr value " \
                          << "metaNode");             \
            return common::RYX_ERR_NULLPTR;           \
        }                                             \
    } while (0)
