// The one control record every stand-in libmemclient of the process shares.
#include "support/fake_memclient.h"

extern "C" FakeMemclient *FakeMemclientControl(void)
{
    static FakeMemclient control;
    return &control;
}
