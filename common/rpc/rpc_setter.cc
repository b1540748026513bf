/*
 * Writes UCX's environment from the configuration. DefaultSetting first hands signals back from
 * UCX, then sets the transport list, the network devices and, for TCP, the port range and
 * keep-alive interval. ResolveDeviceName prefers an explicit device list. Otherwise it maps the IP
 * filter to interface names; TCP uses those names directly. Other transports list the devices
 * under a directory and keep those whose device/net entries include one of the interfaces.
 */
#include "common/rpc/rpc_setter.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::common {

const std::string RpcSetter::TCP = "tcp";

namespace {

constexpr size_t MAX_FILTER_LENGTH = 1024;

void SetVariable(const char *name, const std::string &value)
{
    // Overwrite is on, so an existing value in the environment is replaced. A failure is only
    // logged.
    if (setenv(name, value.c_str(), 1) != 0) {
        RYX_LOG_ERROR("Failed to set " << name << " errno: " << errno);
    }
}

}  // namespace

void RpcSetter::DefaultSetting(const Ref<Configuration> &conf)
{
    if (!conf) {
        RYX_LOG_ERROR("Param mConf is nullptr.");
        return;
    }
    // Runs before any variable is written, and its count is ignored.
    ReleaseJvmSignals();
    std::string protocol = conf->GetString("ryx.quarn.rpc.transport.protocol", "");
    // Written even when the setting is absent, so UCX_TLS then holds empty text.
    SetVariable("UCX_TLS", protocol);
    std::string devices;
    ResolveDeviceName(devices, conf);
    if (!devices.empty()) {
        RYX_LOG_INFO("rpcNetDevices is " << devices);
        SetVariable("UCX_NET_DEVICES", devices);
    } else if (conf->GetString("ryx.quarn.rpc.transport.ipfilter", "").empty()) {
        // Nothing named devices: UCX keeps the environment's or chooses.
        RYX_LOG_INFO("rpcNetDevices is empty.");
    } else {
        RYX_LOG_WARN("rpcNetDevices is empty.");
    }
    std::string keepInterval = conf->GetString("ryx.ucx.tcp.keepintvl", "");
    std::string portRange = conf->GetString("ryx.quarn.rpc.transport.tcp.port.range", "");
    // The port range is written for TCP even when empty, while the keep-alive interval is written
    // only when set.
    if (protocol == TCP) {
        SetVariable("UCX_TCP_PORT_RANGE", portRange);
        if (!keepInterval.empty()) {
            SetVariable("UCX_TCP_KEEPINTVL", keepInterval);
        }
    }
}

void RpcSetter::ResolveDeviceName(std::string &devices, const Ref<Configuration> &conf)
{
    if (!conf) {
        RYX_LOG_ERROR("Param mConf is nullptr.");
        return;
    }
    std::string explicitList = conf->GetString("ryx.quarn.rpc.transport.devices", "");
    if (!explicitList.empty()) {
        devices = explicitList;
        return;
    }
    std::string filter = conf->GetString("ryx.quarn.rpc.transport.ipfilter", "");
    // An absent filter, or one over 1024 characters, leaves devices empty.
    if (filter.empty() || filter.size() > MAX_FILTER_LENGTH) {
        return;
    }
    std::vector<std::string> ifnames;
    ResolveIfnames(filter, ifnames);
    if (conf->GetString("ryx.quarn.rpc.transport.protocol", "") == TCP) {
        // For TCP the interface names themselves are the devices: {"eth0","eth1"} gives
        // "eth0,eth1".
        JoinVectors(devices, ifnames, ",");
        return;
    }
    std::string path = conf->GetString("ryx.quarn.rpc.transport.devices.path", "");
    // A missing path only warns. GetUcxDevices then logs again and finds nothing, so devices stays
    // empty.
    if (!FileUtil::IsPathExist(path)) {
        RYX_LOG_WARN("The specified path " << path << " does not exist");
    }
    std::vector<std::string> rdmaDevices;
    GetUcxDevices(rdmaDevices, path);
    if (rdmaDevices.empty()) {
        return;
    }
    std::vector<std::string> selected;
    GetMatchedDeivces(rdmaDevices, ifnames, selected, path);
    if (!selected.empty()) {
        JoinVectors(devices, selected, ",");
    }
}

void RpcSetter::ResolveIfnames(std::string filter, std::vector<std::string> &names)
{
    if (filter.empty()) {
        RYX_LOG_WARN("ryx.quarn.rpc.transport.ipfilter entry  is not set");
    }
    // Both outcomes only warn, and whatever names were found are still used.
    if (ResolveIterfaces(names, filter) == 1 || names.empty()) {
        RYX_LOG_WARN("No interfaces  found for config: ryx.quarn.rpc.transport.ipfilter: " << filter);
    }
}

namespace {

// Calls visit with every entry name but "." and ".."; false when the
// directory cannot be opened.
template <typename F>
bool ForEachEntry(const std::string &path, F visit)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    // Entries come in readdir order, unsorted.
    while (const struct dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            visit(std::string(entry->d_name));
        }
    }
    closedir(dir);
    return true;
}

}  // namespace

void RpcSetter::GetUcxDevices(std::vector<std::string> &names, const std::string &path)
{
    if (!ForEachEntry(path, [&names](std::string name) { names.push_back(std::move(name)); })) {
        RYX_LOG_WARN("failed to open path " << path << " Please check  read permission or existence.");
    }
}

void RpcSetter::GetMatchedDeivces(const std::vector<std::string> &devices, const std::vector<std::string> &ifnames,
                                  std::vector<std::string> &selected, const std::string &path)
{
    for (const auto &device : devices) {
        // Path and device are joined with no separator, so the path must end in "/": "/p/" and
        // "d0" give "/p/d0/device/net".
        std::string netDir = path + device + "/device/net";
        bool opened =
            ForEachEntry(netDir, [&](const std::string &name) { SelectDevices(name, device, ifnames, selected); });
        if (!opened) {
            RYX_LOG_WARN("Failed to open :  " << netDir);
        }
    }
}

void RpcSetter::SelectDevices(const std::string &name, const std::string &device, std::vector<std::string> names,
                              std::vector<std::string> &selected)
{
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        // One entry per matching interface, so a device whose net directory holds two names from
        // the list appears twice as "d0:1".
        selected.push_back(device + ":1");
    }
}

void RpcSetter::JoinVectors(std::string &text, const std::vector<std::string> &items, const std::string &separator)
{
    for (const auto &item : items) {
        // Appends to what text already holds, and the separator goes only between non-empty parts:
        // "" with {"a","b"} gives "a,b", and "x" with {"a"} gives "x,a".
        if (!text.empty()) {
            text += separator;
        }
        text += item;
    }
}

}  // namespace ryx::common
