// The client library's senders, handle checks and link options, in this
// process: the RPC call and the connect are replaced through their test
// seams, and every case that loads settings or sets links runs in a fresh
// process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "memfabric/client/src/rmem/bm_client_req.h"
#include "memfabric/client/src/rmem/bm_client_state.h"
#include "memfabric/common/mf_config_test_util.h"
#include "support/fresh_process.h"

namespace {

using ryx::test::BaseMfConf;
using ryx::test::LogCapture;
using ryx::test::MfHome;
using ryx::test::Want;

// A non-null handle stored as the local link so the senders go on to call; ScriptedCall ignores
// its client argument, so it is never used as a real client.
RyxRpcClient const FAKE_CLIENT = reinterpret_cast<RyxRpcClient>(0x1000);

// These three values script ScriptedCall; each case sets them before it calls a sender.
RyxRpcCStatus gStatus = 0;
uint64_t gReplyLen = 0;
int32_t gReplyResult = 0;

// Fails with gStatus, or answers a reply of gReplyLen bytes (allocated for a
// server-sized reply) whose head carries gReplyResult; an asynchronous call
// completes at once.
RyxRpcCStatus ScriptedCall(RyxRpcClient, uint16_t, const RyxRpcMessage *, RyxRpcMessage *rsp, RyxRpcCallDone *done)
{
    // A nonzero status is returned before any reply is touched, so the same row drives the
    // request–reply sender and the one-way sender.
    if (gStatus != 0 || rsp == nullptr) {
        return gStatus;
    }
    if (done != nullptr) {
        done->cb(0, done->arg);
        return 0;
    }
    // Only a reply the caller left empty is allocated here, capped at 4096 bytes while len reports
    // the full size; the 0x40000000 row thus claims 1073741824 bytes over a 4096-byte buffer, and
    // the test expects the sender to refuse it by length and log "Too big".
    if (rsp->data == nullptr) {
        size_t room = gReplyLen < 4096 ? gReplyLen : 4096;
        rsp->data = room != 0 ? calloc(1, room) : nullptr;
        rsp->len = gReplyLen;
    }
    // The head result is the third int32 (bytes 8 to 11), so only a reply of at least 12 bytes
    // carries it.
    if (rsp->data != nullptr && rsp->len >= 12) {
        static_cast<int32_t *>(rsp->data)[2] = gReplyResult;
    }
    return 0;
}

TEST(ClientSenderTest, StatusesLinksAndServerSizedReplies)
{
    // The call hook and link state are process-wide, so this case runs in a fresh process.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        LogCapture log;
        BmClientSetRpcCallForTest(ScriptedCall);
        char req[168] = {0};
        char rsp[172] = {0};
        // No link yet.
        Want(why, "no link", ClientProcessIpcMsg(0, req, sizeof(req), rsp, sizeof(rsp)), -199);
        Want(why, "no link, one-way", ClientSendIpcMsg(0, req, sizeof(req)), -199);
        // Node 1024 gets -99999, a different result from the no-link result of node 0.
        Want(why, "node 1024", ClientProcessIpcMsg(1024, req, sizeof(req), rsp, sizeof(rsp)), -99999);
        BmClientState().local.client.store(FAKE_CLIENT);
        struct {
            RyxRpcCStatus status;
            int result;
        } const statuses[] = {{-4, -195}, {-19, -195}, {-21, -195}, {-7, -192}, {-1, -192}};
        for (const auto &row : statuses) {
            gStatus = row.status;
            std::string what = "status " + std::to_string(row.status);
            Want(why, what, ClientProcessIpcMsg(5, req, sizeof(req), rsp, sizeof(rsp)), row.result);
            Want(why, what + ", one-way", ClientSendIpcMsg(5, req, sizeof(req)), row.result);
        }
        gStatus = 0;
        Want(why, "one-way, answered", ClientSendIpcMsg(5, req, sizeof(req)), 0);
        struct {
            uint64_t len;
            int32_t head;
            int result;
        } const replies[] = {{0, 0, -1}, {167, 0, -1}, {168, 0, 0}, {352, -193, -193}, {0x40000000, 0, -1}};
        for (const auto &row : replies) {
            gReplyLen = row.len;
            gReplyResult = row.head;
            // Both outputs start as sentinels, so the checks show the sender overwrote them; on
            // failure outLen must come back 0.
            void *out = reinterpret_cast<void *>(1);
            uint64_t outLen = 99;
            int ret = ClientSendIpcMsgEx(5, req, sizeof(req), &out, &outLen);
            Want(why, "reply of " + std::to_string(row.len), ret, row.result);
            Want(why, "length handed out", outLen, ret == 0 ? row.len : 0);
            // The reply is freed only when the call succeeded, because out is not checked on
            // failure.
            free(ret == 0 ? out : nullptr);
        }
        gReplyResult = -2;
        // A nonzero result in the reply head is what ClientProcessIpcMsg returns.
        Want(why, "head result", ClientProcessIpcMsg(5, req, sizeof(req), rsp, sizeof(rsp)), -2);
        Want(why, "too-big line", log.HasLineEndingWith("Too big, len(1073741824)."), true);
        Want(why, "send line", log.HasLineEndingWith("Failed to send (-19)."), true);
        BmClientState().local.client.store(nullptr);
        BmClientSetRpcCallForTest(nullptr);
        return why;
    });
}

