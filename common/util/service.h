// A daemon service: a named object driven through one life cycle
// (initialise, start, shut down, uninitialise). Callers go through the
// Service* wrappers, which pass the result on unchanged and log a failure.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::common {

class Service : public Referable {
public:
    Service() = default;
    ~Service() override = default;

    virtual std::string Name() = 0;
    // Every service returns 0; the daemon never calls it.
    virtual RyxResult ProcessArgs(int argc, char **argv) = 0;
    virtual RyxResult Initialize() = 0;
    virtual RyxResult Start() = 0;
    virtual RyxResult Shutdown() = 0;
    virtual RyxResult Uninitialize() = 0;
    // Reserved hook; empty everywhere and never called.
    virtual void Notify(uint64_t value) = 0;

    RyxResult ServiceProcessArgs(int argc, char **argv);
    // Logs nothing: each caller names the failing call itself.
    RyxResult ServiceInitialize();
    RyxResult ServiceStart();
    RyxResult ServiceShutdown();
    RyxResult ServiceUninitialize();

protected:
    // Empty until the service takes the process-wide registry.
    Ref<Configuration> mConf;
};

}  // namespace ryx::common
