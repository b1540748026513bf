// The wire form of slice-group lists and slice-gather requests: encoding,
// the structural check of received bytes, decoding and the total length.
#include <stdlib.h>
#include <string.h>

#include "memfabric/common/mf_log.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"

namespace {

// Each group is encoded after the caller's prefix and an 8-byte group count as a location byte,
// fixed-size fields, an 8-byte slice count and the raw slice items; these sizes fix the offsets
// that the encoder, the check and the decoder all share.
constexpr uint64_t ID_FIELD = 64;
constexpr uint64_t NS_FIELD = 64;
constexpr uint64_t TOKEN_FIELD = 32;
constexpr uint64_t TEXT_A_FIELD = 64;
constexpr uint64_t TEXT_B_FIELD = 32;
// The memory-group fields are a 64-byte id, a 64-byte namespace text and a 32-byte token copied
// raw.
constexpr uint64_t MEM_GROUP = ID_FIELD + NS_FIELD + TOKEN_FIELD;         // 160
// The fields of any nonzero location are an 8-byte node id, two texts of 64 and 32 bytes, 16 bytes
// of values and an 8-byte bucket id.
constexpr uint64_t FILE_GROUP = 8 + TEXT_A_FIELD + TEXT_B_FIELD + 3 * 8;  // 128
constexpr uint64_t ITEM = sizeof(BmSliceDesc);

// A text into a field with its NUL; bytes after the NUL stay as they are.
bool PutText(uint8_t *field, uint64_t size, const char *text)
{
    // A null text becomes an empty string.
    if (text == nullptr) {
        field[0] = '\0';
        return true;
    }
    size_t len = strnlen(text, size);
    // The text must fit with its NUL: a 64-character text in a 64-byte field fails.
    if (len >= size) {
        return false;
    }
    memcpy(field, text, len + 1);
    return true;
}

// The encoded size of one group, for example 1 + 160 + 8 + 2 * ITEM for a memory group with two
// slices, or 137 + n * ITEM for any other location.
uint64_t GroupBytes(const BmSliceGroup *group)
{
    return 1 + (group->location == 0 ? MEM_GROUP : FILE_GROUP) + 8 + ITEM * group->sliceNum;
}

// Two passes: the first validates every group and sums the size, and the second writes into one
// zeroed buffer.
void *EncodeGroups(const BmSlicesGroupInfo *info, uint32_t *len, uint32_t prefix)
{
    // The prefix bytes stay zero for the caller to fill.
    uint64_t total = static_cast<uint64_t>(prefix) + 8;
    for (uint64_t i = 0; i < info->groupNum; i++) {
        const BmSliceGroup *group = &info->groups[i];
        if (group->sliceNum > BM_GATHER_MAX_SLICES || (group->sliceNum != 0 && group->slices == nullptr) ||
            (group->location == 0 && group->src.bmId == nullptr)) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Check fail.");
            return nullptr;
        }
        total += GroupBytes(group);
        // *len is 32 bits, so a list that would encode to more than 4 GiB is refused.
        if (total > UINT32_MAX) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc failed, size(%lu).", total);
            return nullptr;
        }
    }
    // calloc zeroes the buffer, so an id shorter than 64 bytes is padded with NULs.
    auto *buf = static_cast<uint8_t *>(calloc(1, total));
    if (buf == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc failed, size(%lu).", total);
        return nullptr;
    }
    uint8_t *p = buf + prefix;
    memcpy(p, &info->groupNum, 8);
    p += 8;
    for (uint64_t i = 0; i < info->groupNum; i++) {
        const BmSliceGroup *group = &info->groups[i];
        *p++ = group->location;
        bool good = true;
        if (group->location == 0) {
            // Up to the id's NUL: an id text need not sit in a full buffer.
            memcpy(p, group->src.bmId, strnlen(group->src.bmId, ID_FIELD));
            good = PutText(p + ID_FIELD, NS_FIELD, group->ns);
            if (group->textA != nullptr) {
                // Without textA the token field stays zeroed.
                memcpy(p + ID_FIELD + NS_FIELD, group->textA, TOKEN_FIELD);
            }
            p += MEM_GROUP;
        } else {
            // Every location other than 0 takes the file layout.
            memcpy(p, &group->src.nodeId, 8);
            good =
                PutText(p + 8, TEXT_A_FIELD, group->textA) && PutText(p + 8 + TEXT_A_FIELD, TEXT_B_FIELD, group->textB);
            memcpy(p + 8 + TEXT_A_FIELD + TEXT_B_FIELD, group->values, 16);
            memcpy(p + 8 + TEXT_A_FIELD + TEXT_B_FIELD + 16, &group->buckId, 8);
            p += FILE_GROUP;
        }
        if (!good) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Copy failed, ret(%d).", -1);
            free(buf);
            return nullptr;
        }
        // The slice count is written even when it is 0, because the decoder always reads it.
        memcpy(p, &group->sliceNum, 8);
        p += 8;
        if (group->sliceNum != 0) {
            memcpy(p, group->slices, ITEM * group->sliceNum);
            p += ITEM * group->sliceNum;
        }
    }
    *len = static_cast<uint32_t>(total);
    return buf;
}

