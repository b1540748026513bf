// The TCP request server against a raw socket peer: replies byte for byte,
// framing of requests across and within reads, bad input, refusals and
// shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "comm/tcp/tcp_server.h"
#include "server_fixture.h"
#include "support/log_capture.h"
#include "tcp_test_util.h"

using ryx::rpc::TcpContext;
using ryx::rpc::TcpServer;
using ryx::test::RawPeer;
using ryx::test::Service;

namespace {

using Ctx = std::shared_ptr<TcpContext>;

// Drives the TCP request server from outside through raw sockets and checks the exact bytes on the
// wire: a request is text ended by a NUL, with an optional "?" and query after the service name,
// and a reply is the reply text plus one NUL. The fixture starts one server per test on a port it
// picks, with services for plain, raw-length, inner-NUL, body, echo, empty-name, throwing and
// kept-context replies. Many tests send a request followed by "/ok", so that the "ok" reply marks
// where the first reply ends, and then check the log lines the fixture captured. Other tests cover
// the static query lookup, refused set-ups with their log texts, and destruction while clients are
// connected.
class TcpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mServer = ryx::test::StartServer<TcpServer>(
            [this](TcpServer &server) {
                server.AddService(Service("/ok", [](std::string, const Ctx &c) { c->Reply("ok"); }));
                // The data-and-length form sends only the first 3 bytes, "abc", and the test
                // expects no NUL after them.
                server.AddService(Service("/raw3", [](std::string, const Ctx &c) { c->Reply("abcdef", 3); }));
                server.AddService(
                    Service("/nul", [](std::string, const Ctx &c) { c->Reply(std::string("ab\0cd", 5)); }));
                server.AddService(Service("/body", [](std::string, const Ctx &c) { c->Reply(c->GetBodyData()); }));
                server.AddService(Service("/echo", [](std::string, const Ctx &c) { c->Reply(c->GetRequestData()); }));
                server.AddService(Service(
                    "/AuthAuthen", [](std::string path, const Ctx &c) { c->Reply(path + "|" + c->GetBodyData()); }));
                // The empty name is where the test expects an empty path such as "?x=1" or "" to
                // be routed.
                server.AddService(Service(
                    "", [](std::string path, const Ctx &c) { c->Reply("empty:" + path + "|" + c->GetBodyData()); }));
                // The test expects a throw to leave the request unanswered, to log "threw: service
                // broke" and to keep the connection open.
                server.AddService(
                    Service("/throw", [](std::string, const Ctx &) { throw std::runtime_error("service broke"); }));
                // Holding the context lets it outlive both the handler and its connection.
                server.AddService(Service("/keep", [this](std::string, const Ctx &c) { mKept.push_back(c); }));
                server.AddService(Service("/replykept", [this](std::string, const Ctx &c) {
                    // The bool from Reply picks the answer; after the kept context's connection
                    // has closed, the test expects "refused".
                    bool written = !mKept.empty() && mKept.back()->Reply("late");
                    c->Reply(written ? "written" : "refused");
                }));
            },
            mPort);
        // A null server means start-up failed; the fatal assertion in SetUp makes gtest skip the
        // test body.
        ASSERT_NE(mServer, nullptr);
    }
    // Resetting here frees the server before mKept and mCapture are destroyed.
    void TearDown() override { mServer.reset(); }

    // Sends `request` on a new connection and returns what comes back within `waitMs`.
    std::string Exchange(const std::string &request, size_t expected)
    {
        RawPeer peer;
        // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT; on
        // failure, Receive simply returns what little arrived.
        EXPECT_TRUE(peer.Connect(mPort));
        EXPECT_TRUE(peer.Send(request));
        // Stops after `expected` bytes, at end of file, or after Receive's default wait of 3000
        // ms.
        return peer.Receive(expected);
    }

    ryx::test::LogCapture mCapture{0, true};
    std::vector<Ctx> mKept;  // touched on the loop thread only
    // Filled in by StartServer, which takes it by reference; every fixture test connects to it.
    uint16_t mPort = 0;
    std::unique_ptr<TcpServer> mServer;
};

