/*
 * Turns a status code into a fixed message by a linear search of a constant table of 23 rows, one
 * for each enum value. The strings are literals with static storage, so a returned pointer stays
 * valid for the life of the process.
 */
#include "comm/fabrpc_lib/rpc_status.h"

#include <iterator>

namespace {

struct StatusText {
    int32_t code;
    const char *text;
};

// Row order does not matter to the lookup; a new enum value added without a row here reports the
// catch-all text.
constexpr StatusText STATUS_TEXTS[] = {
    {RYX_RPC_OK, "Ok"},
    {RYX_RPC_ERROR, "RPC Error"},
    {RYX_RPC_INVALID_ARGS, "Invalid arguments"},
    {RYX_RPC_ID_MISMATCH, "Request id != response id"},
    {RYX_RPC_UNCONNECTED, "Client unconnected"},
    {RYX_RPC_SERIALIZE_ERROR, "Serialize error"},
    {RYX_RPC_DESERIALIZE_ERROR, "Deserialize error"},
    {RYX_RPC_NO_MEMORY, "No memory"},
    {RYX_RPC_RDMA_NOT_ENABLED, "RDMA not enable"},
    {RYX_RPC_UNPACK_RKEY_ERROR, "Unpack rkey buffer error"},
    {RYX_RPC_TAG_SEND_ERROR, "UCP tag send error"},
    {RYX_RPC_TAG_RECV_ERROR, "UCP tag receive error"},
    {RYX_RPC_PUT_ERROR, "UCP put error"},
    {RYX_RPC_GET_ERROR, "UCP get error"},
    {RYX_RPC_UNSUPPORTED, "Unsupport"},
    {RYX_RPC_SERVICE_EXISTS, "Service exists"},
    {RYX_RPC_ENCRYPT_ERROR, "UCX encrypt data error"},
    {RYX_RPC_DECRYPT_ERROR, "UCX decrypt data error"},
    {RYX_RPC_HMAC_ERROR, "UCX hamc data error"},
    {RYX_RPC_TIMEOUT, "UCX transfer timeout"},
    {RYX_RPC_CHANNEL_CLOSED, "UCX channel is closed"},
    {RYX_RPC_CONN_BROKEN, "Connection is broken"},
    {RYX_RPC_RKEY_INVALID, "Rkey is invalid, maybe server is restart."},
};

}  // namespace

extern "C" const char *RyxRpcStatusString(int32_t code)
{
    for (const auto &entry : STATUS_TEXTS) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    // Reached for positive codes and for any code below -22.
    return "Unkown error";
}
