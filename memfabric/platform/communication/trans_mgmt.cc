// The handler table. A row is published by storing its opcode last, so a
// lookup racing a registration sees either a free slot or a whole row.
#include "memfabric/platform/communication/trans_mgmt.h"

#include <stdlib.h>

#include <mutex>

#include "memfabric/common/mf_log.h"

namespace {

// Keeps one handler row per opcode in a heap table of MF_MSG_OPCODE_MAX rows, indexed by the
// opcode itself. TransMgmtInit allocates the table once and marks every slot free. Modules then
// register rows under gRegisterLock, while the receive path looks rows up without the lock. A slot
// counts as registered only when its stored opcode equals its index, so the free marker never
// matches. The acquire loads of that opcode pair with the release store that publishes a row.
// TransMgmtExit frees the table, and later lookups find none.
MfMsgHandleRow *gRows = nullptr;
std::mutex gRegisterLock;

// Acquire load pairs with the release store in registration, so a reader that sees the opcode also
// sees the callbacks written before it.
uint32_t SlotOpcode(const MfMsgHandleRow &row)
{
    return __atomic_load_n(&row.opCode, __ATOMIC_ACQUIRE);
}

void FreeSlot(MfMsgHandleRow &row)
{
    // The slot is marked free first, so a concurrent reader stops matching it before its callbacks
    // are cleared.
    __atomic_store_n(&row.opCode, MF_MSG_OPCODE_FREE, __ATOMIC_RELEASE);
    row.preCheck = nullptr;
    row.handle = nullptr;
    row.release = nullptr;
}

}  // namespace

extern "C" int TransMgmtInit(void)
{
    std::lock_guard<std::mutex> guard(gRegisterLock);
    // A repeated init keeps the existing table and only frees every slot again.
    if (gRows == nullptr) {
        gRows = static_cast<MfMsgHandleRow *>(calloc(MF_MSG_OPCODE_MAX, sizeof(MfMsgHandleRow)));
        if (gRows == nullptr) {
            MF_LOG_ERR("Trans alloc msg handle mem failed.");
            return -1;
        }
    }
    for (uint32_t i = 0; i < MF_MSG_OPCODE_MAX; ++i) {
        FreeSlot(gRows[i]);
    }
    return 0;
}

extern "C" void TransMgmtExit(void)
{
    std::lock_guard<std::mutex> guard(gRegisterLock);
    free(gRows);
    gRows = nullptr;
}

extern "C" int MF_RegisterMsg(uint32_t moduleId, MfMsgHandleRow *rows, uint32_t rowNum)
{
    return TransMgmtRegisterMsg(moduleId, rows, rowNum);
}

extern "C" int TransMgmtRegisterMsg(uint32_t moduleId, MfMsgHandleRow *rows, uint32_t rowNum)
{
    std::lock_guard<std::mutex> guard(gRegisterLock);
    if (gRows == nullptr) {
        MF_LOG_ERR("Trans msg handle is not init.");
        return -1;
    }
    if (moduleId >= MF_MSG_MODULE_NUM) {
        MF_LOG_ERR("Trans module id(%u) invalid.", moduleId);
        return -1;
    }
    if (rows == nullptr) {
        MF_LOG_ERR("Trans module handle is null.");
        return -1;
    }
    if (rowNum > MF_MSG_OPCODE_PER_MODULE) {
        MF_LOG_ERR("Trans module reg num(%u) over limt(%u).", rowNum, MF_MSG_OPCODE_PER_MODULE);
        return -1;
    }
    // Module m owns opcodes m*100 to m*100+99; for module 2, low is 200 and the accepted range is
    // 200..299.
    uint32_t low = moduleId * MF_MSG_OPCODE_PER_MODULE;
    for (uint32_t i = 0; i < rowNum; ++i) {
        uint32_t op = rows[i].opCode;
        bool inRange = op >= low && op < low + MF_MSG_OPCODE_PER_MODULE;
        // A foreign opcode fails the call, and so does a used slot. That includes the same opcode
        // twice within rows, since the first copy already filled the slot.
        if (!inRange || SlotOpcode(gRows[op]) != MF_MSG_OPCODE_FREE) {
            if (inRange) {
                MF_LOG_ERR("Trans module opcode(%u) has been registed.", op);
            } else {
                MF_LOG_ERR("Trans module id(%u) opcode(%u) out of range.", moduleId, op);
            }
            MF_LOG_ERR("Trans unregisted module(%u) opcode.", moduleId);
            // Rolls back the slots filled by the earlier rows of this call, so a registration is
            // all or nothing.
            for (uint32_t j = 0; j < i; ++j) {
                FreeSlot(gRows[rows[j].opCode]);
            }
            return -1;
        }
        gRows[op].preCheck = rows[i].preCheck;
        gRows[op].handle = rows[i].handle;
        gRows[op].release = rows[i].release;
        // The opcode is stored last, with release, after the three callbacks, which publishes the
        // whole row at once.
        __atomic_store_n(&gRows[op].opCode, op, __ATOMIC_RELEASE);
    }
    return 0;
}

extern "C" void TransMgmtUnregisterMsg(uint32_t opCode)
{
    std::lock_guard<std::mutex> guard(gRegisterLock);
    if (gRows != nullptr && opCode < MF_MSG_OPCODE_MAX && SlotOpcode(gRows[opCode]) == opCode) {
        FreeSlot(gRows[opCode]);
    }
}

extern "C" const MfMsgHandleRow *TransMgmtGetHandle(uint32_t opCode)
{
    if (opCode >= MF_MSG_OPCODE_MAX) {
        MF_LOG_ERR("Trans opcode(%u) exceed limit(%u).", opCode, MF_MSG_OPCODE_MAX);
        return nullptr;
    }
    // The table pointer is read once, so the check and the returned row use the same table.
    MfMsgHandleRow *rows = gRows;
    if (rows == nullptr || SlotOpcode(rows[opCode]) != opCode) {
        MF_LOG_ERR("Trans opcode(%u) not register.", opCode);
        return nullptr;
    }
    return &rows[opCode];
}

extern "C" bool TransMgmtIsRegistered(uint32_t opCode)
{
    MfMsgHandleRow *rows = gRows;
    return rows != nullptr && opCode < MF_MSG_OPCODE_MAX && SlotOpcode(rows[opCode]) == opCode;
}
