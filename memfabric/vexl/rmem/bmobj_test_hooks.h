/* Test hooks of the object service: a shorter delayed namespace destroy, a
 * gate that holds it and a count of those ended, and counters of data chunks
 * and of remote metadata reads. They cost one relaxed atomic each and change
 * nothing while left alone. */
#ifndef BMOBJ_TEST_HOOKS_H
#define BMOBJ_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds a namespace with busy objects waits before its destroy (60). */
void BmObjSetNsDestroyDelayForTest(uint32_t seconds);
uint32_t BmObjNsDestroyDelay(void);
/* While held, a delayed destroy waits after its delay until released. */
void BmObjHoldNsDestroysForTest(int hold);
void BmObjNsDestroyGate(void);
/* While held, a delayed destroy waits after each object it frees until
 * released (the exit releases both holds); the objects such destroys freed. */
void BmObjHoldNsDestroyFreesForTest(int hold);
void BmObjNsDestroyFreedOne(void);
uint64_t BmObjNsDestroyFreedForTest(void);
/* Delayed destroys that have ended. */
void BmObjCountNsDestroyDone(void);
uint64_t BmObjNsDestroysDoneForTest(void);

/* Chunks moved by reads, writes and copies; zones read from other nodes. */
void BmObjCountChunk(void);
void BmObjCountRemoteMetaRead(void);
uint64_t BmObjChunkCountForTest(void);
uint64_t BmObjRemoteMetaReadCountForTest(void);
void BmObjResetCountersForTest(void);

#ifdef __cplusplus
}
#endif

#endif
