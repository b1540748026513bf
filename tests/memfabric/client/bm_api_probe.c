/* The family header compiles as C, for libmemclient's callers. */
#include "memfabric/include/bm_api.h"

int BmApiProbeClient(void)
{
    return (int)sizeof(BmInfo);
}
