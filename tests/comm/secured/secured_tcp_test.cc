// The secured TCP server (in a peer process) and client: the exchange table
// against the test KDC, the bytes of the exchange on the wire, the admission
// of unauthenticated connections, TLS with the key-store material, and the
// set-up failures of both sides.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/secured/tcp/secured_tcp_client.h"
#include "comm/secured/tcp/secured_tcp_server.h"
#include "node_json.h"
#include "secured_fixture.h"
#include "security/certificate/cert_verify.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"
#include "tcp_test_util.h"

namespace ryx::test {
namespace {

using rpc::SecuredTcpClient;
using rpc::SecuredTcpServer;
using ConstOptions = std::map<std::string, const std::string>;

// The same path the peer program registers its node service under, so a request to it reaches that
// service only where the server admits the connection.
constexpr const char *NODE_PATH = "/ws/v1/ryx/shuffle/statistics/nodes";
// A raw exchange request as a client with authentication switched off sends it: the path, a "?", a
// serialized credential and a closing NUL. The NUL is appended on its own because building a
// std::string from a literal stops at the first NUL.
const std::string OFF_REQUEST = std::string("/AuthAuthen?AAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAFAAAAAA==false") + '\0';
// The exchange replies carry no closing NUL, so raw readers take exactly their size and nothing
// more; each ends in the result word the server wrote into the credential.
const std::string OK_REPLY = "AAAAAQAAAAAAAAAAAAAAAAAAAAAAAAACAAAAAA==ok";
const std::string FALSE_REPLY = "AAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAFAAAAAA==false";
const std::string ERROR_REPLY = "AAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAFAAAAAA==error";

// The client keeps its last error in a static member shared by every SecuredTcpClient, so a case
// must clear it first or it sees the text an earlier client left.
std::string LastError()
{
    return SecuredTcpClient::mLastErrMsg;
}

// Builds the bracketed audit record text that the tests search for. The role field is fixed to
// server because only the peers' audit files are read; Audit("s", "op", "success") gives
// "[s][op][server][success]".
std::string Audit(const std::string &subject, const std::string &operation, const std::string &outcome)
{
    return "[" + subject + "][" + operation + "][server][" + outcome + "]";
}

std::string TcpAudit(const std::string &operation, const std::string &outcome)
{
    return Audit("comm_tcp_server", operation, outcome);
}

// The subject the server audits under once a client's principal is known; for "c@R" it gives
// "comm_tcp_server, clientPrinc:c@R".
std::string PrincipalSubject(const std::string &principal)
{
    return "comm_tcp_server, clientPrinc:" + principal;
}

// Waits (bounded) for count ERROR lines of the peer's log with this text.
bool HasErrorLine(const std::string &log, const std::string &text, size_t count = 1)
{
    // Rereads the whole file on each pass, so lines written since the previous pass are counted.
    // It waits up to 15 seconds because the peer writes asynchronously to the test.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (true) {
        std::ifstream in(log);
        size_t found = 0;
        for (std::string line; std::getline(in, line);) {
            // A line counts once however often the text appears in it, and only when it also
            // carries the "[error]" level tag.
            found += line.find("[error]") != std::string::npos && line.find(text) != std::string::npos ? 1 : 0;
        }
        if (found >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The secured_tcp_peer program, stopped by SIGTERM (a whole run, so leak
// checks report) or killed when the test ends.
class TcpSecuredPeer {
public:
    // SIGKILL covers a test that failed or returned before Stop, so no peer outlives its test.
    // WaitExit reaps the child without looking at its code.
    ~TcpSecuredPeer()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            WaitExit(mPid);
        }
        if (mOut >= 0) {
            close(mOut);
        }
    }
    // True once it serves; false with the failure text in Failure().
    // krb5Config, when given, replaces KRB5_CONFIG for it.
    bool Start(const std::vector<std::string> &args, const std::string &krb5Config = "")
    {
        // Copies this process's environment and drops KRB5_CONFIG entries only when a replacement
        // is given, so the child sees exactly one KRB5_CONFIG either way.
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            if (krb5Config.empty() || std::string(*e).rfind("KRB5_CONFIG=", 0) != 0) {
                env.emplace_back(*e);
            }
        }
        if (!krb5Config.empty()) {
            env.push_back("KRB5_CONFIG=" + krb5Config);
        }
        // The peer's printed READY or INIT-FAILED line comes back through this pipe and is read
        // from fds[0].
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        std::vector<std::string> argv{SECURED_TCP_PEER};
        argv.insert(argv.end(), args.begin(), args.end());
        mPid = SpawnProcess(argv, &env, -1, fds[1]);
        // The parent must drop its copy of the write end; otherwise ReadLine would never see end
        // of file when the child dies and would only stop at its timeout.
        close(fds[1]);
        mOut = fds[0];
        // mOut is already stored at this point, so the destructor still closes the read end when
        // the spawn failed.
        if (mPid <= 0) {
            return false;
        }
        std::string line;
        // Lines other than the two status lines are skipped. The loop gives up on end of file or
        // when a single line takes more than 30 seconds.
        while (ReadLine(line)) {
            if (line.rfind("READY ", 0) == 0) {
                // "READY 40123" gives port 40123.
                mPort = static_cast<uint16_t>(std::stoi(line.substr(6)));
                return true;
            }
            if (line.rfind("INIT-FAILED ", 0) == 0) {
                mFailure = line.substr(12);
                return false;
            }
        }
        return false;
    }
    uint16_t Port() const { return mPort; }
    const std::string &Failure() const { return mFailure; }
    // Ends it with SIGTERM: its exit code.
    int Stop()
    {
        kill(mPid, SIGTERM);
        int code = WaitExit(mPid);
        mPid = -1;
        return code;
    }

private:
    // Bytes read past a newline stay in mBuffer for the next call. The remaining time is
    // recomputed on every pass, so the whole line shares one 30-second budget.
    bool ReadLine(std::string &line)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            size_t newline = mBuffer.find('\n');
            if (newline != std::string::npos) {
                line = mBuffer.substr(0, newline);
                mBuffer.erase(0, newline + 1);
                return true;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{mOut, POLLIN, 0};
            // poll returns 0 on timeout and -1 on error; both end the read as a failure.
            if (left <= 0 || poll(&p, 1, left) != 1) {
                return false;
            }
            char piece[512];
            ssize_t n = read(mOut, piece, sizeof(piece));
            // Zero means the child closed its output, usually because it exited.
            if (n <= 0) {
                return false;
            }
            mBuffer.append(piece, static_cast<size_t>(n));
        }
    }

