/* Request and reply bodies of service 777 as the client library writes and
 * reads them: packed little-endian records behind the 164-byte head, offsets
 * counted from the start of the message. Bytes the client does not write are
 * zero (the context is allocated zeroed). */
#ifndef BM_CLIENT_MSG_H
#define BM_CLIENT_MSG_H

#include <stddef.h>
#include <stdint.h>

#include "memfabric/include/bm_api.h"
#include "memfabric/platform/communication/trans_ipc_msg.h"

/* packed drops natural padding, so fields sit at the wire offsets checked below, such as a
   uint64_t at 260. aligned(4) keeps each struct's alignment and size a multiple of 4. */
#define BM_MSG __attribute__((packed, aligned(4)))

/* Opcodes 0 and 1. */
struct BM_MSG BmcNsReq {
    /* The head is 164 bytes, so every body field starts at 164 or later. */
    MfIpcMsgHead head;
    /* The offsets 164 and 228 give the namespace field 64 bytes. The token is 32 bytes and ends at
       260, and 4 pad bytes bring the size to 264. */
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
    uint8_t pad[4];
};

/* Opcode 2. */
struct BM_MSG BmcQueryNsReq {
    MfIpcMsgHead head;
    char ns[BM_NS_FIELD_LEN];
    /* The namespace ends at 228, and 8 pad bytes bring the size to 236. */
    uint8_t pad[8];
};

/* Opcode 3. */
struct BM_MSG BmcAllocReq {
    MfIpcMsgHead head;
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
    /* size sits at 260, which is not 8-aligned; packed allows this. */
    uint64_t size;
    uint32_t flags;
    uint32_t nodeId;
    uint8_t pad[12];
};

/* Opcode 5. */
struct BM_MSG BmcFreeReq {
    MfIpcMsgHead head;
    /* The raw id spans 164 to 208, which is 44 bytes, and flags follows right behind it. */
    uint8_t id[BM_RAW_ID_LEN];
    uint32_t flags;
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
    uint8_t pad[4];
};

/* Opcode 6: count raw ids follow from byte 268, then 4 bytes. */
struct BM_MSG BmcFreeArrayReq {
    MfIpcMsgHead head;
    uint32_t flags;
    /* count says how many raw ids follow the struct. */
    uint32_t count;
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
};
/* The 268-byte struct plus the trailing 4 bytes; with ids added, two ids make 272 + 2 × 44 = 360
   bytes. */
#define BM_FREE_ARRAY_FIXED_LEN 272U

/* Opcode 7. */
struct BM_MSG BmcCopyReq {
    MfIpcMsgHead head;
    uint8_t srcId[BM_RAW_ID_LEN];
    char srcNs[BM_NS_FIELD_LEN];
    uint8_t srcToken[BM_TOKEN_CHARS];
    /* pad0 puts srcOffset at 308, and the destination half repeats the same layout from 316. */
    uint8_t pad0[4];
    uint64_t srcOffset;
    uint8_t dstId[BM_RAW_ID_LEN];
    char dstNs[BM_NS_FIELD_LEN];
    uint8_t dstToken[BM_TOKEN_CHARS];
    uint8_t pad1[4];
    uint64_t dstOffset;
    uint64_t length;
    uint8_t pad2[4];
};

/* Opcode 9. */
struct BM_MSG BmcMapReq {
    MfIpcMsgHead head;
    /* The map code fills these same offsets by hand: id at 164, ns at 208 and token at 272, for
       308 bytes, which is BM_MAP_REQ_LEN. */
    uint8_t id[BM_RAW_ID_LEN];
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
    uint8_t pad[4];
};

/* Opcode 11. */
struct BM_MSG BmcExpandReq {
    MfIpcMsgHead head;
    uint8_t id[BM_RAW_ID_LEN];
    /* pad0 puts size at 212, right behind the 44-byte id. */
    uint8_t pad0[4];
    uint64_t size;
    uint32_t flags;
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
    uint8_t pad1[8];
};

/* Opcode 13. */
struct BM_MSG BmcSwapInReq {
    MfIpcMsgHead head;
    uint64_t nodeId;
    /* Covers bytes 172 to 204, which the client leaves at the zero they were allocated with. */
    uint8_t unread[32];
    char fileName[64];
    char fileMode[32];
    uint64_t fileOffset;
    uint64_t fileLength;
    /* A 64-byte char buffer from 316 to 380, unlike the 44 raw id bytes of the other requests. */
    char idText[BM_ID_BUFFER_LEN];
    uint64_t value1;
    uint64_t value2;
    uint32_t flags;
    /* pad0 puts buckId at 404, and the message ends at 512 after the token and pad1. */
    uint8_t pad0[4];
    uint64_t buckId;
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
    uint8_t pad1[4];
};

