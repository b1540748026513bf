// The encrypting connection over a recording stand-in for the wrapped one:
// what leaves, what arrives, what a tampered message does.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "comm/fabrpc_lib/security_layer/ssl_ucx_connection.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/fabrpc_lib/security_layer/oob_ssl.h"
#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "support/log_capture.h"

namespace ryx::rpc {
namespace {

using Wire = std::deque<std::string>;

// Sends into a shared queue, receives from it as UCX would: a message longer
// than the posted buffer fails, a shorter one leaves the rest as it was, and
// the context holds the length received.
class RecordingConnection : public UCXConnection {
public:
    // It starts out established, so the encrypting wrapper can send and receive without a connect
    // step.
    explicit RecordingConnection(std::shared_ptr<Wire> wire) : mWire(std::move(wire))
    {
        mState.store(STATE_ESTABLISHED);
    }
    // Joins every piece into one queued message, as a single send would carry it; the context, tag
    // and callback are ignored.
    bool Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done) override
    {
        std::string message;
        for (const auto &b : *buffers) {
            message.append(static_cast<const char *>(b.Addr()), b.Len());
        }
        mWire->push_back(message);
        return true;
    }
    bool Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done) override
    {
        // Only the first buffer is filled: an empty queue, or a message longer than that buffer,
        // fails with RYX_RPC_TAG_RECV_ERROR and leaves the message queued.
        if (mWire->empty() || mWire->front().size() > (*buffers)[0].Len()) {
            ctx->mStatus = RYX_RPC_TAG_RECV_ERROR;
            return false;
        }
        std::memcpy((*buffers)[0].Addr(), mWire->front().data(), mWire->front().size());
        ctx->mRecvLen = mWire->front().size();
        mWire->pop_front();
        // done runs before Recv returns, so completion is synchronous.
        if (done != nullptr) {
            done->Run();
        }
        return true;
    }

    // Both wrapped connections of a test share this queue, so one side's sends are the other
    // side's receives.
    std::shared_ptr<Wire> mWire;
};

class EncryptingConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mServerSsl = std::make_shared<SSLConnection>("127.0.0.1", 1, -1);
        mClientSsl = std::make_shared<SSLConnection>("127.0.0.1", 2, -1);
        // The server side makes a secret and passes it to the client side through Serialize and
        // Deserialize, so both connections encrypt under the same one.
        ASSERT_TRUE(mServerSsl->mSecretData.Update());
        unsigned char wire[65];
        ASSERT_TRUE(mServerSsl->mSecretData.Serialize(wire));
        ASSERT_TRUE(mClientSsl->mSecretData.Deserialize(wire));
        // The server's wrapper is marked accepting and sends first; the client's wrapper receives.
        mSender = Wrap(mServerSsl, true);
        mReceiver = Wrap(mClientSsl, false);
    }
    void TearDown() override
    {
        mSender->DecRef();
        mReceiver->DecRef();
    }

    SSLUcxConnection *Wrap(const std::shared_ptr<SSLConnection> &ssl, bool accepting)
    {
        auto *conn = new SSLUcxConnection(new RecordingConnection(mWire));
        // This reference is released by DecRef in TearDown.
        conn->IncRef();
        conn->SetAccepting(accepting);
        conn->SetSslConnection(ssl);
        return conn;
    }

    bool SendText(const std::vector<std::string> &pieces)
    {
        std::vector<Buffer> bl;
        for (const auto &p : pieces) {
            bl.emplace_back(const_cast<char *>(p.data()), p.size());
        }
        // Every test sends on tag 1 with mSendCtx, without a callback.
        return mSender->Send(&mSendCtx, 1, &bl, nullptr);
    }

    std::shared_ptr<Wire> mWire = std::make_shared<Wire>();
    std::shared_ptr<SSLConnection> mServerSsl;
    std::shared_ptr<SSLConnection> mClientSsl;
    SSLUcxConnection *mSender = nullptr;
    SSLUcxConnection *mReceiver = nullptr;
    ClientContext mSendCtx;
    ClientContext mRecvCtx;
};

TEST_F(EncryptingConnectionTest, MessageLeavesEncryptedAndArrivesWhole)
{
    ASSERT_TRUE(SendText({"hello"}));
    ASSERT_EQ(mWire->size(), 1u);
    const std::string &message = mWire->front();
    // The 5 text bytes come out as an 82-byte message with none of them in the clear, and byte 0
    // is 1.
    EXPECT_EQ(message.size(), 82u);
    EXPECT_EQ(message.find("hello"), std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(message[0]), 1);
    // HMAC is off: its bytes and the reserved ones are zero.
    EXPECT_EQ(message.substr(1, 32), std::string(32, '\0'));
    EXPECT_EQ(message.substr(45, 16), std::string(16, '\0'));
    char out[5] = {0};
    std::vector<Buffer> bl;
    bl.emplace_back(out, sizeof(out));
    ASSERT_TRUE(mReceiver->Recv(&mRecvCtx, 1, &bl, nullptr));
    // Receiving into exactly 5 bytes gives the plaintext back.
    EXPECT_EQ(std::string(out, 5), "hello");
}

