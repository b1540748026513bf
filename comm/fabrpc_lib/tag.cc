/*
 * Packs and unpacks two bit layouts: a 40-bit call tag and a 64-bit UCX tag whose top 40 bits hold
 * that call tag. The low 24 bits of the UCX tag hold a connection id, a request bit and three
 * fixed bits. A call tag is built with Init and the TagHelper setters, then placed with
 * UCXTagHelper::SetUserTag, and the getters read each field back by shift and mask. TagHelper
 * setters only OR bits in, so setting a field twice keeps the union of both values;
 * UCXTagHelper::SetConnId and SetUserTag clear their field first.
 */
#include "comm/fabrpc_lib/tag.h"

#include <algorithm>

namespace ryx::rpc {

namespace {
constexpr uint64_t TAG_BITS = (1ULL << 40) - 1;
constexpr uint64_t SN_MASK = 0xFFFFFULL;
constexpr unsigned MSG_ID_SHIFT = 20;
constexpr uint64_t MSG_ID_MASK = 0x3FFULL;
constexpr uint64_t LEN_HINT_BIT = 1ULL << 30;
constexpr unsigned TIMEOUT_SHIFT = 31;
constexpr uint64_t TIMEOUT_MASK = 0x1FFULL;
constexpr unsigned USER_TAG_SHIFT = 24;
constexpr uint64_t CONN_ID_MASK = 0xFFFFFULL;
constexpr uint64_t MSG_TYPE_BIT = 1ULL << 20;
}  // namespace

void TagHelper::Init(Tag &tag)
{
    tag = 0;
}

void TagHelper::SetMsgId(Tag &tag, uint16_t id)
{
    // Ids above 1023 keep only their low 10 bits, so 1500 is stored and read back as 476.
    tag |= (static_cast<uint64_t>(id) & MSG_ID_MASK) << MSG_ID_SHIFT;
}

uint16_t TagHelper::GetMsgId(Tag tag)
{
    return static_cast<uint16_t>((tag >> MSG_ID_SHIFT) & MSG_ID_MASK);
}

void TagHelper::SetLenHint(Tag &tag, bool hint)
{
    // False leaves the bit untouched, so a cleared hint depends on starting from Init.
    if (hint) {
        tag |= LEN_HINT_BIT;
    }
}

bool TagHelper::GetLenHint(Tag tag)
{
    return (tag & LEN_HINT_BIT) != 0;
}

void TagHelper::SetSn(Tag &tag, uint32_t sn)
{
    tag |= static_cast<uint64_t>(sn) & SN_MASK;
}

uint32_t TagHelper::GetSn(Tag tag)
{
    return static_cast<uint32_t>(tag & SN_MASK);
}

void TagHelper::SetTimeout(Tag &tag, uint64_t ms)
{
    // Caps at 1022000 ms, which is 511 units and the largest value of the 9-bit field, then rounds
    // up to whole 2000 ms units. For example, 3001 ms becomes 2 units and reads back as 4000 ms,
    // and 0 stays 0.
    uint64_t clamped = std::min(ms, MAX_TIMEOUT_MS);
    uint64_t units = (clamped + TIMEOUT_UNIT_MS - 1) / TIMEOUT_UNIT_MS;
    tag |= (units & TIMEOUT_MASK) << TIMEOUT_SHIFT;
}

uint64_t TagHelper::GetTimeout(Tag tag)
{
    return ((tag >> TIMEOUT_SHIFT) & TIMEOUT_MASK) * TIMEOUT_UNIT_MS;
}

std::string TagHelper::String(Tag tag)
{
    return "id=" + std::to_string(GetMsgId(tag)) + ", sn=" + std::to_string(GetSn(tag)) +
           ", lenHint=" + (GetLenHint(tag) ? "1" : "0") + ", timeout=" + std::to_string(GetTimeout(tag)) + "ms";
}

void UCXTagHelper::Init(uint64_t &ucxTag)
{
    ucxTag = 0xE00000ULL;
}

void UCXTagHelper::SetUserTag(uint64_t &ucxTag, Tag tag)
{
    // Replaces bits 24-63 and keeps the low 24 bits, which hold the connection id, the request bit
    // and the bits set by Init.
    ucxTag = (ucxTag & ((1ULL << USER_TAG_SHIFT) - 1)) | ((tag & TAG_BITS) << USER_TAG_SHIFT);
}

Tag UCXTagHelper::GetUserTag(uint64_t ucxTag)
{
    return ucxTag >> USER_TAG_SHIFT;
}

void UCXTagHelper::SetMsgType(uint64_t &ucxTag, UCXMessageType type)
{
    if (type == UCX_MSG_REQUEST) {
        ucxTag |= MSG_TYPE_BIT;
    } else {
        ucxTag &= ~MSG_TYPE_BIT;
    }
}

UCXMessageType UCXTagHelper::GetMsgType(uint64_t ucxTag)
{
    return (ucxTag & MSG_TYPE_BIT) != 0 ? UCX_MSG_REQUEST : UCX_MSG_RESPONSE;
}

void UCXTagHelper::SetConnId(uint64_t &ucxTag, uint32_t connId)
{
    ucxTag = (ucxTag & ~CONN_ID_MASK) | (static_cast<uint64_t>(connId) & CONN_ID_MASK);
}

uint32_t UCXTagHelper::GetConnId(uint64_t ucxTag)
{
    return static_cast<uint32_t>(ucxTag & CONN_ID_MASK);
}

std::string UCXTagHelper::String(uint64_t ucxTag)
{
    return "userTag=" + std::to_string(GetUserTag(ucxTag)) +
           ", msgType=" + std::to_string(static_cast<uint32_t>(GetMsgType(ucxTag))) +
           ", connId=" + std::to_string(GetConnId(ucxTag));
}

}  // namespace ryx::rpc
