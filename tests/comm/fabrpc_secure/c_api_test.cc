// The C interface: a program written in C against the public header, and the
// process-wide switches, each in a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "comm/fabrpc_lib/cadapter/c_common.h"
#include "comm/fabrpc_lib/cadapter/c_handles.h"
#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "comm/fabrpc_lib/cadapter/rdma_handler.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "loopback_env.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace ryx::rpc {
namespace {

// Runs body in a fork of this process (the switches are process-wide and
// fixed once); body's result is the exit status.
int InChild(const std::function<int()> &body)
{
    // The child leaves through _exit with body's value, so it skips atexit handlers and the test
    // framework's teardown in its copy of the process.
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    // Only the low 8 bits of body's return survive as the exit code. A child killed by a signal
    // reports 100.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool Logged(test::LogCapture &capture, const std::string &text)
{
    // Matches text as a substring of any captured log entry, not a whole line.
    for (const auto &t : capture.Texts()) {
        if (t.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(CInterface, ProgramInC)
{
    // Plain mode: the probe gets only a port. A zero exit and the PASSED line are both required,
    // and the probe's output is shown on failure.
    auto result = test::RunProcess({C_PROBE, std::to_string(test::FreePort())}, {});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("PASSED"), std::string::npos) << result.out;
}

TEST(CInterface, ProgramInCOverTls)
{
    test::TempDir dir;
    test::TlsFiles files;
    // MakeTlsFiles writes the CA, CRL, server cert and key into the temp dir and reports the key
    // password, which the probe receives as its third argument.
    ASSERT_TRUE(test::MakeTlsFiles(dir.Path(), files));
    auto result = test::RunProcess({C_PROBE, std::to_string(test::FreePort()), dir.Path(), files.password}, {});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("PASSED"), std::string::npos) << result.out;
}

TEST(CInterface, SecuredHandlersExcludeThePlainInterface)
{
    // Each failing step returns its own code from 1 to 5, so a nonzero exit status names the step.
    EXPECT_EQ(InChild([]() {
                  test::LogCapture capture;
                  RdmaHandler handler = [](Context *, std::vector<Buffer> *, uint64_t, Rkey *, Callback *) {
                      return true;
                  };
                  // An empty handler fixes nothing.
                  if (RyxRpcSetRdmaHandler(handler, RdmaHandler(), false)) {
                      return 1;
                  }
                  if (!RyxRpcSetRdmaHandler(handler, handler, false)) {
                      return 2;
                  }
                  RyxRpcServer server = nullptr;
                  // Once both handlers are set, the plain C calls return RYX_RPC_INVALID_ARGS and
                  // leave the out handle null. Port 1 is never contacted.
                  if (RyxRpcServerCreate("127.0.0.1", 1, &server) != RYX_RPC_INVALID_ARGS || server != nullptr) {
                      return 3;
                  }
                  RyxRpcClient client = nullptr;
                  if (RyxRpcClientConnect("127.0.0.1", 1, &client) != RYX_RPC_INVALID_ARGS) {
                      return 4;
                  }
                  return Logged(capture,
                                "Please check code, you can not call mixed API from fabrpc_lib c adapter "
                                "and Communication c adapter")
                             ? 0
                             : 5;
              }),
              0);
}

TEST(CInterface, OptionsKeepTheLastOfEqualKeys)
{
    // "a" appears twice; the later "3" replaces "1", so 3 entries give 2 keys.
    RyxRpcOption options[] = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
    RyxRpcCreateConfig cfg{};
    cfg.flags = RYX_RPC_CFG_OPTIONS;
    cfg.count = 3;
    cfg.options = options;
    std::map<std::string, std::string> out;
    ASSERT_TRUE(ConvertOptions(cfg, out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out["a"], "3");
    // A null key in any entry, or a null array with a nonzero count, makes ConvertOptions return
    // false.
    RyxRpcOption broken[] = {{"a", "1"}, {nullptr, "2"}};
    cfg.count = 2;
    cfg.options = broken;
    EXPECT_FALSE(ConvertOptions(cfg, out));
    cfg.options = nullptr;
    EXPECT_FALSE(ConvertOptions(cfg, out));
}

TEST(CInterface, CipherSwitches)
{
    // These switches are process-wide and set here in the test process itself. The test ends with
    // suite 1 and HMAC off.
    test::LogCapture capture;
    // Id 3 is refused and logged, leaving the suite at its previous value of 1.
    RyxRpcSetCipherSuite(3);
    EXPECT_TRUE(Logged(capture, "Set invalid cipher suite id 3"));
    EXPECT_EQ(SecurityConfig::GetInstance().mCipherSuite, 1);
    RyxRpcSetCipherSuite(2);
    EXPECT_EQ(SecurityConfig::GetInstance().mCipherSuite, 2);
    RyxRpcSetCipherSuite(1);
    RyxRpcEnableSecureHmac();
    EXPECT_TRUE(SecurityConfig::GetInstance().mHmacEnabled);
    RyxRpcDisableSecureHmac();
    EXPECT_FALSE(SecurityConfig::GetInstance().mHmacEnabled);
}

// Replies under id 5, the id the test registers, with the received bytes.
void EchoHandler(RyxRpcServerCtx ctx, void *data, uint64_t len)
{
    RyxRpcMessage rsp{data, len};
    RyxRpcServerReply(ctx, 5, &rsp, nullptr);
    RyxRpcServerCleanupCtx(ctx);
}

TEST(CInterface, CallsRefuseBadArgumentsAndUnfreeableResponses)
{
    uint16_t port = test::FreePort();
    RyxRpcServer server = nullptr;
    ASSERT_EQ(RyxRpcServerCreate("127.0.0.1", port, &server), 0);
    RyxRpcService service{5, EchoHandler};
    ASSERT_EQ(RyxRpcServerAddService(server, &service), 0);
    ASSERT_EQ(RyxRpcServerStart(server), 0);
    RyxRpcClient client = nullptr;
    ASSERT_EQ(RyxRpcClientConnect("127.0.0.1", port, &client), 0);

    char text[] = "abcdef";
    // The second entry has a length of 3 but no data.
    RyxRpcMessage reqs[] = {{text, 3}, {nullptr, 3}};
    RyxRpcCallParam param{};
    param.client = client;
    param.msgId = 5;
    param.req = {1, reqs};
    // Each of the next four calls breaks one rule: a nonzero reserved field, a request count of 0,
    // a request list holding a null-data entry, or a response count of 1 with no array.
    param.reserved = 1;
    EXPECT_EQ(RyxRpcClientCallWithParam(&param), RYX_RPC_INVALID_ARGS);
    param.reserved = 0;
    param.req = {0, reqs};
    EXPECT_EQ(RyxRpcClientCallWithParam(&param), RYX_RPC_INVALID_ARGS);
    param.req = {2, reqs};
    EXPECT_EQ(RyxRpcClientCallWithParam(&param), RYX_RPC_INVALID_ARGS);
    param.req = {1, reqs};
    param.rsp = {1, nullptr};
    EXPECT_EQ(RyxRpcClientCallWithParam(&param), RYX_RPC_INVALID_ARGS);

    // First entry asks for a library response, the second is the caller's:
    // the received bytes sit in caller memory and cannot be handed over.
    char mine[3] = {0};
    RyxRpcMessage rsps[] = {{nullptr, 0}, {mine, 3}};
    param.rsp = {2, rsps};
    test::LogCapture capture;
    EXPECT_EQ(RyxRpcClientCallWithParam(&param), RYX_RPC_ERROR);
    EXPECT_TRUE(Logged(capture, "Buffer can't be freed."));
    // After the refused call the library slot is still null, so nothing is left to free.
    EXPECT_EQ(rsps[0].data, nullptr);

    // A context of the caller's own is used as given.
    RyxRpcClientCtx ctx = nullptr;
    // The request still takes 3 bytes of "abcdef", so the echo is "abc". The context stays the
    // caller's to clean up.
    ASSERT_EQ(RyxRpcClientCreateCtx(&ctx), 0);
    RyxRpcMessage lib{nullptr, 0};
    param.ctx = ctx;
    param.rsp = {1, &lib};
    EXPECT_EQ(RyxRpcClientCallWithParam(&param), 0);
    EXPECT_EQ(param.ctx, ctx);
    ASSERT_NE(lib.data, nullptr);
    // The library-allocated response is released with free().
    EXPECT_EQ(std::string(static_cast<char *>(lib.data), lib.len), "abc");
    free(lib.data);
    RyxRpcClientCleanupCtx(ctx);

    RyxRpcClientDisconnect(client);
    RyxRpcServerDestroy(server);
}

// A handle without a client is refused in every call mode, before a context
// is chosen, so nothing is left for the caller to free.
TEST(CInterface, EveryCallModeRefusesAHandleWithoutClient)
{
    // A default-built ClientHandle has no client inside. Four loops cover sync/async, each with
    // and without a response.
    ClientHandle empty;
    char text[] = "abc";
    RyxRpcMessage req{text, 3};
    int runs = 0;
    // Counts completions through arg. runs must stay 0 because no refused call may fire done.
    RyxRpcCallDone done{[](int32_t, void *arg) { ++*static_cast<int *>(arg); }, &runs};
    for (bool async : {false, true}) {
        for (bool withResponse : {false, true}) {
            SCOPED_TRACE(std::string(async ? "async" : "sync") + (withResponse ? " with response" : ""));
            RyxRpcMessage rsp{nullptr, 0};
            RyxRpcCallParam param{};
            param.client = &empty;
            param.msgId = 5;
            param.req = {1, &req};
            // Without a response the count is 0 and the array null.
            param.rsp = {withResponse ? 1u : 0u, withResponse ? &rsp : nullptr};
            param.done = async ? &done : nullptr;
            EXPECT_EQ(RyxRpcClientCallWithParam(&param), RYX_RPC_INVALID_ARGS);
            EXPECT_EQ(param.ctx, nullptr);
            EXPECT_EQ(rsp.data, nullptr);
        }
    }
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace ryx::rpc
