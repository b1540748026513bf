// The Kerberos exchange between a client and a server in two processes
// (tokens cross a socketpair), the acceptor set-up, and the client's mends.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "kdc_env.h"
#include "kerberos_peer.h"
#include "security/kerberos/client_authentication.h"
#include "security/kerberos/kerberos_authentication_api.h"
#include "security/kerberos/server_authentication.h"
#include "support/keytab_writer.h"

namespace {

using ryx::security::AuthResult;
using ryx::security::ClientAuthentication;
using ryx::security::KerberosAuthenticationAPI;
using ryx::security::ServerAuthentication;
using ryx::test::Bytes;
using ryx::test::KerberosPeer;
using ryx::test::PeerReply;
using ryx::test::PeerSide;
using ryx::test::ToBytes;

using Side = std::function<PeerReply(uint32_t, const std::vector<Bytes> &)>;

Side Local(PeerSide &side)
{
    // The side is captured by reference, so the PeerSide must outlive the returned function.
    return [&side](uint32_t op, const std::vector<Bytes> &fields) { return side.Handle(op, fields); };
}

Side Remote(KerberosPeer &peer)
{
    return [&peer](uint32_t op, const std::vector<Bytes> &fields) {
        // The operation number is cast back to the peer's Op before it crosses to the peer
        // process.
        return peer.Call(static_cast<KerberosPeer::Op>(op), fields);
    };
}

// One whole exchange; the server's reply (with the principal it saw) is
// returned, and the client's verdict on it checked.
PeerReply Exchange(const Side &client, const Side &server)
{
    // The exchange runs in three steps: the client makes a token, the server accepts it and
    // replies, and the client checks that reply.
    PeerReply cred = client(KerberosPeer::CLIENT_GET_CRED, {});
    EXPECT_EQ(cred.code, 0) << cred.message;
    EXPECT_EQ(cred.message, "ClientGetCred succeed");
    // With no token there is nothing to pass on; the failure is already recorded above.
    if (cred.token.empty()) {
        return cred;
    }
    EXPECT_EQ(cred.token[0], 0x60);
    PeerReply accepted = server(KerberosPeer::SERVER_AUTH, {cred.token});
    EXPECT_EQ(accepted.code, 0) << accepted.message;
    EXPECT_EQ(accepted.message, "ServerGetClientPrincipal succeed");
    EXPECT_FALSE(accepted.token.empty());
    PeerReply done = client(KerberosPeer::CLIENT_AUTH_SERVER, {accepted.token});
    EXPECT_EQ(done.code, 0) << done.message;
    EXPECT_EQ(done.message, "ClientAuthServer Succeed");
    // The server's reply is returned because it carries the principal the server authenticated.
    return accepted;
}

PeerReply InitClient(const Side &client, const ryx::test::KdcPrincipal &who, const ryx::test::Kdc &kdc)
{
    // Fields go in the order client principal, server principal, keytab bytes.
    return client(KerberosPeer::CLIENT_INIT, {ToBytes(who.principal), ToBytes(kdc.server.principal), who.Keytab()});
}

PeerReply InitServer(const Side &server, const ryx::test::Kdc &kdc)
{
    // Fields go in the order server principal, keytab bytes.
    return server(KerberosPeer::SERVER_INIT, {ToBytes(kdc.server.principal), kdc.server.Keytab()});
}

Bytes OtherPrincipalKeytab()
{
    ryx::test::KeytabRecord record;
    record.realm = "OTHER.TEST";
    record.components = {"nobody"};
    record.vno = 2;
    return ryx::test::KeytabWriter().Add(record).Bytes();
}

// ---- two processes: this one the client, the peer the server ----

TEST(KerberosExchangeTest, MutualAuthenticationAcrossProcesses)
{
    // Skips without a KDC; here the client runs in this process and the server in the peer.
    RYX_REQUIRE_KDC();
    ryx::test::Kdc kdc;
    PeerSide clientSide;
    KerberosPeer serverPeer;
    ASSERT_TRUE(serverPeer.Running());
    Side client = Local(clientSide);
    Side server = Remote(serverPeer);

    PeerReply init = InitClient(client, kdc.client, kdc);
    ASSERT_EQ(init.code, 0) << init.message;
    EXPECT_EQ(init.message, "ClientInit Succeed");
    PeerReply serverInit = InitServer(server, kdc);
    ASSERT_EQ(serverInit.code, 0) << serverInit.message;
    EXPECT_EQ(serverInit.message, "KerberosInitKeytab Succeed");

    EXPECT_EQ(Exchange(client, server).principal, kdc.client.principal);
    // Same objects again: the client starts from a fresh context.
    EXPECT_EQ(Exchange(client, server).principal, kdc.client.principal);

    // A mangled token fails, and the server object accepts the next client.
    PeerReply cred = client(KerberosPeer::CLIENT_GET_CRED, {});
    ASSERT_EQ(cred.code, 0);
    Bytes mangled = cred.token;
    // Only the second half is flipped, e.g. in a 40-byte token bytes 20 to 39, so the token keeps
    // its start but no longer checks out.
    for (size_t i = mangled.size() / 2; i < mangled.size(); ++i) {
        mangled[i] ^= 0x5a;
    }
    PeerReply refused = server(KerberosPeer::SERVER_AUTH, {mangled});
    EXPECT_NE(refused.code, 0);
    EXPECT_TRUE(refused.principal.empty()) << refused.principal;
    // The failed attempt must not spoil the server object for a later, sound exchange.
    EXPECT_EQ(Exchange(client, server).principal, kdc.client.principal);

    // The token is the caller's copy: it outlives the client object.
    cred = client(KerberosPeer::CLIENT_GET_CRED, {});
    ASSERT_EQ(cred.code, 0);
    // The client object is dropped before the server sees the token, so acceptance relies on the
    // caller's copy alone.
    client(KerberosPeer::CLIENT_DROP, {});
    PeerReply late = server(KerberosPeer::SERVER_AUTH, {cred.token});
    EXPECT_EQ(late.code, 0) << late.message;
    EXPECT_EQ(late.principal, kdc.client.principal);
}

TEST(KerberosExchangeTest, ClientRefusals)
{
    EXPECT_EQ(ClientAuthentication::KERBEROS, "kerberos");
    EXPECT_EQ(ServerAuthentication::KERBEROS, "kerberos");
    // The type name must be exactly "kerberos": a different case, another type, empty text and a
    // trailing space all give null.
    for (const char *type : {"Kerberos", "Whitelist", "", "kerberos "}) {
        EXPECT_EQ(ClientAuthentication::GetAuthentication(type), nullptr) << type;
        EXPECT_EQ(ServerAuthentication::GetAuthentication(type), nullptr) << type;
    }

    Bytes keytab = OtherPrincipalKeytab();
    auto client = ClientAuthentication::GetAuthentication("kerberos");
    ASSERT_NE(client, nullptr);
    struct Case {
        const char *clientPrincipal;
        const char *serverPrincipal;
        uint32_t length;
    };
    // An empty server principal, an empty client principal and a zero length are each refused with
    // code 1.
    for (const Case &c : {Case{"c@R", "", 1}, Case{"", "s@R", 1}, Case{"c@R", "s@R", 0}}) {
        AuthResult result = client->ClientInit(c.clientPrincipal, c.serverPrincipal, keytab.data(), c.length);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.message, "ClientInit parameter error");
    }
    const uint8_t zeroLed[] = {0, 5, 2};
    // A keytab buffer whose first byte is 0 is refused the same way, and none of these refusals
    // takes a hold on the libraries.
    EXPECT_EQ(client->ClientInit("c@R", "s@R", zeroLed, sizeof(zeroLed)).message, "ClientInit parameter error");
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 0) << "a refused ClientInit loads nothing";

    const uint8_t token[] = {0x60, 1, 2};
    // A zero length and a token whose first byte is 0 are both parameter errors.
    EXPECT_EQ(client->ClientAuthServer(0, token, 0).message, "ClientAuthServer parameter error");
    const uint8_t zeroToken[] = {0, 1};
    EXPECT_EQ(client->ClientAuthServer(0, zeroToken, sizeof(zeroToken)).message, "ClientAuthServer parameter error");
    void *out = nullptr;
    uint32_t outLength = 0;
    // Before ClientInit there is no token, so the call returns 1 and leaves out null.
    EXPECT_EQ(client->ClientGetCred(0, &out, &outLength).code, 1) << "no token before ClientInit";
    EXPECT_EQ(out, nullptr);

    AuthResult noEntry =
        client->ClientInit("c/node@R.TEST", "s/node@R.TEST", keytab.data(), static_cast<uint32_t>(keytab.size()));
    EXPECT_EQ(noEntry.code, 1);
    EXPECT_EQ(noEntry.message, "GetEntry Failed");
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 1);
    client.reset();
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 0);
}

