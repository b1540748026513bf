/* The object service as the fabric's module "vexl_bmobj": three items run in
 * order at its start (the node request handlers, the client IPC handler with
 * the descriptor table and socket, the namespace table), each with an exit
 * that is harmless for an item never started, so that MF_Exit leaves nothing
 * a later MF_Init could trip over. */
#ifndef BMOBJ_MODULE_H
#define BMOBJ_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BM_MODULE_ITEM_NUM 3U

typedef struct {
    int (*init)(void);
    void (*exit)(void);
} BmModuleItem;

extern BmModuleItem g_BmModule[BM_MODULE_ITEM_NUM];

int BmObj_Init(void);
void BmObj_Exit(void);

/* Item 0: the node request handlers of module 3, unless in local mode. */
int BmObjRegRpcMsgHandle(void);
void BmObjUnregRpcMsgHandle(void);
/* Item 1: the module-0 IPC handler, then the descriptor table and socket. */
int BmObjInitIpc(void);
void BmObjExitIpc(void);
/* Item 2's exit: empties the namespace table, the object index and the live
 * ids. */
void NsMetaExit(void);

/* Where the request handling plugs in: the module-0 IPC handler (null while
 * none is built) and the registration and removal of the module-3 rows. */
void *BmObjIpcModuleHandler(void);
int BmObjRpcHandlersRegister(void);
void BmObjRpcHandlersUnregister(void);

/* Test hook: the item whose init fails (its index), -1 for none. */
void BmObjFailItemForTest(int32_t item);

#ifdef __cplusplus
}
#endif

#endif
