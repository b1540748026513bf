// The two-node fixture of the memory fabric: each case re-runs itself in a
// private network namespace (loopback up, 127.0.0.2 and 127.0.0.3 added),
// starts a ZooKeeper server there, and spawns one fabric host (MF_HOST_PROGRAM)
// per address. A host answers one line per command written to its standard
// input (see tests/support/mf_host/mf_host.cc).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/free_port.h"
#include "support/own_netns.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/zk_raw_client.h"

#ifndef MF_HOST_PROGRAM
#error "MF_HOST_PROGRAM names the fabric host program"
#endif
#ifndef RYX_SOURCE_DIR
#error "RYX_SOURCE_DIR names the source tree (for scripts/services)"
#endif

extern char **environ;

namespace ryx::test {

// The addresses of the two hosts inside the namespace.
constexpr const char *kHostIpA = "127.0.0.2";
constexpr const char *kHostIpB = "127.0.0.3";

// In the parent, runs the current case again inside `unshare -n` with this
// process's environment and checks it passed; true when the caller is done
// (also when skipped). In the child, sets the namespace's addresses up.
inline bool RerunInNetns()
{
    if (getenv("RYX_NETNS_CHILD") != nullptr) {
        signal(SIGPIPE, SIG_IGN);
        int rc = system(
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up && "
            "ip addr replace 127.0.0.2/8 dev lo && ip addr replace 127.0.0.3/8 dev lo");
        EXPECT_EQ(rc, 0) << "namespace addresses";
        return rc != 0;
    }
    RerunCurrentCaseUnshared();
    return true;
}

inline bool NetnsRefused()
{
    return getenv("RYX_NETNS_CHILD") == nullptr && RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0;
}

#define RYX_TWO_NODE_CASE()                                                            \
    do {                                                                               \
        if (::ryx::test::NetnsRefused()) {                                             \
            GTEST_SKIP() << "network namespaces are refused here (unshare -n failed)"; \
        }                                                                              \
        if (::ryx::test::RerunInNetns()) {                                             \
            return;                                                                    \
        }                                                                              \
    } while (0)

// A ZooKeeper server started by scripts/services/zookeeper.sh in the
// namespace, and a chroot for the case.
class NetnsZooKeeper {
public:
    NetnsZooKeeper()
    {
        auto run = RunProcess({"/bin/bash", Script(), "start", mDir.Path()}, Env());
        std::string key = "RYX_TEST_ZK_HOSTS=";
        size_t at = run.out.find(key);
        if (run.status != 0 || at == std::string::npos) {
            ADD_FAILURE() << "ZooKeeper did not start: " << run.out;
            return;
        }
        std::string hosts = run.out.substr(at + key.size());
        hosts = hosts.substr(0, hosts.find_first_of("\r\n"));
        ZkRawClient plain(hosts);
        plain.Create("/case");
        mHosts = hosts + "/case";
    }
    ~NetnsZooKeeper() { (void)RunProcess({"/bin/bash", Script(), "stop", mDir.Path()}, Env()); }
    NetnsZooKeeper(const NetnsZooKeeper &) = delete;
    NetnsZooKeeper &operator=(const NetnsZooKeeper &) = delete;