TEST(ClientSenderTest, HandleChecksAndBuiltHandles)
{
    LogCapture log;
    char good[64] = {0};
    // Fifty-nine 'Q' followed by '=' is the accepted 60-character id; the failing ids lack the
    // '=', have 59 characters, or have no terminator within 64 bytes.
    std::string text = std::string(59, 'Q') + "=";
    memcpy(good, text.data(), text.size());
    char noEquals[64] = {0};
    memcpy(noEquals, std::string(60, 'Q').data(), 60);
    char shortId[64] = {0};
    memcpy(shortId, text.data() + 1, 59);
    char unterminated[64];
    memset(unterminated, 'Q', sizeof(unterminated));
    struct {
        char *id;
        int result;
    } const rows[] = {{good, 0}, {noEquals, -9999}, {shortId, -9999}, {unterminated, -9999}, {nullptr, -9999}};
    for (const auto &row : rows) {
        BmInfo info{row.id, nullptr, nullptr};
        EXPECT_EQ(BmInfoCheck(&info, "label"), row.result);
    }
    EXPECT_EQ(BmInfoCheck(nullptr, "label"), -9999);
    EXPECT_TRUE(log.HasLineEndingWith("Memclient check fail: label is NULL."));
    // The failure line quotes the rejected id and its length.
    EXPECT_TRUE(log.HasLineEndingWith("label Param invalid, srcBmStr(" + std::string(60, 'Q') + "), len(60)."));

    BmInfo built{};
    // A size of 159 is refused and 160 is accepted; the built handle is one block with bmId at 0,
    // nsName at 64 and token at 128, freed through bmId.
    EXPECT_EQ(CreateBmInfoInClient(&built, good, "ns", "tok", 159), -1);
    ASSERT_EQ(CreateBmInfoInClient(&built, good, "ns", "tok", 160), 0);
    EXPECT_EQ(std::string(built.bmId), text);
    EXPECT_EQ(built.nsName, built.bmId + 64);
    EXPECT_EQ(std::string(built.nsName), "ns");
    EXPECT_EQ(built.token, built.bmId + 128);
    EXPECT_EQ(std::string(built.token), "tok");
    free(built.bmId);
}

std::vector<std::pair<std::string, std::string>> gSeenOptions;
uint16_t gSeenPort = 0;

// Records the port and every option, then fails with -1, so no link is made and BM_CreateLink
// returns -1.
int RecordingConnect(const char *, uint16_t port, const SecuredRyxRpcConfig *config, RyxRpcClient *)
{
    gSeenOptions.clear();
    gSeenPort = port;
    for (uint64_t i = 0; i < config->optionCount; ++i) {
        gSeenOptions.emplace_back(config->options[i].key, config->options[i].value);
    }
    return -1;
}

std::string OptionOf(const std::string &key)
{
    for (const auto &[k, v] : gSeenOptions) {
        if (k == key) {
            return v;
        }
    }
    return "<none>";
}

// The records a remote link is opened with: without authentication no
// "auth." row; with it the server principal names the remote host.
TEST(ClientLinkOptionsTest, RemoteLinksNameTheirHostInTheServerPrincipal)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        BmClientSetConnectForTest(RecordingConnect);
        {
            MfHome home(BaseMfConf() + "ryx.quarn.sdk.thread.groups = 2\n");
            Want(why, "start", BM_Init(home.Path().c_str(), 1), 0);
            Want(why, "link", BM_CreateLink(3, "remoteHost", "127.0.0.1", 3000, 0), -1);
            // Port 3000 is asked for and the connect sees 3001.
            Want(why, "port", gSeenPort, 3001);
            for (const auto &[key, value] : gSeenOptions) {
                // rfind with position 0 finds only a prefix, so npos means the key does not start
                // with "auth.".
                Want(why, "row without authentication", key.rfind("auth.", 0), std::string::npos);
            }
            Want(why, "worker group row", OptionOf("peer.worker.group.index"), std::string("0"));
        }
        // The base authentication setting is dropped before it is set to true; the expected client
        // principal below uses nodeA from the second argument.
        MfHome home(ryx::test::DropKey(BaseMfConf(), "ryx.quarn.rpc.enableAuthentication") +
                        "ryx.quarn.rpc.enableAuthentication = true\n"
                        "ryx.quarn.rpc.auth.type = kerberos\n"
                        "ryx.quarn.rpc.auth.kerb.client.keytab = /keytab\n"
                        "ryx.quarn.rpc.auth.kerb.server.keytab = /server.keytab\n"
                        "ryx.quarn.rpc.auth.kerb.keytab.encrypted = false\n"
                        "ryx.quarn.rpc.auth.domain = EXAMPLE.ORG\n"
                        "ryx.quarn.rpc.auth.client.principle.name = client\n"
                        "ryx.quarn.rpc.auth.server.principle.name = server\n",
                    "nodeA\n");
        Want(why, "start with authentication", BM_Init(home.Path().c_str(), 1), 0);
        Want(why, "link with authentication", BM_CreateLink(4, "remoteHost", "127.0.0.1", 3000, 0), -1);
        // Each principal is name/host@domain: the client uses the local host nodeA and the server
        // uses the link's remote host name.
        Want(why, "client principal", OptionOf("auth.kerb.client.principal"), std::string("client/nodeA@EXAMPLE.ORG"));
        Want(why, "server principal", OptionOf("auth.kerb.server.principal"),
             std::string("server/remoteHost@EXAMPLE.ORG"));
        BmClientSetConnectForTest(nullptr);
        return why;
    });
}

}  // namespace