TEST_F(EncryptingConnectionTest, GatheredSendAndScatteredReceive)
{
    ASSERT_TRUE(SendText({"ab", "cde"}));
    // The two pieces total 5 bytes, like "hello", and give the same 82-byte message, so they are
    // joined before encryption.
    ASSERT_EQ(mWire->front().size(), 82u);
    char first[3] = {0};
    char second[2] = {0};
    std::vector<Buffer> bl;
    bl.emplace_back(first, sizeof(first));
    bl.emplace_back(second, sizeof(second));
    bool doneRan = false;
    // A non-null callback must have run by the time Recv returns true.
    ClosureCallback<std::function<void()>> done([&]() { doneRan = true; }, false);
    ASSERT_TRUE(mReceiver->Recv(&mRecvCtx, 1, &bl, &done));
    EXPECT_TRUE(doneRan);
    EXPECT_EQ(mRecvCtx.mStatus, 0);
    // Decrypted bytes are spread in order: the first three into first, the last two into second.
    EXPECT_EQ(std::string(first, 3), "abc");
    EXPECT_EQ(std::string(second, 2), "de");
}

// A message shorter than the buffers posted for it (a reply whose data part
// was left out) fills their front, one buffer or several, and leaves the
// rest as it was.
TEST_F(EncryptingConnectionTest, ShortMessageFillsTheFrontOfLargerBuffers)
{
    ASSERT_TRUE(SendText({"hello"}));
    char whole[16];
    std::memset(whole, 'x', sizeof(whole));
    std::vector<Buffer> one;
    one.emplace_back(whole, sizeof(whole));
    ASSERT_TRUE(mReceiver->Recv(&mRecvCtx, 1, &one, nullptr));
    // 5 of the 16 bytes are written and the other 11 keep their x, while the Buffer's length stays
    // 16.
    EXPECT_EQ(std::string(whole, sizeof(whole)), "hello" + std::string(11, 'x'));
    EXPECT_EQ(one[0].Len(), sizeof(whole));

    ASSERT_TRUE(SendText({"hello"}));
    char head[3];
    char data[8];
    char tail[4];
    std::memset(head, 'x', sizeof(head));
    std::memset(data, 'x', sizeof(data));
    std::memset(tail, 'x', sizeof(tail));
    std::vector<Buffer> three;
    three.emplace_back(head, sizeof(head));
    three.emplace_back(data, sizeof(data));
    three.emplace_back(tail, sizeof(tail));
    bool doneRan = false;
    ClosureCallback<std::function<void()>> done([&]() { doneRan = true; }, false);
    ASSERT_TRUE(mReceiver->Recv(&mRecvCtx, 1, &three, &done));
    EXPECT_TRUE(doneRan);
    EXPECT_EQ(mRecvCtx.mStatus, 0);
    // Across buffers of 3, 8 and 4 bytes, the 5 bytes fill head and 2 bytes of data; the other 6
    // bytes of data and all of tail stay x.
    EXPECT_EQ(std::string(head, 3), "hel");
    EXPECT_EQ(std::string(data, 8), "loxxxxxx");
    EXPECT_EQ(std::string(tail, 4), "xxxx");
}

TEST_F(EncryptingConnectionTest, FailedDecryptionLeavesNoPlaintext)
{
    ASSERT_TRUE(SendText({"hello"}));
    mWire->front().back() ^= 1;  // the tag no longer matches
    char out[6];
    std::memset(out, 'x', sizeof(out));
    std::vector<Buffer> bl;
    bl.emplace_back(out, sizeof(out));
    test::LogCapture capture;
    EXPECT_FALSE(mReceiver->Recv(&mRecvCtx, 1, &bl, nullptr));
    EXPECT_EQ(mRecvCtx.mStatus, RYX_RPC_DECRYPT_ERROR);
    EXPECT_TRUE(capture.HasLineEndingWith("Recv decrypt failed!"));
    // No 4-byte run of the text may appear in out, so a failed decryption leaves no partial
    // plaintext behind.
    EXPECT_EQ(std::string(out, 6).find("hell"), std::string::npos);
}