std::string Z(const char *text)
{
    // The NUL ends a request and a reply on the wire, so Z("ok") is 3 bytes, which is why many
    // tests call Receive(3).
    return std::string(text) + '\0';
}

TEST_F(TcpServerTest, RepliesByteForByte)
{
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {Z("/ok"), Z("ok")},
        {Z("/raw3"), "abc"},   // data and length: exactly those bytes
        {Z("/nul"), Z("ab")},  // a text is sent up to its inner NUL, then one NUL
        {Z("/nope"), Z("Could not handle the request: /nope")},
        {Z("/AuthAuthen?abc"), Z("AuthAuthen|abc")},
        {Z("/body?x=1&y=2"), Z("x=1&y=2")},
        {Z("/body"), Z("/body")},      // no "?": the whole text
        {Z("?x=1"), Z("empty:|x=1")},  // the empty name serves an empty path
        {Z(""), Z("empty:|")},
    };
    // Each case gets a connection of its own, so a failed case cannot shift the bytes of the next
    // one.
    for (const auto &c : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(mPort));
        // A second request marks where the first reply ends.
        ASSERT_TRUE(peer.Send(c.request + Z("/ok")));
        // Three more bytes for "ok" and its NUL. Example: "/raw3" expects "abcok\0" in 6 bytes,
        // which shows that the raw reply added no NUL of its own.
        EXPECT_EQ(peer.Receive(c.reply.size() + 3), c.reply + Z("ok")) << c.request;
    }
    EXPECT_TRUE(mCapture.HasLineEndingWith("Could not handle the request: /nope"));
}

TEST_F(TcpServerTest, FramesRequestsAcrossAndWithinReads)
{
    RawPeer split;
    ASSERT_TRUE(split.Connect(mPort));
    ASSERT_TRUE(split.Send("/AuthAuthen?a"));
    // The pause makes the two halves likely to arrive in separate reads, so the server has to keep
    // the partial request between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(split.Send(Z("bc")));
    // Asking for 100 bytes while expecting 15 lets any extra byte show up within the 500 ms wait.
    EXPECT_EQ(split.Receive(100, 500), Z("AuthAuthen|abc"));

    RawPeer two;
    ASSERT_TRUE(two.Connect(mPort));
    ASSERT_TRUE(two.Send(Z("/AuthAuthen?1") + Z("/AuthAuthen?2")));
    // "AuthAuthen|1" plus its NUL is 13 bytes, and both replies come back on the same connection.
    EXPECT_EQ(two.Receive(2 * 13), Z("AuthAuthen|1") + Z("AuthAuthen|2"));

    // 6 + 4089 = 4095 characters, and with the NUL the request fills 4096 bytes, the largest the
    // tests expect to be served whole.
    std::string longest = "/echo?" + std::string(4095 - 6, 'x');  // 4095 characters and the NUL
    RawPeer full;
    ASSERT_TRUE(full.Connect(mPort));
    ASSERT_TRUE(full.Send(longest + '\0'));
    EXPECT_EQ(full.Receive(4096), longest + '\0');
}

TEST_F(TcpServerTest, ClosesOversizedRequestAndKeepsServing)
{
    // One case is 4097 bytes with no NUL at all; the other is 6 + 4090 = 4096 characters plus a
    // NUL, one byte more than the largest accepted request.
    for (const std::string &oversized : {std::string(4097, 'x'), "/echo?" + std::string(4090, 'y') + '\0'}) {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(mPort));
        ASSERT_TRUE(peer.Send(oversized));
        // The server closes the connection instead of answering.
        EXPECT_TRUE(peer.SeesEof(3000));
        EXPECT_EQ(peer.ReceiveFor(0), "");
    }
    EXPECT_TRUE(mCapture.HasLineEndingWith(
        "Request for tcp service <test_service> exceeds max data size 4096 bytes, connection closed."));
    // A new connection is still served after the refusals.
    EXPECT_EQ(Exchange(Z("/ok"), 3), Z("ok"));
}