TEST(KerberosExchangeTest, ServerRefusals)
{
    auto server = ServerAuthentication::GetAuthentication("kerberos");
    ASSERT_NE(server, nullptr);
    Bytes keytab = OtherPrincipalKeytab();
    // ServerInit refuses an empty principal, a zero length and a keytab whose first byte is 0,
    // each before taking any hold.
    EXPECT_EQ(server->ServerInit("", keytab.data(), static_cast<uint32_t>(keytab.size())).message,
              "ServerInit parameter error");
    EXPECT_EQ(server->ServerInit("s@R", keytab.data(), 0).message, "ServerInit parameter error");
    const uint8_t zeroLed[] = {0, 5, 2};
    EXPECT_EQ(server->ServerInit("s@R", zeroLed, sizeof(zeroLed)).message, "ServerInit parameter error");
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 0);

    const void *reply = nullptr;
    uint32_t replyLength = 0;
    const uint8_t zeroToken[] = {0, 1};
    EXPECT_EQ(server->ServerAuth(0, zeroToken, sizeof(zeroToken), &reply, &replyLength).message,
              "ServerAuth parameter error");
    const uint8_t token[] = {0x60, 1};
    EXPECT_EQ(server->ServerAuth(0, token, 0, &reply, &replyLength).message, "ServerAuth parameter error");
    // Nothing set up: the acceptance fails at once instead of waiting.
    AuthResult none = server->ServerAuth(0, token, sizeof(token), &reply, &replyLength);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.message, "ServerAuth failed, no Kerberos acceptor is set up");
}