TEST_F(EncryptingConnectionTest, TamperedMessagesAreRefused)
{
    struct Case {
        const char *name;
        size_t offset;
        bool hmac;
        int32_t decryptStatus;
        const char *line;
    };
    const Case cases[] = {
        {"index", 0, false, RYX_RPC_DECRYPT_ERROR, "Can't find reference sn[2] for secret"},
        {"ciphertext", 78, false, RYX_RPC_DECRYPT_ERROR, "Recv decrypt failed!"},
        {"hmac", 5, true, RYX_RPC_HMAC_ERROR, "Recv hmac check failed!"},
    };
    for (const auto &c : cases) {
        // HMAC is set for each case on the process-wide config and turned off again after it, so
        // other tests see it off.
        SecurityConfig::GetInstance().mHmacEnabled = c.hmac;
        for (bool viaRecv : {false, true}) {
            ASSERT_TRUE(SendText({"hello"}));
            // Byte 0 is 1, so xor 0x03 makes it 2, the sn[2] named in the expected line; the other
            // offsets get one bit flipped.
            mWire->front()[c.offset] ^= (c.offset == 0 ? 0x03 : 0x01);
            test::LogCapture capture;
            ClientContext ctx;
            if (viaRecv) {
                char out[5];
                std::vector<Buffer> bl;
                bl.emplace_back(out, sizeof(out));
                EXPECT_FALSE(mReceiver->Recv(&ctx, 1, &bl, nullptr)) << c.name;
                // Recv reports RYX_RPC_DECRYPT_ERROR for every case, while Decrypt called directly
                // reports each case's own status, RYX_RPC_HMAC_ERROR for the hmac case.
                EXPECT_EQ(ctx.mStatus, RYX_RPC_DECRYPT_ERROR) << c.name;
            } else {
                Buffer cipher(mWire->front().data(), mWire->front().size());
                Buffer plain;
                EXPECT_FALSE(mReceiver->Decrypt(&ctx, cipher, plain)) << c.name;
                cipher.Reset();
                // Decrypt reads a Buffer over the queued message without taking it from the queue,
                // so it is popped by hand before the next send.
                mWire->pop_front();
                EXPECT_EQ(ctx.mStatus, c.decryptStatus) << c.name;
            }
            EXPECT_TRUE(capture.HasLineEndingWith(c.line)) << c.name << " " << viaRecv;
        }
        SecurityConfig::GetInstance().mHmacEnabled = false;
    }
}

TEST_F(EncryptingConnectionTest, HmacOnRoundTrip)
{
    SecurityConfig::GetInstance().mHmacEnabled = true;
    ASSERT_TRUE(SendText({"signed"}));
    // With HMAC on, the 32 bytes after byte 0 are no longer zero.
    EXPECT_NE(mWire->front().substr(1, 32), std::string(32, '\0'));
    char out[6] = {0};
    std::vector<Buffer> bl;
    bl.emplace_back(out, sizeof(out));
    EXPECT_TRUE(mReceiver->Recv(&mRecvCtx, 1, &bl, nullptr));
    // HMAC is turned off before the final check, so a failing expectation still leaves the config
    // as the other tests expect it.
    SecurityConfig::GetInstance().mHmacEnabled = false;
    EXPECT_EQ(std::string(out, 6), "signed");
}

TEST_F(EncryptingConnectionTest, ReceiverRepliesUnderTheSameSecret)
{
    char in[5] = {'r', 'e', 'p', 'l', 'y'};
    std::vector<Buffer> bl;
    bl.emplace_back(in, sizeof(in));
    // The non-accepting side sends and the accepting side receives, so the shared secret works in
    // both directions.
    ASSERT_TRUE(mReceiver->Send(&mRecvCtx, 1, &bl, nullptr));
    char out[5] = {0};
    std::vector<Buffer> rl;
    rl.emplace_back(out, sizeof(out));
    ASSERT_TRUE(mSender->Recv(&mSendCtx, 1, &rl, nullptr));
    EXPECT_EQ(std::string(out, 5), "reply");
}

TEST_F(EncryptingConnectionTest, NoTlsConnectionAfterCleanUp)
{
    // After the TLS side is cleaned up, the send fails with RYX_RPC_UNCONNECTED and nothing
    // reaches the wire.
    mSender->OOBCleanUp();
    test::LogCapture capture;
    EXPECT_FALSE(SendText({"hello"}));
    EXPECT_EQ(mSendCtx.mStatus, RYX_RPC_UNCONNECTED);
    EXPECT_TRUE(capture.HasLineEndingWith("Oob ssl connection is unconnected."));
    EXPECT_TRUE(mWire->empty());
}

}  // namespace
}  // namespace ryx::rpc
