/* The gather requests of the client IPC handler (opcodes 17 to 20): the
 * structural check of the encoded information and the gather itself, with
 * the isolation checks of the target and of the source objects. */
#ifndef BMOBJ_IPC_GATHER_H
#define BMOBJ_IPC_GATHER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t opcode;
    uint32_t flags;
    char *idText; /* 64 bytes; the gather may fill in the id it created */
    const char *ns;
    const uint8_t *token;
    const uint8_t *info;
    uint32_t infoLen;
} BmIpcGatherArgs;

/* kind 0 for opcodes 17 to 19, 3 for opcode 20; 0 or -1. */
int BmIpcGatherCheckInfo(uint32_t kind, uint8_t *info, uint32_t infoLen);
/* Decodes, checks and runs the gather; its code, the length in *length. */
int BmIpcGatherRun(const BmIpcGatherArgs *args, uint64_t *length);

#ifdef __cplusplus
}
#endif

#endif
