// Calls over the TLS channel between two processes with real UCX: the
// secure peer program serves, this process calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_support.h"
#include "loopback_env.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_worker.h"
#include "comm/fabrpc_lib/security_layer/ssl_ucx_connection.h"
#include "comm/fabrpc_lib/security_layer/oob_ssl.h"
#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace ryx::rpc {
namespace {

using test::AnyLineContains;
using test::Exchange;

// The audit log opens once per process.
test::AuditCapture &Audit()
{
    // Never freed, so the capture stays open until the process exits and is not torn down with
    // other statics. Lines from earlier tests stay in it, which is why every test counts audit
    // lines before and after its own steps rather than in absolute terms.
    static test::AuditCapture *audit = new test::AuditCapture();
    return *audit;
}

// Each test gets the suite's PKI, a fresh port in mPort and either a peer process or an in-process
// server on that port; TlsClient() always dials mPort, so mPort must be set first.
class TlsCallTest : public ::testing::Test {
protected:
    // Runs once before the first test, so every test shares one CA, CRL and key set. A failure to
    // make them is not fatal here: it is kept in sMade and turned into a failed assertion by each
    // test's SetUp.
    static void SetUpTestSuite()
    {
        sDir = new test::TempDir();
        sFiles = new test::TlsFiles();
        sMade = test::MakeTlsFiles(sDir->Path(), *sFiles);
    }
    // Frees in the reverse order of creation.
    static void TearDownTestSuite()
    {
        delete sFiles;
        delete sDir;
    }
    // An assertion failing in SetUp stops the test body from running, so no test runs without the
    // PKI.
    void SetUp() override { ASSERT_TRUE(sMade) << "openssl could not make the test PKI"; }

    // The peer gets its mode, the port, the PKI directory and the key password in that order, and
    // extra words such as "ca" or "timeout=2" come after them. mPort is set even when the start
    // fails.
    bool StartPeer(std::vector<std::string> extra = {})
    {
        mPort = test::FreePort();
        std::vector<std::string> args{"tls-echo", std::to_string(mPort), sDir->Path(), sFiles->password};
        args.insert(args.end(), extra.begin(), extra.end());
        return mPeer.Start(args);
    }

    // Each on a stack of its own: a shared stack would reuse the first connection.
    static std::map<std::string, std::string> Exclusive() { return {{"netstack.exclusive.enable", "yes"}}; }

    // The suite CA and CRL are trusted in every case. With withCert the client also presents its
    // own key, with an empty password, and its certificate; otherwise the callbacks are
    // default-constructed and no client certificate is offered, which a peer started with "ca"
    // refuses.
    std::unique_ptr<Client> TlsClient(bool withCert = false)
    {
        auto client = std::make_unique<Client>("127.0.0.1", mPort, Exclusive());
        client->SetTLSCallback(test::CaCallback(sFiles->ca, sFiles->crl),
                               withCert ? test::KeyCallback(sFiles->clientKey, "") : TlsKeyCallback(),
                               withCert ? test::CertCallback(sFiles->clientCert) : TlsCertCallback());
        return client;
    }

