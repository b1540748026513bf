// Result codes of every RPC operation and the process clock, with C linkage.
#pragma once

#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

extern "C" {

typedef int32_t RyxRpcStatus;

enum {
    RYX_RPC_OK = 0,
    RYX_RPC_ERROR = -1,
    RYX_RPC_INVALID_ARGS = -2,
    RYX_RPC_ID_MISMATCH = -3,
    RYX_RPC_UNCONNECTED = -4,
    RYX_RPC_SERIALIZE_ERROR = -5,
    RYX_RPC_DESERIALIZE_ERROR = -6,
    RYX_RPC_NO_MEMORY = -7,
    RYX_RPC_RDMA_NOT_ENABLED = -8,
    RYX_RPC_UNPACK_RKEY_ERROR = -9,
    RYX_RPC_TAG_SEND_ERROR = -10,
    RYX_RPC_TAG_RECV_ERROR = -11,
    RYX_RPC_PUT_ERROR = -12,
    RYX_RPC_GET_ERROR = -13,
    RYX_RPC_UNSUPPORTED = -14,
    RYX_RPC_SERVICE_EXISTS = -15,
    RYX_RPC_ENCRYPT_ERROR = -16,
    RYX_RPC_DECRYPT_ERROR = -17,
    RYX_RPC_HMAC_ERROR = -18,
    RYX_RPC_TIMEOUT = -19,
    RYX_RPC_CHANNEL_CLOSED = -20,
    RYX_RPC_CONN_BROKEN = -21,
    RYX_RPC_RKEY_INVALID = -22,
};

// Fixed text of a code; "Unkown error" for codes outside the table. Never freed.
FABRPC_API const char *RyxRpcStatusString(int32_t code);

// Microseconds of a monotonic clock with an arbitrary origin. Any thread.
FABRPC_API uint64_t RyxRpcNowUs(void);

// Prints the five-line version record; returns the character count of the last line.
FABRPC_API int32_t FabrpcVersion(void);

}  // extern "C"
