// Descriptor table of the client library (filled in with the descriptor
// socket's fetch).
#include "memfabric/client/src/rmem/bm_client_fd_table.h"

int BM_ClientFdTableInit(uint32_t flags)
{
    (void)flags;
    return 0;
}

int BM_ClientFdTableGetFd(uint32_t id, int32_t *fd)
{
    (void)id;
    if (fd != nullptr) {
        *fd = -1;
    }
    return -1;
}

void BM_ClientResetFdTable(void) {}

void BM_ClientFdTableExit(void) {}
