/* The client library's log lines: every line goes out at type 2 (error)
 * through MemClientGlog, with the source file's base name. */
#ifndef BM_CLIENT_LOG_H
#define BM_CLIENT_LOG_H

#include <string.h>

#include "memfabric/include/bm_api.h"

#define MC_LOG_TYPE_ERROR 2

#define MC_FILE_BASENAME (strrchr(__FILE__, '/') != NULL ? strrchr(__FILE__, '/') + 1 : __FILE__)
#define MC_LOG(...) MemClientGlog(MC_LOG_TYPE_ERROR, __func__, __LINE__, MC_FILE_BASENAME, __VA_ARGS__)

#endif