// ---- acceptor set-up: the servers in this process, the client a peer ----

class AcceptorTest : public testing::Test {
protected:
    // GTEST_SKIP in SetUp skips the test body too; here the client runs in the peer process,
    // already initialised.
    void SetUp() override
    {
        RYX_REQUIRE_KDC();
        ASSERT_TRUE(mClientPeer.Running());
        mClient = Remote(mClientPeer);
        PeerReply init = InitClient(mClient, mKdc.client, mKdc);
        ASSERT_EQ(init.code, 0) << init.message;
    }

    // The server is returned even when ServerInit fails, so a test can retry on the same object.
    std::shared_ptr<ServerAuthentication> NewServer(AuthResult &result, const Bytes &keytab)
    {
        auto server = ServerAuthentication::GetAuthentication("kerberos");
        result = server->ServerInit(mKdc.server.principal.c_str(), keytab.data(), static_cast<uint32_t>(keytab.size()));
        return server;
    }

    // A whole exchange with the peer client against a server of this process.
    PeerReply ExchangeWith(ServerAuthentication &server)
    {
        PeerSide unused;
        // Exchange sends only SERVER_AUTH to the server side, so op is ignored and field 0 is
        // always the client's token.
        Side side = [&server](uint32_t op, const std::vector<Bytes> &fields) {
            PeerReply reply;
            const Bytes &token = fields.at(0);
            const void *out = nullptr;
            uint32_t outLength = 0;
            AuthResult result =
                server.ServerAuth(0, token.data(), static_cast<uint32_t>(token.size()), &out, &outLength);
            reply.code = result.code;
            reply.message = result.message;
            if (out != nullptr) {
                reply.token.assign(static_cast<const uint8_t *>(out), static_cast<const uint8_t *>(out) + outLength);
            }
            // The principal is read from the server after every call, including failed ones.
            reply.principal = ryx::security::AuthenticatedClientPrincipal(server);
            return reply;
        };
        return Exchange(mClient, side);
    }