    // Child pid while running; -1 before Start and after Stop.
    pid_t mPid = -1;
    // Read end of the status pipe, or -1 before Start.
    int mOut = -1;
    // Bytes received but not yet split off as a line.
    std::string mBuffer;
    // Port from the READY line; 0 until Start succeeds.
    uint16_t mPort = 0;
    // Text after "INIT-FAILED ", empty unless the peer reported one.
    std::string mFailure;
};

// Returns Request's code. content is set to "" on any failure or on a null response, so a stale
// value from an earlier call can never match.
int AskNodes(rpc::TcpClient &client, std::string &content)
{
    std::shared_ptr<rpc::TcpClientResponse> response;
    int result = client.Request(MakeRequest(NODE_PATH), response);
    content = result == 0 && response ? response->Content() : "";
    return result;
}

// Replies reach the client with the server's closing NUL, and Content() keeps that NUL.
std::string NodesReply()
{
    return NodesJson() + '\0';
}

// A plain client that takes a reply as whole at a known length (for a
// credential, which has no end mark) or at a NUL.
class PlainClient : public rpc::TcpClient {
public:
    using TcpClient::TcpClient;
    // The length at which a reply counts as whole; zero leaves only the base rule.
    size_t mExpected = 0;

protected:
    bool IsResponseComplete(const std::string &content) const override
    {
        // With mExpected 44, a reply is whole once 44 bytes have arrived, whether or not a NUL is
        // among them. Otherwise the base class decides.
        return (mExpected != 0 && content.size() >= mExpected) || TcpClient::IsResponseComplete(content);
    }
};

class SecuredTcpTest : public ::testing::Test {
protected:
    // Every test builds its own material directory, server log, audit file and Kerberos config, so
    // the tests share no files.
    void SetUp() override
    {
        RYX_REQUIRE_KDC();
        ASSERT_TRUE(mMaterial.Make(true));
        mLog = mMaterial.dir + "/server.log";
        mAudit = mMaterial.dir + "/audit.log";
        // The realm allows 2 s of clock skew for its ticket-expiry tests; on
        // a loaded machine a TLS handshake with its key-store reads can take
        // that long between the client's token and the server's check.
        std::ifstream in(EnvOr("KRB5_CONFIG"));
        std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only the first "clockskew" is changed, from its start to the end of its line: "clockskew
        // = 2" becomes "clockskew = 300". When no newline follows, the oversized count makes
        // replace run to the end of the text.
        size_t skew = config.find("clockskew");
        if (skew != std::string::npos) {
            config.replace(skew, config.find('\n', skew) - skew, "clockskew = 300");
        }
        // Only the peers get this file, through StartServer. The clients in this process keep the
        // environment's config.
        mKrb5Config = WriteFile(mMaterial.dir + "/krb5.conf", config);
    }

