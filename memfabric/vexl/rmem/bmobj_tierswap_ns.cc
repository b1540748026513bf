// The swap side's namespace calls while the swap layer is not built: its
// instance is never up, so nothing is called and namespaces get id 0.
#include "memfabric/vexl/rmem/bmobj_ns.h"

extern "C" int BmCreateTierswapNameSpace(const char *, uint16_t *swapNsId)
{
    if (swapNsId != nullptr) {
        *swapNsId = 0;
    }
    return 0;
}

extern "C" int BmRemoveTierswapNameSpace(const char *)
{
    return 0;
}
