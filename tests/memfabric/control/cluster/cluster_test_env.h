// What the cluster module's cases share: a chroot of the case's own on the
// fixture ZooKeeper server, the fabric's settings from a throw-away home, the
// session opened as the daemon opens it, and peers whose records live in
// sessions of their own.
#pragma once

#include "zookeeper/zkglue.h"

#include <dlfcn.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/mf_config_test_util.h"
#include "cluster_standin.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/control/cluster/cluster_zk.h"
#include "support/audit_capture.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "support/mf_zk_records.h"
#include "support/zk_raw_client.h"
#include "support/zk_test_env.h"

namespace ryx::test {

constexpr uint32_t kFabricPort = 4000;
constexpr const char *kMfDirs[] = {
    "/mf", "/mf/ip", "/mf/node", "/mf/capacity", "/mf/principle", "/mf/mr", "/mf/nodeid_generator"};

inline std::string PeerIp(uint32_t nid)
{
    return "10.0.0." + std::to_string(nid);
}

inline std::string PeerMr(uint32_t nid, size_t bytes = 24)
{
    return std::string(bytes, static_cast<char>('a' + nid % 26));
}

// One case: settings loaded, a chroot made; Open() starts the daemon's session.
class FabricCase {
public:
    explicit FabricCase(const std::string &extraConf = "ryx.mf.capacity.report.period = 100\n")
    {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info != nullptr ? std::string(info->test_suite_name()) + "_" + info->name() : "case";
        for (auto &c : name) {
            c = c == '/' ? '_' : c;
        }
        std::string root = "/ryx_mf_" + std::to_string(getpid()) + "_" + name;
        ZkRawClient plain(ZkHosts());
        plain.Create(root);
        hosts = ZkHosts() + root;
        home = std::make_unique<MfHome>(BaseMfConf() + extraConf);
        configured = MfConfigInit(home->Path().c_str()) == 0;
    }
    bool Open()
    {
        PlainParams params(10);
        return RyxZookeeperInit(hosts.c_str(), 10000, &params.auth, &params.conf, RYX_ZK_FIXTURE_DIR) == 0;
    }
    // The daemon's replacement of its session.
    bool ReplaceSession()
    {
        zhandle_t *old = RyxGetZkHandle();
        RyxRemoveZkHandle();
        if (old != nullptr) {
            DoDlZookeeperClose(old);
        }
        return Open();
    }
    std::unique_ptr<ZkRawClient> Writer() { return std::make_unique<ZkRawClient>(hosts); }

    std::string hosts;
    std::unique_ptr<MfHome> home;
    bool configured = false;
};

// A peer's records; its node entry lives as long as its own session.
class Peer {
public:
    Peer(const std::string &hosts, uint32_t nid, bool withMr = true) : mNid(nid), mSession(hosts)
    {
        std::string id = std::to_string(nid);
        Put("/mf/principle/" + id, PrincipleRecord(nid, Principal()));
        if (withMr) {
            Put("/mf/mr/" + id, SizedRecord(nid, PeerMr(nid)));
        }
        mSession.CreateAll("/mf/node");
        mSession.Create("/mf/node/" + id, NodeRecord(5000 + nid, PeerIp(nid), "peer" + id, nid), ZOO_EPHEMERAL);
    }
    std::string Principal() const { return "ryx/peer" + std::to_string(mNid) + "@TEST"; }
    void Put(const std::string &path, const std::string &data)
    {
        if (mSession.CreateAll(path, data) != 0) {
            mSession.Set(path, data);
        }
    }
    ZkRawClient &Session() { return mSession; }

private:
    uint32_t mNid;
    ZkRawClient mSession;
};

inline std::vector<uint32_t> OnlineIds()
{
    uint32_t *ids = nullptr;
    uint32_t num = 0;
    std::vector<uint32_t> out;
    if (ClusterMetaGetNodeListByState(CLUSTER_NODE_ONLINE, &ids, &num) == 0) {
        out.assign(ids, ids + num);
        free(ids);
    }
    return out;
}

// The session id owning an ephemeral node, and that of a handle.
inline int64_t SessionIdOf(zhandle_t *zh)
{
    using ClientIdFn = const clientid_t *(*)(zhandle_t *);
    auto clientId = reinterpret_cast<ClientIdFn>(dlsym(RTLD_DEFAULT, "zoo_client_id"));
    return clientId != nullptr && zh != nullptr ? clientId(zh)->client_id : -1;
}

// The ACL entries of path as "perms scheme:id" texts (the client's own call).
inline std::vector<std::string> AclOf(zhandle_t *zh, const std::string &path)
{
    using GetAclFn = int (*)(zhandle_t *, const char *, struct ACL_vector *, struct Stat *);
    using FreeAclFn = int (*)(struct ACL_vector *);
    auto getAcl = reinterpret_cast<GetAclFn>(dlsym(RTLD_DEFAULT, "zoo_get_acl"));
    auto freeAcl = reinterpret_cast<FreeAclFn>(dlsym(RTLD_DEFAULT, "deallocate_ACL_vector"));
    std::vector<std::string> out;
    ACL_vector acl{0, nullptr};
    Stat stat{};
    if (getAcl == nullptr || getAcl(zh, path.c_str(), &acl, &stat) != 0) {
        return {"unreadable"};
    }
    for (int32_t i = 0; i < acl.count; ++i) {
        out.push_back(std::to_string(acl.data[i].perms) + " " + acl.data[i].id.scheme + ":" + acl.data[i].id.id);
    }
    if (freeAcl != nullptr) {
        freeAcl(&acl);
    }
    return out;
}

}  // namespace ryx::test
