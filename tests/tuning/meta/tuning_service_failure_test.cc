// The tuning service driven alone, one fresh process per case: a missing
// meta-node list, a missing history directory, an invalid worker path, a
// tuning port held by another listener, and a node with two listed
// addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "cluster/cluster_service.h"
#include "support/audit_capture.h"
#include "support/free_port.h"
#include "support/fresh_process.h"
#include "tuning/meta/tuning_service.h"
#include "history_fixture.h"

namespace ryx::tuning::test {
namespace {

using ryx::test::Want;

// Every case's conf begins with this. It turns off TLS, authentication and authorization and
// selects tcp transport, so no key material is needed.
const std::string kPlain =
    "ryx.quarn.rpc.enableTLS = false\nryx.quarn.rpc.enableAuthentication = false\n"
    "ryx.quarn.rpc.enableAuthorization = false\nryx.quarn.rpc.transport.protocol = tcp\n";

// A free port in the tuning port's range (3000 up).
uint16_t FreeTuningPort()
{
    // Retries at most 100 times while the port is below 3000. After the last try, the port is
    // returned even if it is still below 3000.
    uint16_t port = ryx::test::FreePort();
    for (int tries = 0; port < 3000 && tries < 100; ++tries) {
        port = ryx::test::FreePort();
    }
    return port;
}

void UseAddresses(const std::set<std::string> &addresses)
{
    // Static so that the capture-free lambda can read it. Each call replaces the addresses the
    // next lookup sees, and the source always reports success.
    static std::set<std::string> gAddresses;
    gAddresses = addresses;
    cluster::ClusterService::SetNodeAddressSource([](std::set<std::string> &ips) -> uint32_t {
        ips.insert(gAddresses.begin(), gAddresses.end());
        return 0;
    });
}

// Initialize of a service on a node with the given addresses and conf.
std::string InitializeCase(const std::string &conf, const std::set<std::string> &addresses, uint32_t want,
                           const std::vector<std::string> &lines, const std::string &rootName = "history")
{
    // The log capture starts after setup, so only lines written from Initialize on are checked,
    // and they must appear in the given order.
    SetUpHistoryHome(kPlain + conf, rootName);
    UseAddresses(addresses);
    ryx::test::LogCapture log;
    Ref<TuningService> service(new TuningService());
    std::string why;
    // Mismatches are collected in why under each label. The caller returns why from its
    // fresh-process lambda.
    Want(why, "result", service->Initialize(), want);
    Want(why, "lines", InOrder(log, lines), true);
    return why;
}

TEST(TuningServiceAlone, InitializeFailures)
{
    // One process per case, because the address source and the static address set are process-wide
    // and would otherwise carry over into the next case.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // The conf names no node list.
        std::string why = InitializeCase("", {"127.0.0.1"}, 2000011,
                                         {"Can't to get info about meta info lists, please set in ryx.conf as format "
                                          "\"ryx.quarn.meta.node_lists = ip\""});
        return why;
    });
    // Both persist types fail alike on an absent path. The failed path resolution is logged before
    // the history service's failed initialize.
    for (const char *type : {"local", "kv"}) {
        RYX_EXPECT_IN_FRESH_PROCESS([type] {
            return InitializeCase("ryx.quarn.meta.node_lists = 127.0.0.1\nryx.tuning.history.persist.type = " +
                                      std::string(type) + "\nryx.tuning.history.persist.path = ${RYX_HOME}/absent\n",
                                  {"127.0.0.1"}, 1,
                                  {"Failed to execute FileUtil::RealPath(inputPath, realPath)",
                                   "Failed to execute historyService->ServiceInitialize()"});
        });
    }
    // The 4096-character worker path is rejected on the listed node and on the unlisted one alike,
    // so the check does not depend on the node's role.
    for (const char *node : {"127.0.0.1", "127.0.0.9"}) {
        RYX_EXPECT_IN_FRESH_PROCESS([node] {
            return InitializeCase(
                "ryx.quarn.meta.node_lists = 127.0.0.1\nryx.workers.dir = /" + std::string(4095, 'w') + "\n", {node}, 1,
                {"Failed to execute FileUtil::IsPathValid(mWorkerPath)"});
        });
    }
}

TEST(TuningServiceAlone, WorkerDoesNothing)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        SetUpHistoryHome(kPlain + "ryx.quarn.meta.node_lists = 127.0.0.1\n", "no_history_here");
        std::filesystem::remove_all(SetUpHistoryHome().root);
        UseAddresses({"127.0.0.9"});
        ryx::test::AuditCapture audit;
        Ref<TuningService> service(new TuningService());
        std::string why;
        Want(why, "init", service->Initialize(), 0u);
        Want(why, "handler", service->mClientRequestHandler == nullptr, true);
        // Capturing only from here on checks that Start, Shutdown and Uninitialize log nothing.
        // The audit capture covers all four calls.
        ryx::test::LogCapture log;  // the later steps say nothing
        Want(why, "start", service->Start(), 0u);
        Want(why, "shutdown", service->Shutdown(), 0u);
        Want(why, "uninit", service->Uninitialize(), 0u);
        Want(why, "audit", audit.Lines().size(), 0u);
        Want(why, "log", log.Texts().size(), 0u);
        return why;
    });
}

TEST(TuningServiceAlone, HeldPortFailsTheStart)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        uint16_t port = FreeTuningPort();
        // The holder binds and listens on the loopback port the conf names, so the service's rpc
        // server cannot take it. Initialize still succeeds and only Start fails.
        int holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string why;
        Want(why, "hold",
             bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && listen(holder, 4) == 0,
             true);
        SetUpHistoryHome(kPlain + "ryx.quarn.meta.node_lists = 127.0.0.1\nryx.tuning.rpc.server.port = " +
                         std::to_string(port) + "\n");
        UseAddresses({"127.0.0.1"});
        ryx::test::AuditCapture audit;
        ryx::test::LogCapture log;
        Ref<TuningService> service(new TuningService());
        Want(why, "init", service->Initialize(), 0u);
        Want(why, "start", service->Start(), 1u);
        Want(why, "lines",
             InOrder(log, {"Failed to start rpc server of tuning service", "Failed to Start TuningService"}), true);
        Want(why, "audit", audit.Count("][start][TuningRequestHandler][FAILED]"), 1u);
        // The service is released while the port is still held, and only then is the holder
        // closed.
        service = nullptr;
        close(holder);
        return why;
    });
}

TEST(TuningServiceAlone, FirstListedAddressServes)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        SetUpHistoryHome(kPlain + "ryx.quarn.meta.node_lists = 127.0.0.3,127.0.0.2\nryx.tuning.rpc.server.port = " +
                         std::to_string(FreeTuningPort()) + "\n");
        UseAddresses({"127.0.0.2", "127.0.0.3"});
        Ref<TuningService> service(new TuningService());
        std::string why;
        Want(why, "init", service->Initialize(), 0u);
        Want(why, "address", service->mMetaNodeIp, std::string("127.0.0.2"));
        return why;
    });
}

}  // namespace
}  // namespace ryx::tuning::test
