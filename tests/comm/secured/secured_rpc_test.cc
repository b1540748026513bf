// The secured UCX server and client between real processes: switches off,
// everything on against the test KDC, reconnects, and the C entry points.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "call_support.h"
#include "comm/fabrpc_lib/cadapter/c_handles.h"
#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "comm/fabrpc_lib/cadapter/rdma_handler.h"
#include "comm/fabrpc_lib/fabrpc.h"
#include "comm/secured/ucx/secured_client.h"
#include "comm/secured/ucx/secured_rpc_c.h"
#include "comm/secured/ucx/secured_server.h"
#include "echo_services.h"
#include "secured_fixture.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace ryx::test {
namespace {

using rpc::SecuredClient;
using rpc::SecuredServer;

std::string LastClientError()
{
    // A static, shared by all clients, so it holds the most recent failure of any SecuredClient.
    return SecuredClient::mLastErrorMessage;
}

// The C records of options; they point into the map.
std::vector<SecuredRyxRpcKeyValue> KeyValues(const Options &options)
{
    // The records point into the map's strings, so the map must outlive every use of the vector
    // and of the config built from it.
    std::vector<SecuredRyxRpcKeyValue> entries;
    for (const auto &e : options) {
        entries.push_back({e.first.c_str(), e.second.c_str()});
    }
    return entries;
}

// Until the client's worker has seen its link break, the connection still
// counts as established and nothing reconnects.
bool WaitForBreak(rpc::Client &client)
{
    rpc::ClientContext probe;
    // EnableRdma is used only to reach the connection. If it fails there is no connection to
    // watch, and that counts as already broken.
    if (!client.EnableRdma(&probe)) {
        return true;
    }
    // Polls for at most 30 s.
    return WaitUntil([&] { return !probe.mConn->IsEstablished(); }, 30000);
}

bool WaitForBreak(RyxRpcClient client)
{
    // The C handle is an rpc::ClientHandle, and its mClient is the C++ client.
    return WaitForBreak(*static_cast<rpc::ClientHandle *>(client)->mClient);
}

size_t CountReconnectAttempts(LogCapture &log)
{
    size_t attempts = 0;
    for (const auto &text : log.Texts()) {
        // The client logs one such line per reconnect attempt.
        attempts += text.find("Client is trying to reconnect in ") != std::string::npos ? 1 : 0;
    }
    return attempts;
}

// --- switches off --------------------------------------------------------------------------------

TEST(SecuredRpcPlain, EchoThroughSecuredClient)
{
    uint16_t port = FreePort();
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"server", std::to_string(port), "0", "0", "0"}));
    // TLS and authentication are off, matching the peer's 0 0 0, so the secured classes act as
    // plain rpc.
    SecuredClient client("127.0.0.1", port, {}, false, false);
    ASSERT_TRUE(client.Initialize({}, 0));
    ASSERT_TRUE(client.Connect()) << LastClientError();
    EXPECT_EQ(EchoThrough(client, "hello"), "hello");
}

TEST(SecuredRpcPlain, CEntryPointsWithoutOptions)
{
    uint16_t port = FreePort();
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"c-server", std::to_string(port)}));
    SecuredRyxRpcConfig config{};
    RyxRpcClient client = nullptr;
    ASSERT_EQ(SecuredRyxRpcClientConnect("127.0.0.1", port, &config, &client), 0);
    char text[] = "c echo";
    RyxRpcMessage request{text, sizeof(text)};
    RyxRpcMessage reply{nullptr, 0};
    ASSERT_EQ(RyxRpcClientCall(client, SECURED_ECHO_ID, &request, &reply, nullptr), 0);
    // sizeof(text) counts the terminating NUL, so 7 bytes travel and the comparison includes it.
    EXPECT_EQ(std::string(static_cast<char *>(reply.data), reply.len), std::string(text, sizeof(text)));
    // The adapter allocates the reply data for the caller, who releases it with free.
    free(reply.data);
    // A live connection: a forced reconnect keeps it.
    EXPECT_EQ(SecuredRyxRpcClientReconnect(client), 0);
    RyxRpcClientDisconnect(client);
}