    ryx::test::Kdc mKdc;
    KerberosPeer mClientPeer;
    Side mClient;
};

// The first ServerInit sets the acceptor up ("KerberosInitKeytab Succeed") and the second joins it
// ("ServerInit Succeed"); server2 keeps working after server1 is gone and after the keytab
// variable is repointed, and once every server is released the next ServerInit sets up again.
TEST_F(AcceptorTest, LaterServersShareTheSetUpAndOutliveItsMaker)
{
    AuthResult first;
    AuthResult second;
    auto server1 = NewServer(first, mKdc.server.Keytab());
    auto server2 = NewServer(second, mKdc.server.Keytab());
    EXPECT_EQ(first.message, "KerberosInitKeytab Succeed");
    EXPECT_EQ(second.message, "ServerInit Succeed");
    EXPECT_EQ(ExchangeWith(*server1).principal, mKdc.client.principal);

    server1.reset();
    EXPECT_EQ(ExchangeWith(*server2).principal, mKdc.client.principal);
    // Another user of the process (the ZooKeeper login) repoints the keytab.
    setenv("KRB5_KTNAME", "FILE:/nonexistent/ryx.keytab", 1);
    EXPECT_EQ(ExchangeWith(*server2).principal, mKdc.client.principal);

    server2.reset();
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 0);
    AuthResult third;
    auto server3 = NewServer(third, mKdc.server.Keytab());
    EXPECT_EQ(third.message, "KerberosInitKeytab Succeed");
    EXPECT_EQ(ExchangeWith(*server3).principal, mKdc.client.principal);
}

TEST_F(AcceptorTest, FailedSetUpIsRetriedByTheNextServerInit)
{
    AuthResult failed;
    // The client's keytab holds no entry for the server principal, so set-up fails with "GetEntry
    // Failed".
    auto server = NewServer(failed, mKdc.client.Keytab());
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.message, "GetEntry Failed");

    PeerReply cred = mClient(KerberosPeer::CLIENT_GET_CRED, {});
    ASSERT_EQ(cred.code, 0);
    const void *reply = nullptr;
    uint32_t replyLength = 0;
    // After the failed set-up ServerAuth does not wait; it fails with the "no acceptor" message.
    AuthResult waited =
        server->ServerAuth(0, cred.token.data(), static_cast<uint32_t>(cred.token.size()), &reply, &replyLength);
    EXPECT_EQ(waited.code, 1);
    EXPECT_EQ(waited.message, "ServerAuth failed, no Kerberos acceptor is set up");

    Bytes keytab = mKdc.server.Keytab();
    AuthResult retried =
        server->ServerInit(mKdc.server.principal.c_str(), keytab.data(), static_cast<uint32_t>(keytab.size()));
    EXPECT_EQ(retried.message, "KerberosInitKeytab Succeed");
    EXPECT_EQ(ExchangeWith(*server).principal, mKdc.client.principal);
}

