// The probe class's one native: which file holds the SIGSEGV handler now.
#include "tests/support/jvm_segv_probe.h"

extern "C" JNIEXPORT jstring JNICALL Java_ShuffleSignalProbe_segvHandlerLibrary(JNIEnv *env, jclass cls)
{
    return ryx::test::SegvHandlerLibrary(env, cls);
}
