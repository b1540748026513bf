// A library that carries its own copy of the common code, like each client
// library of the system does.
#include "common/util/env_helper.h"

extern "C" __attribute__((visibility("default"))) const void *ProbeEnvInstance()
{
    return ryx::common::EnvHelper::GetInstance().Get();
}
