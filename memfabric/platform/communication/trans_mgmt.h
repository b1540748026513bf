/* The handler table of node messages: 800 rows, one per opcode, filled by
 * the modules at start and read without a lock afterwards. */
#ifndef TRANS_MGMT_H
#define TRANS_MGMT_H

#include <stdint.h>

#include "memfabric/platform/communication/trans_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MF_MSG_OPCODE_MAX (MF_MSG_MODULE_NUM * MF_MSG_OPCODE_PER_MODULE)
#define MF_MSG_OPCODE_FREE 0xFFFFFFFFU

int TransMgmtInit(void);
void TransMgmtExit(void);
int TransMgmtRegisterMsg(uint32_t moduleId, MfMsgHandleRow *rows, uint32_t rowNum);
/* Frees the slot of an opcode again; nothing for one never registered. */
void TransMgmtUnregisterMsg(uint32_t opCode);
/* The row of opcode, or null with its line. */
const MfMsgHandleRow *TransMgmtGetHandle(uint32_t opCode);
/* The same without a line: the sender's check. */
bool TransMgmtIsRegistered(uint32_t opCode);

#ifdef __cplusplus
}
#endif

#endif
