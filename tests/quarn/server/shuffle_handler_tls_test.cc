// The shuffle server's front with TLS on (authentication and authorization
// off): a client that trusts the server's CA registers an application, one
// that trusts another CA cannot connect.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/rpc/opcodes.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "security/keystore_support.h"
#include "shuffle_host_fixture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/zk_test_env.h"

namespace ryx::quarn {
namespace {

using common::Ref;
using common::RpcEngine;

TEST(ShuffleHandlerTls, OnlyClientsTrustingTheCaRegister)
{
    RYX_REQUIRE_ZK_SERVER();
    test::KeyStores stores;
    const std::string dir = stores.Dir();
    // Two separate authorities: the server's certificate is issued only by pki, so a client that
    // trusts other's CA cannot verify the server and its TLS handshake fails.
    test::TestPki pki(dir);
    test::TempDir otherDir;
    test::TestPki other(otherDir.Path());
    test::IssuedCert cert = pki.Issue("server", "127.0.0.1", "hostKeyPass");
    test::WriteFile(dir + "/pass.plain", "hostKeyPass");
    // Every piece of setup is checked before the host starts; the pass.enc path made here is what
    // both server and clients use to unlock the key.
    ASSERT_TRUE(pki.Ok() && other.Ok() && cert.ok && stores.Make({{0, dir + "/pass.plain", dir + "/pass.enc"}}));

    test::ShuffleHostOptions options;
    // Authentication and authorization are off, so whether a client connects depends on TLS alone;
    // the three keystore paths come from the same stores the clients' options use.
    options.extraConf = {{"ryx.quarn.rpc.enableTLS", "true"},
                         {"ryx.quarn.rpc.enableAuthentication", "false"},
                         {"ryx.quarn.rpc.enableAuthorization", "false"},
                         {"ryx.quarn.rpc.tls.cert.path", cert.cert},
                         {"ryx.quarn.rpc.tls.key.path", cert.key},
                         {"ryx.quarn.rpc.tls.key.pass.path", dir + "/pass.enc"},
                         {"ryx.quarn.rpc.tls.key.encrypted", "true"},
                         {"ryx.quarn.vyq.ksf.primary.path", stores.Primary()},
                         {"ryx.quarn.vyq.ksf.standby.path", stores.Standby()},
                         {"ryx.quarn.vyq.ksf.backup.path", stores.Backup()}};
    test::ShuffleHost host(options);
    ASSERT_TRUE(host.Start());

    // Clients present the same certificate; only the CA they trust differs.
    std::map<std::string, std::string> clientOptions = stores.Options();
    clientOptions["tls.cert.path"] = cert.cert;
    clientOptions["tls.key.path"] = cert.key;
    clientOptions["tls.key.pass.path"] = dir + "/pass.enc";
    clientOptions["tls.key.encrypted"] = "true";
    // First, while no connection exists: the stack reuses an established one.
    clientOptions["tls.ca.cert.path"] = other.CaCert();
    {
        Ref<RpcEngine> stranger(new RpcEngine());
        // The arguments are a 5000 ms timeout, TLS on and authentication off; a nonzero result is
        // the refused connection, and the block's end releases the engine.
        EXPECT_NE(stranger->Initialize("127.0.0.1", host.mTree.mServerPort, 5000, true, false, clientOptions), 0u);
    }
    clientOptions["tls.ca.cert.path"] = pki.CaCert();
    {
        Ref<RpcEngine> client(new RpcEngine());
        // Same options except the trusted CA, so success here shows the CA is the only deciding
        // difference.
        ASSERT_EQ(client->Initialize("127.0.0.1", host.mTree.mServerPort, 5000, true, false, clientOptions), 0u);
        Ref<ApplicationRegisterRequest> registration(new ApplicationRegisterRequest());
        registration->mNs = "app_tls";
        registration->mToken = std::string(32, 't');
        Ref<NodeIdResponse> node(new NodeIdResponse());
        EXPECT_EQ(client->SyncRpcCall(common::APP_REGISTER, registration, node, 0), 0u);
        EXPECT_EQ(node->mNodeId, 7);
    }
    // Zero only when the host reported its shutdown and exited with status 0 after SIGTERM.
    EXPECT_EQ(host.Terminate(), 0);
}

}  // namespace
}  // namespace ryx::quarn