    // A server with the material's options (encrypted password, keytab and
    // whitelist) and extra key=value arguments, which replace them.
    bool StartServer(TcpSecuredPeer &peer, bool tls, bool authn, bool authz, const std::vector<std::string> &extra = {},
                     const IssuedCert *cert = nullptr, const std::string &audit = "")
    {
        // The first four arguments are the peer's positional switches; key=value options follow
        // them.
        std::vector<std::string> args{"secured",         tls ? "1" : "0",
                                      authn ? "1" : "0", authz ? "1" : "0",
                                      "--log=" + mLog,   "--audit=" + (audit.empty() ? mAudit : audit)};
        // The material's key=value options come first and extra ones last. The peer keeps the
        // later value of a duplicate key, so "tls.key.pass.path=" in extra replaces the material's
        // path.
        for (const auto &a : mMaterial.ServerArgs(true, cert != nullptr ? *cert : mMaterial.server)) {
            args.push_back(a);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return peer.Start(args, mKrb5Config);
    }

    Options ClientOptions(const std::string &principal = "") const
    {
        // Only the third principal gets its own keytab. Any other principal is paired with the
        // client keytab.
        bool third = principal == mKdc.third.principal;
        return mMaterial.ClientOptions(principal.empty() ? mKdc.client.principal : principal,
                                       mMaterial.dir + (third ? "/third.kt.enc" : "/client.kt.enc"));
    }

    std::unique_ptr<SecuredTcpClient> NewClient(uint16_t port, bool tls, bool authn, const Options &options)
    {
        auto client = std::make_unique<SecuredTcpClient>("127.0.0.1", port, tls, authn);
        // EXPECT rather than ASSERT so a client that failed Initialize is still returned and the
        // case goes on to check its errors.
        EXPECT_TRUE(client->Initialize(ConstOptions(options.begin(), options.end()))) << LastError();
        return client;
    }

    // A plain client; with TLS it checks the chain like the secured one.
    std::unique_ptr<PlainClient> NewPlainClient(uint16_t port, bool tls)
    {
        auto client = std::make_unique<PlainClient>("127.0.0.1", port);
        if (tls) {
            // The paths are copied into the callback, so it does not depend on this frame after
            // the function returns.
            std::string ca = mMaterial.dir + "/ca.pem";
            std::string crl = mMaterial.crl;
            client->SetTLSCallback([ca, crl](const std::string &, std::string &caPath, std::string &crlPath,
                                             std::function<int(void *, const char *)> &verify) {
                caPath = ca;
                crlPath = crl;
                verify = VerifyCertificate1;
                return true;
            });
        }
        // A plain client makes no exchange, so Connect only opens the TCP link, or TLS with this
        // chain check.
        EXPECT_TRUE(client->Connect());
        return client;
    }

    bool ServesAuthenticatedClient(uint16_t port, bool tls)
    {
        // A full authenticated round trip: the exchange at Connect, then a node request whose
        // content must equal the NUL-ended node JSON.
        auto client = NewClient(port, tls, true, ClientOptions());
        std::string content;
        if (client->Connect() && AskNodes(*client, content) == 0 && content == NodesReply()) {
            return true;
        }
        // The failure report then shows what the server logged, because the client's error text
        // alone often does not say why.
        PrintServerErrors();
        return false;
    }

    // What the peer logged at ERROR, for the report of a failed case.
    void PrintServerErrors() const
    {
        std::ifstream in(mLog);
        for (std::string line; std::getline(in, line);) {
            if (line.find("[error]") != std::string::npos) {
                std::fprintf(stderr, "server: %s\n", line.c_str());
            }
        }
    }

    Kdc mKdc;
    SecuredMaterial mMaterial;
    std::string mLog;
    std::string mAudit;
    std::string mKrb5Config;
};

// --- the exchange table, TLS off ---------------------------------------------------------------

TEST_F(SecuredTcpTest, ExchangeTable)
{
    // Three peers, each in its own process on its own port. All of them write the same log and
    // audit files, so counts below cover all three.
    TcpSecuredPeer off;
    TcpSecuredPeer on;
    TcpSecuredPeer authnOnly;
    ASSERT_TRUE(StartServer(off, false, false, false)) << off.Failure();
    ASSERT_TRUE(StartServer(on, false, true, true)) << on.Failure();
    ASSERT_TRUE(StartServer(authnOnly, false, true, false)) << authnOnly.Failure();

    // A token requested for the third principal as the server is one the real server cannot
    // accept, which gives "error" as the authentication result.
    Options refusedToken = ClientOptions();
    refusedToken["auth.kerb.server.principal"] = mKdc.third.principal;
    struct Row {
        const char *name;
        uint16_t port;
        bool clientAuthn;
        Options options;
        bool connects;
        std::string error;
    } rows[] = {
        {"off/off", off.Port(), false, Options{}, true, ""},
        {"client off, server on", on.Port(), false, Options{}, false,
         "Server authentication configure different with Client."},
        {"client on, server off", off.Port(), true, ClientOptions(), false,
         "Authentication result: falseAuthorization result: "},
        {"token refused", on.Port(), true, refusedToken, false, "Authentication result: errorAuthorization result: "},
        {"not allowed", on.Port(), true, ClientOptions(mKdc.third.principal), false,
         "Authentication result: okAuthorization result: error"},
        {"accepted", on.Port(), true, ClientOptions(), true, ""},
        {"accepted, authorization off", authnOnly.Port(), true, ClientOptions(), true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Rows that expect no error would otherwise see the text an earlier row left in the shared
        // static.
        SecuredTcpClient::mLastErrMsg.clear();
        auto client = NewClient(row.port, false, row.clientAuthn, row.options);
        EXPECT_EQ(client->Connect(), row.connects);
        // The server's two results arrive joined in one message, as in "Authentication result:
        // okAuthorization result: error".
        EXPECT_EQ(LastError(), row.error);
        if (row.connects) {
            std::string content;
            EXPECT_EQ(AskNodes(*client, content), 0);
            EXPECT_EQ(content, NodesReply());
        }
        // Only the refused-token row checks the server side inline. No doAuthorication record may
        // exist yet, because a failed authentication must stop before authorization and no earlier
        // row reaches it.
        if (std::string(row.name) == "token refused") {
            EXPECT_TRUE(
                HasErrorLine(mLog, "Server authenticate client " + mKdc.client.principal + " failed. Error info: "));
            EXPECT_TRUE(WaitForLines(
                mAudit, Audit(PrincipalSubject(mKdc.client.principal), "SecuredTcpServer doAuthentication", "false")));
            EXPECT_EQ(CountLines(mAudit, "doAuthorication"), 0u);
        }
    }
    // The "not allowed" row, checked after the loop: the third principal authenticated but is not
    // on the whitelist.
    EXPECT_TRUE(HasErrorLine(mLog, "Server authorize client " + mKdc.third.principal + " failed. Error info: false"));
    EXPECT_TRUE(WaitForLines(mAudit, Audit(PrincipalSubject(mKdc.third.principal), "SecuredTcpServer doAuthorication",
                                           "false, ServerSearch whitelist failed")));
    // Two success records each: authnOnly records a doAuthorication success even with
    // authorization off, as the count shows.
    for (const char *operation : {"SecuredTcpServer doAuthentication", "SecuredTcpServer doAuthorication"}) {
        // The accepted client, once with and once without authorization.
        EXPECT_TRUE(WaitForLines(mAudit, Audit(PrincipalSubject(mKdc.client.principal), operation, "success"), 2))
            << operation;
    }
}

// --- bytes on the wire ----------------------------------------------------------------------------

TEST_F(SecuredTcpTest, ExchangeBytesOnTheWire)
{
    TcpSecuredPeer off;
    TcpSecuredPeer on;
    ASSERT_TRUE(StartServer(off, false, false, false)) << off.Failure();
    ASSERT_TRUE(StartServer(on, false, true, true)) << on.Failure();
    // A credential with nothing after its header, sent to a server with authentication off, which
    // answers false.
    const std::string emptyResult = std::string("/AuthAuthen?AAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==") + '\0';
    struct Case {
        const char *name;
        uint16_t port;
        std::string request;
        std::string reply;
    } cases[] = {
        {"both off", off.Port(), OFF_REQUEST, OK_REPLY},
        {"client off, server on", on.Port(), OFF_REQUEST, FALSE_REPLY},
        {"empty result, server off", off.Port(), emptyResult, FALSE_REPLY},
        {"no body", on.Port(), std::string("/AuthAuthen") + '\0', ERROR_REPLY},
        {"garbage body", on.Port(), std::string("/AuthAuthen?garbage") + '\0', ERROR_REPLY},
        {"header with *", on.Port(), std::string("/AuthAuthen?AAAAAQAAAAAAAAA*AAAAAAAAAAAAAAAAAFAAAAAA==false") + '\0',
         ERROR_REPLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A bare socket, so the exact bytes sent and received are under the test's control.
        RawPeer raw;
        ASSERT_TRUE(raw.Connect(c.port));
        ASSERT_TRUE(raw.Send(c.request));
        EXPECT_EQ(raw.Receive(c.reply.size()), c.reply);
        // The reply ends with no NUL, and nothing more arrives within 300 ms.
        EXPECT_EQ(raw.ReceiveFor(300), "");  // no NUL, nothing else
    }
    // At least three failed deserializations, one for each malformed body sent to the
    // authenticating server.
    EXPECT_TRUE(WaitForLines(mAudit, TcpAudit("SecuredTcpServer doDeserialize", "false"), 3));
    // None of these requests carried a token, so no authentication was attempted.
    EXPECT_EQ(CountLines(mAudit, "doAuthentication"), 0u);

    // A line over the limit closes its connection unanswered; the server goes on.
    RawPeer big;
    ASSERT_TRUE(big.Connect(on.Port()));
    // "/AuthAuthen?" is 12 characters, so the line is exactly 5000 bytes and never gets its NUL.
    ASSERT_TRUE(big.Send("/AuthAuthen?" + std::string(5000 - 12, 'A')));
    EXPECT_TRUE(big.SeesEof(5000));
    RawPeer after;
    // A new connection after the oversized one still gets a full answer, which shows the server
    // kept running.
    ASSERT_TRUE(after.Connect(on.Port()));
    ASSERT_TRUE(after.Send(OFF_REQUEST));
    EXPECT_EQ(after.Receive(FALSE_REPLY.size()), FALSE_REPLY);
}

// A server without the exchange answers "Could not handle the request: /AuthAuthen".
TEST_F(SecuredTcpTest, PlainServerFailsTheExchange)
{
    TcpSecuredPeer plain;
    // The peer in plain mode serves only the node path, with no exchange handler.
    ASSERT_TRUE(plain.Start({"plain", "--log=" + mLog})) << plain.Failure();
    auto off = NewClient(plain.Port(), false, false, {});
    // The switched-off client reports the not-handled answer as a configuration mismatch.
    EXPECT_FALSE(off->Connect());
    EXPECT_EQ(LastError(), "Server authentication configure different with Client.");
    auto on = NewClient(plain.Port(), false, true, ClientOptions());
    EXPECT_FALSE(on->Connect());
    // The authenticating client cannot parse that answer as a credential.
    EXPECT_EQ(LastError(), "RPC deserialize failed, error code:0");
}

// --- admission of unauthenticated connections, TLS off and on -------------------------------------

class SecuredTcpAdmission : public SecuredTcpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecuredTcpAdmission, OnlyAuthenticatedConnectionsAreServed)
{
    const bool tls = GetParam();
    // The refusal text names the requested service path.
    const std::string refused = "Refuse request of service <" + std::string(NODE_PATH) +
                                "> on a connection that has not passed authentication.";
    const std::string refusedAudit =
        TcpAudit("SecuredTcpServer CheckConnectionAuth", "false, connection not authenticated");
    TcpSecuredPeer on;
    TcpSecuredPeer off;
    ASSERT_TRUE(StartServer(on, tls, true, true)) << on.Failure();
    ASSERT_TRUE(StartServer(off, tls, false, false)) << off.Failure();
    std::string content;

    // A plain client skips the exchange altogether, so its node request is refused with -1, logged
    // and audited.
    auto skipper = NewPlainClient(on.Port(), tls);
    EXPECT_EQ(AskNodes(*skipper, content), -1);
    EXPECT_TRUE(HasErrorLine(mLog, refused));
    EXPECT_TRUE(WaitForLines(mAudit, refusedAudit));

    // The third principal fails authorization at Connect. Its request on that same connection is
    // then refused too, which makes the second refused line.
    auto third = NewClient(on.Port(), tls, true, ClientOptions(mKdc.third.principal));
    EXPECT_FALSE(third->Connect());
    EXPECT_EQ(AskNodes(*third, content), -1);
    EXPECT_TRUE(HasErrorLine(mLog, refused, 2));

    auto unknown = NewPlainClient(on.Port(), tls);
    std::shared_ptr<rpc::TcpClientResponse> response;
    // A path no service serves gets the not-handled answer rather than the authentication refusal.
    ASSERT_EQ(unknown->Request(MakeRequest("/nope"), response), 0);
    EXPECT_EQ(response->Content(), std::string("Could not handle the request: /nope") + '\0');

    EXPECT_TRUE(ServesAuthenticatedClient(on.Port(), tls));
    auto plainToOff = NewPlainClient(off.Port(), tls);
    EXPECT_EQ(AskNodes(*plainToOff, content), 0);
    EXPECT_EQ(content, NodesReply());
    // Exactly two refusals, from the skipping client and the third principal. The plain client of
    // the server with authentication off adds none.
    EXPECT_EQ(CountLines(mAudit, "CheckConnectionAuth"), 2u);
}

// A token of the third principal in a record claiming the client principal:
// the whitelist is asked for the principal the token proves.
TEST_P(SecuredTcpAdmission, ClaimedPrincipalIsNotBelieved)
{
    const bool tls = GetParam();
    TcpSecuredPeer on;
    ASSERT_TRUE(StartServer(on, tls, true, true)) << on.Failure();
    // The helper prints "TOKEN " followed by the hex of a token the third principal obtained for
    // the server principal with its own keytab.
    std::string out =
        RunWithInput({KERBEROS_TOKEN, mKdc.third.principal, mKdc.server.principal, mKdc.third.keytabPath}, "");
    ASSERT_EQ(out.rfind("TOKEN ", 0), 0u) << out;
    std::string hex = out.substr(6, out.find('\n') - 6);
    std::string token;
    // Two hex digits make one byte, so "0a" gives 10; a trailing odd digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        token.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // The record claims the client principal while carrying the third principal's token.
    rpc::TransferableCredential claim;
    claim.mClientPrincipal = mKdc.client.principal;
    claim.mClientToken =
        claim.Base64Encode(reinterpret_cast<const unsigned char *>(token.data()), static_cast<unsigned>(token.size()));
    claim.Serialize();
    // The server answers with the same record plus its results: authenticated, yet refused by the
    // whitelist for the proven principal. Serialize refreshes mSerializedData after the fields
    // change.
    rpc::TransferableCredential expected = claim;
    expected.mAuthenticationResult = "ok";
    expected.mAuthorizationResult = "error";
    expected.Serialize();

    auto client = NewPlainClient(on.Port(), tls);
    // The credential reply has no NUL, so the client reads exactly the expected length.
    client->mExpected = expected.mSerializedData.size();
    std::shared_ptr<rpc::TcpClientResponse> response;
    ASSERT_EQ(client->Request(MakeRequest("/AuthAuthen", claim.mSerializedData), response), 0);
    EXPECT_EQ(response->Content(), expected.mSerializedData);
    EXPECT_TRUE(HasErrorLine(mLog, "Server authorize client " + mKdc.third.principal + " failed. Error info: false"));
    EXPECT_TRUE(WaitForLines(mAudit, Audit(PrincipalSubject(mKdc.third.principal), "SecuredTcpServer doAuthorication",
                                           "false, ServerSearch whitelist failed")));
    // No audit record may name the claimed principal at all.
    EXPECT_EQ(CountLines(mAudit, "clientPrinc:" + mKdc.client.principal), 0u);
}

// The cases are named On and Off after the TLS switch.
INSTANTIATE_TEST_SUITE_P(Tls, SecuredTcpAdmission, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

// --- TLS ------------------------------------------------------------------------------------------

TEST_F(SecuredTcpTest, TlsConnectionsLoadTheKeyEachTime)
{
    TcpSecuredPeer peer;
    ASSERT_TRUE(StartServer(peer, true, true, true)) << peer.Failure();
    EXPECT_TRUE(ServesAuthenticatedClient(peer.Port(), true)) << LastError();
    EXPECT_TRUE(ServesAuthenticatedClient(peer.Port(), true)) << LastError();
    // Two records each for two connections, so the certificate and private key are read per
    // connection, not once at start.
    EXPECT_TRUE(WaitForLines(mAudit, TcpAudit("SecuredTcpServer GetCertification", "success"), 2));
    EXPECT_TRUE(WaitForLines(mAudit, TcpAudit("SecuredTcpServer GetPrivateKey", "success"), 2));
    // The peer exits 0 only if its own leak check passes after a whole run.
    EXPECT_EQ(peer.Stop(), 0);  // its leak check, after Kerberos and TLS
}

TEST_F(SecuredTcpTest, UntrustedServerCertificateFailsTheHandshake)
{
    TcpSecuredPeer good;
    TcpSecuredPeer revoked;
    ASSERT_TRUE(StartServer(good, true, true, true)) << good.Failure();
    ASSERT_TRUE(StartServer(revoked, true, true, true, {}, &mMaterial.revoked)) << revoked.Failure();
    Options otherCa = ClientOptions();
    otherCa["tls.ca.cert.path"] = mMaterial.otherCa;
    Options missingCrl = ClientOptions();
    missingCrl["tls.crl.path"] = mMaterial.dir + "/missing.crl";
    struct Case {
        const char *name;
        uint16_t port;
        Options options;
        bool authn;
        int ret;
        std::string error;
    } cases[] = {
        {"second CA", good.Port(), otherCa, true, -105, "RPC request failed, error code:-1"},
        {"second CA, authentication off", good.Port(), otherCa, false, -105, "RPC request failed, error code: -1"},
        {"revoked", revoked.Port(), ClientOptions(), true, -105, "RPC request failed, error code:-1"},
        {"missing CRL", good.Port(), missingCrl, true, -101, "RPC request failed, error code:-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = NewClient(c.port, true, c.authn, c.options);
        // The verify callback prints to standard output, so that output is captured around
        // Connect.
        testing::internal::CaptureStdout();
        bool connected = client->Connect();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(connected);
        EXPECT_EQ(LastError(), c.error);
        EXPECT_NE(printed.find("CertVerify failed! TLSCertVerifyCallback ret : " + std::to_string(c.ret) +
                               ". Please check CA."),
                  std::string::npos)
            << printed;
    }
    // The failed handshakes leave the good server still serving.
    EXPECT_TRUE(ServesAuthenticatedClient(good.Port(), true)) << LastError();
}

TEST_F(SecuredTcpTest, PlainKeyPasswordIsReadForEachConnection)
{
    const std::string pass = mMaterial.dir + "/pass.copy";
    WriteFile(pass, mMaterial.password);
    TcpSecuredPeer peer;
    ASSERT_TRUE(StartServer(peer, true, true, true, {"tls.key.pass.path=" + pass, "tls.key.encrypted=false"}))
        << peer.Failure();
    EXPECT_TRUE(ServesAuthenticatedClient(peer.Port(), true)) << LastError();
    // An empty password file makes the next handshake fail on the server, logged and audited,
    // without restarting the peer.
    WriteFile(pass, "");
    auto client = NewClient(peer.Port(), true, true, ClientOptions());
    EXPECT_FALSE(client->Connect());
    EXPECT_TRUE(HasErrorLine(mLog, "Failed to get TLS private key file path."));
    EXPECT_TRUE(WaitForLines(mAudit, TcpAudit("SecuredTcpServer GetPrivateKey", "false")));
    // Restoring the file lets a new connection through, so the password is read again for each
    // connection.
    WriteFile(pass, mMaterial.password);
    EXPECT_TRUE(ServesAuthenticatedClient(peer.Port(), true)) << LastError();
}

// The peer's leak check runs when it ends: its exit code tells.
TEST_F(SecuredTcpTest, ManyTlsConnectionsLeakNothing)
{
    TcpSecuredPeer peer;
    ASSERT_TRUE(StartServer(peer, true, false, false)) << peer.Failure();
    // Twenty TLS connections without authentication, each made and dropped before the next.
    for (int i = 0; i < 20; ++i) {
        auto client = NewClient(peer.Port(), true, false, ClientOptions());
        std::string content;
        bool served = client->Connect() && AskNodes(*client, content) == 0;
        if (!served) {
            // The first failing connection stops the loop with the server's errors printed.
            PrintServerErrors();
        }
        ASSERT_TRUE(served) << i << ": " << LastError();
    }
    EXPECT_EQ(peer.Stop(), 0);
}

// A fatal alert from the peer (a close_notify is a warning).
void NoteAlert(const SSL *ssl, int where, int alert)
{
    // OpenSSL's info callback passes the alert level in the high byte of alert. Only fatal alerts
    // received from the server set the flag that app data points at.
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (alert >> 8) == SSL3_AL_FATAL) {
        *static_cast<bool *>(SSL_get_app_data(ssl)) = true;
    }
}

// True when the server answers a TLS session whose client presents cert
// with an alert, at the handshake or at the first read after it (TLS 1.3
// servers check the client's certificate after the client finished); a
// session the server keeps, or closes without an alert, is not refused.
bool TlsSessionRefused(uint16_t port, const IssuedCert &cert, const std::string &ca)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A 20-second receive timeout keeps SSL_connect and SSL_read from blocking forever on a server
    // that keeps the session open.
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool alert = false;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = nullptr;
    // Each set-up step must succeed in turn; any failure leaves alert false, so a broken set-up
    // never reads as a refusal.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 && context != nullptr &&
        SSL_CTX_use_certificate_file(context, cert.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, cert.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) == 1 && (ssl = SSL_new(context)) != nullptr &&
        SSL_set_fd(ssl, fd) == 1) {
        SSL_set_app_data(ssl, &alert);
        SSL_set_info_callback(ssl, NoteAlert);
        char byte = 0;
        // Under TLS 1.3 the server's alert can follow the finished handshake, so one byte is read
        // to receive it.
        if (SSL_connect(ssl) == 1) {
            (void)SSL_read(ssl, &byte, 1);
        }
    }
    // Both free functions accept null, so this clean-up runs whichever step failed.
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return alert;
}

// With the cluster's CA configured, a client without a certificate is
// served, and one presenting a certificate from elsewhere is refused.
TEST_F(SecuredTcpTest, PresentedClientCertificatesAreCheckedAgainstTheCa)
{
    TcpSecuredPeer peer;
    const std::string ca = mMaterial.dir + "/ca.pem";
    // TLS on with both authentication and authorization off, so only the certificate check can
    // refuse a session.
    ASSERT_TRUE(StartServer(peer, true, false, false, {"tls.ca.cert.path=" + ca})) << peer.Failure();
    // A certificate from outside the configured CA is refused, and so is a self-signed one.
    EXPECT_TRUE(TlsSessionRefused(peer.Port(), mMaterial.outsider, ca));
    EXPECT_TRUE(TlsSessionRefused(peer.Port(), mMaterial.selfSigned, ca));
    auto client = NewClient(peer.Port(), true, false, ClientOptions());
    std::string content;
    EXPECT_TRUE(client->Connect() && AskNodes(*client, content) == 0 && content == NodesReply()) << LastError();
}

// --- set-up failures ------------------------------------------------------------------------------

TEST_F(SecuredTcpTest, ServerSetUpFailures)
{
    const std::string empty = WriteFile(mMaterial.dir + "/empty", "");
    // HeldPort keeps a port bound. A peer given it with --port tries that port once and fails to
    // start.
    HeldPort held;
    const std::string init = "SecuredTcpServer Initialize ";
    const std::string initAuthn = "SecuredTcpServer InitAuthentication";
    const std::string initAuthz = "SecuredTcpServer InitAuthorization";
    struct Case {
        const char *name;
        bool tls;
        std::vector<std::string> extra;
        std::string error;  // "" when it serves
        std::vector<std::string> records;
    } cases[] = {
        {"no key password",
         true,
         {"tls.key.pass.path="},
         "Failed to read TLSKeyPass from config file.",
         {TcpAudit(init, "false, initial SecuredInfoRepo failed")}},
        {"authentication type",
         false,
         {"auth.type=Kerberos"},
         "Server get authentication type Kerberos failed.",
         {TcpAudit(initAuthn, "false, GetAuthentication handle failed"),
          TcpAudit(initAuthn + " ", "false, InitAuthentication failed")}},
        {"empty keytab",
         false,
         {"auth.kerb.keytab=" + empty, "auth.kerb.keytab.encrypted=false"},
         "Server get KerberosKeytab failed.",
         {TcpAudit(initAuthn, "false, GetKerberosKeytab failed"),
          TcpAudit(initAuthn + " ", "false, InitAuthentication failed")}},
        {"empty whitelist",
         false,
         {"author.file.path=" + empty, "author.file.encrypted=false"},
         "Server init authorization failed. document parse has error",
         {TcpAudit(initAuthz, "false, InitAuthorization failed"),
          TcpAudit(initAuthz + " ", "false, InitAuthorization failed")}},
        {"port held",
         false,
         {"--port=" + std::to_string(held.Port())},
         "Failed to start server",
         {TcpAudit(init, "success"), TcpAudit("SecuredTcpServer Start", "false, start failed")}},
        {"good",
         false,
         {},
         "",
         {TcpAudit(initAuthn, "success, InitAuthentication success"),
          TcpAudit(initAuthz, "success, InitAuthorization success"), TcpAudit(init, "success"),
          TcpAudit("SecuredTcpServer Start", "success, start success")}},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A separate audit file for each case, so one case's records cannot satisfy another's.
        const std::string audit = mMaterial.dir + "/audit-" + std::to_string(index++) + ".log";
        TcpSecuredPeer peer;
        // StartServer succeeds exactly when no failure text is expected.
        EXPECT_EQ(StartServer(peer, c.tls, true, true, c.extra, nullptr, audit), c.error.empty());
        EXPECT_EQ(peer.Failure(), c.error);
        for (const std::string &record : c.records) {
            EXPECT_TRUE(WaitForLines(audit, record)) << record;
        }
    }
}

TEST_F(SecuredTcpTest, ClientSetUpFailures)
{
    const std::string empty = WriteFile(mMaterial.dir + "/empty", "");
    Options wrongType = ClientOptions();
    wrongType["auth.type"] = "Kerberos";
    Options emptyKeytab = ClientOptions();
    emptyKeytab["auth.kerb.keytab"] = empty;
    emptyKeytab["auth.kerb.keytab.encrypted"] = "false";
    Options otherKeytab = ClientOptions();
    otherKeytab["auth.kerb.keytab"] = mKdc.server.keytabPath;
    otherKeytab["auth.kerb.keytab.encrypted"] = "false";
    struct Case {
        const char *name;
        Options options;
        std::string error;
    } cases[] = {
        {"authentication type", wrongType, "Client get authentication type Kerberos failed."},
        {"empty keytab", emptyKeytab,
         "Failed to get kerberos keytab, keytab length 0 is invalid, which should be positive"},
        {"keytab without the principal", otherKeytab, "Client init authentication failed. Error info: GetEntry Failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Port 1 is never contacted here, since only Initialize is checked.
        SecuredTcpClient client("127.0.0.1", 1, false, true);
        EXPECT_FALSE(client.Initialize(ConstOptions(c.options.begin(), c.options.end())));
        EXPECT_EQ(LastError(), c.error);
    }
    // With authentication off and no options, Initialize succeeds. Connect then fails because
    // nothing listens on the free port.
    SecuredTcpClient nobody("127.0.0.1", FreePort(), false, false);
    ASSERT_TRUE(nobody.Initialize({}));
    EXPECT_FALSE(nobody.Connect());
    EXPECT_EQ(LastError(), "RPC request failed, error code: -1");
}

// --- without the KDC ------------------------------------------------------------------------------

TEST(SecuredTcpServerAlone, AuthorizationNeedsAuthentication)
{
    AuditCapture audit;
    ASSERT_TRUE(audit.Opened());
    LogCapture log;
    // TLS and authentication are off while authorization is on, a combination Initialize refuses.
    SecuredTcpServer server("shuffle_tcp_service", "127.0.0.1", FreePort(), false, false, true);
    EXPECT_FALSE(server.Initialize({{"author.type", "whitelist"}}));
    const std::string text = "Server init authorization failed for authentication is switched off.";
    EXPECT_EQ(SecuredTcpServer::mLastErrMsg, text);
    EXPECT_TRUE(log.HasLineEndingWith(text));
    EXPECT_EQ(audit.Count(TcpAudit("SecuredTcpServer InitAuthorization", "false, authentication is switched off")), 1u);
}

// Callers that skip or ignore Initialize get a failure, not a crash.
TEST(SecuredTcpServerAlone, UseWithoutInitializeFails)
{
    SecuredTcpServer server("shuffle_tcp_service", "127.0.0.1", FreePort(), true, false, false);
    // A TLS server that was never initialized cannot start, even with a service added.
    server.AddService(std::make_shared<rpc::TcpService>(NODE_PATH, [](std::string, const auto &) {}));
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(SecuredTcpServer::mLastErrMsg, "Failed to start server");
    // Clients that were never initialized fail at Connect with or without authentication.
    for (bool authn : {false, true}) {
        SecuredTcpClient client("127.0.0.1", FreePort(), false, authn);
        EXPECT_FALSE(client.Connect());
        EXPECT_EQ(LastError(), "Failed to connect secure tpc server");
    }
    // An Initialize that failed on its type leaves the client unable to connect.
    SecuredTcpClient wrongType("127.0.0.1", FreePort(), false, true);
    EXPECT_FALSE(wrongType.Initialize({{"auth.type", "none"},
                                       {"auth.kerb.client.principal", "c"},
                                       {"auth.kerb.server.principal", "s"},
                                       {"auth.kerb.keytab", "/nonexistent"}}));
    EXPECT_FALSE(wrongType.Connect());
}

TEST(SecuredTcpServerAlone, DestroyWithAClientConnectedReturns)
{
    std::unique_ptr<SecuredTcpServer> server;
    uint16_t port = 0;
    // Up to five free ports are tried; a failed Start drops that server and tries a new port.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        port = FreePort();
        server = std::make_unique<SecuredTcpServer>("shuffle_tcp_service", "127.0.0.1", port, false, false, false);
        ASSERT_TRUE(server->Initialize({}));
        if (!server->Start()) {
            server.reset();
        }
    }
    ASSERT_TRUE(server);
    RawPeer raw;
    ASSERT_TRUE(raw.Connect(port));
    ASSERT_TRUE(raw.Send(OFF_REQUEST));
    ASSERT_EQ(raw.Receive(OK_REPLY.size()), OK_REPLY);
    // A request with no closing NUL leaves the connection waiting mid-read when the server is
    // destroyed.
    ASSERT_TRUE(raw.Send("/AuthAuthen?AAAA"));  // a request half sent
    // The watchdog bounds the destruction to 10 seconds, so a hang fails the test instead of
    // blocking it.
    Watchdog watchdog(10, "destroying a running secured server");
    server.reset();
    // Destroying the server closes the open connection, which the raw peer sees as end of file.
    EXPECT_TRUE(raw.SeesEof(5000));
}

}  // namespace
}  // namespace ryx::test