TEST(SecuredRpcPlain, ServerRefusesAGarbageExchangeRecord)
{
    uint16_t port = FreePort();
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"server", std::to_string(port), "0", "0", "0"}));
    // A plain client can send the auth message id directly. Even with every switch off, the server
    // answers a malformed record with a text reply rather than failing the call.
    rpc::Client plain("127.0.0.1", port);
    ASSERT_TRUE(plain.Connect());
    rpc::ClientContext ctx;
    ctx.mTimeout = 5000;
    rpc::Message request(rpc::SECURED_AUTH_MSG_ID);
    rpc::Buffer garbage;
    // 51 is the length of the literal without its NUL.
    garbage.Dup("this is no credential record at all, not even close", 51);
    request.Bl().push_back(std::move(garbage));
    rpc::Message reply(rpc::SECURED_AUTH_MSG_ID);
    ASSERT_TRUE(plain.Call(&ctx, &request, &reply, nullptr));
    ASSERT_EQ(reply.Bl().size(), 1u);
    EXPECT_EQ(std::string(static_cast<char *>(reply.Bl()[0].Addr()), reply.Bl()[0].Len()),
              "Server failed to deserialize request message whose format is invalid.");
}

// The framework delivers a reply as one buffer; other counts are refused as such.
TEST(SecuredRpcPlain, ReplyMustBeOneBuffer)
{
    // Port 1 and no Connect: only reply parsing is exercised, and nothing goes over the network.
    SecuredClient client("127.0.0.1", 1, {}, false, false);
    // 0 and 2 buffers lie on both sides of the single count that is accepted. The error text names
    // the count it saw.
    for (size_t count : {0u, 2u}) {
        rpc::Message reply(rpc::SECURED_AUTH_MSG_ID);
        for (size_t i = 0; i < count; ++i) {
            rpc::Buffer buffer;
            buffer.Dup("ok", 2);
            reply.Bl().push_back(std::move(buffer));
        }
        rpc::TransferableCredential credential;
        EXPECT_FALSE(client.DeserializeServerRsp(credential, reply));
        EXPECT_EQ(LastClientError(), "RPC reply error. Return size: " + std::to_string(count));
    }
}

TEST(SecuredRpcPlain, AuthServiceIdTakenBeforeInitialize)
{
    AuditCapture audit;
    ASSERT_TRUE(audit.Opened());
    SecuredServer server("127.0.0.1", FreePort(), {}, false, false, false);
    // AddService accepts the auth id before Initialize. Initialize then fails when it registers
    // its own service under that id, and this is audited once.
    ASSERT_TRUE(server.AddService(std::make_shared<EchoService>(&server, rpc::SECURED_AUTH_MSG_ID)));
    EXPECT_FALSE(server.Initialize({}));
    EXPECT_EQ(audit.Count("false, Add service failed"), 1u);
}

TEST(SecuredRpcPlain, AuthorizationNeedsAuthentication)
{
    AuditCapture audit;
    LogCapture log;
    SecuredServer server("127.0.0.1", FreePort(), {}, false, false, true);
    // With authentication off, the authorization switch fails Initialize whatever the whitelist
    // option says. The failure is stored, logged and audited.
    EXPECT_FALSE(server.Initialize({{"author.type", "whitelist"}}));
    EXPECT_EQ(SecuredServer::mLastErrorMessage,
              "Server initialize authorization failed for authentication is switched off.");
    EXPECT_TRUE(log.HasLineEndingWith("Server initialize authorization failed for authentication is switched off."));
    EXPECT_EQ(audit.Count("[SecuredServer InitAuthorization][server][false]"), 1u);
}