// Walks a list the check has passed, optionally filling the decoded record.
void *DecodeGroups(const uint8_t *data, uint32_t *len, uint32_t prefix)
{
    // The first walk only counts slices, so that the record, its groups and all slice items fit in
    // one allocation that a single free releases.
    uint64_t count = 0;
    memcpy(&count, data, 8);
    uint64_t slices = 0;
    const uint8_t *p = data + 8;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t n = 0;
        p += 1 + (p[0] == 0 ? MEM_GROUP : FILE_GROUP);
        memcpy(&n, p, 8);
        p += 8 + ITEM * n;
        slices += n;
    }
    // Slice items are copied out: the received bytes need not be aligned.
    uint64_t total = prefix + sizeof(BmSlicesGroupInfo) + count * sizeof(BmSliceGroup) + slices * ITEM;
    // The layout is prefix, then the BmSlicesGroupInfo header, then count groups, then every
    // group's slices back to back.
    auto *buf = static_cast<uint8_t *>(calloc(1, total));
    if (buf == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc failed, size(%lu).", total);
        return nullptr;
    }
    auto *info = reinterpret_cast<BmSlicesGroupInfo *>(buf + prefix);
    auto *items =
        reinterpret_cast<BmSliceDesc *>(buf + prefix + sizeof(BmSlicesGroupInfo) + count * sizeof(BmSliceGroup));
    info->groupNum = count;
    p = data + 8;
    for (uint64_t i = 0; i < count; i++) {
        BmSliceGroup *group = &info->groups[i];
        group->location = *p++;
        if (group->location == 0) {
            // The text pointers point into data rather than into buf. CheckGroups has put a NUL at
            // the end of each field, but the 32-byte token has no such guarantee.
            group->src.bmId = reinterpret_cast<const char *>(p);
            group->ns = reinterpret_cast<const char *>(p + ID_FIELD);
            group->textA = reinterpret_cast<const char *>(p + ID_FIELD + NS_FIELD);
            p += MEM_GROUP;
        } else {
            memcpy(&group->src.nodeId, p, 8);
            group->textA = reinterpret_cast<const char *>(p + 8);
            group->textB = reinterpret_cast<const char *>(p + 8 + TEXT_A_FIELD);
            memcpy(group->values, p + 8 + TEXT_A_FIELD + TEXT_B_FIELD, 16);
            memcpy(&group->buckId, p + 8 + TEXT_A_FIELD + TEXT_B_FIELD + 16, 8);
            p += FILE_GROUP;
        }
        memcpy(&group->sliceNum, p, 8);
        p += 8;
        // items advances by each group's count, so each group's slices follow those of the group
        // before it.
        group->slices = group->sliceNum != 0 ? items : nullptr;
        memcpy(items, p, ITEM * group->sliceNum);
        items += group->sliceNum;
        p += ITEM * group->sliceNum;
    }
    *len = static_cast<uint32_t>(total > UINT32_MAX ? UINT32_MAX : total);
    return buf;
}

// Each read is preceded by a test of the bytes left, written as len - pos so that the sum cannot
// wrap. A count that claims more groups than the bytes can hold fails at a length test, and bytes
// after the last group are not examined.
int CheckGroups(uint8_t *data, uint64_t len)
{
    if (len < 8) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check fail.");
        return -1;
    }
    uint64_t count = 0;
    memcpy(&count, data, 8);
    uint64_t pos = 8;
    for (uint64_t i = 0; i < count; i++) {
        if (len - pos < 1) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Check fail.");
            return -1;
        }
        uint8_t location = data[pos++];
        uint64_t fields = location == 0 ? MEM_GROUP : FILE_GROUP;
        // The location byte decides which layout's length is required, plus 8 for the slice count.
        if (len - pos < fields + 8) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Check fail.");
            return -1;
        }
        if (location == 0) {
            // Forcing the last byte of each text field to NUL lets the decoded pointers be used as
            // C strings even when the sender filled the whole field.
            data[pos + ID_FIELD - 1] = '\0';
            data[pos + ID_FIELD + NS_FIELD - 1] = '\0';
        } else {
            data[pos + 8 + TEXT_A_FIELD - 1] = '\0';
            data[pos + 8 + TEXT_A_FIELD + TEXT_B_FIELD - 1] = '\0';
        }
        pos += fields;
        uint64_t n = 0;
        memcpy(&n, data + pos, 8);
        pos += 8;
        // Capping n at 10240 keeps n * ITEM from overflowing before it is compared with the
        // remaining length.
        if (n > BM_GATHER_MAX_SLICES || len - pos < n * ITEM) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Check fail.");
            return -1;
        }
        pos += n * ITEM;
    }
    return 0;
}

}  // namespace