/* Opcodes 14 and 15: a read ends 8 bytes behind the token, a write carries
 * its data from byte 328 and then 8 bytes. */
struct BM_MSG BmcRwReq {
    MfIpcMsgHead head;
    uint8_t id[BM_RAW_ID_LEN];
    uint8_t pad0[4];
    uint64_t offset;
    /* The assert ties this offset to MF_IPC_READ_LEN_OFFSET, both at 220. */
    uint64_t length;
    uint32_t flags;
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
};
/* A read is 328 bytes plus 8 trailing bytes. A write is 336 bytes plus its data, so 4096 bytes of
   data make 4432. */
#define BM_READ_REQ_LEN 336U
#define BM_WRITE_FIXED_LEN 336U

/* Opcode 16. */
struct BM_MSG BmcResAttriReq {
    MfIpcMsgHead head;
    uint32_t attribute;
    /* pad brings the size to 172. */
    uint8_t pad[4];
};

/* Opcodes 17 to 20: the payload follows from byte 340, then 4 bytes. */
struct BM_MSG BmcGatherReq {
    MfIpcMsgHead head;
    char idText[BM_ID_BUFFER_LEN];
    char ns[BM_NS_FIELD_LEN];
    uint8_t token[BM_TOKEN_CHARS];
    uint32_t flags;
    uint8_t pad[4];
    /* payloadLen ends at 340, where the payload starts. The fixed part of 344 adds the 4 trailing
       bytes, so a 100-byte payload makes 444. */
    uint64_t payloadLen;
};
#define BM_GATHER_FIXED_LEN 344U
#define BM_GATHER_DEFAULT_FIXED_LEN 352U
#define BM_GATHER_SLICE_FIXED_LEN 360U

/* Replies. */
struct BM_MSG BmcRsp {
    MfIpcMsgHead head;
    int32_t result;
};

struct BM_MSG BmcAllocRsp {
    MfIpcMsgHead head;
    int32_t result;
    /* Packing puts the id right behind the result, at 168. BM_ALLOC_RSP_LEN of 216 is the id's end
       at 212 plus 4. */
    uint8_t id[BM_RAW_ID_LEN];
};

struct BM_MSG BmcQueryNsRsp {
    MfIpcMsgHead head;
    int32_t result;
    /* pad puts total at 172. BM_QUERY_NS_RSP_LEN of 184 is total's end at 180 plus 4. */
    uint8_t pad[4];
    uint64_t total;
};

struct BM_MSG BmcResAttriRsp {
    MfIpcMsgHead head;
    int32_t result;
    /* value sits at 168, directly behind the result, with no padding. */
    uint64_t value;
};

struct BM_MSG BmcMapSegment {
    /* The same 16 bytes the map code reads into its own MapSegment record. */
    uint64_t offset;
    uint32_t length;
    uint32_t fdId;
};

/* 192 + 16n bytes, or 352 for up to 10 segments. */
struct BM_MSG BmcMapRsp {
    MfIpcMsgHead head;
    int32_t result;
    /* pad keeps totalLen at 172 and count at 180, the offsets the map code reads. */
    uint8_t pad[4];
    uint64_t totalLen;
    uint64_t count;
    /* A flexible array from 188; sizeof counts only the fixed part, so it is 188. */
    BmcMapSegment segments[];
};
/* 192 is 4 bytes past the fixed part, and 352 is 192 + 10 × 16. */
#define BM_MAP_RSP_MIN_LEN 192U
#define BM_MAP_RSP_DEFAULT_LEN 352U

struct BM_MSG BmcGatherRsp {
    MfIpcMsgHead head;
    char idText[BM_ID_BUFFER_LEN];
    uint64_t out;
    /* out sits at 228 and result at 236. BM_GATHER_RSP_LEN of 248 is 8 bytes past the end of
       result. */
    int32_t result;
};

/* Reply sizes the client asks for. */
#define BM_RSP_LEN 172U
#define BM_QUERY_NS_RSP_LEN 184U
#define BM_ALLOC_RSP_LEN 216U
#define BM_EXPAND_RSP_LEN 184U
#define BM_SWAP_IN_RSP_LEN 184U
#define BM_RES_ATTRI_RSP_LEN 180U
#define BM_GATHER_RSP_LEN 248U
/* Read data start at 168, right behind the 4-byte result at 164. */
#define BM_READ_DATA_OFFSET 168U

/* The build fails if any field moves, so a change to a field type or a pad must keep every offset
   listed here. */
