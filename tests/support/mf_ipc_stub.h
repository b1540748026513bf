// A stand-in for the object service's module-0 handler of the fabric's IPC
// servers, for the IPC tests' host and the IPC benchmark: it answers as the
// reply table says (module, opcode and sequence copied, its own result, the
// table's length, a read adding its length) and releases the context of
// opcodes without a reply. Include it only where memfabric_core is linked.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "memfabric/platform/communication/trans_ipc.h"

namespace ryx::test {

struct MfIpcStub {
    std::atomic<int32_t> result{0};
    std::atomic<uint32_t> sleepMs{0};
    // A sleeping stub reports ("STUB", sequence) before its sleep and
    // ("SENT", sequence) once its reply went out.
    std::function<void(const char *, uint64_t)> onEvent;

    static MfIpcStub &Get()
    {
        static MfIpcStub stub;
        return stub;
    }

    static void Handle(void *arg)
    {
        auto *task = static_cast<MfIpcTask *>(arg);
        RyxRpcServerCtx ctx = task->ctx;
        MfIpcMsgHead req;
        (void)memcpy(&req, task->request, sizeof(req));
        uint64_t readLen = 0;
        if (req.opcode == MF_IPC_OP_READ && task->len >= MF_IPC_READ_LEN_OFFSET + sizeof(uint64_t)) {
            (void)memcpy(&readLen, static_cast<char *>(task->request) + MF_IPC_READ_LEN_OFFSET, sizeof(readLen));
        }
        free(task);
        MfIpcStub &stub = Get();
        uint32_t sleep = stub.sleepMs.load();
        if (sleep != 0) {
            if (stub.onEvent) {
                stub.onEvent("STUB", req.sequence);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
        }
        const MfIpcReplyRow *row = MfIpcReplyInfo(req.opcode);
        if (row == nullptr || row->needReply == 0 || readLen > MF_IPC_READ_LEN_MAX) {
            RyxRpcServerCleanupCtx(ctx);
            return;
        }
        auto length = static_cast<uint32_t>(row->replyLen + readLen);
        auto *reply = static_cast<MfIpcMsgHead *>(calloc(1, length));
        if (reply == nullptr) {
            RyxRpcServerCleanupCtx(ctx);
            return;
        }
        reply->module = req.module;
        reply->opcode = req.opcode;
        reply->sequence = req.sequence;
        reply->result = stub.result.load();
        reply->totalLen = length;
        int sent = MF_SendIpcMsg(ctx, reply, length);
        free(reply);
        if (sleep != 0 && sent == 0 && stub.onEvent) {
            stub.onEvent("SENT", req.sequence);
        }
    }
};

}  // namespace ryx::test