TEST_F(TcpServerTest, LogsThePathButNeverTheBody)
{
    // 18 bytes: "AuthAuthen|secret" is 17, plus the NUL.
    EXPECT_EQ(Exchange(Z("/AuthAuthen?secret"), 18), Z("AuthAuthen|secret"));
    EXPECT_TRUE(mCapture.HasLineEndingWith("URI:/AuthAuthen"));
    for (const auto &text : mCapture.Texts()) {
        // Every captured line is checked, so the body must not appear anywhere in the log, not
        // only in the URI line.
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

// A request that fails gets no answer; the next one on the connection does.
TEST_F(TcpServerTest, FailedRequestIsNotAnsweredAndConnectionGoesOn)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Z("/a b"), "Parse URI failed"},
        {Z("/throw"), "threw: service broke"},
    };
    for (const auto &c : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(mPort));
        ASSERT_TRUE(peer.Send(c.first + Z("/ok")));
        // If the failed request had been answered, these first 3 bytes would not be "ok" and its
        // NUL.
        EXPECT_EQ(peer.Receive(3), Z("ok"));
        EXPECT_TRUE(mCapture.HasLineEndingWith(c.second));
    }
}

TEST_F(TcpServerTest, KeptContextOfFreedConnectionWritesNothing)
{
    {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(mPort));
        ASSERT_TRUE(peer.Send(Z("/keep")));
        // The "/ok" reply shows that "/keep" was handled before the peer closes at the end of this
        // block.
        ASSERT_TRUE(peer.Send(Z("/ok")));
        ASSERT_EQ(peer.Receive(3), Z("ok"));
    }
    // Waits up to 3 s for the close to be logged, so the kept context's connection is already
    // freed before "/replykept" uses it.
    for (int i = 0; i < 300 && !mCapture.HasLineEndingWith("BEV_EVENT_EOF, Connection closed."); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // "refused" is 7 bytes plus the NUL.
    EXPECT_EQ(Exchange(Z("/replykept"), 8), Z("refused"));
    EXPECT_TRUE(mCapture.HasLineEndingWith("Write data back to tcp client failed"));
}

TEST_F(TcpServerTest, FreesSilentConnectionQuietly)
{
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(mPort));
    // Counted before the wait, so only lines logged while the idle connection is freed would raise
    // the count.
    size_t before = mCapture.Lines().size();
    // The server is expected to close a connection that sends nothing within 8 s.
    EXPECT_TRUE(peer.SeesEof(8000));
    auto texts = mCapture.Texts();
    EXPECT_EQ(texts.size(), before) << texts.back();
}

TEST(TcpServerQueryTest, FindsQueryValuesWithinTheLimit)
{
    struct Case {
        std::string text;
        uint64_t limit;
        std::string key;
        std::string value;
    };
    const std::string nodes = "/ws/v1/ryx/shuffle/statistics/nodes?appname=a1&nodeid=7";
    // Position of '&'. With the limit at amp, the scan ends before "nodeid" begins; at amp + 2,
    // the name starts inside the limit and is still found.
    const size_t amp = nodes.find('&');
    const std::vector<Case> cases = {
        {nodes, nodes.size(), "nodeid", "7"},
        {nodes, nodes.size(), "appname", "a1"},
        {nodes, nodes.size(), "app", ""},           // only the beginning of a name
        {"/p&nodeid=7", 100, "nodeid", ""},         // no "?"
        {nodes, amp, "nodeid", ""},                 // the limit ends before the name
        {nodes, amp + 2, "nodeid", "7"},            // the name starts within it
        {"/p?k=long-value", 4, "k", "long-value"},  // a value runs past the limit
        {"/p?ab", 100, "abcdefgh", ""},             // the key reaches past the text
        {"/p?k", 100, "k", ""},
        {"/p?k=", 100, "k", ""},
        {"/p?a=%41+b&k=", 100, "a", "%41+b"},  // nothing is decoded
    };
    for (const auto &c : cases) {
        // The key's length is passed along with the key, as the lookup takes both.
        EXPECT_EQ(TcpContext::FindQueryFromRequestData(c.text, c.limit, c.key, c.key.size()), c.value)
            << c.text << " limit " << c.limit << " key " << c.key;
    }
}

