// The server and client over TLS 1.3 with a throw-away PKI: key passwords
// fetched and erased per connection, certificates replaced on disk, failed
// set-ups that end only their connection, the cipher policy as seen by
// openssl s_client, and the client's certificate checks.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "comm/tcp/tcp_client.h"
#include "comm/tcp/tcp_server.h"
#include "server_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "tcp_test_util.h"

using ryx::rpc::TcpClient;
using ryx::rpc::TcpClientRequest;
using ryx::rpc::TcpClientResponse;
using ryx::rpc::TcpContext;
using ryx::rpc::TcpServer;

namespace {

// Every issued key is encrypted with this password; mPasswordText starts as this value, and tests
// replace it to break or shorten the password.
constexpr const char *PASSWORD = "key-password-1";

// The tests expect each reply's Content() to end with one NUL byte, so expected texts get one
// appended: Z("AuthAuthen|abc") is 15 characters.
std::string Z(const std::string &text)
{
    return text + '\0';
}

// Reads the subject common name into a zeroed 256-byte buffer, so a longer name comes back
// truncated.
std::string CommonName(X509 *cert)
{
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
    return name;
}

// Issues two server certificates from the test CA and copies the first to live.pem and live.key,
// which the server callbacks read again for every connection. The server's callbacks run on its
// loop thread, so the state they read and the tests change is guarded by mMutex.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mPki.Ok());
        mFirst = mPki.Issue("server", "server-one", PASSWORD);
        mSecond = mPki.Issue("second", "server-two", PASSWORD);
        ASSERT_TRUE(mFirst.ok && mSecond.ok);
        mLiveCert = mDir / "live.pem";
        mLiveKey = mDir / "live.key";
        // The tests overwrite only these copies, so mFirst and mSecond stay intact.
        std::filesystem::copy_file(mFirst.cert, mLiveCert);
        std::filesystem::copy_file(mFirst.key, mLiveKey);
        mServer = ryx::test::StartServer<TcpServer>(
            [this](TcpServer &server) {
                // The key callback picks mKeyPath if one is set, else the live key, and writes
                // mPasswordText then mPasswordTail into mPassword. The length it reports leaves
                // out the tail: with the tail "-tail", the buffer holds 19 characters but the
                // length is 14.
                ASSERT_TRUE(server.SetTLSCallback(
                    [this](const std::string &kind, std::string &keyPath, void *&password, int &length,
                           std::function<void(void *, int)> &eraser) {
                        std::lock_guard<std::mutex> lock(mMutex);
                        ++mKeyCalls;
                        keyPath = mKeyPath.empty() ? mLiveKey : mKeyPath;
                        snprintf(mPassword, sizeof(mPassword), "%s%s", mPasswordText.c_str(), mPasswordTail.c_str());
                        password = mPassword;
                        length = static_cast<int>(strlen(mPassword) - mPasswordTail.size());
                        // The eraser counts its calls and zeroes the given size, so mErased shows
                        // one erase per fetch, and PasswordBufferZero can check the buffer
                        // afterwards.
                        eraser = [this](void *buffer, int size) {
                            ++mErased;
                            memset(buffer, 0, static_cast<size_t>(size));
                        };
                        // Any kind other than "key" is refused.
                        return kind == "key";
                    },
                    [this](const std::string &kind, std::string &certPath) {
                        std::lock_guard<std::mutex> lock(mMutex);
                        ++mCertCalls;
                        certPath = mLiveCert;
                        // Setting mCertFails makes the certificate step fail even though a path
                        // was written.
                        return kind == "cert" && !mCertFails;
                    }));
                server.AddService(
                    ryx::test::Service("/AuthAuthen", [](std::string path, const std::shared_ptr<TcpContext> &c) {
                        // The expected replies show the path arriving without its leading slash,
                        // and with an empty body the body text is the whole path.
                        c->Reply(path + "|" + c->GetBodyData());
                    }));
            },
            mPort);
        ASSERT_NE(mServer, nullptr);
    }
    // The server is destroyed here, while the mutex, buffer and counters its callbacks capture
    // still exist.
    void TearDown() override { mServer.reset(); }

    // A client that trusts the test CA through X509_verify_cert.
    std::unique_ptr<TcpClient> MakeClient(int forced = 0)
    {
        auto client = std::make_unique<TcpClient>("127.0.0.1", mPort);
        std::string ca = mPki.CaCert();
        EXPECT_TRUE(client->SetTLSCallback([this, ca, forced](const std::string &kind, std::string &caPath,
                                                              std::string &crlPath,
                                                              std::function<int(void *, const char *)> &verify) {
            caPath = ca;
            crlPath = "";
            verify = [this, forced](void *storeContext, const char *) {
                auto *store = static_cast<X509_STORE_CTX *>(storeContext);
                mPresented = CommonName(X509_STORE_CTX_get0_cert(store));
                if (forced != 0) {
                    return forced;
                }
                return X509_verify_cert(store) == 1 ? 0 : -1;
            };
            // The client's callback succeeds only for the kind "tcpClient".
            return kind == "tcpClient";
        }));
        return client;
    }

    // Returns the result of Request, 0 on success and -1 in the failure tests; content is empty
    // when no response object came back.
    int Ask(TcpClient &client, const std::string &body, std::string &content)
    {
        auto request = std::make_shared<TcpClientRequest>();
        request->Name("/AuthAuthen");
        request->Body(body);
        std::shared_ptr<TcpClientResponse> out;
        int result = client.Request(request, out);
        content = out != nullptr ? out->Content() : "";
        return result;
    }

    // Checks all 64 bytes, including any tail bytes beyond the length the eraser was given.
    bool PasswordBufferZero()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (char c : mPassword) {
            if (c != 0) {
                return false;
            }
        }
        return true;
    }

    void WaitForLine(const std::string &line)
    {
        // Polls at most 300 times, 10 ms apart, about 3 s in all, and returns without failing, so
        // callers check the line themselves.
        for (int i = 0; i < 300 && !mCapture.HasLineEndingWith(line); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ryx::test::LogCapture mCapture{0, true};
    ryx::test::TempDir mDir;
    // Needs mDir to be declared above it, since it is built from mDir.Path().
    ryx::test::TestPki mPki{mDir.Path()};
    ryx::test::IssuedCert mFirst;
    ryx::test::IssuedCert mSecond;
    std::string mLiveCert;
    std::string mLiveKey;

    std::mutex mMutex;  // the callbacks run on the loop thread
    char mPassword[64] = {};
    std::string mPasswordText = PASSWORD;
    std::string mPasswordTail;  // in the buffer right after the password, not counted in its length
    std::string mKeyPath;
    bool mCertFails = false;
    std::atomic<int> mKeyCalls{0};
    std::atomic<int> mCertCalls{0};
    std::atomic<int> mErased{0};
    std::string mPresented;  // the client runs its verify function on this thread

    uint16_t mPort = 0;
    std::unique_ptr<TcpServer> mServer;
};

// Each of the two rounds is a new connection, so after round n the key callback and the eraser
// must each have run n times. Waiting for the EOF line makes sure the server has handled the close
// before the counts are read.
TEST_F(TlsTest, ServesAndErasesThePasswordOfEveryConnection)
{
    for (int round = 1; round <= 2; ++round) {
        auto client = MakeClient();
        ASSERT_TRUE(client->Connect());
        std::string content;
        ASSERT_EQ(Ask(*client, "abc", content), 0);
        EXPECT_EQ(content, Z("AuthAuthen|abc"));
        ASSERT_EQ(Ask(*client, "", content), 0);
        EXPECT_EQ(content, Z("AuthAuthen|/AuthAuthen"));  // no "?": the body is the whole text
        EXPECT_EQ(mPresented, "server-one");
        client->Close();
        WaitForLine("BEV_EVENT_EOF, Connection closed.");
        EXPECT_TRUE(mCapture.HasLineEndingWith("BEV_EVENT_EOF, Connection closed."));
        EXPECT_FALSE(mCapture.HasLineEndingWith("BEV_EVENT_ERROR, Connection closed."));
        EXPECT_EQ(mKeyCalls.load(), round);
        EXPECT_EQ(mErased.load(), round);
    }
    EXPECT_TRUE(PasswordBufferZero());
}

TEST_F(TlsTest, OnlyTls13WithTheOneCipherSuite)
{
    struct Case {
        std::string options;
        bool handshakes;
    };
    // TLS 1.2 is refused, and so is TLS 1.3 offering only TLS_AES_128_GCM_SHA256; a plain TLS 1.3
    // offer must end up with TLS_AES_256_GCM_SHA384.
    const std::vector<Case> cases = {
        {"-tls1_2", false},
        {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", false},
        {"-tls1_3", true},
    };
    for (const auto &c : cases) {
        // stderr is merged into the pipe, and the timeout bounds a hung handshake; with stdin at
        // /dev/null, s_client ends after the handshake.
        std::string command = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(mPort) + " " +
                              c.options + " </dev/null 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, n);
        }
        // The status from pclose is nonzero when s_client or timeout fails, which marks a refused
        // handshake.
        int status = pclose(pipe);
        if (c.handshakes) {
            EXPECT_EQ(status, 0) << out;
            EXPECT_NE(out.find("Cipher is TLS_AES_256_GCM_SHA384"), std::string::npos) << out;
            EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
        } else {
            EXPECT_NE(status, 0) << c.options << "\n" << out;
            EXPECT_EQ(out.find("Cipher is TLS_"), std::string::npos) << out;
        }
    }
}

TEST_F(TlsTest, NextConnectionPresentsReplacedCertificate)
{
    std::string content;
    auto first = MakeClient();
    ASSERT_TRUE(first->Connect());
    ASSERT_EQ(Ask(*first, "1", content), 0);
    EXPECT_EQ(mPresented, "server-one");

    // The second key is encrypted with the same password, so only the files change; the next
    // connection's set-up reads them again.
    std::filesystem::copy_file(mSecond.cert, mLiveCert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(mSecond.key, mLiveKey, std::filesystem::copy_options::overwrite_existing);
    auto second = MakeClient();
    ASSERT_TRUE(second->Connect());
    ASSERT_EQ(Ask(*second, "2", content), 0);
    EXPECT_EQ(mPresented, "server-two");
    // The first connection keeps its own context.
    ASSERT_EQ(Ask(*first, "3", content), 0);
    EXPECT_EQ(content, Z("AuthAuthen|3"));
}

// Each case breaks one set-up step under mMutex and expects the request to fail with -1 and the
// matching log line. A failed certificate step happens before any password is fetched; the other
// two cases fetch one. After each case the settings are restored, and a new connection must be
// served, which shows the server survived.
TEST_F(TlsTest, FailedSetUpEndsOnlyItsConnection)
{
    struct Case {
        std::function<void()> breakIt;
        std::string logged;
        bool fetched;  // whether the password was handed out
    };
    const std::string missingKey = mDir / "missing.key";
    const std::vector<Case> cases = {
        {[this]() { mCertFails = true; }, "Get certificate path failed", false},
        {[this, missingKey]() { mKeyPath = missingKey; }, "TCPServer get invalid key path.", true},
        {[this]() { mPasswordText = "wrong-password"; },
         "Use private key file failed:" + std::filesystem::canonical(mLiveKey).string(), true},
    };
    // Stdout is captured for the client's timeout message checked at the end.
    testing::internal::CaptureStdout();
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            c.breakIt();
        }
        // Counting from this snapshot makes the fetch check apply to this case alone.
        int keyCalls = mKeyCalls.load();
        auto client = MakeClient();
        ASSERT_TRUE(client->Connect());
        std::string content;
        EXPECT_EQ(Ask(*client, "x", content), -1) << c.logged;
        EXPECT_TRUE(mCapture.HasLineEndingWith(c.logged)) << c.logged;
        EXPECT_EQ(mKeyCalls.load() - keyCalls, c.fetched ? 1 : 0);
        // Every password handed out, including those for failed set-ups, must have been erased.
        EXPECT_EQ(mErased.load(), mKeyCalls.load());
        EXPECT_TRUE(PasswordBufferZero());
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCertFails = false;
            mKeyPath.clear();
            mPasswordText = PASSWORD;
        }
        auto good = MakeClient();
        ASSERT_TRUE(good->Connect());
        EXPECT_EQ(Ask(*good, "y", content), 0);
        EXPECT_EQ(content, Z("AuthAuthen|y"));
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("]Connected to server timeout, failed\n"), std::string::npos) << printed;
}

