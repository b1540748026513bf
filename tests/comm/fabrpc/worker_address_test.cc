// The worker-address check against addresses real UCX workers write, in both
// packed formats this UCX knows.
#include <gtest/gtest.h>
#include <ucp/api/ucp.h>

#include <string>

#include "comm/fabrpc_lib/netstack/ucx/worker_address_check.h"

namespace ryx::rpc {
namespace {

// The packed address of a fresh worker made with the given address format
// and unified mode setting.
std::string OwnAddress(const char *format, const char *unified = "n")
{
    ucp_config_t *config = nullptr;
    if (ucp_config_read(nullptr, nullptr, &config) != UCS_OK) {
        return std::string();
    }
    ucp_config_modify(config, "ADDRESS_VERSION", format);
    ucp_config_modify(config, "UNIFIED_MODE", unified);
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

}  // namespace
}  // namespace ryx::rpc
