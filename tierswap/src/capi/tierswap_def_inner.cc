/*
 * Turns each engine completion context into the host's completion record and calls the host
 * handler with it, and defines the registry of adapters not yet freed.
 */
#include "tierswap/src/capi/tierswap_def_inner.h"

#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap {

EpHdlMgr gEpHdlMgr;

void EpHdlAdp::SwapCompletion(const _swap_completion_ctx_ &ctx) const
{
    if (mHandler == nullptr) {
        TS_LOG_E("Invalid handler as nullptr.");
        return;
    }
    // The record lives on this stack frame, so it is valid only for the duration of the handler
    // call.
    _swap_completion_rec_ rec;
    rec.buckId = ctx.buckId;
    rec.usrCtx = ctx.usrCtx;
    rec.reserved[0] = ctx.reserved[0];
    rec.reserved[1] = ctx.reserved[1];
    rec.data = ctx.data;
    rec.size = ctx.size;
    rec.nsId = ctx.nsId;
    rec.status = ctx.status;
    rec.ioType = ctx.ioType;
    mHandler(&rec, mUsrCtx);
}

}  // namespace ryx::tierswap
