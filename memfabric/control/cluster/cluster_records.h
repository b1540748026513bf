/* The records every fabric node keeps below "/mf" in ZooKeeper: raw memory
 * images in the host's byte order, texts NUL-terminated in fixed fields. */
#ifndef CLUSTER_RECORDS_H
#define CLUSTER_RECORDS_H

#include <stdint.h>

#define CLUSTER_MAX_NODE_NUM 1024U
#define CLUSTER_INVALID_NODE_ID 0xFFFFFFFFU
#define CLUSTER_IP_LEN 16U
#define CLUSTER_HOST_LEN 64U
/* Principal and memory-region records live in buffers of this size. */
#define CLUSTER_RECORD_BUF_LEN 1024U
#define CLUSTER_RECORD_HEAD_LEN 8U
#define CLUSTER_RECORD_DATA_MAX (CLUSTER_RECORD_BUF_LEN - CLUSTER_RECORD_HEAD_LEN)

typedef struct {
    uint32_t nodeId;
    uint32_t port;
    char ip[CLUSTER_IP_LEN];
    char hostName[CLUSTER_HOST_LEN];
} MfNodeRecord;

/* n counts the principal text with its NUL. */
typedef struct {
    uint32_t nodeId;
    uint32_t len;
    char data[CLUSTER_RECORD_DATA_MAX];
} MfPrincipleRecord;

/* n counts the bytes of the memory-region list. */
typedef struct {
    uint32_t nodeId;
    uint32_t len;
    char data[CLUSTER_RECORD_DATA_MAX];
} MfMrRecord;

typedef struct {
    uint64_t total;
    uint64_t used;
    uint64_t startTime; /* epoch seconds of the process's first reading */
} MfCapacityRecord;

#ifdef __cplusplus
static_assert(sizeof(MfNodeRecord) == 88, "node record is 88 bytes");
static_assert(sizeof(MfPrincipleRecord) == CLUSTER_RECORD_BUF_LEN, "principal buffer");
static_assert(sizeof(MfMrRecord) == CLUSTER_RECORD_BUF_LEN, "memory-region buffer");
static_assert(sizeof(MfCapacityRecord) == 24, "capacity record is 24 bytes");
#endif

#endif