// Types 0 to 2 share the group encoding; type 3 copies the request header and payload unchanged,
// and other types yield null.
extern "C" void *BmGatherEncodeInfo(uint32_t type, const void *info, uint32_t *len, uint32_t prefix)
{
    if (info == nullptr || len == nullptr) {
        return nullptr;
    }
    if (type <= BM_GATHER_TYPE_MULTI) {
        return EncodeGroups(static_cast<const BmSlicesGroupInfo *>(info), len, prefix);
    }
    if (type != BM_GATHER_TYPE_SLICE) {
        return nullptr;
    }
    const auto *req = static_cast<const BmGatherSliceReq *>(info);
    // This bound keeps prefix + 16 + payloadLen within 32 bits so that *len can hold it.
    if (req->payloadLen > UINT32_MAX - sizeof(BmGatherSliceReq) - prefix) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc failed, size(%lu).", req->payloadLen);
        return nullptr;
    }
    uint64_t total = prefix + sizeof(BmGatherSliceReq) + req->payloadLen;
    auto *buf = static_cast<uint8_t *>(calloc(1, total));
    if (buf == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc failed, size(%lu).", total);
        return nullptr;
    }
    memcpy(buf + prefix, req, sizeof(BmGatherSliceReq) + req->payloadLen);
    *len = static_cast<uint32_t>(total);
    return buf;
}

// The result is only as sound as the bytes: BmGatherPreHandleInfo must have accepted them, because
// the lengths are read here without checks.
extern "C" void *BmGatherDecodeInfo(uint32_t type, const void *data, uint32_t *len, uint32_t prefix)
{
    if (data == nullptr || len == nullptr) {
        return nullptr;
    }
    if (type <= BM_GATHER_TYPE_MULTI) {
        return DecodeGroups(static_cast<const uint8_t *>(data), len, prefix);
    }
    if (type != BM_GATHER_TYPE_SLICE) {
        return nullptr;
    }
    uint64_t payload = 0;
    // payloadLen sits at offset 8 of the request and is read by memcpy because the received bytes
    // may be unaligned.
    memcpy(&payload, static_cast<const uint8_t *>(data) + 8, 8);
    uint64_t total = prefix + sizeof(BmGatherSliceReq) + payload;
    auto *buf = static_cast<uint8_t *>(calloc(1, total));
    if (buf == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Malloc failed, size(%lu).", total);
        return nullptr;
    }
    memcpy(buf + prefix, data, sizeof(BmGatherSliceReq) + payload);
    *len = static_cast<uint32_t>(total);
    return buf;
}

// Both checks and the decode take the same type, so a type that passes here is decoded the same
// way.
extern "C" int BmGatherPreHandleInfo(uint32_t type, void *data, uint32_t len)
{
    if (type <= BM_GATHER_TYPE_MULTI) {
        if (data == nullptr) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Check fail.");
            return -1;
        }
        return CheckGroups(static_cast<uint8_t *>(data), len);
    }
    // Types above 3 pass without any check.
    if (type != BM_GATHER_TYPE_SLICE) {
        return 0;
    }
    uint64_t payload = 0;
    // The comma expression reads payloadLen only after len has been shown to cover the 16-byte
    // header.
    if (data == nullptr || len < sizeof(BmGatherSliceReq) ||
        (memcpy(&payload, static_cast<uint8_t *>(data) + 8, 8), len - sizeof(BmGatherSliceReq) < payload)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Check fail.");
        return -1;
    }
    return 0;
}

// Printing does nothing for any type.
extern "C" void BmGatherPrintfInfo(uint32_t, const void *) {}

// Sums every slice of every group; a null info gives 0.
extern "C" uint64_t BmObj_GatherSliceSize(const BmSlicesGroupInfo *info)
{
    uint64_t total = 0;
    for (uint64_t i = 0; info != nullptr && i < info->groupNum; i++) {
        const BmSliceGroup *group = &info->groups[i];
        for (uint64_t j = 0; j < group->sliceNum; j++) {
            uint64_t length = group->slices[j].length;
            // One slice may be at most 0x7ffffff bytes and the running sum at most 0x3fffffff.
            // Eight slices of 0x7ffffff total 1073741816 and pass, but a ninth would exceed the
            // total, so 0 is returned.
            if (length > BM_GATHER_MAX_SLICE_LEN || total + length > BM_GATHER_MAX_TOTAL) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Invaid, %lu-%lu.", length, total);
                return 0;
            }
            total += length;
        }
    }
    // 0 means either an empty list or a rejected one, so callers cannot tell the two apart from
    // the result alone.
    return total;
}
