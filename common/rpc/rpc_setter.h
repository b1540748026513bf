// Turns the transport settings of the configuration into the environment
// variables UCX reads when it starts: UCX_TLS, UCX_NET_DEVICES and, for TCP,
// UCX_TCP_PORT_RANGE and UCX_TCP_KEEPINTVL. Runs once on the initialising
// thread, before any UCX RPC object exists (it writes the environment without
// a lock). Problems are logged and give a smaller result, never a failure.
#pragma once

#include <string>
#include <vector>

#include "common/util/configuration.h"
#include "common/util/ref.h"

namespace ryx::common {

class RpcSetter {
public:
    RpcSetter() = delete;

    // The protocol text that selects the TCP branches.
    static const std::string TCP;

    static void DefaultSetting(const Ref<Configuration> &conf);
    // Inside a JVM, hands SIGILL, SIGSEGV, SIGBUS and SIGFPE back from UCX to
    // the handlers they had before UCX loaded: the JVM takes SIGSEGV for its
    // implicit null checks. Only when UCX_ERROR_SIGNALS is unset and the
    // current handler lies in libucs, so a second call changes nothing.
    // Returns how many signals were handed back.
    static int ReleaseJvmSignals();

    // The explicit device list, else the devices on the filter's subnets.
    static void ResolveDeviceName(std::string &devices, const Ref<Configuration> &conf);
    static void ResolveIfnames(std::string filter, std::vector<std::string> &names);
    // Every entry of the directory but "." and "..", in directory order.
    static void GetUcxDevices(std::vector<std::string> &names, const std::string &path);
    // For each device, "<device>:1" once per interface of path + device +
    // "/device/net" (joined as they are) that is in ifnames.
    static void GetMatchedDeivces(const std::vector<std::string> &devices, const std::vector<std::string> &ifnames,
                                  std::vector<std::string> &selected, const std::string &path);
    static void SelectDevices(const std::string &name, const std::string &device, std::vector<std::string> names,
                              std::vector<std::string> &selected);
    static void JoinVectors(std::string &text, const std::vector<std::string> &items, const std::string &separator);
};

}  // namespace ryx::common
