// The TCP request client: against a server in another process, against a
// raw socket peer where bytes on the wire matter, and its failures.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "comm/tcp/tcp_client.h"
#include "node_json.h"
#include "server_fixture.h"
#include "support/temp_dir.h"
#include "tcp_test_util.h"

using ryx::rpc::TcpClient;
using ryx::rpc::TcpClientRequest;
using ryx::rpc::TcpClientResponse;
using ryx::test::MakeRequest;
using ryx::test::RawPeer;
using ryx::test::TcpPeer;

namespace {

// Tests the TCP request client in four setups. It runs against a server in a separate peer
// process, and against a raw socket peer on a held loopback port where the exact bytes on the wire
// are checked. It also runs a derived client against an in-process server, and failure cases whose
// printed messages are captured from stdout. Replies here end with one NUL, which Z appends so
// expectations match byte for byte: Z("ok") is the three bytes o, k, NUL. RunAgainstRawServer puts
// the client on its own thread while the test thread plays the server, and joins before results
// are read.
std::string Z(const std::string &text)
{
    return text + '\0';
}

std::string ReadFile(const std::string &path)
{
    // A file that is missing or not yet written gives an empty or partial string, which the
    // polling loop below treats as not logged yet.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TcpClientTest, TalksToServerInAnotherProcess)
{
    ryx::test::TempDir dir;
    const std::string log = dir / "peer.log";
    TcpPeer peer(log);
    ASSERT_NE(peer.Port(), 0);

    TcpClient client("127.0.0.1", peer.Port());
    ASSERT_TRUE(client.Connect());
    std::shared_ptr<TcpClientResponse> nodes;
    // One connection carries all three requests in turn.
    ASSERT_EQ(client.Request(MakeRequest("/ws/v1/ryx/shuffle/statistics/nodes"), nodes), 0);
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->Content(), Z(ryx::test::NodesJson()));  // whole, across many reads

    std::shared_ptr<TcpClientResponse> auth;
    ASSERT_EQ(client.Request(MakeRequest("/AuthAuthen", "abc"), auth), 0);
    EXPECT_EQ(auth->Content(), Z("AuthAuthen|abc"));
    std::shared_ptr<TcpClientResponse> nope;
    ASSERT_EQ(client.Request(MakeRequest("/nope"), nope), 0);
    EXPECT_EQ(nope->Content(), Z("Could not handle the request: /nope"));
    // All three requests hand back the same response object, so each content is checked before the
    // next request replaces it.
    EXPECT_EQ(nodes.get(), auth.get());
    EXPECT_EQ(auth.get(), nope.get());
    client.Close();

    std::string logged;
    // The peer writes its log on its own schedule, so this polls up to 100 times at 20 ms, about 2
    // s, until the last request, /nope, shows up.
    for (int i = 0; i < 100 && logged.find("/nope") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        logged = ReadFile(log);
    }
    EXPECT_NE(logged.find("Rest service <shuffle_tcp_service> started at <127.0.0.1:" + std::to_string(peer.Port()) +
                          "> with options <allowed methods: options, get, post, put, delete; request handling "
                          "timeout: 5 seconds; max Data size: 4096 bytes>"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[info]"), std::string::npos);
    // The search starts at the first [info] tag, so the message must come after it.
    EXPECT_NE(logged.find("] Could not handle the request: /nope", logged.find("[info]")), std::string::npos);
}

// Runs one client request against a raw peer that plays the server.
struct RawExchange {
    // -2 means Request never ran, for example when Connect failed, and stays apart from the
    // client's own 0 and -1.
    int result = -2;
    std::string content;
    std::string printed;
};

template <typename ServerSide>
RawExchange RunAgainstRawServer(const std::shared_ptr<TcpClientRequest> &request, ServerSide serverSide)
{
    ryx::test::HeldPort listener;
    RawExchange exchange;
    // Capture starts before the client thread exists, so everything it prints lands in printed.
    testing::internal::CaptureStdout();
    std::thread clientThread([&]() {
        TcpClient client("127.0.0.1", listener.Port());
        if (!client.Connect()) {
            return;
        }
        std::shared_ptr<TcpClientResponse> out;
        exchange.result = client.Request(request, out);
        if (out != nullptr) {
            exchange.content = out->Content();
        }
    });
    {
        // Accept blocks until the client thread connects; the scope closes before join so a client
        // still waiting for its end mark sees the hang-up instead of blocking join.
        RawPeer server(listener.Accept());
        serverSide(server);
    }  // the server side hangs up
    clientThread.join();
    exchange.printed = testing::internal::GetCapturedStdout();
    return exchange;
}

TEST(TcpClientWireTest, SendsNameAndBodyThenOneNul)
{
    // Each case pairs a body with the exact bytes expected: an empty body sends only the name,
    // otherwise name, '?' and body, e.g. "/AuthAuthen?abc" plus NUL is 16 bytes.
    for (const auto &c : {std::make_pair(std::string(""), Z("/AuthAuthen")),
                          std::make_pair(std::string("abc"), Z("/AuthAuthen?abc"))}) {
        std::string seen;
        auto exchange = RunAgainstRawServer(MakeRequest("/AuthAuthen", c.first), [&](RawPeer &server) {
            // Reading exactly the expected length before replying keeps the client waiting on its
            // reply meanwhile.
            seen = server.Receive(c.second.size());
            server.Send(Z("ok"));
        });
        EXPECT_EQ(seen, c.second);
        EXPECT_EQ(exchange.result, 0);
        EXPECT_EQ(exchange.content, Z("ok"));
    }
}

TEST(TcpClientWireTest, WaitsForTheWholeReply)
{
    auto exchange = RunAgainstRawServer(MakeRequest("/x"), [](RawPeer &server) {
        // Three bytes are "/x" and its NUL.
        server.Receive(3);
        server.Send("first half, ");
        // The pause makes the halves arrive in separate reads, so the client must keep reading
        // until the NUL.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.Send(Z("second half"));
    });
    EXPECT_EQ(exchange.result, 0);
    EXPECT_EQ(exchange.content, Z("first half, second half"));
}

TEST(TcpClientWireTest, ServerHangingUpIsAFailure)
{
    auto exchange = RunAgainstRawServer(MakeRequest("/x"), [](RawPeer &server) {
        server.Receive(3);
        server.Send("half a rep");  // no end mark, then gone
    });
    // A reply cut off before its NUL gives -1 and this printed message.
    EXPECT_EQ(exchange.result, -1);
    EXPECT_NE(exchange.printed.find("No complete response from server, failed"), std::string::npos);

    // A reply to an earlier request never stands in for a missing one.
    testing::internal::CaptureStdout();
    ryx::test::HeldPort listener;
    int second = -2;
    std::string content;
    std::thread clientThread([&]() {
        TcpClient client("127.0.0.1", listener.Port());
        ASSERT_TRUE(client.Connect());
        std::shared_ptr<TcpClientResponse> out;
        ASSERT_EQ(client.Request(MakeRequest("/a"), out), 0);
        // The failed request reuses out, and the test expects its content to be empty afterwards,
        // not the earlier "first".
        second = client.Request(MakeRequest("/b"), out);
        content = out->Content();
    });
    RawPeer server(listener.Accept());
    server.Receive(3);
    server.Send(Z("first"));
    server.Receive(3);
    // Closing the raw socket after reading "/b" and its NUL hangs up without sending any reply.
    close(server.Fd());
    clientThread.join();
    EXPECT_EQ(second, -1);
    EXPECT_EQ(content, "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("No complete response from server, failed"),
              std::string::npos);
}

// Replies of data with a length have no end mark: a derived client says
// when its reply is whole.
class FixedLengthClient : public TcpClient {
public:
    using TcpClient::TcpClient;

protected:
    // Reply("abcdef", 3) sends only "abc" with no NUL, so this length rule is what lets a read
    // end.
    bool IsResponseComplete(const std::string &content) const override { return content.size() >= 3; }
};

TEST(TcpClientWireTest, DerivedClientJudgesRawReplies)
{
    uint16_t port = 0;
    auto server = ryx::test::StartServer<ryx::rpc::TcpServer>(
        [](ryx::rpc::TcpServer &s) {
            s.AddService(ryx::test::Service(
                "/raw", [](std::string, const std::shared_ptr<ryx::rpc::TcpContext> &c) { c->Reply("abcdef", 3); }));
        },
        port);
    ASSERT_NE(server, nullptr);
    FixedLengthClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Connect());
    std::shared_ptr<TcpClientResponse> out;
    // Two rounds on one connection expect "abc" each time, not "abcabc", so each reply is read
    // fresh.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(client.Request(MakeRequest("/raw"), out), 0);
        EXPECT_EQ(out->Content(), "abc");
    }
}

TEST(TcpClientFailureTest, PrintsItsFailures)
{
    testing::internal::CaptureStdout();
    // A host name instead of a numeric address makes Connect fail and print the invalid address
    // message.
    TcpClient hostName("localhost", 1234);
    EXPECT_FALSE(hostName.Connect());
    // This client never connects, so Request returns -1 and SetTLSCallback with nullptr returns
    // false, each printing its message.
    TcpClient idle("127.0.0.1", 1234);
    std::shared_ptr<TcpClientResponse> out;
    EXPECT_EQ(idle.Request(MakeRequest("/a"), out), -1);
    EXPECT_FALSE(idle.SetTLSCallback(nullptr));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[ERROR][TCP Client][tcp_client.cc]["), std::string::npos) << printed;
    EXPECT_NE(printed.find("]Sever IP address is invalid, failed\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("]tcp client request or mbuffer or eventBase is nullptr, failed\n"), std::string::npos);
    EXPECT_NE(printed.find("]SetTLSCallback nullptr, please check callback.\n"), std::string::npos);
}

TEST(TcpClientFailureTest, NothingListeningTimesOut)
{
    ryx::test::Watchdog watchdog(20, "client time-out");
    // Nothing listens on this port, yet Connect still returns true; the failure only surfaces in
    // Request, after at least 1.5 s, as a connect time-out.
    uint16_t closedPort = ryx::test::FreePort();
    testing::internal::CaptureStdout();
    std::thread fresh([&]() {
        TcpClient client("127.0.0.1", closedPort);
        ASSERT_TRUE(client.Connect());
        std::shared_ptr<TcpClientResponse> out;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Request(MakeRequest("/a"), out), -1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    });
    fresh.join();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("]Connected to server timeout, failed\n"), std::string::npos) << printed;
}

TEST(TcpClientFailureTest, LaterConnectionToClosedPortFailsOnSameThread)
{
    ryx::test::HeldPort listener;
    std::thread serverThread([&]() {
        RawPeer server(listener.Accept());
        server.Receive(3);
        server.Send(Z("ok"));
        // The server thread ends only once it sees the client close, which the second Connect
        // below causes.
        server.SeesEof(3000);
    });
    testing::internal::CaptureStdout();
    TcpClient client("127.0.0.1", listener.Port());
    ASSERT_TRUE(client.Connect());
    std::shared_ptr<TcpClientResponse> out;
    EXPECT_EQ(client.Request(MakeRequest("/a"), out), 0);
    ASSERT_TRUE(client.Connect());  // closes the connection it holds first
    serverThread.join();

    // A fresh client on this same thread, to a port nobody listens on, must still report the
    // time-out.
    TcpClient refused("127.0.0.1", ryx::test::FreePort());
    ASSERT_TRUE(refused.Connect());
    EXPECT_EQ(refused.Request(MakeRequest("/a"), out), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("]Connected to server timeout, failed\n"), std::string::npos) << printed;
}

TEST(PlainwireVersionTest, PrintsTheRecordOfTheLibrary)
{
    // The library path comes from the RYX_PLAINWIRE_LIB macro; RTLD_LOCAL keeps its symbols out of
    // the global symbol scope.
    void *library = dlopen(RYX_PLAINWIRE_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto version = reinterpret_cast<int (*)()>(dlsym(library, "PlainwireVersion"));
    ASSERT_NE(version, nullptr);
    testing::internal::CaptureStdout();
    int printed = version();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Component Name: Pellmar-ryx-bigdata-spark\nComponent version: 2.0.0\nComponent AppendInfo: _"),
              std::string::npos)
        << out;
    size_t last = out.find("SoftWare Name: plainwire\nSoftWare Build Id: ");
    ASSERT_NE(last, std::string::npos) << out;
    // From the Build Id label to the end of output; its length must equal that of a 7-character id
    // and a newline, 19 + 7 + 1 = 27 bytes.
    std::string lastLine = out.substr(out.find("SoftWare Build Id: "));
    EXPECT_EQ(lastLine.size(), std::string("SoftWare Build Id: 0123456\n").size());
    // The function returns the length of that last printed line.
    EXPECT_EQ(printed, static_cast<int>(lastLine.size()));
    dlclose(library);
}

}  // namespace