TEST(TcpServerRefusalTest, RefusesBadSetUpWithExactTexts)
{
    ryx::test::LogCapture capture(0, true);
    TcpServer server("svc", "127.0.0.1", ryx::test::FreePort());
    EXPECT_FALSE(server.AddService(nullptr));
    EXPECT_TRUE(capture.HasLineEndingWith("Service is nullptr, failed"));
    EXPECT_FALSE(server.Start());
    EXPECT_TRUE(capture.HasLineEndingWith("No request handler registered for tcp service <svc>, failed"));
    EXPECT_TRUE(server.AddService(Service("/a", [](std::string, const Ctx &) {})));
    EXPECT_FALSE(server.AddService(Service("/a", [](std::string, const Ctx &) {})));
    EXPECT_TRUE(capture.HasLineEndingWith("Service /a was already existed, failed"));

    EXPECT_FALSE(server.SetTLSCallback(nullptr, [](const std::string &, std::string &) { return true; }));
    EXPECT_TRUE(capture.HasLineEndingWith("Invalid callback function of TLS private key, failed"));
    EXPECT_FALSE(server.SetTLSCallback(
        [](const std::string &, std::string &, void *&, int &, std::function<void(void *, int)> &) { return true; },
        nullptr));
    EXPECT_TRUE(capture.HasLineEndingWith("Invalid callback function of TLS certification, failed"));

    TcpServer noCallback("svc", "127.0.0.1", ryx::test::FreePort());
    // A null callback passes AddService and is only refused later, at Start.
    noCallback.AddService(Service("/b", nullptr));
    EXPECT_FALSE(noCallback.Start());
    EXPECT_TRUE(capture.HasLineEndingWith("Callback is null for uri </b> for tcp service <svc>, failed"));

    // A host name is refused where an IP literal is expected.
    TcpServer hostName("svc", "localhost", ryx::test::FreePort());
    hostName.AddService(Service("/a", [](std::string, const Ctx &) {}));
    EXPECT_FALSE(hostName.Start());
    EXPECT_TRUE(capture.HasLineEndingWith("IP <localhost> for tcp service <svc> is illegal, failed"));

    // The held socket keeps the port bound and listening, so bind fails.
    ryx::test::HeldPort held;
    TcpServer taken("svc", "127.0.0.1", held.Port());
    taken.AddService(Service("/a", [](std::string, const Ctx &) {}));
    EXPECT_FALSE(taken.Start());
    EXPECT_TRUE(capture.HasLineEndingWith("Failed to bind port <" + std::to_string(held.Port()) + ">"));

    // TLS stayed off through the refused callbacks: plain requests are served.
    uint16_t port = 0;
    auto running = ryx::test::StartServer<TcpServer>(
        [](TcpServer &s) {
            // Both callbacks null, after the refusals above, still leaves the server serving plain
            // requests.
            s.SetTLSCallback(nullptr, nullptr);
            s.AddService(Service("/ok", [](std::string, const Ctx &c) { c->Reply("ok"); }));
        },
        port);
    ASSERT_NE(running, nullptr);
    // The test expects a second Start on a running server to report success.
    EXPECT_TRUE(running->Start());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.Send(Z("/ok")));
    EXPECT_EQ(peer.Receive(3), Z("ok"));
}

TEST(TcpServerShutdownTest, DestructionReturnsIdleAndWithClients)
{
    // Ends the process if any destruction below hangs for 20 s.
    ryx::test::Watchdog watchdog(20, "server destruction");
    for (int clients : {0, 1, 3}) {
        uint16_t port = 0;
        auto server = ryx::test::StartServer<TcpServer>(
            [](TcpServer &s) { s.AddService(Service("/ok", [](std::string, const Ctx &c) { c->Reply("ok"); })); },
            port);
        ASSERT_NE(server, nullptr);
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < clients; ++i) {
            peers.push_back(std::make_unique<RawPeer>());
            ASSERT_TRUE(peers.back()->Connect(port));
            ASSERT_TRUE(peers.back()->Send(Z("/ok")));
            // Each client is served first, so its connection is known to be accepted before the
            // server goes away.
            ASSERT_EQ(peers.back()->Receive(3), Z("ok"));
        }
        // Destroys the server while the peers still hold their connections open.
        server.reset();
        for (auto &peer : peers) {
            EXPECT_TRUE(peer->SeesEof(2000));  // open connections are freed too
        }
    }
}

}  // namespace