static_assert(sizeof(BmcNsReq) == 264 && offsetof(BmcNsReq, ns) == 164 && offsetof(BmcNsReq, token) == 228,
              "namespace request");
static_assert(sizeof(BmcQueryNsReq) == 236 && offsetof(BmcQueryNsReq, ns) == 164, "query request");
static_assert(sizeof(BmcAllocReq) == 288 && offsetof(BmcAllocReq, token) == 228 && offsetof(BmcAllocReq, size) == 260 &&
                  offsetof(BmcAllocReq, flags) == 268 && offsetof(BmcAllocReq, nodeId) == 272,
              "alloc request");
static_assert(sizeof(BmcFreeReq) == 312 && offsetof(BmcFreeReq, flags) == 208 && offsetof(BmcFreeReq, ns) == 212 &&
                  offsetof(BmcFreeReq, token) == 276,
              "free request");
static_assert(sizeof(BmcFreeArrayReq) == 268 && offsetof(BmcFreeArrayReq, flags) == 164 &&
                  offsetof(BmcFreeArrayReq, count) == 168 && offsetof(BmcFreeArrayReq, ns) == 172 &&
                  offsetof(BmcFreeArrayReq, token) == 236,
              "free-array request");
static_assert(sizeof(BmcCopyReq) == 480 && offsetof(BmcCopyReq, srcNs) == 208 &&
                  offsetof(BmcCopyReq, srcToken) == 272 && offsetof(BmcCopyReq, srcOffset) == 308 &&
                  offsetof(BmcCopyReq, dstId) == 316 && offsetof(BmcCopyReq, dstNs) == 360 &&
                  offsetof(BmcCopyReq, dstToken) == 424 && offsetof(BmcCopyReq, dstOffset) == 460 &&
                  offsetof(BmcCopyReq, length) == 468,
              "copy request");
static_assert(sizeof(BmcMapReq) == 308 && offsetof(BmcMapReq, ns) == 208 && offsetof(BmcMapReq, token) == 272,
              "map request");
static_assert(sizeof(BmcExpandReq) == 328 && offsetof(BmcExpandReq, size) == 212 &&
                  offsetof(BmcExpandReq, flags) == 220 && offsetof(BmcExpandReq, ns) == 224 &&
                  offsetof(BmcExpandReq, token) == 288,
              "expand request");
static_assert(sizeof(BmcSwapInReq) == 512 && offsetof(BmcSwapInReq, unread) == 172 &&
                  offsetof(BmcSwapInReq, fileName) == 204 && offsetof(BmcSwapInReq, fileMode) == 268 &&
                  offsetof(BmcSwapInReq, fileOffset) == 300 && offsetof(BmcSwapInReq, fileLength) == 308 &&
                  offsetof(BmcSwapInReq, idText) == 316 && offsetof(BmcSwapInReq, value1) == 380 &&
                  offsetof(BmcSwapInReq, value2) == 388 && offsetof(BmcSwapInReq, flags) == 396 &&
                  offsetof(BmcSwapInReq, buckId) == 404 && offsetof(BmcSwapInReq, ns) == 412 &&
                  offsetof(BmcSwapInReq, token) == 476,
              "swap-in request");
static_assert(sizeof(BmcRwReq) == 328 && offsetof(BmcRwReq, offset) == 212 &&
                  offsetof(BmcRwReq, length) == MF_IPC_READ_LEN_OFFSET && offsetof(BmcRwReq, flags) == 228 &&
                  offsetof(BmcRwReq, ns) == 232 && offsetof(BmcRwReq, token) == 296,
              "read and write request");
static_assert(sizeof(BmcResAttriReq) == 172 && offsetof(BmcResAttriReq, attribute) == 164, "attribute request");
static_assert(sizeof(BmcGatherReq) == 340 && offsetof(BmcGatherReq, ns) == 228 &&
                  offsetof(BmcGatherReq, token) == 292 && offsetof(BmcGatherReq, flags) == 324 &&
                  offsetof(BmcGatherReq, payloadLen) == 332,
              "gather request");
static_assert(offsetof(BmcRsp, result) == 164 && offsetof(BmcAllocRsp, id) == 168, "replies");
static_assert(offsetof(BmcQueryNsRsp, total) == 172 && offsetof(BmcResAttriRsp, value) == 168, "value replies");
static_assert(sizeof(BmcMapRsp) == 188 && offsetof(BmcMapRsp, totalLen) == 172 && offsetof(BmcMapRsp, count) == 180 &&
                  sizeof(BmcMapSegment) == 16,
              "map reply");
static_assert(offsetof(BmcGatherRsp, out) == 228 && offsetof(BmcGatherRsp, result) == 236, "gather reply");

#endif