    // Owned by the suite and shared by all tests; deleted in TearDownTestSuite.
    static test::TempDir *sDir;
    static test::TlsFiles *sFiles;
    // Result of making the PKI, checked by every SetUp.
    static bool sMade;
    uint16_t mPort = 0;
    test::PeerProcess mPeer;
};

test::TempDir *TlsCallTest::sDir = nullptr;
test::TlsFiles *TlsCallTest::sFiles = nullptr;
bool TlsCallTest::sMade = false;

// 1500 blocking calls of varied sizes, then 500 asynchronous calls in flight together on the same
// connection; every reply must equal its request byte for byte.
TEST_F(TlsCallTest, CallsEchoByteExact)
{
    ASSERT_TRUE(StartPeer());
    auto client = TlsClient();
    ASSERT_TRUE(client->Connect());
    ClientContext ctx;
    for (int i = 0; i < 1500; ++i) {
        // Sizes step by 37 modulo 3000 and fall in 1..3000. For example i = 100 gives 3700 % 3000
        // = 700, so 701 bytes.
        std::string bytes = test::Payload(1 + (i * 37) % 3000, i);
        // Length hint (empty response) and pre-sized response in turn.
        Exchange call(test::ECHO_ID, bytes);
        // Odd iterations post one buffer of exactly the request's length.
        if (i % 2 == 1) {
            call.response.Bl().emplace_back();
            call.response.Bl().back().Alloc(bytes.size());
        }
        // One context serves every call; its status is printed with the index when a call fails.
        ASSERT_TRUE(client->Call(&ctx, &call.request, &call.response, nullptr)) << i << " " << ctx.mStatus;
        ASSERT_EQ(test::Joined(call.response), bytes) << i;
    }
    constexpr int ASYNC_CALLS = 500;
    // Each exchange, context and counter lives on the heap, so growing the vectors moves only the
    // pointers. The objects handed to an in-flight call keep their addresses until the completion
    // runs.
    std::vector<std::unique_ptr<Exchange>> calls;
    std::vector<std::unique_ptr<ClientContext>> contexts;
    std::vector<std::unique_ptr<test::DoneCounter>> counters;
    for (int i = 0; i < ASYNC_CALLS; ++i) {
        calls.push_back(std::make_unique<Exchange>(test::ECHO_ID, test::Payload(64 + i, i)));
        contexts.push_back(std::make_unique<ClientContext>());
        counters.push_back(std::make_unique<test::DoneCounter>());
        // With a completion callback, Call returns once the call is sent; the result arrives later
        // through the counter made for that context.
        ASSERT_TRUE(client->Call(contexts.back().get(), &calls.back()->request, &calls.back()->response,
                                 counters.back()->Make(contexts.back().get())));
    }
    // Passes only when every counter shows exactly one run, so a callback that ran twice also
    // keeps the wait from passing.
    ASSERT_TRUE(test::WaitUntil([&]() {
        for (auto &c : counters) {
            if (c->runs.load() != 1) {
                return false;
            }
        }
        return true;
    }));
    for (int i = 0; i < ASYNC_CALLS; ++i) {
        // Status 0 is what the callback records for a completed call.
        EXPECT_EQ(counters[i]->status.load(), 0);
        EXPECT_EQ(test::Joined(calls[i]->response), calls[i]->bytes);
    }
}

TEST_F(TlsCallTest, CallsContinueAcrossSecretRefreshes)
{
    // Shortened here, and the peer gets the same value through "timeout=2", so both ends refresh
    // secrets while the loop runs.
    SecurityConfig::GetInstance().SetSecretTimeout(2);
    ASSERT_TRUE(StartPeer({"timeout=2"}));
    test::LogCapture capture;
    auto client = TlsClient();
    ASSERT_TRUE(client->Connect());
    ClientContext ctx;
    // Recounts the whole capture on each use, so the result only grows.
    auto refreshes = [&]() {
        int n = 0;
        for (const auto &t : capture.Texts()) {
            n += t.find("Client update the secrets.") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    int calls = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops after four refresh lines or 20 seconds. One small echo every 5 ms means calls are made
    // on both sides of each refresh.
    while (refreshes() < 4 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(test::EchoOnce(*client, ctx, test::Payload(100, calls), test::ECHO_ID))
            << "call " << calls << " status " << ctx.mStatus;
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(refreshes(), 4);
    // One more call after the last refresh seen.
    EXPECT_TRUE(test::EchoOnce(*client, ctx, "after", test::ECHO_ID));
    // Restored so later tests in this process do not keep refreshing every 2.
    SecurityConfig::GetInstance().SetSecretTimeout(1200);
}

TEST_F(TlsCallTest, ServerWithCaRequiresClientCertificate)
{
    ASSERT_TRUE(StartPeer({"ca"}));
    // EraseCount is process-wide, so only the change across this test is checked.
    int erasedBefore = test::EraseCount().load();
    {
        // Scoped so the certified client is destroyed before the count is read; an erase run at
        // teardown would be counted too.
        auto withCert = TlsClient(true);
        ASSERT_TRUE(withCert->Connect());
        ClientContext ctx;
        EXPECT_TRUE(test::EchoOnce(*withCert, ctx, "certified", test::ECHO_ID));
    }
    // The client key has no password: nothing to erase here.
    EXPECT_EQ(test::EraseCount().load(), erasedBefore);
    auto without = TlsClient(false);
    // The server started with "ca" refuses a client that presents no certificate.
    EXPECT_FALSE(without->Connect());
    auto again = TlsClient(true);
    // A certified client still connects after that refusal, so the refusal did not stop the
    // server.
    EXPECT_TRUE(again->Connect());
}

// One way a client is set up to be refused. It carries a label, a factory that builds the client
// for a port and the PKI, the log line the refusal must produce, and whether an accept or connect
// audit record is expected.
struct Refusal {
    const char *name;
    std::function<std::unique_ptr<Client>(uint16_t port, const test::TlsFiles &files)> make;
    const char *line;
    bool audited;
};

TEST_F(TlsCallTest, RefusedClientsGetNoConnection)
{
    ASSERT_TRUE(StartPeer());
    // The first case's CA path names no file. The second has a valid CA, but its verify callback
    // returns -1, so the handshake is refused after the connection was made, which is the case
    // expected to leave audit records.
    const Refusal cases[] = {
        {"missing CA file",
         [](uint16_t port, const test::TlsFiles &files) {
             auto c = std::make_unique<Client>("127.0.0.1", port, Exclusive());
             c->SetTLSCallback(test::CaCallback(files.ca + ".missing", files.crl), TlsKeyCallback(), TlsCertCallback());
             return c;
         },
         "get invalid CA path.", false},
        {"verify refuses",
         [](uint16_t port, const test::TlsFiles &files) {
             auto c = std::make_unique<Client>("127.0.0.1", port, Exclusive());
             c->SetTLSCallback(test::CaCallback(files.ca, files.crl, [](void *, const char *) { return -1; }),
                               TlsKeyCallback(), TlsCertCallback());
             return c;
         },
         "CertVerify Failed! TLSCertVerifyCallback ret : -1. Please check CA.", true},
    };
    test::AuditCapture &audit = Audit();
    ASSERT_TRUE(audit.Opened());
    for (const auto &c : cases) {
        // Counted per case because the capture keeps every earlier record.
        size_t auditedBefore = audit.Count("accept() or connect()");
        {
            // The capture and the client are scoped to one case, so the log lines checked come
            // only from that client. The client is destroyed before the audit count is read.
            test::LogCapture capture;
            auto client = c.make(mPort, *sFiles);
            EXPECT_FALSE(client->Connect()) << c.name;
            EXPECT_TRUE(AnyLineContains(capture, c.line)) << c.name;
        }
        size_t audited = audit.Count("accept() or connect()") - auditedBefore;
        EXPECT_EQ(audited > 0, c.audited) << c.name;
        if (c.audited) {
            EXPECT_EQ(audit.Count("Peer: 127.0.0.1:" + std::to_string(mPort)), audited) << c.name;
        }
        // After each refusal a normal client must still connect and echo, showing the peer was
        // left serving.
        auto good = TlsClient();
        ClientContext ctx;
        ASSERT_TRUE(good->Connect()) << "after " << c.name;
        EXPECT_TRUE(test::EchoOnce(*good, ctx, "still fine", test::ECHO_ID)) << "after " << c.name;
    }
}

TEST_F(TlsCallTest, ChannelWithoutCaCallbackIsRefused)
{
    ASSERT_TRUE(StartPeer());
    // The SSLClient is built directly on the global event manager, which has to be running first.
    EventManager *manager = Global::GetEventManager();
    ASSERT_TRUE(manager->EnsureStarted());
    NetStack::ClientConfig config;
    config.mEnableSsl = true;
    // mEnableSsl is set, but no CA callback is given, so Connect must return nullptr and log the
    // missing callback.
    SSLClient client("127.0.0.1", mPort, manager, config);
    test::LogCapture capture;
    EXPECT_EQ(client.Connect(), nullptr);
    EXPECT_TRUE(AnyLineContains(capture, "Client CA callback is nullptr! Please set Client CA Callback"));
    auto good = TlsClient();
    EXPECT_TRUE(good->Connect());
}

TEST_F(TlsCallTest, TlsClientAgainstPlainServer)
{
    test::InProcessServer plain;
    ASSERT_TRUE(plain.Start());
    // TlsClient() reads mPort, so it is pointed at the plain in-process server before the client
    // is built.
    mPort = plain.Port();
    auto client = TlsClient();
    EXPECT_FALSE(client->Connect());
    // The server's "Recive wrong address length" line depends on whether the
    // client's reset overtakes its hello, so only the outcome is checked.
    auto plainClient = std::make_unique<Client>("127.0.0.1", mPort, Exclusive());
    ClientContext ctx;
    ASSERT_TRUE(plainClient->Connect());
    // The plain server still serves a plain client after the failed TLS attempt.
    EXPECT_TRUE(test::EchoOnce(*plainClient, ctx, "plain", test::ECHO_ID));
}

TEST_F(TlsCallTest, SilentPeerHoldsNobodyUp)
{
    // The same shortened timeout on both sides, as in CallsContinueAcrossSecretRefreshes, so
    // refreshes happen during the test.
    SecurityConfig::GetInstance().SetSecretTimeout(2);
    ASSERT_TRUE(StartPeer({"timeout=2"}));
    test::LogCapture capture;
    auto first = TlsClient();
    ASSERT_TRUE(first->Connect());
    // A raw TCP connection that never sends a byte, held open while the other clients work.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(mPort);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    auto second = TlsClient();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(second->Connect());
    // The silent connection must not delay the second client's set-up past SETUP_IO_LIMIT_S
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(SETUP_IO_LIMIT_S));
    auto refreshes = [&]() {
        int n = 0;
        for (const auto &t : capture.Texts()) {
            n += t.find("Client update the secrets.") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    // Counted after the second client connected, so the wait needs two refreshes that come while
    // the silent socket is still open.
    int before = refreshes();
    // 8000 is WaitUntil's limit here; the other waits in this file use its default or 20000.
    EXPECT_TRUE(test::WaitUntil([&]() { return refreshes() >= before + 2; }, 8000));
    ClientContext ctx;
    EXPECT_TRUE(test::EchoOnce(*first, ctx, "first", test::ECHO_ID));
    // Both clients must still work after those refreshes; the silent socket is closed only
    // afterwards.
    EXPECT_TRUE(test::EchoOnce(*second, ctx, "second", test::ECHO_ID));
    close(silent);
    SecurityConfig::GetInstance().SetSecretTimeout(1200);
}

// A server that ends (a node's stop) closes the secret channel between two
// messages: the client takes that as the peer's end, not as a failure.
TEST_F(TlsCallTest, PeerThatEndsIsNoFailure)
{
    ASSERT_TRUE(StartPeer());
    test::LogCapture capture;
    auto client = TlsClient();
    ASSERT_TRUE(client->Connect());
    ClientContext ctx;
    ASSERT_TRUE(test::EchoOnce(*client, ctx, "before", test::ECHO_ID));
    // SIGTERM lets the peer stop as a node does, closing its side of the secure channel.
    mPeer.Kill(SIGTERM);
    (void)mPeer.WaitEnd(20000);
    auto seen = [&](const std::string &text) { return AnyLineContains(capture, text); };
    // Either line is accepted as the client's note that the peer ended.
    EXPECT_TRUE(test::WaitUntil([&]() { return seen("closed by the peer.") || seen("SSL_read failed!"); }, 20000));
    // Every captured line must be below spdlog's error level, so the peer's end was not logged as
    // a failure.
    for (const auto &[level, text] : capture.Lines()) {
        EXPECT_LT(level, static_cast<int>(spdlog::level::err)) << text;
    }
}

TEST_F(TlsCallTest, OtherTlsSettingOnTheSameAddressIsRefused)
{
    ASSERT_TRUE(StartPeer());
    // Neither client here asks for an exclusive stack, so the plain client meets the same address
    // through the stack the TLS client set up, and it is refused with the mismatch line below.
    Client secure("127.0.0.1", mPort);
    secure.SetTLSCallback(test::CaCallback(sFiles->ca, sFiles->crl), TlsKeyCallback(), TlsCertCallback());
    ASSERT_TRUE(secure.Connect());
    test::LogCapture capture;
    Client plain("127.0.0.1", mPort);
    EXPECT_FALSE(plain.Connect());
    EXPECT_TRUE(AnyLineContains(capture, "The SSL's enabling status on server is different with client."));
}

// A client that sends the connection header, then offers TLS 1.2 only.
TEST_F(TlsCallTest, Tls12ClientFailsTheHandshake)
{
    // An in-process server that gives its key and certificate and a default CA callback.
    uint16_t port = test::FreePort();
    Server server("127.0.0.1", port);
    server.SetTLSCallback(test::KeyCallback(sFiles->serverKey, sFiles->password),
                          test::CertCallback(sFiles->serverCert), TlsCaCallback());
    ASSERT_TRUE(test::AddTestServices(server));
    ASSERT_TRUE(server.Start());
    test::AuditCapture &audit = Audit();
    ASSERT_TRUE(audit.Opened());
    // The count before the raw handshake, so only this attempt's record is awaited.
    size_t before = audit.Count("accept() or connect()");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // The header is a single zero uint16, two bytes, sent in the clear before any TLS record.
    uint16_t header = 0;
    ASSERT_EQ(send(fd, &header, sizeof(header), 0), 2);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // Capping the client at TLS 1.2 must make SSL_connect fail: the server takes no handshake at
    // that version.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_NE(SSL_connect(ssl), 1);
    // The refused handshake must still leave an accept or connect audit record.
    EXPECT_TRUE(test::WaitUntil([&]() { return audit.Count("accept() or connect()") > before; }));
    // The SSL object is freed before the context it was made from.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    // A proper TLS client still connects to the same server after the refused handshake.
    mPort = port;
    auto good = TlsClient();
    EXPECT_TRUE(good->Connect());
}

// The key password is read to its stated length: bytes after it, even with
// no NUL between them, are no part of it.
TEST_F(TlsCallTest, KeyPasswordIsReadOnlyToItsStatedLength)
{
    struct Case {
        std::string handed;
        size_t length;
        bool served;
    };
    const std::string &password = sFiles->password;
    // First case: the password followed by "-tail" with no NUL between, and the length of the
    // password alone, so the key loads. Second case: the exact password but one byte short, so the
    // key does not load and the client cannot connect.
    const Case cases[] = {
        {password + "-tail", password.size(), true},
        {password, password.size() - 1, false},
    };
    for (const Case &c : cases) {
        uint16_t port = test::FreePort();
        Server server("127.0.0.1", port);
        std::string keyPath = sFiles->serverKey;
        // Each case has its own server, destroyed at the end of the loop body. The key callback
        // hands the server a strdup copy of the case's text together with a separate length.
        server.SetTLSCallback(
            [keyPath, c](const std::string &, std::string &out, void *&pass, int &len,
                         std::function<void(void *, int)> &erase) {
                out = keyPath;
                pass = strdup(c.handed.c_str());
                len = static_cast<int>(c.length);
                erase = [](void *secret, int) {
                    // strlen runs to the NUL that strdup copied, so the cleanse covers the whole
                    // handed text, the "-tail" included, not just the stated length.
                    OPENSSL_cleanse(secret, std::strlen(static_cast<char *>(secret)));
                    std::free(secret);
                };
                // A failed strdup makes the key callback fail.
                return pass != nullptr;
            },
            test::CertCallback(sFiles->serverCert), TlsCaCallback());
        ASSERT_TRUE(test::AddTestServices(server));
        ASSERT_TRUE(server.Start());
        mPort = port;
        auto client = TlsClient();
        EXPECT_EQ(client->Connect(), c.served) << c.handed << " " << c.length;
    }
}

// Server and client in this process, so the server's lines can be read.
TEST_F(TlsCallTest, EveryRequestArrivesEncrypted)
{
    uint16_t port = test::FreePort();
    Server server("127.0.0.1", port);
    server.SetTLSCallback(test::KeyCallback(sFiles->serverKey, sFiles->password),
                          test::CertCallback(sFiles->serverCert), TlsCaCallback());
    ASSERT_TRUE(test::AddTestServices(server));
    // Read before Start, so the one erase expected below covers the key load for the accepted
    // connection.
    int erasedBefore = test::EraseCount().load();
    ASSERT_TRUE(server.Start());
    // The server runs in this process, so its receive lines land in this capture.
    test::LogCapture capture(0, true);
    mPort = port;
    auto client = TlsClient();
    ASSERT_TRUE(client->Connect());
    // One key load per accepted connection, each erased once.
    EXPECT_EQ(test::EraseCount().load(), erasedBefore + 1);
    ClientContext ctx;
    // From 1 byte to 4096, so both tiny and larger messages are checked.
    const size_t sizes[] = {1, 5, 100, 4096};
    for (size_t n : sizes) {
        ASSERT_TRUE(test::EchoOnce(*client, ctx, test::Payload(n, 3), test::ECHO_ID));
    }
    std::vector<uint64_t> lengths;
    for (const auto &t : capture.Texts()) {
        // A line counts only if it has both markers; the number is parsed from just after the 7
        // characters of "length=".
        auto at = t.find("Receiving message(");
        auto len = t.find("length=");
        if (at != std::string::npos && len != std::string::npos) {
            lengths.push_back(std::strtoull(t.c_str() + len + 7, nullptr, 10));
        }
    }
    ASSERT_FALSE(lengths.empty());
    for (size_t n : sizes) {
        // Each echo's request must show up as its payload plus SSLUcxConnection::OVERHEAD. For
        // example, the 100-byte payload must appear as 100 + OVERHEAD.
        EXPECT_NE(std::find(lengths.begin(), lengths.end(), n + SSLUcxConnection::OVERHEAD), lengths.end()) << n;
    }
    for (uint64_t len : lengths) {
        // Every logged receive must be longer than the overhead alone, not only the four echoes
        // checked above.
        EXPECT_GT(len, SSLUcxConnection::OVERHEAD);
    }
}

// A client whose calls the case takes a step at a time.
class SteppedClient : public Client {
public:
    using Client::Client;
    // Gives the test the connection the client currently uses, which CurrentConn keeps from
    // outside callers.
    Connection *Conn() { return CurrentConn(); }
};

// A reply shorter than the buffers posted for it (as the reply to a refused
// read is) that is in the worker already when its receive is posted, so UCX
// can complete the receive inside the call: blocking and with a callback, it
// decrypts into the front of the buffers.
TEST_F(TlsCallTest, ShortReplyThatCameBeforeItsReceiveDecrypts)
{
    ASSERT_TRUE(StartPeer());
    // An exclusive stack, so this client's connection is its own and can be driven by hand.
    SteppedClient client("127.0.0.1", mPort, Exclusive());
    client.SetTLSCallback(test::CaCallback(sFiles->ca, sFiles->crl), TlsKeyCallback(), TlsCertCallback());
    ASSERT_TRUE(client.Connect());
    Connection *conn = client.Conn();
    // The test needs the TLS wrapper and the UCX connection inside it; a plain connection fails
    // here.
    auto *tls = dynamic_cast<SSLUcxConnection *>(conn);
    ASSERT_NE(tls, nullptr);
    UCXConnection *ucx = tls->Inner();
    // The same steps run twice: a blocking receive first, then one with a completion callback.
    for (bool withDone : {false, true}) {
        ClientContext ctx;
        ctx.BindConn(conn);
        std::string bytes = test::Payload(100, withDone ? 2 : 1);
        Exchange call(test::ECHO_ID, bytes);
        // One 1000-byte buffer is posted for a 100-byte reply, making the reply shorter than its
        // buffers.
        call.response.Bl().emplace_back();
        call.response.Bl().back().Alloc(1000);
        Tag tag = client.PrepareMsgTag(&ctx, &call.request, &call.response);
        ASSERT_TRUE(client.Send(&ctx, tag, &call.request)) << ctx.mStatus;
        uint64_t ucxTag = ucx->ConvertToRecvUcpTag(tag);
        // The worker is progressed by hand, and the probe matches the full tag with remove set to
        // 0, so the reply is seen in the worker but left queued. The loop ends before any receive
        // for it is posted.
        ASSERT_TRUE(test::WaitUntil([&]() {
            (void)ucx->mWorker->ProgressOnce();
            ucp_tag_recv_info_t info{};
            return ucp_tag_probe_nb(ucx->mWorker->mUcpWorker, ucxTag, ~0ULL, 0, &info) != nullptr;
        })) << "the reply never came";
        if (withDone) {
            test::DoneCounter done;
            // The static Recv is given the connection explicitly along with the completion.
            ASSERT_TRUE(Client::Recv(&ctx, tag, &call.response, done.Make(&ctx), conn)) << ctx.mStatus;
            ASSERT_TRUE(test::WaitUntil([&]() { return done.runs.load() == 1; }));
            EXPECT_EQ(done.status.load(), 0);
        } else {
            EXPECT_TRUE(client.Recv(&ctx, tag, &call.response)) << ctx.mStatus;
        }
        // Only the first 100 bytes are compared: the decrypted reply fills the front of the
        // 1000-byte buffer.
        EXPECT_EQ(test::Joined(call.response).substr(0, bytes.size()), bytes) << withDone;
    }
    // Drops a reference on the connection once both rounds are done with it.
    conn->DecRef();
}

}  // namespace
}  // namespace ryx::rpc
