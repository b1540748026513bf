/* The family header compiles as C with libmemobj's prototypes, whose types
 * are exactly the daemon binding's. */
#define RYX_BM_IN_PROCESS
#include "memfabric/include/bm_api.h"

#define SAME_TYPE(fn) _Static_assert(__builtin_types_compatible_p(__typeof__(&fn), fn##_t), #fn)

SAME_TYPE(BM_Init);
SAME_TYPE(BM_Exit);
SAME_TYPE(BM_CreateNSSec);
SAME_TYPE(BM_DestroyNSSec);
SAME_TYPE(BM_QueryNSCache);
SAME_TYPE(BM_QueryResAttri);
SAME_TYPE(BM_AllocSec);
SAME_TYPE(BM_ExpandSec);
SAME_TYPE(BM_FreeSec);
SAME_TYPE(BM_MapSec);
SAME_TYPE(BM_Unmap);
SAME_TYPE(BM_CopySec);
SAME_TYPE(BM_ReadSec);
SAME_TYPE(BM_WriteSec);
SAME_TYPE(MF_RegisterWaterMarkCallBack);
SAME_TYPE(BM_SwapoutToFile);
SAME_TYPE(BM_SwapInFromFile);
SAME_TYPE(MF_RegisterPathConvFunc);
SAME_TYPE(MF_RegisterBuckIdConvFunc);