    // "127.0.0.1:PORT/case", empty when the server did not start.
    const std::string &Hosts() const { return mHosts; }

private:
    static std::string Script() { return std::string(RYX_SOURCE_DIR) + "/scripts/services/zookeeper.sh"; }
    static std::vector<std::string> Env()
    {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        return env;
    }
    TempDir mDir;
    std::string mHosts;
};

// mf.conf of a host on ip: rc over a sparse pool, switches off, 5 s RPC
// time-out, small pools; extra lines replace nothing, they are appended.
inline std::string HostConf(const std::string &ip, uint16_t port, const std::string &extra = "")
{
    std::ostringstream conf;
    conf << "ryx.mf.ip_mask = " << ip << "-" << ip << "\n"
         << "ryx.mf.ip = 127.0.0.1\n"
         << "ryx.mf.port = " << port << "\n"
         << "ryx.mf.rpc.timeout = 5000\n"
         << "ryx.mf.rpc.thread.num = 4\n"
         << "ryx.mf.ipc.thread.num = 2\n"
         << "ryx.mf.capacity.report.period = 3600\n"
         << extra;
    std::string text = conf.str();
    auto has = [&text](const std::string &key) { return text.find(key + " =") != std::string::npos; };
    if (!has("ryx.mf.protocol")) {
        text += "ryx.mf.protocol = rc\n";
    }
    if (!has("ryx.mf.mem_size")) {
        text += "ryx.mf.mem_size = 68719476736\n";
    }
    for (const char *sw :
         {"ryx.quarn.rpc.enableTLS", "ryx.quarn.rpc.enableAuthentication", "ryx.quarn.rpc.enableAuthorization"}) {
        if (!has(sw)) {
            text += std::string(sw) + " = false\n";
        }
    }
    return text;
}

// One fabric host: its home (conf/mf.conf, host name file) and its process.
class FabricHost : public ChildProcess {
public:
    FabricHost(const std::string &name, const std::string &conf) : mName(name), mConf(conf)
    {
        mkdir((mHome.Path() + "/conf").c_str(), 0700);
        std::ofstream(mHome.Path() + "/conf/mf.conf") << conf;
        std::ofstream(mHome.Path() + "/hostname") << name << "\n";
    }
    // Spawns the host and waits for "READY <pid> <nid>".
    bool Start(const std::string &zkHosts, int limitMs = 90000)
    {
        std::string line;
        std::vector<std::string> argv{MF_HOST_PROGRAM, mHome.Path(), zkHosts};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!Launch(argv, true) || !WaitLine("READY", limitMs, &line)) {
            return false;
        }
        std::istringstream in(line);
        std::string ready;
        long pid = 0;
        in >> ready >> pid >> mNid;
        return true;
    }
    // Runs one command; its answer without "= ", or "TIMEOUT".
    std::string Cmd(const std::string &command, int limitMs = 120000)
    {
        std::string line;
        if (!WriteLine(command) || !WaitLine("= ", limitMs, &line)) {
            return "TIMEOUT";
        }
        return line.substr(2);
    }
    // The answer split into words.
    std::vector<std::string> Words(const std::string &command, int limitMs = 120000)
    {
        std::istringstream in(Cmd(command, limitMs));
        std::vector<std::string> words;
        std::string w;
        while (in >> w) {
            words.push_back(w);
        }
        return words;
    }
    uint32_t Nid() const { return mNid; }
    const std::string &Name() const { return mName; }

    // Further arguments of the host program (for example "pool=BYTES").
    std::vector<std::string> args;

private:
    std::string mName;
    std::string mConf;
    TempDir mHome;
    uint32_t mNid = 0xFFFFFFFFU;
};

// Both hosts started and online in each other's node table.
struct TwoNodes {
    NetnsZooKeeper zk;
    uint16_t portA = FreePortPair();
    uint16_t portB = FreePortPair();
    std::unique_ptr<FabricHost> a;
    std::unique_ptr<FabricHost> b;

    explicit TwoNodes(const std::string &extraA = "", const std::string &extraB = "")
    {
        a = std::make_unique<FabricHost>("nodeA", HostConf(kHostIpA, portA, extraA));
        b = std::make_unique<FabricHost>("nodeB", HostConf(kHostIpB, portB, extraB));
    }
    // Starts both and waits until each sees the other online.
    bool Up()
    {
        if (zk.Hosts().empty() || !a->Start(zk.Hosts()) || !b->Start(zk.Hosts())) {
            return false;
        }
        bool up = a->Cmd("online " + std::to_string(b->Nid()) + " 30000") == "1" &&
                  b->Cmd("online " + std::to_string(a->Nid()) + " 30000") == "1";
        if (!up) {
            // Their fabric logs, on standard error, to see why.
            (void)a->Cmd("dumplog");
            (void)b->Cmd("dumplog");
        }
        return up;
    }
};

}  // namespace ryx::test
