// The worker-address check against addresses real UCX workers write, in both
// packed formats this UCX knows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <ucp/api/ucp.h>

#include <string>

#include "comm/fabrpc_lib/netstack/ucx/worker_address_check.h"

namespace ryx::rpc {
namespace {

// The packed address of a fresh worker made with the given address format
// and unified mode setting; with tcpOnLoopback its one transport is tcp on lo.
std::string OwnAddress(const char *format, const char *unified = "n", bool tcpOnLoopback = false)
{
    ucp_config_t *config = nullptr;
    if (ucp_config_read(nullptr, nullptr, &config) != UCS_OK) {
        return std::string();
    }
    ucp_config_modify(config, "ADDRESS_VERSION", format);
    ucp_config_modify(config, "UNIFIED_MODE", unified);
    if (tcpOnLoopback) {
        ucp_config_modify(config, "TLS", "tcp");
        ucp_config_modify(config, "NET_DEVICES", "lo");
    }
    ucp_params_t params{};
    params.field_mask = UCP_PARAM_FIELD_FEATURES;
    params.features = UCP_FEATURE_TAG | UCP_FEATURE_STREAM | UCP_FEATURE_RMA;
    ucp_context_h context = nullptr;
    ucs_status_t status = ucp_init(&params, config, &context);
    ucp_config_release(config);
    if (status != UCS_OK) {
        return std::string();
    }
    ucp_worker_params_t workerParams{};
    workerParams.field_mask = UCP_WORKER_PARAM_FIELD_THREAD_MODE;
    workerParams.thread_mode = UCS_THREAD_MODE_MULTI;
    ucp_worker_h worker = nullptr;
    std::string packed;
    if (ucp_worker_create(context, &workerParams, &worker) == UCS_OK) {
        ucp_address_t *address = nullptr;
        size_t len = 0;
        if (ucp_worker_get_address(worker, &address, &len) == UCS_OK) {
            packed.assign(reinterpret_cast<const char *>(address), len);
            ucp_worker_release_address(worker, address);
        }
        ucp_worker_destroy(worker);
    }
    ucp_cleanup(context);
    return packed;
}

std::string Check(const std::string &peer, const std::string &own)
{
    return CheckWorkerAddress(peer.data(), peer.size(), own.data(), own.size());
}

TEST(WorkerAddressCheck, WhatUcxWritesPassesAndEveryCutOrForgedFormatIsRefused)
{
    for (const char *unified : {"n", "y"}) {
        for (const char *format : {"v1", "v2"}) {
            std::string what = std::string(format) + (unified[0] == 'y' ? " unified" : "");
            std::string own = OwnAddress(format, unified);
            ASSERT_FALSE(own.empty()) << what;
            EXPECT_EQ(Check(own, own), "") << what;
            EXPECT_EQ(Check(OwnAddress(format, unified), own), "") << what << ": another worker's address";
            for (size_t len = 1; len < own.size(); ++len) {
                EXPECT_NE(Check(own.substr(0, len), own), "") << what << ": first " << len << " bytes";
            }
            EXPECT_NE(Check(own + std::string(1, '\0'), own), "") << what << ": one byte more";
            for (int version = 0; version < 16; ++version) {
                std::string forged = own;
                forged[0] = static_cast<char>((forged[0] & 0xF0) | version);
                if (forged != own) {
                    EXPECT_NE(Check(forged, own), "") << what << ": format " << version;
                }
            }
        }
    }
    EXPECT_NE(Check(OwnAddress("v2"), OwnAddress("v1")), "");
}

// A format-0 address of one tcp device on lo: header, worker id, memory
// domain and device length bytes, the device address, then the transport's
// checksum and attributes, its length byte and the port.
constexpr size_t DEVICE_LEN_AT = 10;
constexpr size_t ATTRS_SIZE = 2 + 16;

// own with its tcp device address and port replaced.
std::string WithTcp(const std::string &own, const std::string &device, const std::string &port)
{
    size_t ifaceAt = DEVICE_LEN_AT + 1 + (own[DEVICE_LEN_AT] & 0x1F);
    return own.substr(0, DEVICE_LEN_AT) + static_cast<char>(0x80 | device.size()) + device +
           own.substr(ifaceAt, ATTRS_SIZE) + static_cast<char>(0x80 | port.size()) + port;
}

std::string Bytes(std::initializer_list<int> head, size_t zeros)
{
    std::string out;
    for (int b : head) {
        out += static_cast<char>(b);
    }
    return out + std::string(zeros, '\0');
}

// A peer's tcp addresses are judged by their own header, whatever kind and
// family our own devices have: loopback (namespace id), IPv4 or IPv6.
TEST(WorkerAddressCheck, TcpAddressesAreReadAtTheSizesTheirHeaderGives)
{
    std::string own = OwnAddress("v1", "n", true);
    // One device on exactly 127.0.0.1: the loopback flag, then the namespace id.
    ASSERT_EQ(own.size(), DEVICE_LEN_AT + 1 + 18 + ATTRS_SIZE + 1 + 2);
    ASSERT_EQ(own[DEVICE_LEN_AT + 1], 0x01);
    ASSERT_EQ(WithTcp(own, own.substr(DEVICE_LEN_AT + 1, 18), own.substr(own.size() - 2)), own);
    const std::string port = "\x12\x34";
    struct Case {
        const char *name;
        std::string device;
        std::string port;
        bool passes;
    } const cases[] = {
        {"IPv4 127.0.0.2", Bytes({0x00, AF_INET, 127, 0, 0, 2}, 0), port, true},
        {"IPv6", Bytes({0x00, AF_INET6, 0xFD}, 15), port, true},
        {"loopback over IPv6", Bytes({0x01, AF_INET6}, 16), port, true},
        {"no device address", "", port, false},
        {"flags alone", Bytes({0x00}, 0), port, false},
        {"header alone", Bytes({0x00, AF_INET}, 0), port, false},
        {"loopback flag with an IPv4 address", Bytes({0x01, AF_INET, 127, 0, 0, 1}, 0), port, false},
        {"IPv6 family with an IPv4 address", Bytes({0x00, AF_INET6, 127, 0, 0, 2}, 0), port, false},
        {"unknown family", Bytes({0x00, AF_UNIX, 127, 0, 0, 2}, 0), port, false},
        {"loopback flag, unknown family", Bytes({0x01, 0xFF}, 16), port, false},
        {"one-byte port", Bytes({0x00, AF_INET, 127, 0, 0, 2}, 0), "\x12", false},
        {"no port", Bytes({0x00, AF_INET, 127, 0, 0, 2}, 0), "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Check(WithTcp(own, c.device, c.port), own).empty(), c.passes) << c.name;
    }
}

}  // namespace
}  // namespace ryx::rpc