TEST(SecuredRpcPlain, CreateRefusesNullOptions)
{
    // Runs in a child process through EXPECT_EXIT, because the C adapter keeps process-wide state
    // (the next test shows a plain create blocking secured ones). Exit code 0 means every check
    // held.
    auto body = [] {
        LogCapture log;
        // The third value is null, and the log names it "2-th", a zero-based index.
        SecuredRyxRpcKeyValue kv[3] = {{"a", "1"}, {"b", "2"}, {"c", nullptr}};
        SecuredRyxRpcConfig config{0, 0, 0, kv, 3};
        RyxRpcServer server = nullptr;
        bool ok = SecuredRyxRpcServerCreate("127.0.0.1", FreePort(), &config, &server) == -2 && server == nullptr &&
                  log.HasLineEndingWith("The 2-th secure server option is null, please check your options.");
        // A null array with a count of 1 is refused with -2 as well, and no entries are read.
        SecuredRyxRpcConfig nullArray{0, 0, 0, nullptr, 1};
        ok = ok && SecuredRyxRpcServerCreate("127.0.0.1", FreePort(), &nullArray, &server) == -2;
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(SecuredRpcPlain, PlainAdapterFirstRefusesSecuredCreates)
{
    auto body = [] {
        RyxRpcServer plain = nullptr;
        // Once the plain adapter has created a server in the process, both secured create and
        // secured connect return -2.
        bool ok = RyxRpcServerCreate("127.0.0.1", FreePort(), &plain) == 0;
        SecuredRyxRpcConfig config{};
        RyxRpcServer server = nullptr;
        RyxRpcClient client = nullptr;
        ok = ok && SecuredRyxRpcServerCreate("127.0.0.1", FreePort(), &config, &server) == -2;
        ok = ok && SecuredRyxRpcClientConnect("127.0.0.1", FreePort(), &config, &client) == -2;
        RyxRpcServerDestroy(plain);
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(SecuredRpcPlain, AuthTimeoutOption)
{
    LogCapture log;
    struct Case {
        const char *value;  // null: key absent
        bool ok;
        const char *line;
    } cases[] = {
        {"", true, "Secure client set timeout 0 ms"},
        {"12ms", false, nullptr},
        {nullptr, true, "Secure client set timeout -1 ms"},
        {"-5", true, "Secure client set timeout -5 ms"},
    };
    for (const auto &c : cases) {
        Options options;
        if (c.value != nullptr) {
            options["rpc.client.auth.timeout"] = c.value;
        }
        // A fresh client for each case, never connected, so only option parsing runs.
        SecuredClient client("127.0.0.1", 1, {}, false, false);
        EXPECT_EQ(client.Initialize(options, 0), c.ok) << (c.value ? c.value : "<absent>");
        if (c.line != nullptr) {
            EXPECT_TRUE(log.HasLineEndingWith(c.line)) << c.line;
        }
    }
}

// --- everything on ------------------------------------------------------------------------------

// TLS on, Kerberos off: a client need not present a certificate, but one
// that is presented must come from the server's CA.
TEST(SecuredRpcTls, PresentedClientCertificatesAreCheckedAgainstTheCa)
{
    SecuredMaterial material;
    // Make(false) writes the PKI and key stores but no Kerberos files.
    ASSERT_TRUE(material.Make(false));
    auto start = [&](PeerProcess &peer, uint16_t port) {
        // TLS is on, authentication and authorization are off. The CA path is added so the server
        // can check client certificates.
        std::vector<std::string> args{"server", std::to_string(port), "1", "0", "0"};
        for (const auto &a : material.ServerArgs(false, material.server)) {
            args.push_back(a);
        }
        args.push_back("tls.ca.cert.path=" + material.dir + "/ca.pem");
        return peer.Start(args);
    };
    Options options = material.stores.Options();
    options["tls.ca.cert.path"] = material.dir + "/ca.pem";
    // Echoes through a new client presenting cert (none when empty).
    auto echo = [&](uint16_t port, const IssuedCert *cert) {
        SecuredClient client("127.0.0.1", port, Options{}, true, false);
        if (!client.Initialize(options, 0)) {
            return std::string("no client: ") + LastClientError();
        }
        if (cert != nullptr) {
            rpc::TlsCaCallback ca = [&](const std::string &name, std::string &caPath, std::string &crlPath,
                                        std::function<int(void *, const char *)> &verify) {
                return client.GetCaCertification(name, caPath, crlPath, verify);
            };
            rpc::TlsCertCallback own = [cert](const std::string &, std::string &path) {
                path = cert->cert;
                return true;
            };
            rpc::TlsKeyCallback key = [cert](const std::string &, std::string &path, void *&password, int &length,
                                             std::function<void(void *, int)> &erase) {
                path = cert->key;
                password = nullptr;
                length = 0;
                erase = nullptr;
                return true;
            };
            if (!client.SetTLSCallback(ca, key, own)) {
                return std::string("no callbacks");
            }
        }
        return client.Connect() ? EchoThrough(client, "checked") : std::string("refused");
    };
    PeerProcess peer;
    uint16_t port = FreePort();
    ASSERT_TRUE(start(peer, port));
    // The refused first: a refused client leaves no connection to reuse.
    EXPECT_EQ(echo(port, &material.outsider), "refused");
    EXPECT_EQ(echo(port, &material.selfSigned), "refused");
    EXPECT_EQ(echo(port, &material.client), "checked");
    // A second server on a new port keeps the no-certificate client from reusing the connection
    // that the CA-issued certificate made.
    PeerProcess second;
    uint16_t other = FreePort();
    ASSERT_TRUE(start(second, other));
    EXPECT_EQ(echo(other, nullptr), "checked");
}

class SecuredRpcKdc : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Kdc::Available()) {
            GTEST_SKIP() << "no test KDC (scripts/test.sh starts one)";
        }
        // Make(true) also encrypts the KDC keytabs and the whitelist that the servers here need.
        ASSERT_TRUE(mMaterial.Make(true));
        mPort = FreePort();
        mAudit = mMaterial.dir + "/audit.log";
        mLog = mMaterial.dir + "/server.log";
    }
    bool StartServer(PeerProcess &peer, const IssuedCert &cert, const std::vector<std::string> &extra = {})
    {
        // All three switches are on. The audit and log files live in the material directory, where
        // the tests wait for lines in them. extra is appended after ServerArgs.
        std::vector<std::string> args{"server",       std::to_string(mPort), "1", "1", "1", "--audit=" + mAudit,
                                      "--log=" + mLog};
        for (const auto &a : mMaterial.ServerArgs(true, cert)) {
            args.push_back(a);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return peer.Start(args);
    }
    Options ClientOptions() const
    {
        return mMaterial.ClientOptions(mKdc.client.principal, mMaterial.dir + "/client.kt.enc");
    }
    std::unique_ptr<SecuredClient> NewClient(const Options &options, bool tls = true, bool authn = true)
    {
        auto client = std::make_unique<SecuredClient>("127.0.0.1", mPort, Options{}, tls, authn);
        // EXPECT rather than ASSERT, so a failed Initialize still returns the client and the later
        // Connect shows the failure.
        EXPECT_TRUE(client->Initialize(options, 0)) << LastClientError();
        return client;
    }
    // The TLS connection only, as a client that skips the exchange makes it.
    static bool ConnectWithoutExchange(SecuredClient &client)
    {
        rpc::TlsCaCallback ca = [&](const std::string &name, std::string &caPath, std::string &crlPath,
                                    std::function<int(void *, const char *)> &verify) {
            return client.GetCaCertification(name, caPath, crlPath, verify);
        };
        // Only the CA callback is set. The base rpc::Client::Connect then makes the TLS connection
        // without the exchange that SecuredClient::Connect runs.
        return client.SetTLSCallback(ca, nullptr, nullptr) && client.rpc::Client::Connect();
    }
    bool ServerStillServes()
    {
        // A new, fully authenticated client must still get its echo.
        auto client = NewClient(ClientOptions());
        return client->Connect() && EchoThrough(*client, "still") == "still";
    }

    Kdc mKdc;
    SecuredMaterial mMaterial;
    uint16_t mPort = 0;
    std::string mAudit;
    std::string mLog;
};

TEST_F(SecuredRpcKdc, AuthenticatedClientIsServedAndAudited)
{
    PeerProcess peer;
    ASSERT_TRUE(StartServer(peer, mMaterial.server));
    auto client = NewClient(ClientOptions());
    ASSERT_TRUE(client->Connect()) << LastClientError();
    EXPECT_EQ(EchoThrough(*client, "secured"), "secured");
    // Audit lines for this connection carry the client principal in their module. Each of the
    // three operations must appear as success.
    const std::string module = "[comm_ucx_server, clientPrinc:" + mKdc.client.principal + "]";
    for (const char *op : {"SecuredServer doClientAuthentication", "SecuredServer doClientAuthorization",
                           "SecuredServer doClientAuthAuthor"}) {
        EXPECT_TRUE(WaitForLines(mAudit, module + "[" + op + "][server][success]")) << op;
    }
}

TEST_F(SecuredRpcKdc, RefusedClientsLeaveTheServerServing)
{
    PeerProcess peer;
    ASSERT_TRUE(StartServer(peer, mMaterial.server));
    // First, while no connection to the server exists: the stack reuses an
    // established connection, whose TLS check lies behind it.
    Options otherCa = ClientOptions();
    otherCa["tls.ca.cert.path"] = mMaterial.otherCa;
    // The other CA cannot verify the server certificate.
    EXPECT_FALSE(NewClient(otherCa)->Connect());
    Options missingCrl = ClientOptions();
    missingCrl["tls.crl.path"] = mMaterial.dir + "/missing.crl";
    // A CRL path that does not exist makes Connect fail rather than skipping the revocation check.
    EXPECT_FALSE(NewClient(missingCrl)->Connect());

    // The third principal authenticates with its own keytab, but the whitelist denies it.
    auto third = NewClient(mMaterial.ClientOptions(mKdc.third.principal, mMaterial.dir + "/third.kt.enc"));
    EXPECT_FALSE(third->Connect());
    EXPECT_EQ(LastClientError(), "Server authorization result: Authorization Failed.");
    EXPECT_TRUE(WaitForLines(mLog, "Server authorization failed for client " + mKdc.third.principal));

    // Authentication is off on the client and on at the server. The client cannot parse the
    // server's reply, and the server audits the mismatch.
    auto noAuth = NewClient(ClientOptions(), true, false);
    EXPECT_FALSE(noAuth->Connect());
    EXPECT_EQ(LastClientError(), "Deserialize response data error, function do not work.");
    EXPECT_TRUE(WaitForLines(mAudit, "false, Client Authentication is closed while server is opened"));

    EXPECT_TRUE(ServerStillServes());
}

TEST_F(SecuredRpcKdc, RevokedServerCertificateIsRefused)
{
    PeerProcess peer;
    ASSERT_TRUE(StartServer(peer, mMaterial.revoked));
    EXPECT_FALSE(NewClient(ClientOptions())->Connect());
    // The revoked certificate is refused with the CRL. With an empty CRL path the same certificate
    // connects, so the refusal comes from the CRL.
    Options withoutCrl = ClientOptions();
    withoutCrl["tls.crl.path"] = "";
    EXPECT_TRUE(NewClient(withoutCrl)->Connect()) << LastClientError();
}

// A connection that skipped the exchange is not served until it passes one.
TEST_F(SecuredRpcKdc, ConnectionIsServedOnlyAfterItsExchange)
{
    PeerProcess peer;
    ASSERT_TRUE(StartServer(peer, mMaterial.server));
    auto client = NewClient(ClientOptions());
    ASSERT_TRUE(ConnectWithoutExchange(*client));
    auto baseCall = [&](rpc::ClientContext *c, rpc::Message *q, rpc::Message *r) {
        return client->rpc::Client::Call(c, q, r, nullptr);
    };
    int32_t status = 0;
    // The server refuses the request, which is logged and audited, and the call ends with status
    // -19, the status treated as a time-out further down.
    EXPECT_EQ(Echo(baseCall, "early", &status, 2000), "");
    EXPECT_EQ(status, -19);
    EXPECT_TRUE(WaitForLines(mLog, "Refuse request of service 5 on a connection that has not passed authentication."));
    EXPECT_TRUE(
        WaitForLines(mAudit, "[SecuredServer CheckConnectionAuth][server][false, connection not authenticated]"));
    // AuthProcess runs the exchange on the already open connection. After it, the same base Call
    // is served.
    ASSERT_TRUE(client->AuthProcess()) << LastClientError();
    EXPECT_EQ(Echo(baseCall, "after"), "after");
}

// The whitelist is searched with the name the token proves, never the one
// the record claims: the third principal claiming the client's name is refused.
TEST_F(SecuredRpcKdc, ClaimedPrincipalIsNotTheOneAuthorized)
{
    // The token crosses two processes before the server checks it; the test
    // realm's 2 s of clock skew is too short for that on a loaded machine.
    std::string conf = ReadFile(EnvOr("KRB5_CONFIG"));
    size_t skew = conf.find("clockskew = 2\n");
    ASSERT_NE(skew, std::string::npos);
    // "clockskew = 2\n" is 14 characters, the length replaced.
    conf.replace(skew, 14, "clockskew = 300\n");
    // Set before the server and the token tool start, so both read the copy with the wider skew.
    ScopedEnv krb5Config("KRB5_CONFIG", WriteFile(mMaterial.dir + "/krb5.conf", conf));
    PeerProcess peer;
    ASSERT_TRUE(StartServer(peer, mMaterial.server));
    // Authentication is off, so nothing sends an exchange by itself. Only the TLS connection is
    // used, and the record is built by hand below.
    auto client = NewClient(ClientOptions(), true, false);
    ASSERT_TRUE(ConnectWithoutExchange(*client));
    ChildProcess tool;
    // The token tool obtains a token as the third principal for the server principal.
    ASSERT_TRUE(tool.Launch({KERBEROS_TOKEN, mKdc.third.principal, mKdc.server.principal, mKdc.third.keytabPath}));
    std::string line;
    ASSERT_TRUE(tool.WaitLine("TOKEN ", 20000, &line));
    std::string token;
    // Decodes hex pairs after the 6 characters of "TOKEN ". The condition i+1 < size stops before
    // a lone trailing character.
    for (size_t i = 6; i + 1 < line.size(); i += 2) {
        token.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    ASSERT_FALSE(token.empty());
    rpc::TransferableCredential claim;
    // The record claims the client principal, which the whitelist allows, but carries the third
    // principal's token.
    claim.mClientPrincipal = mKdc.client.principal;
    claim.mClientToken =
        claim.Base64Encode(reinterpret_cast<const unsigned char *>(token.data()), static_cast<unsigned>(token.size()));
    claim.Serialize();
    rpc::ClientContext ctx;
    ctx.mTimeout = 10000;
    rpc::Message request(rpc::SECURED_AUTH_MSG_ID);
    rpc::Buffer buffer;
    buffer.Dup(claim.mSerializedData.data(), claim.mSerializedData.size());
    request.Bl().push_back(std::move(buffer));
    rpc::Message reply(rpc::SECURED_AUTH_MSG_ID);
    ASSERT_TRUE(client->rpc::Client::Call(&ctx, &request, &reply, nullptr)) << ctx.mStatus;
    rpc::TransferableCredential verdict;
    EXPECT_FALSE(client->DeserializeServerRsp(verdict, reply));
    EXPECT_EQ(LastClientError(), "Server authorization result: Authorization Failed.");
    EXPECT_TRUE(
        WaitForLines(mLog, "Server authorization failed for client " + mKdc.third.principal + " is not on whitelist"));
    // No log line names the client principal, so the name in the record never reached the
    // whitelist check.
    EXPECT_EQ(CountLines(mLog, "for client " + mKdc.client.principal), 0u);
}

TEST_F(SecuredRpcKdc, ReconnectRunsTheExchangeAgain)
{
    const std::string authenticated = "[SecuredServer doClientAuthentication][server][success]";
    auto peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(StartServer(*peer, mMaterial.server));
    auto client = NewClient(ClientOptions());
    ASSERT_TRUE(client->Connect()) << LastClientError();
    // The first exchange is audited once. The later count of 2 proves a second exchange ran.
    ASSERT_TRUE(WaitForLines(mAudit, authenticated, 1));

    // A forced reconnect on a live connection runs no exchange.
    rpc::ClientContext live;
    EXPECT_TRUE(client->ReconnectAndAuth(&live, true));
    EXPECT_EQ(live.mStatus, 0);

    // After a kill and a restart on the same port, the next echo reconnects and runs the exchange
    // again.
    peer->Kill(SIGKILL);
    peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(StartServer(*peer, mMaterial.server));
    int32_t status = 0;
    EXPECT_EQ(EchoThrough(*client, "again", &status), "again") << status;
    EXPECT_TRUE(WaitForLines(mAudit, authenticated, 2));

    // Server gone for good: the attempts end at the limit.
    peer->Kill(SIGKILL);
    ASSERT_TRUE(WaitForBreak(*client));
    // With a limit of 3, exactly three attempts are logged before status -21.
    client->SetMaxReconnectTimes(3);
    rpc::ClientContext forced;
    {
        LogCapture log;
        EXPECT_FALSE(client->ReconnectAndAuth(&forced, true));
        EXPECT_EQ(CountReconnectAttempts(log), 3u);
    }
    EXPECT_EQ(forced.mStatus, -21);
    // A time-out is not retried.
    rpc::ClientContext timedOut;
    // A context that already holds -19, with force false, fails at once and keeps its status; no
    // attempt is made.
    timedOut.mStatus = -19;
    EXPECT_FALSE(client->ReconnectAndAuth(&timedOut, false));
    EXPECT_EQ(timedOut.mStatus, -19);
}

// The restarted server has no exchange service: the exchange times out.
TEST_F(SecuredRpcKdc, ReconnectToAServerWithoutTheExchangeFails)
{
    Options options = ClientOptions();
    // A 2000 ms exchange timeout makes the missing service fail fast. TLS is off because the plain
    // peer has none, and the base Connect skips the exchange, so the first connect succeeds.
    options["rpc.client.auth.timeout"] = "2000";
    auto client = NewClient(options, false, true);
    auto peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(peer->Start({"plain", std::to_string(mPort)}));
    ASSERT_TRUE(client->rpc::Client::Connect());
    peer->Kill(SIGKILL);
    ASSERT_TRUE(WaitForBreak(*client));
    peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(peer->Start({"plain", std::to_string(mPort)}));
    rpc::ClientContext ctx;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->ReconnectAndAuth(&ctx, true));
    EXPECT_EQ(ctx.mStatus, -1);
    // The reconnect must give up, with status -1, well within 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(SecuredRpcKdc, CReconnectWithLimitZeroMakesOneAttempt)
{
    auto peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(StartServer(*peer, mMaterial.server));
    const Options options = ClientOptions();
    std::vector<SecuredRyxRpcKeyValue> entries = KeyValues(options);
    // TLS and authentication are on, authorization is off.
    SecuredRyxRpcConfig config{1, 1, 0, entries.data(), entries.size()};
    RyxRpcClient client = nullptr;
    ASSERT_EQ(SecuredRyxRpcClientConnect("127.0.0.1", mPort, &config, &client), 0) << LastClientError();
    RyxRpcClientSetMaxReconnectTimes(client, 0);
    peer->Kill(SIGKILL);
    ASSERT_TRUE(WaitForBreak(client));
    {
        LogCapture log;
        EXPECT_EQ(SecuredRyxRpcClientReconnect(client), -21);  // one failed attempt, then the limit of 1
        EXPECT_EQ(CountReconnectAttempts(log), 1u);
    }
    peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(StartServer(*peer, mMaterial.server));
    // Once the server is back, the same handle reconnects and authenticates with 0, so the failed
    // reconnect left it usable.
    EXPECT_EQ(SecuredRyxRpcClientReconnect(client), 0);
    RyxRpcClientDisconnect(client);
}

// RDMA through the secured handlers: a write on a broken connection
// reconnects, authenticates again, re-enables RDMA and lands; with the peer
// gone it fails after one reconnect attempt.
TEST_F(SecuredRpcKdc, RdmaWriteReconnectsOnceThroughTheExchange)
{
    constexpr uint16_t MR_INFO_ID = 10;
    constexpr uint64_t MIB = 1ULL << 20;
    const std::string authenticated = "[SecuredServer doClientAuthentication][server][success]";
    PeerProcess peer;
    std::vector<std::string> args{"c-rdma", std::to_string(mPort), "--audit=" + mAudit, "--log=" + mLog};
    for (const auto &a : mMaterial.ServerArgs(true, mMaterial.server)) {
        args.push_back(a);
    }
    ASSERT_TRUE(peer.Start(args));
    const Options options = ClientOptions();
    std::vector<SecuredRyxRpcKeyValue> entries = KeyValues(options);
    SecuredRyxRpcConfig config{1, 1, 0, entries.data(), entries.size()};
    RyxRpcClient client = nullptr;
    ASSERT_EQ(SecuredRyxRpcClientConnect("127.0.0.1", mPort, &config, &client), 0) << LastClientError();

    char ask = 0;
    RyxRpcMessage request{&ask, 1};
    RyxRpcMessage info{nullptr, 0};
    ASSERT_EQ(RyxRpcClientCall(client, MR_INFO_ID, &request, &info, nullptr), 0);
    // The peer's reply: an 8-byte address, an 8-byte length, then the packed key, so more than 16
    // bytes are needed.
    ASSERT_GT(info.len, 16u);
    uint64_t remote = 0;
    uint64_t regionLen = 0;
    std::memcpy(&remote, info.data, 8);
    std::memcpy(&regionLen, static_cast<char *>(info.data) + 8, 8);
    // The client side is {0, client}, as against {1, server} in the peer.
    RyxRpcRdmaEndpoint endpoint{0, client};
    RyxRpcRkey key = RyxRpcRdmaUnpackRkey(&endpoint, static_cast<char *>(info.data) + 16, info.len - 16);
    free(info.data);
    ASSERT_NE(key, nullptr);
    ASSERT_GE(regionLen, 2 * MIB);
    auto readBack = [&](uint64_t offset) {
        std::string in(MIB, '\0');
        int32_t status = RyxRpcRdmaRead(&endpoint, &in[0], MIB, remote + offset, key, nullptr);
        return status == 0 ? in : "read failed: " + std::to_string(status);
    };

    // Payloads with different seeds let a read-back tell the two writes apart.
    std::string first = Payload(MIB, 1);
    ASSERT_EQ(RyxRpcRdmaWrite(&endpoint, &first[0], MIB, remote, key, nullptr), 0);
    EXPECT_TRUE(readBack(0) == first);

    // The peer breaks every link but keeps its process and its registration.
    ASSERT_EQ(kill(peer.Pid(), SIGUSR1), 0);
    std::string line;
    ASSERT_TRUE(peer.WaitLine("BROKEN", 10000, &line));
    // At least one link must have been shut, or no break would follow.
    ASSERT_NE(line, "BROKEN 0");
    ASSERT_TRUE(WaitForBreak(client));
    std::string second = Payload(MIB, 2);
    // An unaligned offset that does not overlap the first write. The write reconnects and
    // re-authenticates, which gives the second audit success, and both read-backs show the
    // registration survived.
    EXPECT_EQ(RyxRpcRdmaWrite(&endpoint, &second[0], MIB, remote + MIB + 3, key, nullptr), 0);
    EXPECT_TRUE(WaitForLines(mAudit, authenticated, 2));
    EXPECT_TRUE(readBack(MIB + 3) == second);
    EXPECT_TRUE(readBack(0) == first);

    // Peer gone: one reconnect attempt, then the write fails.
    peer.Kill(SIGKILL);
    ASSERT_TRUE(WaitForBreak(client));
    // A limit of 1 allows exactly one logged attempt before the write fails with -21.
    RyxRpcClientSetMaxReconnectTimes(client, 1);
    {
        LogCapture log;
        EXPECT_EQ(RyxRpcRdmaWrite(&endpoint, &first[0], MIB, remote, key, nullptr), -21);
        EXPECT_EQ(CountReconnectAttempts(log), 1u);
    }
    // The remote key is destroyed before the client is disconnected.
    RyxRpcRdmaDestroyRkey(&endpoint, key);
    RyxRpcClientDisconnect(client);
}

}  // namespace
}  // namespace ryx::test
