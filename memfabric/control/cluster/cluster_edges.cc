// Calls out of the "cluster" module into the transport. Its bodies come with
// the transport; the references are weak so that the fabric links without
// them, and a missing body fails the call.
#include <stdint.h>

#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_internal.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/platform/communication/trans_link.h"
#include "memfabric/platform/communication/trans_msg.h"

#pragma weak TransLinkGetLocalMr
#pragma weak TransUcxLinkAddNodeEvent
#pragma weak TransUcxLinkDelNodeEvent
#pragma weak MF_ReConnectLink
#pragma weak MF_RegisterMsg
#pragma weak MF_SendMsg

namespace {

// Wraps each weakly referenced transport entry point in a function that first checks the symbol's
// address. An unresolved weak reference has a null address, so the wrapper logs through Missing
// and returns -1 without calling it; otherwise it forwards its arguments and returns the
// transport's result unchanged. Missing only logs the module name and returns -1.
int Missing(const char *module)
{
    MF_LOG_ERR("Module(%s) is not part of this build.", module);
    return -1;
}

}  // namespace

extern "C" int ClusterUcxLinkGetLocalMr(char *buffer, uint32_t *len, uint32_t bufSize)
{
    // Every wrapper reports the same module name, "trans_rpc", whichever entry point is absent.
    if (TransLinkGetLocalMr == nullptr) {
        return Missing("trans_rpc");
    }
    // A caller cannot tell the -1 of an absent body from a -1 returned by the transport itself.
    return TransLinkGetLocalMr(buffer, len, bufSize);
}

extern "C" int ClusterUcxLinkEventAddNode(uint32_t nid, const char *ip, uint32_t port, const char *mrList,
                                          uint32_t mrLen)
{
    if (TransUcxLinkAddNodeEvent == nullptr) {
        return Missing("trans_rpc");
    }
    return TransUcxLinkAddNodeEvent(nid, ip, port, mrList, mrLen);
}

extern "C" int ClusterUcxLinkEventDelNode(uint32_t nid)
{
    if (TransUcxLinkDelNodeEvent == nullptr) {
        return Missing("trans_rpc");
    }
    return TransUcxLinkDelNodeEvent(nid);
}

int ClusterEdgeRegisterMsg(uint32_t moduleId, MfMsgHandleRow *rows, uint32_t rowNum)
{
    if (MF_RegisterMsg == nullptr) {
        return Missing("trans_rpc");
    }
    return MF_RegisterMsg(moduleId, rows, rowNum);
}

int ClusterEdgeSendMsg(MfMsgHead *msg)
{
    if (MF_SendMsg == nullptr) {
        return Missing("trans_rpc");
    }
    return MF_SendMsg(msg);
}

int ClusterEdgeReconnect()
{
    if (MF_ReConnectLink == nullptr) {
        // As with the other wrappers, the check runs on every call, so a link that lacks the
        // transport fails here each time rather than once.
        return Missing("trans_rpc");
    }
    return MF_ReConnectLink();
}
