// The 40-bit call tag and the 64-bit UCX tag that carries it.
//
// Call tag: bits 0-19 sequence number, 20-29 message id, 30 length hint,
// 31-39 time-out in 2000 ms units. UCX tag: bits 0-19 connection id, bit 20
// set for a request, bits 21-23 always 1, bits 24-63 the call tag.
// Setters OR their field in; a tag is built by Init and each setter once.
#pragma once

#include <cstdint>
#include <string>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

using Tag = uint64_t;  // only bits 0-39 count

enum UCXMessageType : uint32_t {
    UCX_MSG_REQUEST = 0,   // sets bit 20
    UCX_MSG_RESPONSE = 1,  // clears bit 20
};

class FABRPC_API TagHelper {
public:
    static constexpr uint64_t TIMEOUT_UNIT_MS = 2000;
    static constexpr uint64_t MAX_TIMEOUT_MS = 1022000;

    static void Init(Tag &tag);
    static void SetMsgId(Tag &tag, uint16_t id);
    static uint16_t GetMsgId(Tag tag);
    static void SetLenHint(Tag &tag, bool hint);
    static bool GetLenHint(Tag tag);
    static void SetSn(Tag &tag, uint32_t sn);
    static uint32_t GetSn(Tag tag);
    static void SetTimeout(Tag &tag, uint64_t ms);
    static uint64_t GetTimeout(Tag tag);
    static std::string String(Tag tag);
};

class FABRPC_API UCXTagHelper {
public:
    static void Init(uint64_t &ucxTag);
    static void SetUserTag(uint64_t &ucxTag, Tag tag);
    static Tag GetUserTag(uint64_t ucxTag);
    static void SetMsgType(uint64_t &ucxTag, UCXMessageType type);
    static UCXMessageType GetMsgType(uint64_t ucxTag);
    static void SetConnId(uint64_t &ucxTag, uint32_t connId);
    static uint32_t GetConnId(uint64_t ucxTag);
    static uint64_t MsgTypeMask() { return 0x100000ULL; }
    static uint64_t RequestTag() { return 0x100000ULL; }
    static std::string String(uint64_t ucxTag);
};

}  // namespace ryx::rpc