TEST_F(AcceptorTest, CallersWaitOutARunningSetUp)
{
    PeerReply cred = mClient(KerberosPeer::CLIENT_GET_CRED, {});
    ASSERT_EQ(cred.code, 0);
    auto first = ServerAuthentication::GetAuthentication("kerberos");
    auto second = ServerAuthentication::GetAuthentication("kerberos");
    Bytes keytab = mKdc.server.Keytab();
    auto init = [this, &keytab](ServerAuthentication *server) {
        return server->ServerInit(mKdc.server.principal.c_str(), keytab.data(), static_cast<uint32_t>(keytab.size()));
    };
    std::future<AuthResult> setUp;
    std::future<AuthResult> joined;
    std::future<AuthResult> accepted;
    {
        // Holding the set-up lock keeps the first set-up running.
        std::lock_guard<std::mutex> hold(KerberosAuthenticationAPI::SetupLock());
        setUp = std::async(std::launch::async, init, first.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        joined = std::async(std::launch::async, init, second.get());
        // first and cred are captured by reference; get() below waits for this task before they go
        // out of scope.
        accepted = std::async(std::launch::async, [&first, &cred] {
            const void *reply = nullptr;
            uint32_t replyLength = 0;
            return first->ServerAuth(0, cred.token.data(), static_cast<uint32_t>(cred.token.size()), &reply,
                                     &replyLength);
        });
        // With the lock still held, the joining ServerInit must still be waiting after 100 ms and
        // the acceptance must not have finished.
        EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    // Leaving the scope released the lock: the first call reports the set-up, the second reports
    // joining it, and the waiting acceptance then succeeds.
    EXPECT_EQ(setUp.get().message, "KerberosInitKeytab Succeed");
    EXPECT_EQ(joined.get().message, "ServerInit Succeed");
    AuthResult result = accepted.get();
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(ryx::security::AuthenticatedClientPrincipal(*first), mKdc.client.principal);
}

// ---- the client's mends: this process the client, the peer the server ----

class ClientMendTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Here the peer process is the server, initialised once per test; each test initialises
        // the local client itself.
        RYX_REQUIRE_KDC();
        ASSERT_TRUE(mServerPeer.Running());
        mServer = Remote(mServerPeer);
        mClient = Local(mClientSide);
        PeerReply init = InitServer(mServer, mKdc);
        ASSERT_EQ(init.code, 0) << init.message;
    }

    ryx::test::Kdc mKdc;
    KerberosPeer mServerPeer;
    PeerSide mClientSide;
    Side mServer;
    Side mClient;
};

TEST_F(ClientMendTest, ZooKeeperLoginDoesNotChangeTheClientIdentity)
{
    ASSERT_EQ(InitClient(mClient, mKdc.client, mKdc).code, 0);
    EXPECT_EQ(Exchange(mClient, mServer).principal, mKdc.client.principal);
    // The third principal's login switches KRB5CCNAME to a memory cache, yet the next exchange
    // must still come from the client's own principal.
    PeerReply zk = mClient(KerberosPeer::ZK_LOGIN, {ToBytes(mKdc.third.principal), mKdc.third.Keytab()});
    ASSERT_EQ(zk.code, 0) << zk.message;
    ASSERT_EQ(ryx::test::EnvOr("KRB5CCNAME"), "MEMORY:RYXZkCCName");
    EXPECT_EQ(Exchange(mClient, mServer).principal, mKdc.client.principal);
}

TEST_F(ClientMendTest, ExpiredTicketIsRenewedFromTheKeytab)
{
    PeerReply init = InitClient(mClient, mKdc.shortLived, mKdc);
    ASSERT_EQ(init.code, 0) << init.message;
    // Tickets of this principal live 6 s; the realm allows 2 s of skew.
    sleep(10);
    // Ten seconds exceeds the 6 s ticket life plus 2 s of skew, 8 s in all, so this exchange
    // succeeds only if the client renews its ticket from the keytab.
    EXPECT_EQ(Exchange(mClient, mServer).principal, mKdc.shortLived.principal);
}

TEST_F(ClientMendTest, RepeatedExchangesAndClientsLeakNothing)
{
    // Each client is initialised, used and dropped in turn, so any hold or ticket left by one
    // would pile up over the twenty.
    for (int client = 0; client < 20; ++client) {
        ASSERT_EQ(InitClient(mClient, mKdc.client, mKdc).code, 0);
        const int exchanges = client < 10 ? 4 : 1;  // 50 in all
        for (int i = 0; i < exchanges; ++i) {
            ASSERT_EQ(Exchange(mClient, mServer).principal, mKdc.client.principal);
        }
        mClient(KerberosPeer::CLIENT_DROP, {});
    }
    // Every dropped client must have released its hold, bringing the count back to 0.
    EXPECT_EQ(KerberosAuthenticationAPI::HoldCount(), 0);
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer, a leak check that finds nothing returns 0 and lets the process keep
    // running.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
