/* The IPC format header compiles as C, as the client library includes it. */
#include "memfabric/platform/communication/trans_ipc_msg.h"

uint32_t MfIpcMsgProbeReplyLen(uint32_t opcode)
{
    const MfIpcReplyRow *row = MfIpcReplyInfo(opcode);
    return row != NULL ? row->replyLen : 0U;
}