// Bytes after the stated length are no part of the password, even with no
// NUL between them.
TEST_F(TlsTest, KeyPasswordIsReadOnlyToItsStatedLength)
{
    struct Case {
        std::string counted;
        std::string after;
        bool served;
    };
    // A full password followed by "-tail" is served. A password cut to 13 characters is refused
    // even though the next buffer byte is the missing "1", which shows the server reads only the
    // stated length.
    const std::string full = PASSWORD;
    const std::vector<Case> cases = {
        {full, "-tail", true},
        {full.substr(0, full.size() - 1), full.substr(full.size() - 1), false},
    };
    // canonical needs the file to exist; live.key was copied in SetUp.
    const std::string refused = "Use private key file failed:" + std::filesystem::canonical(mLiveKey).string();
    testing::internal::CaptureStdout();
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPasswordText = c.counted;
            mPasswordTail = c.after;
        }
        auto client = MakeClient();
        ASSERT_TRUE(client->Connect());
        std::string content;
        EXPECT_EQ(Ask(*client, "x", content), c.served ? 0 : -1) << c.counted;
        EXPECT_EQ(mCapture.HasLineEndingWith(refused), !c.served) << c.counted;
    }
    testing::internal::GetCapturedStdout();
}

// A CA path that does not exist makes Connect fail outright. A verify function that returns -1
// lets Connect succeed, and only the request then fails; both messages are read from the captured
// stdout.
TEST_F(TlsTest, ClientRefusesWhatItCannotTrust)
{
    testing::internal::CaptureStdout();
    auto noCa = std::make_unique<TcpClient>("127.0.0.1", mPort);
    noCa->SetTLSCallback([this](const std::string &, std::string &caPath, std::string &,
                                std::function<int(void *, const char *)> &verify) {
        caPath = mDir / "missing-ca.pem";
        verify = [](void *, const char *) { return 0; };
        return true;
    });
    EXPECT_FALSE(noCa->Connect());

    auto refusing = MakeClient(-1);
    ASSERT_TRUE(refusing->Connect());  // TLS refusal shows only once the request runs
    std::string content;
    EXPECT_EQ(Ask(*refusing, "x", content), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("]TCPClient get invalid CA cert path\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("]CertVerify failed! TLSCertVerifyCallback ret : -1. Please check CA.\n"), std::string::npos)
        << printed;
}

// Four threads each run five requests on their own client. served counts only correct replies, and
// a thread that cannot connect returns early, so any failure leaves the total short of 20. The
// watchdog bounds the wait if a thread hangs.
TEST_F(TlsTest, ConcurrentClientsAreAllServed)
{
    ryx::test::Watchdog watchdog(60, "concurrent TLS clients");
    constexpr int clients = 4;
    constexpr int requests = 5;
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i]() {
            auto client = MakeClient();
            if (!client->Connect()) {
                return;
            }
            for (int r = 0; r < requests; ++r) {
                std::string body = std::to_string(i) + "-" + std::to_string(r);
                std::string content;
                if (Ask(*client, body, content) == 0 && content == Z("AuthAuthen|" + body)) {
                    ++served;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(served.load(), clients * requests);
}

// Destroying the server with a connection still open must not start a new certificate or key
// fetch; the watchdog catches a hang during the destruction.
TEST_F(TlsTest, DestructionRunsNoTlsCallback)
{
    ryx::test::Watchdog watchdog(20, "TLS server destruction");
    auto client = MakeClient();
    ASSERT_TRUE(client->Connect());
    std::string content;
    ASSERT_EQ(Ask(*client, "x", content), 0);
    int certCalls = mCertCalls.load();
    int keyCalls = mKeyCalls.load();
    mServer.reset();
    EXPECT_EQ(mCertCalls.load(), certCalls);
    EXPECT_EQ(mKeyCalls.load(), keyCalls);
}

}  // namespace
