// Opcodes of the shuffle-server and metadata protocols and of the block
// fetch steps, with their names. The opcode is the request's message id on
// the wire. ShuffleMeta opcode 31 (compare-and-set of blob-list states) and
// opcode 101 (time-count data) are sent without a name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ryx::common {

// Requests to the shuffle server of the caller's own node.
enum ShuffleServer : uint16_t {
    APP_REGISTER = 0,
    APP_UNREGISTER = 1,
    BLOB_CREATE = 2,
    BLOB_BATCH_DELETE = 3,
    LOCAL_BLOB_GET = 4,
    LOCAL_BLOB_COMMIT = 5,
    META_LEADER_INFO = 6,
    BROADCAST_BLOCK_BATCH_CREATE = 7,
    BROADCAST_BLOCK_BATCH_FETCH = 8,
};

// Requests to the metadata leader.
enum ShuffleMeta : uint16_t {
    APP_REMOVE = 0,
    BAG_GETID = 1,
    BAG_BATCH_DISTRIBUTE = 2,  // sent only by the leader, to replicate bag ids
    BAG_BATCH_GETID = 3,
    BAG_BATCH_NEW = 4,
    BAG_BATCH_REMOVE = 5,
    BLOB_LIST_MARK_READING = 6,
    BLOB_BATCH_REMOVE = 7,
    BLOB_BATCH_UPDATE = 8,
    STAGE_DAG_SET = 9,
    STAGE_SHUFFLEID_SET = 10,
    MAP_TASK_STATUS_UPDATE = 11,
    BAG_BATCH_LIST_GET = 12,
    BLOB_BATCH_MARK_AND_FETCH = 13,
    MARK_WORKER_REMOVED = 14,
    FIND_WORKER = 15,
    EXECUTORS_GET = 16,
    CHECK_VALID_APP = 17,
    MARK_STAGE_HAS_FAILED_TASK = 18,
    MARK_STAGE_ALL_TASKS_DONE = 19,
    GET_UNAVAILABLE_NODE_LIST = 20,
    HEART_BEAT = 21,
    BROADCAST_VAR_NEW = 22,
    BROADCAST_VAR_REMOVE = 23,
    BROADCAST_VAR_GET = 24,
    BROADCAST_VAR_INFO_ADD = 25,
    BROADCAST_BLOCK_INFO_ADD = 26,
    BROADCAST_BLOCK_INFO_GET = 27,
    BROADCAST_REMOTE_NODE_GET = 28,
    IS_MF_NODE = 29,
    GET_MF_CAPACITY_LIST = 30,
};

// Steps of a block fetch; no request carries them.
enum FetchOps : uint16_t {
    GET_BLOCK_META = 0,
    INDEX_SHUFFLE = 1,
    BM_COPY = 2,
    SET_STATUS = 3,
    GET_STATUS = 4,
    GET_CONTEXT = 5,
    REPLY = 6,
    BLOCK_TOTAL = 7,
};

inline const std::map<ShuffleServer, std::string> SHUFFLE_SERVER_NAMES = {
    {APP_REGISTER, "APP_REGISTER"},
    {APP_UNREGISTER, "APP_UNREGISTER"},
    {BLOB_CREATE, "BLOB_CREATE"},
    {BLOB_BATCH_DELETE, "BLOB_BATCH_DELETE"},
    {LOCAL_BLOB_GET, "LOCAL_BLOB_GET"},
    {LOCAL_BLOB_COMMIT, "LOCAL_BLOB_COMMIT"},
    {META_LEADER_INFO, "META_LEADER_INFO"},
    {BROADCAST_BLOCK_BATCH_CREATE, "BROADCAST_BLOCK_BATCH_CREATE"},
    {BROADCAST_BLOCK_BATCH_FETCH, "BROADCAST_BLOCK_BATCH_FETCH"},
};

inline const std::map<ShuffleMeta, std::string> SHUFFLE_META_NAMES = {
    {APP_REMOVE, "APP_REMOVE"},
    {BAG_GETID, "BAG_GETID"},
    {BAG_BATCH_DISTRIBUTE, "BAG_BATCH_DISTRIBUTE"},
    {BAG_BATCH_GETID, "BAG_BATCH_GETID"},
    {BAG_BATCH_NEW, "BAG_BATCH_NEW"},
    {BAG_BATCH_REMOVE, "BAG_BATCH_REMOVE"},
    {BLOB_LIST_MARK_READING, "BLOB_LIST_MARK_READING"},
    {BLOB_BATCH_REMOVE, "BLOB_BATCH_REMOVE"},
    {BLOB_BATCH_UPDATE, "BLOB_BATCH_UPDATE"},
    {STAGE_DAG_SET, "STAGE_DAG_SET"},
    {STAGE_SHUFFLEID_SET, "STAGE_SHUFFLEID_SET"},
    {MAP_TASK_STATUS_UPDATE, "MAP_TASK_STATUS_UPDATE"},
    {BAG_BATCH_LIST_GET, "BAG_BATCH_LIST_GET"},
    {BLOB_BATCH_MARK_AND_FETCH, "BLOB_BATCH_MARK_AND_FETCH"},
    {MARK_WORKER_REMOVED, "MARK_WORKER_REMOVED"},
    {FIND_WORKER, "FIND_WORKER"},
    {EXECUTORS_GET, "EXECUTORS_GET"},
    {CHECK_VALID_APP, "CHECK_VALID_APP"},
    {MARK_STAGE_HAS_FAILED_TASK, "MARK_STAGE_HAS_FAILED_TASK"},
    {MARK_STAGE_ALL_TASKS_DONE, "MARK_STAGE_ALL_TASKS_DONE"},
    {GET_UNAVAILABLE_NODE_LIST, "GET_UNAVAILABLE_NODE_LIST"},
    {HEART_BEAT, "HEART_BEAT"},
    {BROADCAST_VAR_NEW, "BROADCAST_VAR_NEW"},
    {BROADCAST_VAR_REMOVE, "BROADCAST_VAR_REMOVE"},
    {BROADCAST_VAR_GET, "BROADCAST_VAR_GET"},
    {BROADCAST_VAR_INFO_ADD, "BROADCAST_VAR_INFO_ADD"},
    {BROADCAST_BLOCK_INFO_ADD, "BROADCAST_BLOCK_INFO_ADD"},
    {BROADCAST_BLOCK_INFO_GET, "BROADCAST_BLOCK_INFO_GET"},
    {BROADCAST_REMOTE_NODE_GET, "BROADCAST_REMOTE_NODE_GET"},
    {IS_MF_NODE, "IS_MF_NODE"},
    {GET_MF_CAPACITY_LIST, "GET_MF_CAPACITY_LIST"},
};

inline const std::map<FetchOps, std::string> FETCH_OPS_NAMES = {
    {GET_BLOCK_META, "GET_BLOCK_META"},
    {INDEX_SHUFFLE, "INDEX_SHUFFLE"},
    {BM_COPY, "BM_COPY"},
    {SET_STATUS, "SET_STATUS"},
    {GET_STATUS, "GET_STATUS"},
    {GET_CONTEXT, "GET_CONTEXT"},
    {REPLY, "REPLY"},
    {BLOCK_TOTAL, "BLOCK_TOTAL"},
};

// The name of an opcode, or null when the table has none (for example
// ShuffleMeta 31).
template <typename Op>
const std::string *OpcodeName(const std::map<Op, std::string> &table, uint32_t opcode)
{
    auto found = table.find(static_cast<Op>(opcode));
    return found == table.end() ? nullptr : &found->second;
}

}  // namespace ryx::common
