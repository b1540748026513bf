// Fake libmemweave: the four entry points the binding finds through the
// dependencies of libmemobj, and the shared control record.
#include <cstring>
#include <string>

#include "support/fake_bm.h"
#include "quarn/server/big_memory/bm_library_abi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT FakeBm *FakeBmControl()
{
    static FakeBm control;
    return &control;
}

FAKE_EXPORT int32_t BM_IdTranslate(const char *bmId, char *fastId, uint64_t length)
{
    int32_t answer = FakeBmControl()->Answer("BM_IdTranslate", {FakeText(bmId), std::to_string(length)});
    if (answer == 0 && FakeBmControl()->objects.load()) {
        if (!FakeBmControl()->HasObject(FakeText(bmId))) {
            return FakeBm::NO_OBJECT;
        }
        std::strncpy(fastId, bmId, length);  // the fast id of the fake is the id text
    }
    return answer;
}

FAKE_EXPORT void BM_RegisterOperatorFunc(uint8_t opcode, BmOperatorFunc callback, void *userData, uint64_t value)
{
    FakeBmControl()->operatorFunc = reinterpret_cast<void *>(callback);
    FakeBmControl()->operatorUserData = userData;
    FakeBmControl()->Answer("BM_RegisterOperatorFunc", {std::to_string(opcode), std::to_string(value)});
}

FAKE_EXPORT int32_t ClusterMetaRestore(void)
{
    return FakeBmControl()->Answer("ClusterMetaRestore", {});
}

FAKE_EXPORT void ClusterRemoveZkHandler(void)
{
    FakeBmControl()->Answer("ClusterRemoveZkHandler", {});
}
