// Loaded by the function-table loader's tests; loading it leaves a marker in
// the file named by MF_TEST_DL_MARKER.
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void LeaveMarker()
{
    const char *path = getenv("MF_TEST_DL_MARKER");
    if (path != nullptr) {
        FILE *f = fopen(path, "w");
        if (f != nullptr) {
            fclose(f);
        }
    }
}

extern "C" __attribute__((visibility("default"))) int MfProbeOne()
{
    return 1;
}

extern "C" __attribute__((visibility("default"))) int MfProbeTwo()
{
    return 2;
}
