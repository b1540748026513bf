// What the client library's cases share: a home with conf/mf.conf, a
// co-located client started against fake_mf_ipc, object ids and the byte
// helpers of recorded requests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_mf_ipc.h"
#include "memfabric/common/mf_config_test_util.h"
#include "memfabric/include/bm_api.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "support/own_netns.h"
#include "support/temp_dir.h"

namespace ryx::test {

// The fabric's port in BaseMfConf; its IPC server listens one above.
constexpr uint16_t MF_IPC_PORT = 4001;
const std::string TOKEN = "abcdefghijklmnopqrstuvwxyz012345";
const std::string NS = "app_1";

inline std::string ClientConf(bool isolated, const std::string &extra = "")
{
    return BaseMfConf() + "ryx.mf.rpc.timeout = 5000\nryx.quarn.server.isIsolated = " + (isolated ? "true" : "false") +
           "\n" + extra;
}

class ClientHome {
public:
    explicit ClientHome(const std::string &conf)
    {
        mkdir((mDir.Path() + "/conf").c_str(), 0700);
        std::ofstream(mDir.Path() + "/conf/mf.conf") << conf;
    }
    const std::string &Path() const { return mDir.Path(); }

private:
    TempDir mDir;
};

// A co-located client (BM_Init(home, 0)) on a fake fabric serving the
// descriptor socket; run it in a namespace of its own.
class CoLocated {
public:
    explicit CoLocated(bool isolated = true, const std::string &extra = "") : mHome(ClientConf(isolated, extra)) {}
    ~CoLocated() { (void)BM_Exit(); }
    // BM_Init's result, or -12345 when the fake did not start.
    int Start()
    {
        if (!mFake.Start(MF_IPC_PORT, {"--fd-socket"})) {
            return -12345;
        }
        return BM_Init(mHome.Path().c_str(), 0);
    }
    FakeMfIpc &Fake() { return mFake; }
    const std::string &Home() const { return mHome.Path(); }

private:
    ClientHome mHome;
    FakeMfIpc mFake;
};

using RawId = std::array<uint8_t, BM_RAW_ID_LEN>;

// A raw id of node whose other bytes follow seed.
inline RawId MakeRawId(uint16_t node, uint8_t seed)
{
    RawId raw{};
    for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<uint8_t>(seed + i * 7);
    }
    std::memcpy(raw.data(), &node, sizeof(node));
    return raw;
}

// An object handle over its own buffers.
struct Handle {
    char id[BM_ID_BUFFER_LEN] = {0};
    std::string ns;
    std::string token;
    BmInfo info{};

    Handle(const RawId &raw, const std::string &nsName, const std::string &tok) : ns(nsName), token(tok)
    {
        MfBase64EncodeUuid(raw.data(), id, BM_RAW_ID_LEN, BM_ID_BUFFER_LEN);
        Bind();
    }
    Handle(const Handle &other) : ns(other.ns), token(other.token)
    {
        std::memcpy(id, other.id, sizeof(id));
        Bind();
    }
    Handle &operator=(const Handle &) = delete;
    BmInfo *Info() { return &info; }

private:
    void Bind()
    {
        info.bmId = id;
        info.nsName = ns.data();
        info.token = token.empty() ? nullptr : token.data();
    }
};

// Little-endian bytes of a value, and fixed text fields.
template <typename T>
std::string Le(T value)
{
    return std::string(reinterpret_cast<const char *>(&value), sizeof(value));
}
inline std::string Field(const std::string &text, size_t size)
{
    std::string out = text.substr(0, size);
    out.resize(size, '\0');
    return out;
}
inline std::string Raw(const RawId &raw)
{
    return std::string(reinterpret_cast<const char *>(raw.data()), raw.size());
}

}  // namespace ryx::test
